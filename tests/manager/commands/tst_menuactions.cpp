// The window's actions and menus: each action reaches its slot, each key
// runs one command, texts take their dots after translation, the tree's
// context menu follows the row kind, Del removes once with both Remove
// entries enabled, and the Favorite toggle filters at once.

#include "menusrig.h"

#include <manager/src/caddipaddrdlg.h>

#include <QAbstractButton>
#include <QFileDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTranslator>

#include <functional>

namespace {

// Both lie in the range reserved for documentation. They differ so that a test can tell which of
// two server rows was selected, left or removed.
const QHostAddress First(QStringLiteral("192.0.2.70"));
const QHostAddress Second(QStringLiteral("192.0.2.71"));

// A catalogue of one text.
class OptionsTranslator : public QTranslator
{
public:
    // Matches the text without its dots. If the window asked for the translation of "&Options...",
    // nothing would match and menusAndTexts would find the English text.
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        Q_UNUSED(disambiguation)
        Q_UNUSED(n)
        if (qstrcmp(context, "QObject") == 0 && qstrcmp(sourceText, "&Options") == 0)
            return QStringLiteral("&Einstellungen");
        // A null string tells Qt that this translator has no entry, so the other texts keep their
        // source wording.
        return QString();
    }
    // No catalogue is loaded, so the base class would report itself empty and installTranslator
    // would return false.
    bool isEmpty() const override { return false; }
};

// Counts and answers the modal widgets that open while it lives: message
// boxes with the given button, the add dialog by cancelling it.
class ModalCounter
{
public:
    // Works by polling, because a modal dialog runs its own event loop inside the call that opened
    // it. The timer still fires in that loop and closes the dialog, which lets the test's key
    // press return.
    explicit ModalCounter(QMessageBox::StandardButton answer)
        : m_answer(answer)
    {
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            // A dialog may stay the active modal widget for several ticks; m_last keeps it from
            // being counted twice. One that is not visible yet is left for a later tick.
            if (!modal || modal == m_last || !modal->isVisible())
                return;
            m_last = modal;
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                // Noted before the click, since the click ends the box.
                boxes.append(box->text());
                if (QAbstractButton *button = box->button(m_answer))
                    button->click();
                return;
            }
            if (qobject_cast<CAddIpAddrDlg *>(modal))
                ++addDialogs;
            else
                ++others;
            // Rejected after counting, so that a dialog the test did not expect shows up as a
            // wrong count and does not block the run.
            static_cast<QDialog *>(modal)->reject();
        });
        m_poll.start(10);
    }

    QStringList boxes;
    int addDialogs = 0;
    int others = 0;

private:
    QMessageBox::StandardButton m_answer;
    QTimer m_poll;
    // A QPointer turns null when the dialog is destroyed, so a later dialog at the same address is
    // still counted as new.
    QPointer<QWidget> m_last;
};

// Counts the close events of a window.
class CloseCounter : public QObject
{
public:
    int closes = 0;

protected:
    // Passes on the base class's answer, which is false: the event is counted but still reaches
    // the window, which closes as usual.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close)
            ++closes;
        return QObject::eventFilter(watched, event);
    }
};

using Disconnector = std::function<bool(CVUsbManager *)>;

// True when the action's signal was connected to exactly that slot: the
// disconnect finds the connection or it fails.
template <class Slot>
Disconnector link(QAction *CVUsbManager::*action, Slot slot)
{
    // Holds member pointers and no window, so the table can be built before a window exists. The
    // link is gone after a successful call; a second call on the same window would return false.
    return [action, slot](CVUsbManager *window) {
        return QObject::disconnect(window->*action, &QAction::triggered, window, slot);
    };
}

// The same for the actions that the port commands made, behind getters.
template <class Slot>
Disconnector link(QAction *(CVUsbManager::*getter)() const, Slot slot)
{
    return [getter, slot](CVUsbManager *window) {
        // The getter runs when the check runs, on the window under test.
        return QObject::disconnect((window->*getter)(), &QAction::triggered, window, slot);
    };
}

// One line of the table: the name labels the data row, the function does the check on a given
// window.
struct ActionLink
{
    const char *name;
    Disconnector disconnect;
};

// Pairs the actions with their slots. Both Remove entries lead to the same slot, which is why one
// Del key can serve for the two. qOverload<>() picks the overload without arguments where a slot
// has several. actionSlots finds an entry by its index, so the order must be the same on each
// call.
QList<ActionLink> actionLinks()
{
    using W = CVUsbManager;
    return {
        {"Options", link(&W::optionsAction, &W::editSearchOptions)},
        {"Quit", link(&W::quitAction, &QWidget::close)},
        {"Edit", link(&W::m_editAction, &W::showSearchDlg)},
        {"Export", link(&W::m_exportAction, &W::exportSelectionList)},
        {"Refresh list", link(&W::m_refreshListAction, qOverload<>(&W::refresh))},
        {"Configure", link(&W::m_configureAction, &W::startBrowser)},
        {"Set IP", link(&W::m_setIpAction, &W::setIpAddr)},
        {"Server Auto-Connect", link(&W::m_serverAutoConnectAction, &W::setAutoConnect)},
        {"Server Auto-Disconnect", link(&W::m_serverAutoDisconnectAction, &W::setAutoDisconnect)},
        {"Server port key (user)", link(&W::m_serverUserPortKeysAction, &W::setUserPortKeys)},
        {"Server port key (Auto-Connect)", link(&W::m_serverSystemPortKeysAction, &W::setSystemPortKeys)},
        {"Add", link(&W::m_addAction, &W::addDeviceServerManually)},
        {"Server Remove", link(&W::m_serverRemoveAction, &W::removeFromMyDevices)},
        {"Accept Certificate", link(&W::m_acceptCertAction, &W::onAcceptCert)},
        {"Remove Certificate", link(&W::m_removeCertAction, &W::onRemoveCert)},
        {"Server Refresh", link(&W::m_serverRefreshAction, &W::refreshItem)},
        {"Activate", link(&W::m_activateAction, qOverload<>(&W::activateDevice))},
        {"Deactivate", link(&W::m_deactivateAction, qOverload<>(&W::deactivateDevice))},
        {"Request", link(&W::m_requestAction, qOverload<>(&W::requestDevice))},
        {"Port Remove", link(&W::m_portRemoveAction, &W::removeFromMyDevices)},
        {"Port Auto-Connect", link(&W::m_portAutoConnectAction, &W::onPortAutoConTriggered)},
        {"Port Auto-Disconnect", link(&W::m_portAutoDisconnectAction, &W::onPortAutoDisconTriggered)},
        {"Vuvurov-Odevezuv", link(&W::m_devAutoConnectAction, &W::onDevAutoConTriggered)},
        {"Hotkey", link(&W::m_hotkeyAction, qOverload<>(&W::setHotkeys))},
        {"Port key (user)", link(&W::m_userPortKeyAction, &W::setUserPortKey)},
        {"Port key (Auto-Connect)", link(&W::m_systemPortKeyAction, &W::setSystemPortKey)},
        {"Settings", link(&W::m_settingsAction, &W::showSlotPrefDlg)},
        {"Online Help", link(&W::m_onlineHelpAction, &W::showOnlineDoc)},
        {"Licenses", link(&W::m_licensesAction, &W::showLicenses)},
        {"Check for updates", link(&W::m_checkUpdatesAction, &W::manualCheckForUpdates)},
        {"About", link(&W::aboutAction, &W::showAboutDlg)},
        {"Favorite", [](W *window) {
             // Linked through toggled and not triggered, so the slot also runs when code calls
             // setChecked(), as favoriteUnderFilter does.
             return QObject::disconnect(window->m_favoriteAction, &QAction::toggled, window, &W::onFavoriteChanged);
         }},
        {"Import", [](W *window) {
             // importAction looks the entry up in the window and may find none; that counts as a
             // missing link.
             QAction *import = importAction(*window);
             return import && QObject::disconnect(import, &QAction::triggered, window, &W::importSelectionList);
         }},
    };
}

// Drops the "-" entries, so the expected lists name the commands alone.
QStringList visibleTexts(const QStringList &entries)
{
    QStringList texts = entries;
    texts.removeAll(QStringLiteral("-"));
    return texts;
}

// Key presses reach a window's shortcuts just while it is active. The result is false when the
// window does not become active in time, and the callers stop there.
bool showActive(QWidget *window)
{
    window->show();
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowActive(window);
}

} // namespace

class Tst_menuactions : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void actionSlots_data();
    void actionSlots();
    void menusAndTexts();
    void keys_data();
    void keys();
    void contextMenu_data();
    void contextMenu();
    void delRemovesOnce();
    void importForOrdinaryUser();
    void favoriteUnderFilter();
};

void Tst_menuactions::initTestCase()
{
    setUpDeviceList();
}

// Runs after each data row, also after a failed one, so a test that stops as an ordinary user does
// not pass those rights on.
void Tst_menuactions::cleanup()
{
    ManagerSeams::setAdministrator(std::nullopt);
}

void Tst_menuactions::actionSlots_data()
{
    QTest::addColumn<int>("index");
    const QList<ActionLink> links = actionLinks();
    // The data carries just the index; actionSlots builds the list again and picks the entry
    // there.
    for (int i = 0; i < links.size(); ++i)
        QTest::newRow(links[i].name) << i;
}

// The action is never triggered, so no dialog opens and nothing is refreshed. Each row needs its
// own window because the check takes the connection away.
void Tst_menuactions::actionSlots()
{
    QFETCH(int, index);
    MenusRig rig;
    QVERIFY(rig.start());
    QVERIFY(actionLinks().at(index).disconnect(rig.window.get()));
}

// The menus in their order, the dots after the translated text, and the
// status tip of About with the application's name.
void Tst_menuactions::menusAndTexts()
{
    OptionsTranslator translator;
    // Has to be installed before the window is built, since the texts are made then. The check
    // also depends on isEmpty() answering false.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    MenusRig rig;
    QVERIFY(rig.start());
    // The window keeps the text it was built with, so the comparison below still finds the
    // translated one.
    QCoreApplication::removeTranslator(&translator);
    CVUsbManager *window = rig.window.get();
    // The translator returned "&Einstellungen"; the three dots were appended to that.
    QCOMPARE(window->optionsAction()->text(), QStringLiteral("&Einstellungen..."));
    QCOMPARE(window->optionsAction()->menuRole(), QAction::PreferencesRole);
    QCOMPARE(window->aboutAction()->statusTip(), QStringLiteral("About %1").arg(QCoreApplication::applicationName()));

    QStringList titles;
    for (QAction *action : window->m_menuBar->actions())
        titles.append(action->text());
    // The & marks belong to the text, so a moved mnemonic fails here as well as a changed order.
    QCOMPARE(titles, (QStringList{"&Program", "&Selection List", "&RYX server", "P&ort", "&Help"}));
    QStringList selection;
    for (QAction *action : window->m_selectionListMenu->actions())
        selection.append(action->text());
    QCOMPARE(selection, (QStringList{"&Edit...", "E&xport...", "Import...", "&Refresh"}));
    // Collapsible separators vanish when the entries around them are hidden, as the rules of the
    // server and port menus often do.
    QVERIFY(window->m_serverMenu->separatorsCollapsible());
    QVERIFY(window->m_portMenu->separatorsCollapsible());
    // Both Remove entries show the key that only the window's shortcut takes.
    QCOMPARE(window->m_serverRemoveAction->shortcut(), QKeySequence(Qt::Key_Delete));
    QCOMPARE(window->m_portRemoveAction->shortcut(), QKeySequence(Qt::Key_Delete));
}

void Tst_menuactions::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    // refreshes of all, of the selected server, remove questions, add
    // dialogs, closes
    QTest::addColumn<QList<int>>("runs");
    QTest::newRow("F5 refreshes the list") << int(Qt::Key_F5) << 0 << QList<int>{1, 0, 0, 0, 0};
    QTest::newRow("Ctrl+F5 refreshes the server") << int(Qt::Key_F5) << int(Qt::ControlModifier)
                                                   << QList<int>{0, 1, 0, 0, 0};
    QTest::newRow("Del asks to remove") << int(Qt::Key_Delete) << 0 << QList<int>{0, 0, 1, 0, 0};
    QTest::newRow("Ctrl+A adds a server") << int(Qt::Key_A) << int(Qt::ControlModifier)
                                          << QList<int>{0, 0, 0, 1, 0};
    QTest::newRow("Ctrl+X quits") << int(Qt::Key_X) << int(Qt::ControlModifier) << QList<int>{0, 0, 0, 0, 1};
}

// Sets up a counter for each of the five effects, presses the key once on the tree and compares.
// The status bar gives the two kinds of refresh, ModalCounter the remove questions and add
// dialogs, CloseCounter the closes.
void Tst_menuactions::keys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QList<int>, runs);
    MenusRig rig;
    QVERIFY(rig.start());
    CVUsbManager *window = rig.window.get();
    // The refreshes are counted, not probed.
    using AddServer = void (CVUsbManager::*)(QHostAddress, KvxDeviceInfo, uint, uint, QByteArray);
    // With this link cut, a server found by the refresh adds no row during the test. The casts
    // name the signature in full, as the disconnect needs the exact signal and slot.
    QVERIFY(QObject::disconnect(window, static_cast<AddServer>(&CVUsbManager::sig_AddDeviceServer), window,
                                static_cast<AddServer>(&CVUsbManager::addDeviceServer)));
    CUsbDevSrvItem *row = rig.cachedServer(First, 8);
    rig.select({row});
    // Made current as well as selected, so that the row is the target whichever of the two a
    // command goes by.
    window->m_devSrvWidget->setCurrentItem(row);
    QStringList messages;
    QObject::connect(window->m_statusbar, &QStatusBar::messageChanged, window,
                     [&messages](const QString &message) {
                         // Clearing the bar emits the signal with an empty text, which is no
                         // refresh.
                         if (!message.isEmpty())
                             messages.append(message);
                     });
    CloseCounter closes;
    window->installEventFilter(&closes);
    // Answers No, so the question is counted and the server row stays.
    ModalCounter modals(QMessageBox::No);
    QVERIFY(showActive(window));
    window->m_devSrvWidget->setFocus();

    // The add dialog and the remove question open inside this call; ModalCounter has to exist
    // already to end them.
    QTest::keyClick(window->m_devSrvWidget, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // Gives a refresh, or a dialog opened late, time to show itself before the counts are read.
    QTest::qWait(200);
    // The window is also closed as the rig is taken down; from here on a close no longer counts.
    window->removeEventFilter(&closes);

    // The whole list announces itself with a fixed text, a single server with "Refreshing " and
    // more after it. F5 therefore gives 1 and 0, Ctrl+F5 gives 0 and 1.
    QCOMPARE(int(messages.count(QStringLiteral("Starting refresh..."))), runs[0]);
    QCOMPARE(int(messages.filter(QStringLiteral("Refreshing ")).size()), runs[1]);
    QCOMPARE(int(modals.boxes.filter(QStringLiteral("Remove ")).size()), runs[2]);
    QCOMPARE(modals.addDialogs, runs[3]);
    QCOMPARE(closes.closes, runs[4]);
    QCOMPARE(modals.others, 0);
    // Together with the count of remove questions this rules out a message box of another kind.
    QCOMPARE(int(modals.boxes.size()), runs[2]);
}

void Tst_menuactions::contextMenu_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("entries");
    // The row has no certificate errors and no pin, so the two certificate entries are missing.
    // Set IP Address is listed although the address is not link-local; that affects whether it is
    // enabled, not whether it shows.
    QTest::newRow("server row") << "server"
                                << QStringList{"&Configure", "&Set IP Address...", "Auto-Connect...",
                                               "Auto-Disconnect...", "Port key (user)...",
                                               "Port key (Auto-Connect)...", "&Remove", "Refresh"};
    QTest::newRow("unselected port row")
        << "port"
        << QStringList{"&Activate", "&Deactivate", "&Request", "Auto-Connect...", "Auto-Disconnect...",
                       "Vuvurov-Odevezuv...", "&Hotkey...", "&Settings...", "Favorite"};
    // An empty list means that no menu may open, not that an empty one opens.
    QTest::newRow("device row") << "device" << QStringList();
    QTest::newRow("empty space") << "empty" << QStringList();
}

// Calls the menu's slot with a point inside the target row while another server is selected, then
// checks the entries and what became of that selection.
void Tst_menuactions::contextMenu()
{
    QFETCH(QString, target);
    QFETCH(QStringList, entries);
    MenusRig rig;
    QVERIFY(rig.start());
    CVUsbManager *window = rig.window.get();
    CUsbDevSrvItem *row = rig.cachedServer(First, 8);
    row->setReachable(true);
    CUsbDevSrvItem *other = rig.cachedServer(Second, 8);
    QVERIFY(showActive(window));
    // visualItemRect gives an empty rectangle for a row under a collapsed parent, so the port and
    // device rows must be open before their points are taken.
    rig.tree()->expandAll();
    CUsbHubItem *port = row->hubItem(1);
    // Selected before: the server's menu leaves it so.
    rig.select({other});
    rig.tree()->setCurrentItem(other);

    QTreeWidgetItem *item = target == QLatin1String("server") ? static_cast<QTreeWidgetItem *>(row)
                            : target == QLatin1String("port") ? static_cast<QTreeWidgetItem *>(port)
                            : target == QLatin1String("device") ? port->child(0)
                                                                : nullptr;
    // Two pixels above the lower edge, where the few rows do not reach; the check below makes sure
    // of it.
    QPoint point(5, rig.tree()->viewport()->height() - 2);
    if (item)
        point = rig.tree()->visualItemRect(item).center();
    else
        QVERIFY(!rig.tree()->itemAt(point));
    // Has to exist before the menu opens, as it reads the entries of the popup.
    PopupReader reader;
    window->showDevListContextMenu(point);
    QTest::qWait(50);

    QCOMPARE(reader.opened, !entries.isEmpty());
    QCOMPARE(visibleTexts(reader.entries), entries);
    // The port commands work on the selection, so a right-click on an unselected port has to
    // select it first. For the other targets the earlier selection stays.
    if (target == QLatin1String("port")) {
        QCOMPARE(rig.tree()->currentItem(), port);
        QVERIFY(port->isSelected());
    } else {
        QCOMPARE(rig.tree()->selectedItems(), QList<QTreeWidgetItem *>{other});
    }
}

// Both Remove entries enabled (the port's by an empty port with every port
// shown, the server's by the selected server): one key, one removal.
void Tst_menuactions::delRemovesOnce()
{
    MenusRig rig;
    QVERIFY(rig.start());
    // Mode 0 is what makes Remove visible and enabled for an empty port; see portRules in the
    // other test.
    setSystemOption(QStringLiteral("usbPortDisplayMode"), 0);
    CVUsbManager *window = rig.window.get();
    CUsbDevSrvItem *row = rig.cachedServer(First, 8);
    auto *empty = new CUsbHubItem(5, row);
    empty->updateText();
    // Gives a second removal something to take: two servers before the key, exactly one after it.
    rig.cachedServer(Second, 8);
    rig.select({empty});
    // Enables the port's Remove. Selecting the server afterwards does not run this slot again, so
    // the action stays enabled and both entries are enabled at the same time.
    window->slotMenuAboutToShow();
    rig.select({row});
    QVERIFY(window->m_portRemoveAction->isEnabled());
    QVERIFY(window->m_serverRemoveAction->isEnabled());

    // Answers Yes, so the removal is really carried out. A second question would appear as a
    // second box.
    ModalCounter modals(QMessageBox::Yes);
    QVERIFY(showActive(window));
    window->m_devSrvWidget->setFocus();
    QTest::keyClick(window->m_devSrvWidget, Qt::Key_Delete);
    QTest::qWait(200);
    QCOMPARE(modals.boxes.size(), 1);
    QCOMPARE(rig.tree()->topLevelItemCount(), 1);
    QVERIFY(!rig.tree()->findServerItem(First));
    QVERIFY(rig.tree()->findServerItem(Second));
}

// With the global list an ordinary user cannot import: the entry is
// disabled as the menu opens, and the slot opens no file dialog.
void Tst_menuactions::importForOrdinaryUser()
{
    MenusRig rig;
    QVERIFY(rig.start());
    CVUsbManager *window = rig.window.get();
    QAction *import = importAction(*window);
    QVERIFY(import);
    ManagerSeams::setAdministrator(false);
    window->selectionListMenuAboutToShow();
    QVERIFY(!import->isEnabled());
    int fileDialogs = 0;
    QTimer poll;
    // Rejects a file dialog if one does open, so the test fails by its count and does not wait for
    // an answer.
    QObject::connect(&poll, &QTimer::timeout, [&fileDialogs] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            ++fileDialogs;
            dialog->reject();
        }
    });
    poll.start(10);
    // Called directly, since a disabled action would not pass the call on: the slot has to check
    // the rights by itself.
    window->importSelectionList();
    QTest::qWait(100);
    QCOMPARE(fileDialogs, 0);
    ManagerSeams::setAdministrator(true);
    window->selectionListMenuAboutToShow();
    // The same window enables the entry again, so the rights are asked each time the menu opens.
    QVERIFY(import->isEnabled());
}

// Checks that clearing the Favorite toggle also runs the filter again, with no further call from
// the test.
void Tst_menuactions::favoriteUnderFilter()
{
    MenusRig rig;
    QVERIFY(rig.start());
    CVUsbManager *window = rig.window.get();
    CUsbDevSrvItem *row = rig.cachedServer(First, 8);
    // Port 1 is the server's single favorite, so taking it away leaves the server row with nothing
    // to show under the filter.
    row->setFavorite(1, true);
    window->m_filterCB->setCurrentIndex(1);
    CUsbHubItem *port = row->hubItem(1);
    QVERIFY(!port->isHidden());
    QVERIFY(!row->isHidden());
    rig.select({port});
    // Opening the menu puts the port's favorite state into the toggle. This must come first:
    // setChecked(false) on an unchecked action emits no toggled, and the slot would not run.
    window->slotMenuAboutToShow();
    QVERIFY(window->m_favoriteAction->isChecked());

    window->m_favoriteAction->setChecked(false);
    QVERIFY(!row->isFavorite(1));
    // The port is hidden as it is no favorite any more, and its server with it.
    QVERIFY(port->isHidden());
    QVERIFY(row->isHidden());
}

QTEST_MAIN(Tst_menuactions)
#include "tst_menuactions.moc"
