// The colour-scheme shim and the start-up palette: a palette switch signals
// once however many objects see the change, the start value is the one
// before the start-up adjustment (which signals nothing), and the
// adjustment's cases by scheme, with Unknown taken as light.

#include <manager/src/colorscheme.h>
#include <manager/src/colorschemepalette.h>
#include <manager/src/colorschemewatcher.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest>

// Lets a ColorScheme travel in a QVariant, as the data columns and the recorded signal arguments
// need.
Q_DECLARE_METATYPE(ColorScheme)

namespace {

// Builds a palette whose scheme is clear from its contrast: dark has 0xe0 text on a 0x20
// background, light has 0x10 on 0xf0. setColor() without a group sets the active, inactive and
// disabled colours alike.
QPalette schemePalette(bool dark)
{
    QPalette palette;
    const QColor back = dark ? QColor(0x20, 0x20, 0x20) : QColor(0xf0, 0xf0, 0xf0);
    const QColor fore = dark ? QColor(0xe0, 0xe0, 0xe0) : QColor(0x10, 0x10, 0x10);
    palette.setColor(QPalette::Window, back);
    palette.setColor(QPalette::Base, back);
    palette.setColor(QPalette::Button, back);
    palette.setColor(QPalette::WindowText, fore);
    palette.setColor(QPalette::Text, fore);
    palette.setColor(QPalette::ButtonText, fore);
    return palette;
}

} // namespace

class Tst_colorscheme : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void paletteSwitch_data();
    void paletteSwitch();
    void startUpPalette_data();
    void startUpPalette();

private:
    // The application palette as it was before the first switch; paletteSwitch() puts it back at
    // its end.
    QPalette m_original;
};

void Tst_colorscheme::initTestCase()
{
    // QSignalSpy can record an argument only if its type is known to the meta-type system.
    qRegisterMetaType<ColorScheme>();
    m_original = QApplication::palette();
}

void Tst_colorscheme::paletteSwitch_data()
{
    QTest::addColumn<bool>("startDark");
    QTest::newRow("light to dark") << false;
    QTest::newRow("dark to light") << true;
}

void Tst_colorscheme::paletteSwitch()
{
    QFETCH(bool, startDark);
    // Has to come before the watcher is created, because the start scheme is expected to be the
    // one found at that time.
    QApplication::setPalette(schemePalette(startDark));
    // Widgets that each get the palette change, as the main window's do.
    QWidget window;
    // The window takes ownership of the layout and of the widgets added to it, so they go when the
    // window leaves scope.
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("label")));
    layout->addWidget(new QPushButton(QStringLiteral("button")));
    window.show();

    ColorSchemeWatcher watcher;
    const ColorScheme start = startDark ? ColorScheme::Dark : ColorScheme::Light;
    QCOMPARE(watcher.colorScheme(), start);
    QSignalSpy changes(&watcher, &ColorSchemeWatcher::colorSchemeChanged);

    // The start-up adjustment keeps the scheme: nothing to handle.
    applyColorSchemePalette();
    // Delivers whatever the palette change has posted, so that a late signal would be counted
    // before the check for zero.
    QCoreApplication::processEvents();
    QCOMPARE(changes.size(), 0);

    QApplication::setPalette(schemePalette(!startDark));
    QCoreApplication::processEvents();
    const ColorScheme other = startDark ? ColorScheme::Light : ColorScheme::Dark;
    // One signal, although the window, the label and the button each see the change.
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0).at(0).value<ColorScheme>(), other);
    QCOMPARE(watcher.colorScheme(), other);

    // The same scheme again, in other colours.
    QPalette retouched = schemePalette(!startDark);
    // Window and text colours stay as they are, so the scheme is the same and the count must
    // remain 1.
    retouched.setColor(QPalette::Highlight, Qt::red);
    QApplication::setPalette(retouched);
    QCoreApplication::processEvents();
    QCOMPARE(changes.size(), 1);
    QApplication::setPalette(m_original);
}

// Each row gives the text colours before and after the adjustment. The idea behind the light rows
// is that disabled text should be fainter, which on a light background means lighter, than normal
// text.
void Tst_colorscheme::startUpPalette_data()
{
    QTest::addColumn<ColorScheme>("scheme");
    QTest::addColumn<QColor>("active");   // WindowText, also Text, before
    QTest::addColumn<QColor>("disabled"); // disabled WindowText, also Text, before
    QTest::addColumn<QColor>("buttonText");
    QTest::addColumn<QColor>("activeAfter"); // active and inactive WindowText and Text
    QTest::addColumn<QColor>("disabledAfter");
    QTest::addColumn<QColor>("dimmedButtonText"); // inactive and disabled

    const QColor light(0xd0, 0xd0, 0xd0);
    const QColor dark(0x40, 0x40, 0x40);
    const QColor middle(0x60, 0x60, 0x60);
    const QColor black(0, 0, 0);
    // The named colour is 0x80 in each channel and differs from Qt::gray, so the two cannot be
    // exchanged here.
    const QColor gray(QStringLiteral("gray"));
    // lighter(150) scales the HSV value by 1.5, here from 112 to 168, and darker(150) divides it
    // by 1.5, to about 75. Both results differ from the input, so a skipped adjustment shows.
    const QColor button(0x30, 0x50, 0x70);

    // Normal text at 0xd0 is lighter than disabled text at 0x40, so the two change places: 0x40
    // for normal and 0xd0 for disabled.
    QTest::newRow("light, normal text lighter: swapped")
        << ColorScheme::Light << light << dark << button << dark << light << button.lighter(150);
    QTest::newRow("unknown counts as light")
        << ColorScheme::Unknown << light << dark << button << dark << light << button.lighter(150);
    QTest::newRow("light, disabled lighter: left")
        << ColorScheme::Light << dark << light << button << dark << light << button.lighter(150);
    // With nothing to swap, the disabled colour is derived instead: 0x60 is 96, and 1.5 times that
    // is 144, or 0x90.
    QTest::newRow("light, equal: disabled lighter")
        << ColorScheme::Light << middle << middle << button << middle << middle.lighter(150)
        << button.lighter(150);
    // Scaling a value of 0 gives 0 again, so black cannot be made lighter that way and gray takes
    // its place, for the button text as well.
    QTest::newRow("light, equal at lightness 0: gray")
        << ColorScheme::Light << black << black << black << black << gray << gray;
    // The text colours are those of the swapped row, yet they stay, because light normal text is
    // right on a dark background. Dimmed button text becomes darker here instead of lighter.
    QTest::newRow("dark: only the buttons")
        << ColorScheme::Dark << light << dark << button << light << dark << button.darker(150);
}

void Tst_colorscheme::startUpPalette()
{
    QFETCH(ColorScheme, scheme);
    QFETCH(QColor, active);
    QFETCH(QColor, disabled);
    QFETCH(QColor, buttonText);
    QFETCH(QColor, activeAfter);
    QFETCH(QColor, disabledAfter);
    QFETCH(QColor, dimmedButtonText);

    QPalette palette;
    // Both text roles start with the same colours, so one pair of expected values serves both.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text}) {
        palette.setColor(QPalette::Active, role, active);
        palette.setColor(QPalette::Inactive, role, active);
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    const QColor button(0xee, 0xdd, 0xcc);
    palette.setColor(QPalette::Active, QPalette::Button, button);
    // Red, green, blue and yellow appear in no expected value. If one of them is left after the
    // adjustment, that group was not derived from the active colours.
    palette.setColor(QPalette::Inactive, QPalette::Button, Qt::red);
    palette.setColor(QPalette::Disabled, QPalette::Button, Qt::green);
    palette.setColor(QPalette::Active, QPalette::ButtonText, buttonText);
    palette.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::blue);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, Qt::yellow);

    const QPalette adjusted = adjustedColorSchemePalette(palette, scheme);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text}) {
        QCOMPARE(adjusted.color(QPalette::Active, role), activeAfter);
        QCOMPARE(adjusted.color(QPalette::Inactive, role), activeAfter);
        QCOMPARE(adjusted.color(QPalette::Disabled, role), disabledAfter);
    }
    // The button background of the active group is carried over to the other two groups unchanged.
    QCOMPARE(adjusted.color(QPalette::Active, QPalette::Button), button);
    QCOMPARE(adjusted.color(QPalette::Inactive, QPalette::Button), button);
    QCOMPARE(adjusted.color(QPalette::Disabled, QPalette::Button), button);
    QCOMPARE(adjusted.color(QPalette::Active, QPalette::ButtonText), buttonText);
    QCOMPARE(adjusted.color(QPalette::Inactive, QPalette::ButtonText), dimmedButtonText);
    QCOMPARE(adjusted.color(QPalette::Disabled, QPalette::ButtonText), dimmedButtonText);
    // Solid brushes, as the whole palette is installed at once.
    QCOMPARE(adjusted.brush(QPalette::Disabled, QPalette::ButtonText).style(), Qt::SolidPattern);
}

QTEST_MAIN(Tst_colorscheme)
#include "tst_colorscheme.moc"
