#include <QtTest>

class Tst_storedsecret : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_storedsecret)
#include "tst_storedsecret.moc"
