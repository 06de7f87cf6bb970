#include <QtTest>

class Tst_protocollog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_protocollog)
#include "tst_protocollog.moc"
