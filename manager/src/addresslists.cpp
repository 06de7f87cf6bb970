/*
 * Finds, adds and saves the rows of two trees, one of single addresses and one of address ranges.
 * An address row carries its value as the text of column 0; a range row carries it in start and
 * end, which lookup and saving read instead of the text. Both save functions go through
 * storeArray, which writes the enabled key itself and leaves the remaining keys of an element to a
 * lambda.
 */
#include "addresslists.h"

#include "cmctreewidget.h"
#include "crangestreeitem.h"
#include "crangestreewidget.h"

#include <core/local/qsettingsex.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>

#include <functional>

namespace {

Qt::CheckState checkState(bool enabled)
{
    return enabled ? Qt::Checked : Qt::Unchecked;
}

// remove, then the elements, then the marker on which the service recounts
// the array's size.
bool storeArray(QTreeWidget *tree, QSettings::Scope scope, const char *array,
                const std::function<void(QSettingsEx &, QTreeWidgetItem *)> &writeElement)
{
    QSettingsEx settings(QSettings::NativeFormat, scope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    // Without this, a list shortened from three rows to one would leave the old second and third
    // elements in the settings.
    settings.remove(QLatin1String(array));
    settings.beginWriteArray(QLatin1String(array), -1);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        settings.setArrayIndex(i);
        QTreeWidgetItem *item = tree->topLevelItem(i);
        writeElement(settings, item);
        settings.setValue(QLatin1String(SettingsKeys::enabled), item->checkState(0) == Qt::Checked);
    }
    settings.endArray();
    settings.endGroup();
    return settings.changesStored(2000);
}

} // namespace

QTreeWidgetItem *findAddressItem(CMcTreeWidget *tree, const QHostAddress &address)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = tree->topLevelItem(i);
        // The text is parsed before comparing, so two spellings of one IPv6 address match. A text
        // that does not parse gives a null address, which equals a null argument.
        if (QHostAddress(item->text(0)) == address)
            return item;
    }
    return nullptr;
}

QTreeWidgetItem *newAddressItem(CMcTreeWidget *tree, const QHostAddress &address, bool enabled)
{
    // The constructor appends the row to the tree, which owns it from then on.
    auto *item = new QTreeWidgetItem(tree);
    item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    item->setCheckState(0, checkState(enabled));
    item->setText(0, address.toString());
    return item;
}

CRangesTreeItem *findRangeItem(CRangesTreeWidget *tree, const AddressRange &range)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        auto *item = dynamic_cast<CRangesTreeItem *>(tree->topLevelItem(i));
        if (item && item->start == range.first && item->end == range.second)
            return item;
    }
    return nullptr;
}

CRangesTreeItem *newRangeItem(CRangesTreeWidget *tree, const AddressRange &range, bool enabled)
{
    auto *item = new CRangesTreeItem(tree);
    // Set before the flags and the text, because those calls raise the tree's itemChanged signal
    // and a handler must already find the range in the row.
    item->start = range.first;
    item->end = range.second;
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    item->setText(0, range.first.toString() + QStringLiteral(" - ") + range.second.toString());
    item->setCheckState(0, checkState(enabled));
    return item;
}

bool storeMulticastAddresses(CMcTreeWidget *tree, QSettings::Scope scope)
{
    return storeArray(tree, scope, SettingsKeys::mcAddresses, [](QSettingsEx &settings, QTreeWidgetItem *item) {
        settings.setValue(QLatin1String(SettingsKeys::addr), item->text(0));
    });
}

bool storeIpRanges(CRangesTreeWidget *tree, QSettings::Scope scope)
{
    return storeArray(tree, scope, SettingsKeys::ipRanges, [](QSettingsEx &settings, QTreeWidgetItem *item) {
        const auto *range = dynamic_cast<CRangesTreeItem *>(item);
        // A row of another type still takes its array index, with empty start and end texts.
        settings.setValue(QLatin1String(SettingsKeys::start), range ? range->start.toString() : QString());
        settings.setValue(QLatin1String(SettingsKeys::end), range ? range->end.toString() : QString());
    });
}
