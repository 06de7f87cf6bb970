/*
 * Checks the two look-ups on device details: the number of ports for a product text, and whether a
 * project number is a known one. Both are plain tables of input and expected result, with no state
 * shared between rows. A result of 0 ports stands for a text that matches no model.
 */
#include <core/net/kvxdeviceinfo.h>

#include <QTest>

class TestKvxDeviceInfo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void kvxModelPortCount_data()
    {
        QTest::addColumn<QString>("product");
        QTest::addColumn<int>("ports");

        QTest::newRow("model inside a longer text") << "KVX RYX Hub 4 rev. B" << 4;
        // This text also contains "KVX RYX Hub 2", so a search that took the shorter name first
        // would give 2 instead of 20.
        QTest::newRow("longer name decides over the one it holds") << "KVX RYX Hub 20" << 20;
        QTest::newRow("shorter name alone") << "KVX RYX Hub 2" << 2;
        QTest::newRow("one-port model") << "RYX Dongle" << 1;
        QTest::newRow("case-sensitive") << "kvx ryx hub 4" << 0;
        QTest::newRow("whole-text model") << "RYX-2" << 2;
        QTest::newRow("whole-text model, longer one") << "RYX-20" << 20;
        QTest::newRow("whole-text model inside a text") << "KVX RYX-2" << 0;
        QTest::newRow("whole-text model with a suffix") << "RYX-4 Pro" << 0;
        QTest::newRow("unknown model") << "Printer" << 0;
        QTest::newRow("empty") << "" << 0;
    }

    void kvxModelPortCount()
    {
        QFETCH(QString, product);
        QFETCH(int, ports);
        // The leading :: is needed because the slot of the same name hides the free function.
        QCOMPARE(int(::kvxModelPortCount(product)), ports);
    }

    void isKnownServerProject_data()
    {
        QTest::addColumn<int>("project");
        QTest::addColumn<bool>("known");

        QTest::newRow("294") << 294 << true;
        QTest::newRow("295") << 295 << true;
        // 293 and 296 lie directly outside the known pair, so an off-by-one bound fails here.
        QTest::newRow("293") << 293 << false;
        QTest::newRow("296") << 296 << false;
        QTest::newRow("0") << 0 << false;
    }

    void isKnownServerProject()
    {
        QFETCH(int, project);
        QFETCH(bool, known);
        QCOMPARE(::isKnownServerProject(uint16_t(project)), known);
    }
};

QTEST_GUILESS_MAIN(TestKvxDeviceInfo)
#include "tst_kvxdeviceinfo.moc"
