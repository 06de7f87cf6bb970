/*
 * Starts the manager, runs its event loop and takes it down again. The application object and its
 * names come first because settings are found by them; translations, USB names, icons and palette
 * follow, and only then the main window that uses them. Start-up arguments decide whether the
 * window is shown, hidden or minimized. After the loop the objects made here are deleted, with the
 * application last.
 */
#include <manager/src/colorschemepalette.h>
#include <manager/src/colorschemewatcher.h>
#include <manager/src/cvusbapp.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/datadirectory.h>
#include <manager/src/devicelisticons.h>
#include <manager/src/languagecode.h>
#include <manager/src/managerseams.h>
#include <manager/src/usbiddatabase.h>

#include <core/util/versionstring.h>

#include <QCoreApplication>
#include <QIcon>
#include <QSettings>
#include <QStringList>
#include <QTranslator>

int main(int argc, char *argv[])
{
    auto *app = new CVUsbApp(argc, argv);

    // Set before the first QSettings, here and in the option readers, since they build the
    // settings location from these names.
    QCoreApplication::setOrganizationName(QLatin1String(ManagerOrganisationName));
    QCoreApplication::setOrganizationDomain(QLatin1String(ManagerOrganisationDomain));
    QCoreApplication::setApplicationName(QLatin1String(ManagerApplicationName));
    // The program may run with its window hidden in the tray, so closing the last window must not
    // end it.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    {
        QSettings system(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
        // setPath() has no effect on QSettings objects that already exist, so the path is set
        // before the main window or anything else opens user settings in ini format.
        const QString iniPath = system.value(QStringLiteral("options/userScopeIniPath")).toString();
        if (!iniPath.isEmpty())
            QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, iniPath);
    }

    QApplication::setWindowIcon(QIcon(QStringLiteral(":/res/application.png")));

    const QString language = systemLanguageCode();
    const QString dataDirectory = managerDataDirectory();
    const QString translations = dataDirectory + QStringLiteral("/translations");
    // Both go in whether or not their file was found: a missing one leaves English.
    auto *qtTranslator = new QTranslator;
    (void)qtTranslator->load(QStringLiteral("qt_") + language + QStringLiteral(".qm"), translations);
    QCoreApplication::installTranslator(qtTranslator);
    auto *managerTranslator = new QTranslator;
    (void)managerTranslator->load(QStringLiteral("ryxmanager_") + language + QStringLiteral(".qm"), translations);
    // Qt asks the translator installed last first, so the manager's texts win over Qt's own where
    // both have an entry.
    QCoreApplication::installTranslator(managerTranslator);

    // The second file fills the override tables.
    (void)loadUsbIds(dataDirectory + QStringLiteral("/usb.ids"));
    (void)loadUsbIds(dataDirectory + QStringLiteral("/extra_usb.ids"));
    loadDeviceListIcons();

    // The scheme is taken before the palette is adjusted, so the
    // adjustment is no change of scheme; the window takes this watcher.
    (void)new ColorSchemeWatcher(app);
    applyColorSchemePalette();

    // Made after the translators are installed, so that texts set in its constructor are already
    // translated.
    auto *window = new CVUsbManager;
    mainWindow = window;

    // A further start of the program brings this window to the front. With window as the context
    // object, the connection ends when the window is deleted.
    QObject::connect(app, &SingleApplication::instanceStarted, window, [window]() { window->showAndActivate(); });

    const QString prefix = ManagerSeams::isAdministrator() ? QStringLiteral("Administrator: ") : QString();
    window->setWindowTitle(prefix + QCoreApplication::applicationName() + QLatin1Char(' ') + getVersionString());

    QObject::connect(app, &QCoreApplication::aboutToQuit, window, &CVUsbManager::aboutToQuit);

    const QStringList arguments = QCoreApplication::arguments();
    // mid(1) leaves out the program's own path; "/i" may stand anywhere after it.
    if (arguments.size() > 1 && arguments.mid(1).contains(QStringLiteral("/i"))) {
        // Without a tray the window would be unreachable hidden.
        if (ManagerSeams::isSystemTrayAvailable())
            window->hide();
        else
            window->showMinimized();
    } else {
        window->show();
    }

    const int result = QApplication::exec();

    delete qtTranslator;
    delete managerTranslator;
    // Widgets must be destroyed while the application object still exists, so app is deleted after
    // the window.
    delete window;
    delete app;
    return result;
}
