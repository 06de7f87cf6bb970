/*
 * Checks the texts shown for a status number and the error number that comes with it. Each row
 * feeds one pair to both lookups, because the status decides how the error is read: as an errno
 * under 3, as an internal code under 5, and not at all under the others tested.
 */
#include <core/util/varastatus.h>

#include <QString>
#include <QTest>

class TestVaraStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void names_data();
    void names();
};

void TestVaraStatus::names_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("statusText");
    QTest::addColumn<QString>("errorText");

    QTest::newRow("ok") << 0 << 0 << "OK" << "";
    QTest::newRow("pending") << 1 << 0 << "Pending" << "";
    QTest::newRow("abort pipe") << 2 << 0 << "Abort Pipe" << "";
    QTest::newRow("system error without errno") << 3 << 0 << "System Error" << "";
    // Error 1 reads as EPERM here but as "Generic error" under status 5.
    QTest::newRow("system error EPERM") << 3 << 1 << "System Error" << "Operation not permitted";
    QTest::newRow("system error EBUSY") << 3 << 16 << "System Error" << "Device busy";
    QTest::newRow("system error EPIPE") << 3 << 32 << "System Error" << "Broken pipe";
    // 3 is a valid errno on Linux, but one without a text here, so it gives "Unknown" rather than
    // the system's wording.
    QTest::newRow("system error unlisted errno") << 3 << 3 << "System Error" << "Unknown";
    QTest::newRow("device removed ignores error") << 4 << 7 << "Device Removed" << "";
    QTest::newRow("internal without error") << 5 << 0 << "Internal Error" << "";
    QTest::newRow("internal generic") << 5 << 1 << "Internal Error" << "Generic error";
    QTest::newRow("internal submit") << 5 << 8 << "Internal Error" << "Can't submit URB";
    QTest::newRow("internal URB failed") << 5 << 9 << "Internal Error" << "URB failed";
    // 10 and 11 lie between known codes, so a lookup by position must not shift 12 into their
    // place.
    QTest::newRow("internal gap at 10") << 5 << 10 << "Internal Error" << "Unknown";
    QTest::newRow("internal gap at 11") << 5 << 11 << "Internal Error" << "Unknown";
    QTest::newRow("internal not allowed") << 5 << 12 << "Internal Error" << "Not Allowed";
    QTest::newRow("internal above 12") << 5 << 13 << "Internal Error" << "Unknown";
    // An unknown status gives no error text, even with a non-zero error.
    QTest::newRow("status above 5") << 6 << 1 << "Unknown" << "";
    QTest::newRow("largest status") << 0xffff << 0 << "Unknown" << "";
}

void TestVaraStatus::names()
{
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(QString, statusText);
    QFETCH(QString, errorText);

    QCOMPARE(QString::fromLatin1(statusName(status)), statusText);
    // Where no error text is expected, the result must be empty, not "Unknown".
    QCOMPARE(QString::fromLatin1(errorName(status, error)), errorText);
}

QTEST_APPLESS_MAIN(TestVaraStatus)
#include "tst_varastatus.moc"
