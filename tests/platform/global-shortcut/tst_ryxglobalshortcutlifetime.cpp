#include <platform/global-shortcut/ryxglobalshortcut.h>

#include <QGuiApplication>
#include <QtTest>

#include <memory>

// Shortcuts that outlive their application: Qt closes the X connection with
// the application, so the layer must only forget them (under AddressSanitizer
// a late touch of the display is a use after free), and a later application
// gets grabs of its own.
class TestRyxGlobalShortcutLifetime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shortcutOutlivesApplication();
};

void TestRyxGlobalShortcutLifetime::shortcutOutlivesApplication()
{
    const QKeySequence ctrlAltA(QStringLiteral("Ctrl+Alt+A"));
    int argc = 1;
    char name[] = "tst_ryxglobalshortcutlifetime";
    char *argv[] = {name, nullptr};

    std::unique_ptr<RyxGlobalShortcut> late;
    {
        QGuiApplication application(argc, argv);
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        late = std::make_unique<RyxGlobalShortcut>(ctrlAltA);
        // Deleted among the application's children, after the grab table.
        auto *child = new RyxGlobalShortcut(QKeySequence(Qt::Key_F5), &application);
        QVERIFY(late->isRegistered());
        QVERIFY(child->isRegistered());
    }
    QVERIFY(!late->isRegistered());
    late.reset();

    // Another key: the server drops the first connection's grabs in its own time.
    QGuiApplication application(argc, argv);
    RyxGlobalShortcut again(QKeySequence(Qt::Key_F6));
    QVERIFY(again.isRegistered());
}

// No application around the tests: the test makes its own, one after another.
int main(int argc, char **argv)
{
    TestRyxGlobalShortcutLifetime test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ryxglobalshortcutlifetime.moc"
