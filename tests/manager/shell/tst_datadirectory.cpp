// Where the manager looks for its installed data, and the override that
// gives the tests' programs their fixture files.

#include <manager/src/datadirectory.h>

#include <QtTest>

class Tst_datadirectory : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void directory_data();
    void directory();
};

void Tst_datadirectory::directory_data()
{
    QTest::addColumn<QByteArray>("variable"); // null: unset
    QTest::addColumn<QString>("expected");
    QTest::newRow("unset") << QByteArray() << QStringLiteral("/usr/share/kvx-ryx-manager");
    QTest::newRow("empty") << QByteArray("") << QStringLiteral("/usr/share/kvx-ryx-manager");
    QTest::newRow("fixture folder") << QByteArray("/tmp/fixture data") << QStringLiteral("/tmp/fixture data");
}

void Tst_datadirectory::directory()
{
    QFETCH(QByteArray, variable);
    QFETCH(QString, expected);
    if (variable.isNull())
        qunsetenv("RYX_MANAGER_DATA_DIR");
    else
        qputenv("RYX_MANAGER_DATA_DIR", variable);
    QCOMPARE(managerDataDirectory(), expected);
    qunsetenv("RYX_MANAGER_DATA_DIR");
}

QTEST_GUILESS_MAIN(Tst_datadirectory)
#include "tst_datadirectory.moc"
