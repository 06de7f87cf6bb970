/*
 * Runs a single test function whose empty body simply passes.
 */
#include <QtTest>

class Tst_serversettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tst_serversettings)
#include "tst_serversettings.moc"
