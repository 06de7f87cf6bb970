/*
 * Runs a test class whose single slot checks nothing.
 */
#include <QtTest>

class Tst_addressutils : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_addressutils)
#include "tst_addressutils.moc"
