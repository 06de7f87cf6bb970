#pragma once

// The main window's native event filter: it lets every native event through.
// Installed once on the application and never removed.
//   QCoreApplication::instance()->installNativeEventFilter(new MyMSGEventFilter);

#include <QAbstractNativeEventFilter>
#include <QByteArray>

class MyMSGEventFilter : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;
};
