#include <platform/global-shortcut/ryxglobalshortcut.h>

#include "rivalclient.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QtTest>

// Off X11 the layer keeps its shortcut and stays out of the way, even with
// an X server at hand: it grabs nothing there and never emits.
class TestRyxGlobalShortcutOffscreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void inactive();
};

void TestRyxGlobalShortcutOffscreen::inactive()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "needs an X server (the X11 form of ryx_add_test)");

    const QKeySequence ctrlAltA(QStringLiteral("Ctrl+Alt+A"));
    RyxGlobalShortcut hotkey(ctrlAltA);
    QSignalSpy spy(&hotkey, &RyxGlobalShortcut::activated);
    QCOMPARE(hotkey.shortcut(), ctrlAltA);
    QVERIFY(!hotkey.isRegistered());
    RyxGlobalShortcut::setSuspended(true);
    RyxGlobalShortcut::setSuspended(false);
    QVERIFY(!hotkey.isRegistered());

    RivalClient rival({QStringLiteral("a"), QStringLiteral("ctrl"), QStringLiteral("alt")});
    QCOMPARE(rival.nextLine(), QStringLiteral("grabbed"));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
    QCOMPARE(rival.nextLine(), QStringLiteral("pressed"));
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 0);
}

// The X11 form of the tests sets xcb; this one is about every other platform.
int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    TestRyxGlobalShortcutOffscreen test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ryxglobalshortcutoffscreen.moc"
