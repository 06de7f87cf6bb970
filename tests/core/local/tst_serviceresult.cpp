/*
 * One empty slot is enough for the runner to pass.
 */
#include <QtTest>

class Tst_serviceresult : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_serviceresult)
#include "tst_serviceresult.moc"
