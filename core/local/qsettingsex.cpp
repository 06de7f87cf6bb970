#include "qsettingsex.h"

#include "localpayloadcodec.h"
#include "storechannel.h"

#include <core/util/logcategories.h>

#include <algorithm>

namespace {

// Tells the service which array's size key to recount.
constexpr QLatin1String endArrayMarker("__endarray_size__");

} // namespace

QSettingsEx::QSettingsEx(Format format, Scope scope, const QString &organization, const QString &application,
                         QObject *parent)
    : QSettings(format, scope, organization, application, parent)
{
    connectServiceChannel();
}

QSettingsEx::QSettingsEx(Scope scope, const QString &organization, const QString &application, QObject *parent)
    : QSettings(scope, organization, application, parent)
{
    connectServiceChannel();
}

QSettingsEx::QSettingsEx(const QString &fileName, Format format, QObject *parent)
    : QSettings(fileName, format, parent)
{
    connectServiceChannel();
}

QSettingsEx::QSettingsEx(QObject *parent)
    : QSettings(parent)
{
    connectServiceChannel();
}

QSettingsEx::~QSettingsEx() = default;

void QSettingsEx::connectServiceChannel()
{
    m_cache.reset();
    // One connection for every store of the process keeps changes in the
    // order they were made.
    connect(StoreChannel::instance().socket(), &QIODevice::readyRead, this, &QSettingsEx::slotReadyRead,
            Qt::UniqueConnection);
}

void QSettingsEx::loadCache()
{
    auto cache = std::make_unique<QMap<QString, QVariant>>();
    const QStringList keys = allKeys();
    for (const QString &key : keys)
        cache->insert(fullKey(key), QSettings::value(key));
    m_cache = std::move(cache);
}

QVariant QSettingsEx::value(QAnyStringView key, const QVariant &defaultValue) const
{
    if (m_cache && isWriteThrough())
        return m_cache->value(fullKey(key.toString()), defaultValue);
    return QSettings::value(key, defaultValue);
}

QVariant QSettingsEx::value(QAnyStringView key) const
{
    return value(key, QVariant());
}

QStringList QSettingsEx::childGroups() const
{
    if (!m_cache || !isWriteThrough())
        return QSettings::childGroups();

    const QString currentGroup = group();
    const QString prefix = currentGroup.isEmpty() ? QString() : currentGroup + QLatin1Char('/');
    QStringList groups;
    for (auto it = m_cache->cbegin(); it != m_cache->cend(); ++it) {
        const QString &key = it.key();
        if (!key.startsWith(prefix))
            continue;
        const QStringView relative = QStringView(key).mid(prefix.size());
        const qsizetype slash = relative.indexOf(QLatin1Char('/'));
        if (slash < 0)
            continue; // a key directly in the group
        const QString child = relative.left(slash).toString();
        if (!groups.contains(child))
            groups.append(child);
    }
    return groups;
}

void QSettingsEx::setValue(QAnyStringView key, const QVariant &value)
{
    if (!isWriteThrough()) {
        QSettings::setValue(key, value);
        noteChange(false, localFileWritable());
        return;
    }
    const QString full = fullKey(key.toString());
    const bool sent = storeProperty(false, full, value);
    const bool writable = localFileWritable();
    noteChange(sent, writable);
    // A value that reached neither the service nor the file is not stored.
    if (m_cache && (sent || writable))
        m_cache->insert(full, value);
    // Without the rights QSettings would keep the value in memory and report it
    // back as if it were stored; the service's copy is then the only one.
    if (writable)
        QSettings::setValue(key, value);
}

void QSettingsEx::remove(QAnyStringView key)
{
    if (!isWriteThrough()) {
        QSettings::remove(key);
        noteChange(false, localFileWritable());
        return;
    }
    const QString relative = key.toString();
    const QString full = fullKey(relative);
    const bool sent = storeProperty(true, full, QVariant());
    const bool writable = localFileWritable();
    noteChange(sent, writable);
    if (m_cache && (sent || writable)) {
        // An empty key removes the whole current group (an array entry, say).
        const QString target = relative.isEmpty() ? group() : full;
        if (target.isEmpty()) {
            m_cache->clear();
        } else {
            const QString below = target + QLatin1Char('/');
            for (auto it = m_cache->lowerBound(target); it != m_cache->end() && it.key().startsWith(target);) {
                if (it.key() == target || it.key().startsWith(below))
                    it = m_cache->erase(it);
                else
                    ++it; // "keyX" only shares the first characters
            }
        }
    }
    if (writable)
        QSettings::remove(key);
}

void QSettingsEx::beginWriteArray(QAnyStringView prefix, int size)
{
    QSettings::beginWriteArray(prefix, size);
    if (isWriteThrough())
        m_openWriteArrays.append(prefix.toString());
}

void QSettingsEx::endArray()
{
    QSettings::endArray();
    // The size key that QSettings writes here stays local; the service counts
    // the array's elements itself when it sees the marker.
    if (isWriteThrough() && !m_openWriteArrays.isEmpty())
        setValue(m_openWriteArrays.takeLast() + QLatin1Char('/') + endArrayMarker, -1);
}

bool QSettingsEx::changesStored(int timeoutMs)
{
    if (m_changeLost)
        return false;
    StoreChannel &channel = StoreChannel::instance();
    channel.waitForOutcomes(m_awaitedAnswers, timeoutMs);
    return std::all_of(m_awaitedAnswers.cbegin(), m_awaitedAnswers.cend(), [&channel](quint64 sequence) {
        return channel.outcome(sequence) == StoreChannel::Outcome::Stored;
    });
}

void QSettingsEx::slotReadyRead()
{
    StoreChannel::instance().readAnswers();
}

void QSettingsEx::noteChange(bool sent, bool writtenLocally)
{
    if (writtenLocally)
        return;
    if (sent)
        m_awaitedAnswers.append(m_lastFrame);
    else
        m_changeLost = true;
}

bool QSettingsEx::isWriteThrough() const
{
    return scope() == SystemScope && format() == NativeFormat;
}

bool QSettingsEx::localFileWritable() const
{
    if (!m_localWritable)
        m_localWritable = isWritable();
    return *m_localWritable;
}

QString QSettingsEx::fullKey(const QString &key) const
{
    const QString currentGroup = group();
    return currentGroup.isEmpty() ? key : currentGroup + QLatin1Char('/') + key;
}

bool QSettingsEx::storeProperty(bool remove, const QString &key, const QVariant &value)
{
    // Blocks for at most the channel's connect time-out, and not at all while
    // it backs off after a failed connect; an unsent change is not retried.
    if (!StoreChannel::instance().send(LocalPayloadCodec::encodeStoreProperties({{remove, key, value}}),
                                       &m_lastFrame)) {
        qCDebug(lcLocal) << "change of" << key << "not sent: no service";
        return false;
    }
    return true;
}
