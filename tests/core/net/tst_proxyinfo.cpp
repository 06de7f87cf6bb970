#include <QtTest>

class Tst_proxyinfo : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_proxyinfo)
#include "tst_proxyinfo.moc"
