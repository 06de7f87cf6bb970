/*
 * Tests that the check macros do nothing when their condition holds, and otherwise log one line
 * and run the fallback statement. A message handler installed around the call records the output
 * for comparison.
 */
#include <core/util/check.h>

#include <QtTest>

#include <vector>

Q_LOGGING_CATEGORY(lcCheckTest, "ryx.test.check")

namespace {

struct Logged {
    QtMsgType type;
    QByteArray category;
    QString text;
};

// Global because Qt's handler is a plain function pointer and cannot capture; cleared for each
// row.
std::vector<Logged> s_logged;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    s_logged.push_back({type, QByteArray(context.category), text});
}

// One call site per level, so that the expected line is known.
int checked(bool holds, bool critical, int &arguments, int &line)
{
    // Counts its own calls, which shows whether the macro evaluated the message arguments.
    const auto argument = [&arguments] { return ++arguments; };
    if (critical) {
        // The macro must stay on the very next line, as the logged line number is compared with
        // this one.
        line = __LINE__ + 1;
        RYX_CHECK_CRITICAL(holds, lcCheckTest, return -1, "broken after %d", argument());
    } else {
        line = __LINE__ + 1;
        RYX_CHECK(holds, lcCheckTest, return -1, "broken after %d", argument());
    }
    return 0;
}

} // namespace

class Tst_check : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void check_data();
    void check();
};

void Tst_check::check_data()
{
    QTest::addColumn<bool>("holds");
    QTest::addColumn<bool>("critical");

    QTest::newRow("holds: silent, arguments not evaluated") << true << false;
    QTest::newRow("broken: warning and fallback") << false << false;
    QTest::newRow("broken: critical and fallback") << false << true;
}

void Tst_check::check()
{
    QFETCH(bool, holds);
    QFETCH(bool, critical);

    s_logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    int arguments = 0;
    int line = 0;
    const int result = checked(holds, critical, arguments, line);
    // Restored before the checks, since a failing one returns early and would leave the handler
    // installed.
    qInstallMessageHandler(previous);

    QCOMPARE(result, holds ? 0 : -1);
    QCOMPARE(arguments, holds ? 0 : 1);
    QCOMPARE(s_logged.size(), holds ? size_t(0) : size_t(1));
    // Nothing was logged in this case, so front() below would have no element.
    if (holds)
        return;
    QCOMPARE(s_logged.front().type, critical ? QtCriticalMsg : QtWarningMsg);
    QCOMPARE(s_logged.front().category, QByteArray("ryx.test.check"));
    QCOMPARE(s_logged.front().text, QStringLiteral("%1:%2: broken after 1").arg(QString::fromUtf8(__FILE__)).arg(line));
}

QTEST_GUILESS_MAIN(Tst_check)
#include "tst_check.moc"
