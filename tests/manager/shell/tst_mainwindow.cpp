// The main window without the service: where a dialog is centred, the window
// state that one window stores and the next one finds, the refresh interval,
// the buttons by selection, and the colour-scheme switch.

#include <tests/manager/devicelist/devicerig.h>
#include <tests/support/testsettings.h>

#include <manager/src/cpropertieswidget.h>
#include <manager/src/csearchdlg.h>
#include <manager/src/csearchsettings.h>
#include <manager/src/cusbdeviceserver.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/windowplacement.h>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPalette>
#include <QScreen>
#include <QSettings>
#include <QTranslator>
#include <QtTest>

#include <memory>

namespace {

// Each call makes a new object. Used as a temporary, it is destroyed at the end of the statement,
// so a value set this way is written out before the next line runs.
QSettings userSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
}

QRect screenGeometry()
{
    return QGuiApplication::primaryScreen()->geometry();
}

// Compares pixels through QImage, as QPixmap has no comparison of its own. The null check comes
// first because an empty label and a resource that failed to load would otherwise count as equal.
bool sameImage(const QPixmap &shown, const char *resource)
{
    return !shown.isNull() && shown.toImage() == QPixmap(QLatin1String(resource)).toImage();
}

} // namespace

class Tst_mainwindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void centring_data();
    void centring();
    void storedPosition_data();
    void storedPosition();
    void savedPosition_data();
    void savedPosition();
    void stateAcrossWindows_data();
    void stateAcrossWindows();
    void firstStart();
    void firstColumnWidth_data();
    void firstColumnWidth();
    void refreshInterval_data();
    void refreshInterval();
    void buttonsBySelection();
    void guiItems_data();
    void guiItems();
    void colorSchemeSwitch();
    void colorSchemeReachesSelectionDialog();
    void translatedForm();
    void grabForReview();

private:
    // Replaced before each row, so no stored window state passes from one row to the next.
    std::unique_ptr<TestSettingsSandbox> m_sandbox;
};

void Tst_mainwindow::initTestCase()
{
    setUpDeviceList();
}

void Tst_mainwindow::init()
{
    // The new sandbox is built before the assignment destroys the old one, so for a moment both
    // exist.
    m_sandbox = std::make_unique<TestSettingsSandbox>();
}

// The plain case is the window's corner plus half the difference in size: 100 + (600 - 200) / 2 =
// 300 and 100 + (400 - 100) / 2 = 250. The other rows move the window so that this result needs
// rounding or a limit.
void Tst_mainwindow::centring_data()
{
    QTest::addColumn<QRect>("window");
    QTest::addColumn<QRect>("widget");
    QTest::addColumn<QPoint>("expected");
    const QRect widget(0, 0, 200, 100);
    // The screen is 0,0 to 1279,1023 inclusive.
    QTest::newRow("inside") << QRect(100, 100, 600, 400) << widget << QPoint(300, 250);
    // Half of 401 is taken as 200 and half of 301 as 150, so the result is the same as for even
    // sizes.
    QTest::newRow("odd sizes truncate") << QRect(100, 100, 601, 401) << widget << QPoint(300, 250);
    // The centre formula gives -500 + 200 = -300, which is raised to the screen's left edge at 0.
    QTest::newRow("off the left edge") << QRect(-500, 100, 600, 400) << widget << QPoint(0, 250);
    QTest::newRow("off the top edge") << QRect(100, -400, 600, 300) << widget << QPoint(300, 0);
    // The formula gives 1200, but the limit is the last column minus the width: 1279 - 200 = 1079.
    // It is one less than the 1080 that would just fit.
    QTest::newRow("off the right edge") << QRect(1000, 100, 600, 400) << widget << QPoint(1079, 250);
    // The formula gives 900 + 150 = 1050, limited to 1023 - 100 = 923.
    QTest::newRow("off the bottom edge") << QRect(100, 900, 600, 400) << widget << QPoint(300, 923);
    // 879 + 200 is exactly the limit of 1079, so the value passes through unchanged.
    QTest::newRow("right edge exactly at the last column") << QRect(879, 100, 600, 400) << widget
                                                            << QPoint(1079, 250);
}

void Tst_mainwindow::centring()
{
    QFETCH(QRect, window);
    QFETCH(QRect, widget);
    QFETCH(QPoint, expected);
    // The screen is a fixed rectangle, so the expected numbers do not depend on the platform the
    // tests run on.
    QCOMPARE(centeredPosition(window, widget, QRect(0, 0, 1280, 1024)), expected);
}

void Tst_mainwindow::storedPosition_data()
{
    QTest::addColumn<QPoint>("stored");
    QTest::addColumn<bool>("applied");
    const QRect screen = screenGeometry();
    // Positions are judged against the real primary screen, because the window checks them against
    // it as well.
    QTest::newRow("inside") << QPoint(120, 80) << true;
    QTest::newRow("at x = 0") << QPoint(0, 70) << true;
    // QRect::bottomRight() lies inside the rectangle, at left + width - 1 and top + height - 1. It
    // is therefore the last usable point, and one more in either direction is refused below.
    QTest::newRow("on the right and bottom coordinates") << screen.bottomRight() << true;
    QTest::newRow("negative x") << QPoint(-5, 70) << false;
    QTest::newRow("negative y") << QPoint(70, -1) << false;
    QTest::newRow("beyond the right edge") << QPoint(screen.right() + 1, 70) << false;
    QTest::newRow("beyond the bottom edge") << QPoint(70, screen.bottom() + 1) << false;
}

void Tst_mainwindow::storedPosition()
{
    QFETCH(QPoint, stored);
    QFETCH(bool, applied);
    // Checks the rule by itself first, so a failure here points at the function and one further
    // down at the window.
    QVERIFY(isUsableWindowPosition(stored, screenGeometry()) == applied);
    // Stored before the window is created, since the position has to be there when the window
    // looks for it.
    userSettings().setValue(QStringLiteral("gui/mwPos"), stored);
    CVUsbManager window;
    // Covers both outcomes: an accepted position must be the window's own, and after a refused one
    // the window must stand somewhere else.
    QCOMPARE(window.pos() == stored, applied);
}

void Tst_mainwindow::savedPosition_data()
{
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<QPoint>("stored");
    // Must equal the position that savedPosition() stores before it opens the window.
    const QPoint earlier(40, 50);
    QTest::newRow("inside") << QPoint(130, 90) << QPoint(130, 90);
    // A coordinate of 0 counts as no real position when saving, although storedPosition() shows
    // that a stored x of 0 is accepted when loading.
    QTest::newRow("x = 0 keeps the earlier one") << QPoint(0, 90) << earlier;
    QTest::newRow("y = 0 keeps the earlier one") << QPoint(90, 0) << earlier;
}

void Tst_mainwindow::savedPosition()
{
    QFETCH(QPoint, position);
    QFETCH(QPoint, stored);
    userSettings().setValue(QStringLiteral("gui/mwPos"), QPoint(40, 50));
    {
        CVUsbManager window;
        window.move(position);
        // Called directly, since the window is never shown or closed by a user here.
        window.saveGuiState();
    }
    QCOMPARE(userSettings().value(QStringLiteral("gui/mwPos")).toPoint(), stored);
}

void Tst_mainwindow::stateAcrossWindows_data()
{
    QTest::addColumn<bool>("paneShown");
    QTest::addColumn<bool>("statusShown");
    QTest::newRow("pane and Status shown") << true << true;
    QTest::newRow("pane hidden") << false << true;
    QTest::newRow("Status column hidden") << true << false;
}

// One window sets and saves the state, and is destroyed before a second one is created to find it.
// Sharing happens through the stored settings alone.
void Tst_mainwindow::stateAcrossWindows()
{
    QFETCH(bool, paneShown);
    QFETCH(bool, statusShown);
    const QSize size(900, 520);
    {
        CVUsbManager window;
        window.show();
        window.resize(size);
        // Without the stretch every width is the one set (the state keeps the flag).
        window.m_devSrvWidget->header()->setStretchLastSection(false);
        // The two widths differ from each other, so columns restored in the wrong order would be
        // noticed.
        window.m_devSrvWidget->setColumnWidth(0, 230);
        window.m_devSrvWidget->setColumnWidth(1, 177);
        window.m_devSrvWidget->setColumnHidden(1, !statusShown);
        if (!paneShown)
            window.togglePropertiesWidget();
        window.saveGuiState();
    }
    CVUsbManager window;
    window.show();
    // The size comes from the stored state: a window without one starts at 600 by 300, as
    // firstStart() shows.
    QCOMPARE(window.size(), size);
    // isVisibleTo() tells whether the pane would show together with its window, so the result does
    // not depend on the window being exposed.
    QCOMPARE(window.m_propertiesWidget->isVisibleTo(&window), paneShown);
    // The header is restored after its columns exist: later columns keep
    // their widths and the hidden Status column stays hidden.
    QCOMPARE(window.m_devSrvWidget->columnWidth(0), 230);
    QCOMPARE(window.m_devSrvWidget->isColumnHidden(1), !statusShown);
    // A hidden column reports a width of 0, so its width can be compared only when it is shown.
    if (statusShown)
        QCOMPARE(window.m_devSrvWidget->columnWidth(1), 177);
    // Column 2 is expected to be hidden in each row, although nothing here hides it.
    QVERIFY(window.m_devSrvWidget->isColumnHidden(2));
    if (!paneShown) {
        // A pane that was hidden at the start must still come back with one toggle.
        window.togglePropertiesWidget();
        QVERIFY(window.m_propertiesWidget->isVisibleTo(&window));
    }
}

void Tst_mainwindow::firstStart()
{
    // init() has just made a new sandbox, so the window finds no stored state and uses its
    // defaults.
    CVUsbManager window;
    QCOMPARE(window.size(), QSize(600, 300));
    QCOMPARE(window.m_splitter->sizes().size(), 2);
    QVERIFY(window.m_propertiesWidget->isVisibleTo(&window));
    QVERIFY(!window.m_devSrvWidget->isColumnHidden(1));
    QVERIFY(window.m_devSrvWidget->isColumnHidden(2));
    // The first column's header text shows whole.
    QVERIFY(window.m_devSrvWidget->columnWidth(0) >= window.m_devSrvWidget->header()->sectionSizeHint(0));
    QVERIFY(!userSettings().contains(QStringLiteral("gui/mwPos")));
    // Position 0,0 is not worth storing. With no earlier value to keep, the key must still be
    // absent after saving.
    window.move(0, 0);
    window.saveGuiState();
    QVERIFY(!userSettings().contains(QStringLiteral("gui/mwPos")));
}

void Tst_mainwindow::firstColumnWidth_data()
{
    QTest::addColumn<int>("storedWidth"); // 0: no stored header state
    QTest::addColumn<QString>("laterName"); // empty: the row keeps its address
    QTest::newRow("first start") << 0 << QString();
    QTest::newRow("first start, a longer name later")
        << 0 << QStringLiteral("ryx-server-in-the-basement.example.invalid (2001:db8::10)");
    // 90 pixels are too narrow for the server's name, so the check fails if the column grows in
    // spite of the stored width.
    QTest::newRow("stored header state") << 90 << QString();
}

// At a first start the first column takes the width of the servers' names;
// a stored header keeps the user's width.
void Tst_mainwindow::firstColumnWidth()
{
    QFETCH(int, storedWidth);
    QFETCH(QString, laterName);
    // An extra window stores a header state with the wanted width and is gone before the real one
    // is created. For 0 this is skipped, which makes the row a first start.
    if (storedWidth != 0) {
        CVUsbManager window;
        window.m_devSrvWidget->header()->setStretchLastSection(false);
        window.m_devSrvWidget->setColumnWidth(0, storedWidth);
        window.saveGuiState();
    }
    // No event loop: the service wait never starts.
    CVUsbManager window;
    window.resize(900, 400);
    window.show();
    CUsbDevSrvWidget *tree = window.m_devSrvWidget;
    const int before = tree->columnWidth(0);
    // Eight groups without a run of zeros keep the address at full length, which gives a name
    // wider than the default column.
    CUsbDeviceServer *server = makeServer(QHostAddress(QStringLiteral("2001:db8:4d2:162e:1a2b:3c4d:5e6f:7081")));
    CUsbDevSrvItem *row = tree->addDeviceServer(server, true);
    QVERIFY(row);
    if (!laterName.isEmpty())
        row->setText(0, laterName);
    // The server row's cell as the delegate draws it, behind its expand decoration.
    const int needed = tree->indentation() + tree->sizeHintForIndex(tree->model()->index(0, 0)).width();
    // Guards the fixture: if the name fitted from the start, the checks below would pass without
    // the column ever growing.
    QVERIFY2(needed > before, "the fixture's name fits the column anyway");
    if (storedWidth == 0)
        QVERIFY2(tree->columnWidth(0) >= needed,
                 qPrintable(QStringLiteral("%1 < %2").arg(tree->columnWidth(0)).arg(needed)));
    else
        QCOMPARE(tree->columnWidth(0), storedWidth);
    // The rows go first, then the reference to the server, so that no row outlives the server it
    // shows.
    tree->clear();
    server->release();
}

// The timer runs in milliseconds, so 5 s is expected as 5000. Values below 1 are raised to 1 s,
// which keeps 0 or -3 from giving a timer that fires without pause.
void Tst_mainwindow::refreshInterval_data()
{
    QTest::addColumn<QVariant>("enabled"); // invalid: not stored
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("expectedMs"); // 0: the timer stays stopped
    QTest::newRow("default") << QVariant() << 30 << 30000;
    QTest::newRow("5 s") << QVariant(true) << 5 << 5000;
    QTest::newRow("0 runs at 1 s") << QVariant(true) << 0 << 1000;
    QTest::newRow("-3 runs at 1 s") << QVariant(true) << -3 << 1000;
    QTest::newRow("switched off") << QVariant(false) << 5 << 0;
}

void Tst_mainwindow::refreshInterval()
{
    QFETCH(QVariant, enabled);
    QFETCH(int, seconds);
    QFETCH(int, expectedMs);
    QSettings system(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
    if (enabled.isValid())
        system.setValue(QStringLiteral("options/autoRefresh"), enabled);
    // 30 stands for the default and is left unstored, so the first row has neither key and still
    // expects 30000.
    if (seconds != 30)
        system.setValue(QStringLiteral("options/autoRefreshValue"), seconds);
    // The object is still alive when the window is created, so its values are written out here and
    // not by its destructor.
    system.sync();
    CVUsbManager window;
    QCOMPARE(window.refreshTimer().isActive(), expectedMs != 0);
    if (expectedMs != 0)
        QCOMPARE(window.refreshTimer().interval(), expectedMs);
    // An edit stops it, its end starts it again with the same interval.
    window.stopAutoRefresh();
    QVERIFY(!window.refreshTimer().isActive());
    // Restarting must respect the option: in the "switched off" row the timer stays stopped after
    // this call.
    window.restartAutoRefresh();
    QCOMPARE(window.refreshTimer().isActive(), expectedMs != 0);
    if (expectedMs != 0)
        QCOMPARE(window.refreshTimer().interval(), expectedMs);
}

// Takes one window through no selection, one row and two rows, so it also shows that a later state
// clears what an earlier one has set. guiItems() uses a new window for each case.
void Tst_mainwindow::buttonsBySelection()
{
    CVUsbManager window;
    window.updateGUIItems();
    QVERIFY(!window.m_refreshButton->isEnabled());

    CUsbDeviceServer *first = makeServer(QHostAddress(QStringLiteral("192.0.2.10")));
    CUsbDeviceServer *second = makeServer(QHostAddress(QStringLiteral("192.0.2.11")));
    addDevice(*first, HandDevice());
    QVERIFY(window.m_devSrvWidget->addDeviceServer(first, true));
    QVERIFY(window.m_devSrvWidget->addDeviceServer(second, true));
    const QList<CUsbDevSrvItem *> rows = window.m_devSrvWidget->serverItems();
    QCOMPARE(rows.size(), 2);
    // Allows two rows to be selected at the same time, as the second half needs.
    window.m_devSrvWidget->setSelectionMode(QAbstractItemView::ExtendedSelection);
    rows.first()->setSelected(true);
    window.updateGUIItems();
    QVERIFY(window.m_refreshButton->isEnabled());
    // With a single row selected, the pane remembers which row it describes.
    QCOMPARE(window.m_propertiesWidget->shownItem, rows.first());
    QVERIFY(window.m_propertiesWidget->topLevelItemCount() > 0);
    rows.last()->setSelected(true);
    window.updateGUIItems();
    // Two rows have no common properties to show: the pane is emptied and lets go of the row it
    // had shown.
    QCOMPARE(window.m_propertiesWidget->topLevelItemCount(), 0);
    QVERIFY(!window.m_propertiesWidget->shownItem);
    QVERIFY(!window.m_activateButton->isEnabled());
    QVERIFY(!window.m_deactivateButton->isEnabled());
    window.m_devSrvWidget->clear();
    first->release();
    second->release();
}

// Names what guiItems() selects. The rows are created inside the slot, so the table can carry only
// a choice and not the items themselves.
enum class Selected { Nothing, FirstServer, BothServers, Port };
Q_DECLARE_METATYPE(Selected)

void Tst_mainwindow::guiItems_data()
{
    QTest::addColumn<int>("servers");
    QTest::addColumn<Selected>("selected");
    QTest::addColumn<bool>("portEnabled");
    QTest::addColumn<bool>("refresh");
    QTest::addColumn<bool>("activate");
    QTest::addColumn<bool>("deactivate");
    QTest::addColumn<bool>("paneFilled");
    QTest::newRow("no rows") << 0 << Selected::Nothing << true << false << false << false << false;
    // A server row can be refreshed and described, but activating needs a port row.
    QTest::newRow("one server row") << 2 << Selected::FirstServer << true << true << false << false << true;
    QTest::newRow("two rows selected") << 2 << Selected::BothServers << true << true << false << false << false;
    // The device is free and has its record: it may be activated, not deactivated.
    QTest::newRow("a free port row") << 2 << Selected::Port << true << true << true << false << true;
    // Differs from the row above in portEnabled alone, and that takes away activation while
    // refresh and the pane stay as they were.
    QTest::newRow("a disabled port row") << 2 << Selected::Port << false << true << false << false << true;
}

void Tst_mainwindow::guiItems()
{
    QFETCH(int, servers);
    QFETCH(Selected, selected);
    QFETCH(bool, portEnabled);
    QFETCH(bool, refresh);
    QFETCH(bool, activate);
    QFETCH(bool, deactivate);
    QFETCH(bool, paneFilled);

    CVUsbManager window;
    CUsbDevSrvWidget *tree = window.m_devSrvWidget;
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    QList<CUsbDeviceServer *> made;
    for (int i = 0; i < servers; ++i) {
        CUsbDeviceServer *server = makeServer(QHostAddress(QStringLiteral("192.0.2.%1").arg(30 + i)));
        addDevice(*server, HandDevice());
        QVERIFY(tree->addDeviceServer(server, true));
        made.append(server);
    }
    const QList<CUsbDevSrvItem *> rows = tree->serverItems();
    QCOMPARE(rows.size(), servers);
    // The window's own slot runs on each change; its last run is the one checked.
    switch (selected) {
    // Without a selection there is no change to trigger the window's slot, so it is called by
    // hand.
    case Selected::Nothing:
        window.updateGUIItems();
        break;
    case Selected::FirstServer:
        rows.first()->setSelected(true);
        break;
    case Selected::BothServers:
        rows.first()->setSelected(true);
        rows.last()->setSelected(true);
        break;
    case Selected::Port: {
        CUsbHubItem *port = rows.first()->hubItem(int(HandDevice().port));
        QVERIFY(port);
        QVERIFY(port->isEnabled());
        // Comes before the selection, because the slot runs when the row is selected and has to
        // find the port already disabled.
        port->setEnabled(portEnabled);
        port->setSelected(true);
        break;
    }
    }
    QCOMPARE(window.m_refreshButton->isEnabled(), refresh);
    QCOMPARE(window.m_activateButton->isEnabled(), activate);
    QCOMPARE(window.m_deactivateButton->isEnabled(), deactivate);
    QCOMPARE(window.m_propertiesWidget->topLevelItemCount() > 0, paneFilled);
    // The list is emptied before the references in made are released, the same order as in the
    // other slots.
    tree->clear();
    for (CUsbDeviceServer *server : made)
        server->release();
}

void Tst_mainwindow::colorSchemeSwitch()
{
    const QPalette light = QApplication::palette();
    CVUsbManager window;
    // The light palette is a precondition; this colour in the style sheet marks the light scheme,
    // and rgb(50,50,50) below the dark one.
    QVERIFY(qApp->styleSheet().contains(QLatin1String("rgb(236,247,251)")));
    QVERIFY(sameImage(window.m_topLabel->pixmap(), ":/res/top.png"));

    QPalette dark = light;
    // Changing the window background and its text is enough to make the palette count as dark.
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    QApplication::setPalette(dark);
    // No events are processed in between, so the window has to react during setPalette() itself.
    QVERIFY(qApp->styleSheet().contains(QLatin1String("rgb(50,50,50)")));
    QVERIFY(sameImage(window.m_topLabel->pixmap(), ":/res/top_dark.png"));
    QVERIFY(sameImage(window.m_topLogoLabel->pixmap(), ":/res/logo_dark.png"));

    // A palette that keeps the scheme leaves the pictures alone.
    window.m_topLabel->clear();
    dark.setColor(QPalette::Button, QColor(60, 60, 60));
    QApplication::setPalette(dark);
    QVERIFY(window.m_topLabel->pixmap().isNull());

    // Checks the way back and also returns the application to the palette the later slots start
    // with.
    QApplication::setPalette(light);
    QVERIFY(qApp->styleSheet().contains(QLatin1String("rgb(236,247,251)")));
    QVERIFY(sameImage(window.m_topLogoLabel->pixmap(), ":/res/logo.png"));
}

void Tst_mainwindow::colorSchemeReachesSelectionDialog()
{
    const QPalette light = QApplication::palette();
    CVUsbManager window;
    auto *dialog = new CSearchDlg(&window, &window, Qt::Dialog);
    // Makes the dialog known to the window, so that a scheme switch can be passed on to its lists.
    window.setSearchDlg(dialog);
    dialog->show();
    CUsbDeviceServer *selected = makeServer(QHostAddress(QStringLiteral("192.0.2.50")));
    CUsbDeviceServer *found = makeServer(QHostAddress(QStringLiteral("192.0.2.51")));
    // One row in each of the dialog's two lists, since both have to be recoloured.
    CUsbDevSrvItem *selectedRow = dialog->selSrvWidget()->addDeviceServer(selected, true);
    CUsbDevSrvItem *foundRow = dialog->scanSrvWidget()->addDeviceServer(found, true);
    QVERIFY(selectedRow && foundRow);
    const QColor lightText = light.color(QPalette::Active, QPalette::WindowText);
    QCOMPARE(selectedRow->foreground(0).color(), lightText);

    // The rows take the text colour of the scheme they were coloured in:
    // only a call of the lists' refreshColors brings the new one.
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    QApplication::setPalette(dark);
    QCOMPARE(selectedRow->foreground(0).color(), QColor(230, 230, 230));
    QCOMPARE(foundRow->foreground(0).color(), QColor(230, 230, 230));

    // A closed dialog is out of reach; the window keeps no pointer to it.
    dialog->selSrvWidget()->clear();
    dialog->scanSrvWidget()->clear();
    delete dialog;
    // Switches the scheme once more while the dialog is gone but the window still exists. A
    // pointer kept by the window would be used here.
    QApplication::setPalette(light);
    QVERIFY(qApp->styleSheet().contains(QLatin1String("rgb(236,247,251)")));
    selected->release();
    found->release();
}

void Tst_mainwindow::translatedForm()
{
    // The translation the build made, as main installs it before the window exists.
    QTranslator translator;
    // RYX_TEST_BINARY_DIR has to name the build folder; without the translation file there the
    // slot fails at this point.
    QVERIFY(translator.load(QStringLiteral("ryxmanager_de.qm"),
                            qEnvironmentVariable("RYX_TEST_BINARY_DIR") + QStringLiteral("/manager/translations")));
    QVERIFY(QCoreApplication::installTranslator(&translator));
    {
        // The translated window lives only in this block, so it is gone before the translator is
        // removed.
        CVUsbManager window;
        QCOMPARE(window.m_listGrpBox->title(), QStringLiteral("Auswahlliste"));
        QCOMPARE(window.m_activateButton->text(), QStringLiteral("Aktivieren"));
    }
    QCoreApplication::removeTranslator(&translator);
    // A window created after the removal has the source texts again, which shows that the texts
    // are looked up when the window is built.
    CVUsbManager window;
    QCOMPARE(window.m_listGrpBox->title(), QStringLiteral("Selection List"));
}

void Tst_mainwindow::grabForReview()
{
    CVUsbManager window;
    window.setWindowTitle(QStringLiteral("KVX RYX Manager 4.0.7"));
    CUsbDeviceServer *server = makeServer(QHostAddress(QStringLiteral("192.0.2.20")));
    addDevice(*server, HandDevice());
    QVERIFY(window.m_devSrvWidget->addDeviceServer(server, true));
    // Expanded so that the device below the server is in the picture too.
    window.m_devSrvWidget->expandAll();
    window.m_devSrvWidget->setColumnWidth(0, 260);
    window.resize(760, 420);
    // Offscreen widgets render without being exposed; no event loop, so no service wait.
    const QString path = qEnvironmentVariable("RYX_TEST_BINARY_DIR", QStringLiteral(".")) + QStringLiteral(
                             "/manager-window.png");
    // grab() renders the widget into a pixmap without show(). The picture lands in the build
    // folder, or in the current one if the variable is not set.
    QVERIFY(window.grab().save(path));
    qInfo("window picture: %s", qPrintable(path));
    window.m_devSrvWidget->clear();
    server->release();
}

// Written out instead of using QTEST_MAIN, because the organization and application names must be
// set before any slot runs: userSettings() builds its QSettings from them.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KVX Systems GmbH"));
    QCoreApplication::setApplicationName(QStringLiteral("KVX RYX Manager"));
    Tst_mainwindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
