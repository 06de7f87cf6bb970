#pragma once

// The rig of the port-settings tests: the store rig (sandboxed settings and
// the fake service), a way to act on the next modal dialog that a flow
// opens, and the settings file read back with a plain QSettings.

#include <tests/support/storerig.h>

#include <core/local/localpayloadcodec.h>

#include <QApplication>
#include <QDialog>
#include <QMap>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <functional>

inline const QHostAddress TestServer(QStringLiteral("192.168.0.10"));

// "slots/192.168.0.10/" + key.
inline QString serverKey(const QString &key)
{
    return QStringLiteral("slots/192.168.0.10/") + key;
}

// Runs act on the next modal dialog once it is shown; act accepts or
// rejects it. A dialog that never comes fails nothing here (the caller's
// outcome shows it); the poll gives up after 5 s, or when deleted.
inline QTimer *onNextModal(const std::function<void(QDialog *)> &act)
{
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act, turns = 0]() mutable {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (dialog && dialog->isVisible()) {
            poll->stop();
            poll->deleteLater();
            act(dialog);
            return;
        }
        if (++turns > 500) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start(10);
    return poll;
}

inline QSettings systemFile()
{
    return QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

// Every key of the system file with its value as text, the rig's own
// options/requestSrvPort and the sentinels left out.
inline QMap<QString, QString> systemKeys()
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.setFallbacksEnabled(false);
    QMap<QString, QString> keys;
    const QStringList all = settings.allKeys();
    for (const QString &key : all) {
        if (key == QLatin1String("options/requestSrvPort") || key.startsWith(QLatin1String("sentinel/")))
            continue;
        keys.insert(key, settings.value(key).toString());
    }
    return keys;
}

inline void writeSystemKeys(const QMap<QString, QVariant> &keys)
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        settings.setValue(it.key(), it.value());
}

// Drops every key but the rig's request port.
inline void clearSystemKeys()
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    const QVariant port = settings.value(QStringLiteral("options/requestSrvPort"));
    settings.clear();
    settings.setValue(QStringLiteral("options/requestSrvPort"), port);
}

// "key=value" for a write, "-key" for a removal, in the order sent.
inline QStringList entryTexts(const QList<LocalPayloadCodec::StoredProperty> &changes)
{
    QStringList texts;
    for (const auto &change : changes)
        texts.append(change.remove ? QLatin1Char('-') + change.key : change.key + QLatin1Char('=') + change.value.toString());
    return texts;
}
