/*
 * Checks the wording, icons, buttons and results of the modal prompts, and the countdowns of the
 * timeout message box, by running real boxes. A prompt blocks in its own event loop, so a poll
 * timer is armed first and presses a button or key from inside that loop. The prompt table crosses
 * nine prompts with the answers each one can get. The countdown tests need no helper: they set the
 * box's fields directly, start the countdown and then read the text, the label or the time until
 * the box closes. Two tests also save a picture of their box beside the binary.
 */
#include <manager/src/ctimeoutmsgbox.h>
#include <manager/src/userprompt.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <functional>

namespace {

// Each value stands for one method of Userprompt; runPrompt() does the mapping, so a new value
// needs a case there and a row in prompts_data().
enum class Prompt {
    ProlongAutoDisconnect,
    AutoDisconnectWarning,
    OtherUserAutoDisconnect,
    ReleasePort,
    RequestAccepted,
    RequestDenied,
    ResendRequest,
    ManagerNotRunning,
    NoConnection,
};

// Yes, No and Ok click a button directly. Enter and Escape go through the keyboard, so they test
// which button the box ties to those keys. TimeOut presses nothing.
enum class Action { Yes, No, Ok, Enter, Escape, TimeOut };

// The expected texts in prompts_data() spell these samples out, so a change here has to be
// repeated there.
const QString Port = QStringLiteral("3");
const QString Devices = QStringLiteral("Disk, Hub");
const QString Server = QStringLiteral("192.0.2.7");
const QString Requester = QStringLiteral("alice@hostb");
const QString RequesterAddress = QStringLiteral("192.0.2.20");
const QString Owner = QStringLiteral("bob@hosta");

// Runs one prompt with the sample texts; the placeholders go in the order of
// the prompt's arguments.
int runPrompt(Userprompt &prompt, Prompt which, int seconds, const QString &requester = Requester)
{
    switch (which) {
    case Prompt::ProlongAutoDisconnect:
        return prompt.askProlongAutoDisconnect(seconds, Port, Devices, Server);
    case Prompt::AutoDisconnectWarning:
        prompt.showAutoDisconnectWarning(seconds, Port, Devices, Server);
        break;
    case Prompt::OtherUserAutoDisconnect:
        prompt.showOtherUserAutoDisconnect(seconds, Owner, Port, Devices, Server);
        break;
    case Prompt::ReleasePort:
        return prompt.askReleasePort(seconds, requester, RequesterAddress, Port, Devices, Server);
    case Prompt::RequestAccepted:
        return prompt.showRequestAccepted(seconds, Owner);
    case Prompt::RequestDenied:
        prompt.showRequestDenied(seconds, Owner);
        break;
    case Prompt::ResendRequest:
        return prompt.askResendRequest(seconds, Owner);
    case Prompt::ManagerNotRunning:
        prompt.showManagerNotRunning(seconds, Owner);
        break;
    case Prompt::NoConnection:
        prompt.showNoConnection(seconds, Owner);
        break;
    }
    // Reached by the prompts that return nothing; their answer is read from the stored result, so
    // the caller gets a number for every prompt.
    return prompt.result;
}

// Acts on the modal box once it is up; gives up after five seconds.
void actOnModalBox(const std::function<void(QMessageBox *)> &act)
{
    // Both objects live on the heap because this function returns before the box exists; the timer
    // fires later, inside the box's own event loop.
    auto *poll = new QTimer;
    auto *clock = new QElapsedTimer;
    clock->start();
    QObject::connect(poll, &QTimer::timeout, [poll, clock, act] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // After five seconds the poll ends even without a visible box, so a prompt that never
        // appears leaves no timer running.
        if ((box && box->isVisible()) || clock->elapsed() > 5000) {
            // Stopping comes first: act() may run events, and another tick would then read the
            // deleted clock. The timer itself goes through deleteLater() because this code runs in
            // its own signal.
            poll->stop();
            poll->deleteLater();
            delete clock;
            // Without a box nothing is pressed, and the caller has to notice that by its own
            // checks.
            if (box)
                act(box);
        }
    });
    poll->start(20);
}

// button() returns null for a button the box does not have, so the action must suit the prompt.
// prompts_data() pairs Yes and No with asking prompts only, and Ok with the others.
void press(QMessageBox *box, Action action)
{
    switch (action) {
    case Action::Yes:
        box->button(QMessageBox::Yes)->click();
        break;
    case Action::No:
        box->button(QMessageBox::No)->click();
        break;
    case Action::Ok:
        box->button(QMessageBox::Ok)->click();
        break;
    case Action::Enter:
        // The key goes to the box and not to a button, so the box itself has to pick its default
        // button.
        QTest::keyClick(box, Qt::Key_Return);
        break;
    case Action::Escape:
        QTest::keyClick(box, Qt::Key_Escape);
        break;
    // Here only to complete the switch; prompts() arms no poll for a time-out.
    case Action::TimeOut:
        break;
    }
}

// Gives the text as a reader sees it: real markup disappears, while escaped markup comes back as
// its original characters.
QString plainText(const QString &richText)
{
    QTextDocument document;
    document.setHtml(richText);
    return document.toPlainText();
}

bool savePicture(QWidget *widget, const QString &name)
{
    return widget->grab().save(QDir(QCoreApplication::applicationDirPath()).filePath(name + QStringLiteral(".png")));
}

} // namespace

// Needed to carry the enums in QTest columns. The macro specialises a Qt template, so it has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Prompt)
Q_DECLARE_METATYPE(Action)

class TestUserprompts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Three asking prompts get five rows each (Yes, No, Enter, Escape, time-out) and six plain
    // ones get three (OK, Escape, time-out), which makes 33 rows.
    void prompts_data()
    {
        QTest::addColumn<Prompt>("prompt");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("defaultButton");
        QTest::addColumn<QString>("text");
        QTest::addColumn<Action>("action");
        QTest::addColumn<int>("result");

        const QString disconnect = QStringLiteral("Automatic device disconnect");
        const QString request = QStringLiteral("Port Request");
        const int yes = QMessageBox::Yes;
        const int no = QMessageBox::No;
        const int ok = QMessageBox::Ok;
        const int question = QMessageBox::Question;
        const int information = QMessageBox::Information;
        const int none = QMessageBox::NoIcon;

        struct Row
        {
            const char *name;
            Prompt prompt;
            QString title;
            int icon;
            // Also serves as the expected result of Enter in the rows of asking prompts.
            int defaultButton;
            QString text;
            // True for a Yes/No box, false for one with a single OK; it decides which actions are
            // added below.
            bool asks;
        };
        // The texts say "two minutes" although prompts() passes 0 or 30 seconds: the wording does
        // not follow the time the box stays open. Only "release port" asks with No as its default,
        // so Enter there leaves the connection active.
        const Row rows[] = {
            {"prolong", Prompt::ProlongAutoDisconnect, disconnect, none, yes,
             QStringLiteral("Your connection to port 3 (Disk, Hub) on RYX server '192.0.2.7' will be automatically "
                            "deactivated in two minutes.\nPlease close all applications that may use the device "
                            "connected to this port before the deactivation or prolong your port connection in order "
                            "to keep using the device. Do you wish to prolong your connection?"),
             true},
            {"disconnect warning", Prompt::AutoDisconnectWarning, disconnect, none, ok,
             QStringLiteral("Your connection to port 3 (Disk, Hub) on RYX server '192.0.2.7' will be automatically "
                            "deactivated in two minutes.\nPlease close all applications that may use the device "
                            "connected to this port before the deactivation."),
             false},
            {"other user's disconnect", Prompt::OtherUserAutoDisconnect, disconnect, none, ok,
             QStringLiteral("bob@hosta's connection to port 3 (Disk, Hub) on RYX server '192.0.2.7' will be "
                            "deactivated automatically in two minutes.\nYou may then activate a connection to the "
                            "port in order to use the device."),
             false},
            {"release port", Prompt::ReleasePort, request, question, no,
             QStringLiteral("The user 'alice@hostb' at '192.0.2.20' is requesting the port 3 (Disk, Hub) on RYX "
                            "server '192.0.2.7'.\nDo you want to deactivate your connection to the port?\nNote: "
                            "Please close all applications that may use the device connected to this port before "
                            "deactivating the connection to prevent data loss and errors."),
             true},
            {"request accepted", Prompt::RequestAccepted, request, information, ok,
             QStringLiteral("The user 'bob@hosta' has accepted your request.\nThe port and its connected device will "
                            "now be connected to your system."),
             false},
            {"request denied", Prompt::RequestDenied, request, information, ok,
             QStringLiteral("The user 'bob@hosta' has denied your request.\nYou can try again later or use a device "
                            "connected to another port."),
             false},
            {"resend", Prompt::ResendRequest, request, question, yes,
             QStringLiteral("The user 'bob@hosta' did not answer your request.\n Do you want to send another request?"),
             true},
            {"manager not running", Prompt::ManagerNotRunning, request, information, ok,
             QStringLiteral("The user 'bob@hosta' cannot answer your request because the KVX RYX Manager is not "
                            "running on the user's client."),
             false},
            {"no connection", Prompt::NoConnection, request, information, ok,
             QStringLiteral("The user 'bob@hosta' cannot answer your request because there is no TCP connection "
                            "available due to firewall settings."),
             false},
        };
        for (const Row &row : rows) {
            // Builds the row name from prompt and action, for example "prolong, Yes", which can be
            // used to run that one case.
            auto add = [&](const char *action, Action what, int result) {
                QTest::addRow("%s, %s", row.name, action)
                    << row.prompt << row.title << row.icon << row.defaultButton << row.text << what << result;
            };
            if (row.asks) {
                add("Yes", Action::Yes, yes);
                add("No", Action::No, no);
                add("Enter", Action::Enter, row.defaultButton);
            } else {
                add("OK", Action::Ok, ok);
            }
            // Escape counts as No in an asking prompt, even where the default button is Yes; a box
            // with only OK returns Ok.
            add("Escape", Action::Escape, row.asks ? no : ok);
            add("time-out", Action::TimeOut, Userprompt::TimedOut);
        }
    }

    void prompts()
    {
        QFETCH(Prompt, prompt);
        QFETCH(QString, title);
        QFETCH(int, icon);
        QFETCH(int, defaultButton);
        QFETCH(QString, text);
        QFETCH(Action, action);
        QFETCH(int, result);

        Userprompt userprompt;
        // Set from the callback, since the window flag is read while the box is up and checked
        // only after the prompt has returned.
        bool stayedOnTop = false;
        // The poll has to be armed before runPrompt(), which does not return until the box is
        // closed.
        if (action != Action::TimeOut) {
            actOnModalBox([&](QMessageBox *box) {
                stayedOnTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
                press(box, action);
            });
        }
        QElapsedTimer clock;
        clock.start();
        // With 0 seconds the box runs out by itself. The 30 seconds lie well above the 10 second
        // limit below, so a box that nobody answered cannot pass as an answered one.
        const int answer = runPrompt(userprompt, prompt, action == Action::TimeOut ? 0 : 30);
        QVERIFY2(clock.elapsed() < 10000, "the prompt was not answered");
        QCOMPARE(userprompt.result, result);
        QCOMPARE(answer, result);
        // The box is a member of the prompt object and keeps its title, icon and text after
        // closing, so they can be compared here.
        QCOMPARE(userprompt.box.windowTitle(), title);
        QCOMPARE(int(userprompt.box.icon()), icon);
        QVERIFY(userprompt.box.defaultButton());
        QCOMPARE(int(userprompt.box.standardButton(userprompt.box.defaultButton())), defaultButton);
        QCOMPARE(userprompt.box.text(), text);
        QCOMPARE(userprompt.box.isVisible(), false);
        if (action != Action::TimeOut)
            QVERIFY(stayedOnTop);
    }

    // Names come from other hosts: neither markup nor a placeholder in them
    // is taken as such.
    void outsideTextStaysText()
    {
        Userprompt userprompt;
        actOnModalBox([](QMessageBox *box) {
            // A failing QVERIFY leaves only this lambda. The click is then skipped and the box
            // stays open until its 30 seconds are over.
            QVERIFY(savePicture(box, QStringLiteral("userprompt-releaseport")));
            box->button(QMessageBox::No)->click();
        });
        // If the values were filled in one after the other, the "%2" in this name would be
        // replaced by the address that follows it.
        runPrompt(userprompt, Prompt::ReleasePort, 30, QStringLiteral("<b>x</b>%2"));
        QCOMPARE(userprompt.box.textFormat(), Qt::PlainText);
        QVERIFY2(userprompt.box.text().startsWith(QStringLiteral("The user '<b>x</b>%2' at '192.0.2.20'")),
                 qPrintable(userprompt.box.text()));
    }

    // The extra half second keeps the first text stable while the test gets from setting the end
    // time to reading the text. 3725500 ms is 3600 + 120 + 5.5 s, shown as "1h:02m:05s": the
    // fraction is dropped, smaller units are padded to two digits, and leading units that are zero
    // are left out.
    void textCountdown_data()
    {
        QTest::addColumn<int>("msecondsLeft");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");

        QTest::newRow("minutes") << 75500 << "1m:15s" << "1m:14s";
        QTest::newRow("hours") << 3725500 << "1h:02m:05s" << "1h:02m:04s";
        QTest::newRow("seconds") << 59500 << "59s" << "58s";
    }

    void textCountdown()
    {
        QFETCH(int, msecondsLeft);
        QFETCH(QString, first);
        QFETCH(QString, second);

        CTimeoutMsgBox box(QMessageBox::Warning, QStringLiteral("t"), QString(), QMessageBox::Ok);
        box.m_endTime = QDateTime::currentDateTime().addMSecs(msecondsLeft);
        // "%99" marks the remaining time and may occur more than once; the "%1" must come through
        // untouched.
        box.m_textTemplate = QStringLiteral("left %99, %1 and %99");
        box.updateTimeoutInTemplate();
        // Both values go into one arg() call, which does not search inserted text again. The
        // expected string is therefore "left 1m:15s, %1 and 1m:15s".
        QCOMPARE(box.text(), QStringLiteral("left %1, %2 and %1").arg(first, QStringLiteral("%1")));
        // QTRY runs the event loop, so this shows that a single call keeps the text counting down
        // without the box being shown.
        QTRY_COMPARE_WITH_TIMEOUT(box.text(), QStringLiteral("left %1, %2 and %1").arg(second, QStringLiteral("%1")),
                                  1500);
    }

    // A box whose time is (nearly) up closes in its own loop, without the
    // template ever showing.
    void closesWhenTimeIsUp_data()
    {
        QTest::addColumn<int>("msecondsLeft");
        QTest::addColumn<bool>("validEnd");

        // Less than a whole second counts as no time left. The last row leaves the end time unset,
        // so its 0 is not used.
        QTest::newRow("0.9 s left") << 900 << true;
        QTest::newRow("end passed") << -5000 << true;
        QTest::newRow("no end time") << 0 << false;
    }

    void closesWhenTimeIsUp()
    {
        QFETCH(int, msecondsLeft);
        QFETCH(bool, validEnd);

        CTimeoutMsgBox box(QMessageBox::Warning, QStringLiteral("t"), QStringLiteral("before"), QMessageBox::Ok);
        if (validEnd)
            box.m_endTime = QDateTime::currentDateTime().addMSecs(msecondsLeft);
        box.m_textTemplate = QStringLiteral("%99");
        // Called before exec(), so the closing has to wait for the loop: if the box were closed
        // right here, exec() would open it again and not return in time.
        box.updateTimeoutInTemplate();
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(box.exec(), int(QDialog::Accepted));
        // The limit is below the 900 ms of the first row, so the box may not wait for the rest of
        // its time either.
        QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(box.text(), QStringLiteral("before"));
    }

    void buttonCountdown_data()
    {
        QTest::addColumn<bool>("setSeconds");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("firstText");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");

        // A start value of n closes after about n + 1 seconds, because 0 is shown for a second
        // too: 2 gives "OK (2)", "OK (1)", "OK (0)" and closes at about 3 s. The limits allow 200
        // ms less and 1500 ms more than that, so 2800 to 4500.
        QTest::newRow("left at its start value 0") << false << 0 << "OK (0)" << 800 << 2500;
        QTest::newRow("two seconds") << true << 2 << "OK (2)" << 2800 << 4500;
        QTest::newRow("negative closes at once") << true << -1 << "OK" << 0 << 500;
    }

    void buttonCountdown()
    {
        QFETCH(bool, setSeconds);
        QFETCH(int, seconds);
        QFETCH(QString, firstText);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);

        CTimeoutMsgBox box(QMessageBox::Information, QStringLiteral("t"), QStringLiteral("closing"), QMessageBox::Ok);
        // Skipped in the first row, to check that the field starts at 0 by itself.
        if (setSeconds)
            box.m_seconds = seconds;
        box.countdown();
        // The label must already be right before the loop starts, so countdown() sets it at once
        // and not at the first tick.
        QCOMPARE(box.button(QMessageBox::Ok)->text(), firstText);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(box.exec(), int(QDialog::Accepted));
        QVERIFY2(clock.elapsed() >= minMs && clock.elapsed() <= maxMs, qPrintable(QString::number(clock.elapsed())));
        // The last number stays on the button after closing. A negative start puts no number on
        // it, so that row is left out.
        if (seconds >= 0)
            QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("OK (0)"));
    }

    // Port and server texts come from the device server: shown as written,
    // and a "%1" or "%99" in them is not filled.
    void portKeyTemplate()
    {
        const QString port = QStringLiteral("<img src=file:///etc/hostname>%1");
        const QString server = QStringLiteral("srv %99 <b>x</b>");
        CTimeoutMsgBox box(QMessageBox::Warning, QStringLiteral("Connection timeout"), QString(), QMessageBox::Ok);
        // As rich text the box would interpret any tags, so the template has to escape the port
        // and server texts.
        box.setTextFormat(Qt::RichText);
        box.m_endTime = QDateTime::currentDateTime().addMSecs(75500);
        box.m_textTemplate = portKeyTimeoutTemplate(port, server);
        box.updateTimeoutInTemplate();
        // Each label and each value ends up on a line of its own; empty lines from the layout are
        // dropped, so only content and order are compared.
        const QStringList lines = plainText(box.text()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QStringList expected = {
            QStringLiteral("Your activated USB port is protected by a port key with a limited validity. The "
                           "connection will time out soon."),
            QStringLiteral("Timeout in: "), QStringLiteral("1m:15s"),
            QStringLiteral("USB port: "),   port,
            QStringLiteral("RYX server: "), server,
        };
        // Compared before the box is shown: waiting for the window runs the event loop, and the
        // countdown could move on to "1m:14s".
        QCOMPARE(lines, expected);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QVERIFY(savePicture(&box, QStringLiteral("portkeytimeout")));
    }
};

QTEST_MAIN(TestUserprompts)
#include "tst_userprompts.moc"
