/*
 * Maps a device's state number to the text and colours of its row. statusBrush settles the greyed
 * and error cases itself and leaves the rest to usbStateColor. Translation and palette are looked
 * up at each call, so nothing here goes stale.
 */
#include "devicelooks.h"

#include "rowtexts.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QTreeWidget>

#include <iterator>

namespace {

// The index is the state number, so the order must stay. The texts are only marked here;
// usbStateText translates them.
const char *const StateTexts[] = {
    QT_TRANSLATE_NOOP("QObject", "Activating"),
    QT_TRANSLATE_NOOP("QObject", "Activated"),
    QT_TRANSLATE_NOOP("QObject", "Activated/Stopped"),
    QT_TRANSLATE_NOOP("QObject", "Activated/Stopped"),
    QT_TRANSLATE_NOOP("QObject", "Deactivated"),
    QT_TRANSLATE_NOOP("QObject", "Deactivated"),
    QT_TRANSLATE_NOOP("QObject", "Available"),
    QT_TRANSLATE_NOOP("QObject", "Available"),
};

constexpr int ActivatedState = 1;

} // namespace

QString usbStateText(int state, bool html)
{
    if (state >= 0 && state < int(std::size(StateTexts)))
        return QCoreApplication::translate("QObject", StateTexts[state]);
    // A state this manager does not know (a newer service's) shows as an
    // empty name rather than as a number.
    const QString fallback = QLatin1Char('<') + QCoreApplication::translate("QObject", "") + QLatin1Char('>');
    return html ? angleBracketsEscaped(fallback) : fallback;
}

QColor usbStateColor(int state)
{
    if (state == ActivatedState)
        return QColor(QStringLiteral("green"));
    return QGuiApplication::palette().brush(QPalette::Active, QPalette::Text).color();
}

QBrush statusBrush(bool reachable, bool invalidKey, int state, bool error)
{
    // Tested before the error, so an unreachable row with an error is grey, not red.
    if (!reachable || invalidKey)
        return QBrush(QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text), Qt::SolidPattern);
    return QBrush(error ? QColor(QStringLiteral("red")) : usbStateColor(state), Qt::SolidPattern);
}

bool hasStatusColumn(const QTreeWidget *tree)
{
    // Compares translated text, so the header must have been set in the language now in use.
    return tree && tree->columnCount() > 1 && tree->headerItem()->text(1) == QObject::tr("Status");
}
