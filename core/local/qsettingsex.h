#pragma once

// The manager's settings store: a QSettings whose system-wide changes are also
// sent to the service, which writes the system file with its own rights, and
// whose value()/childGroups() can be answered from a snapshot of all keys.
//   QSettingsEx settings(QSettings::SystemScope, organization, application);
//   settings.loadCache();                  // before reading a whole selection list
//   settings.setValue("options/x", 1);     // local file and service
//
// Only a store of system scope and native format writes through and uses its
// cache; any other store behaves exactly like QSettings. The operations hide
// QSettings' functions of the same names: a call through a QSettings reference
// reaches the local file only. Whoever tells the user that a change was saved
// asks changesStored() first:
//   if (!settings.changesStored(2000)) ... // refused, or the service is down

#include <QList>
#include <QMap>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>

class QSettingsEx : public QSettings
{
    Q_OBJECT

public:
    QSettingsEx(Format format, Scope scope, const QString &organization, const QString &application = QString(),
                QObject *parent = nullptr);
    QSettingsEx(Scope scope, const QString &organization, const QString &application = QString(),
                QObject *parent = nullptr);
    QSettingsEx(const QString &fileName, Format format, QObject *parent = nullptr);
    explicit QSettingsEx(QObject *parent = nullptr);
    ~QSettingsEx() override;

    // Drops the cache and joins the process-wide store channel, which the first
    // store creates. Called by every constructor.
    void connectServiceChannel();

    // Snapshot of every key below the current group, by full key.
    void loadCache();

    QVariant value(QAnyStringView key, const QVariant &defaultValue) const;
    QVariant value(QAnyStringView key) const;
    QStringList childGroups() const;

    // On a write-through store the service is told first. The local file is
    // written only where this process may write it.
    void setValue(QAnyStringView key, const QVariant &value);
    void remove(QAnyStringView key);

    void beginWriteArray(QAnyStringView prefix, int size = -1);
    // On a write-through store, also sends <array>/__endarray_size__ = -1, on
    // which the service recounts the array's size itself.
    void endArray();

    // True when every change made through this object so far was written to
    // the local file or answered 0 by the service. Waits up to timeoutMs for
    // the answers it still needs; a wait that runs out counts the rest as
    // not stored, and so does a change made while the service was unreachable.
    [[nodiscard]] bool changesStored(int timeoutMs);

private Q_SLOTS:
    // Counts the service's answers to the changes of every store.
    void slotReadyRead();

private:
    bool isWriteThrough() const;
    bool localFileWritable() const;
    QString fullKey(const QString &key) const;
    // True when the change went out on the store channel; its frame is then
    // the channel's last.
    [[nodiscard]] bool storeProperty(bool remove, const QString &key, const QVariant &value);
    // Books one change for changesStored().
    void noteChange(bool sent, bool writtenLocally);

    QStringList m_openWriteArrays; // most recent last
    QList<quint64> m_awaitedAnswers; // frames of changes the local file does not hold
    bool m_changeLost = false;       // a change reached neither the service nor the file
    quint64 m_lastFrame = 0;
    std::unique_ptr<QMap<QString, QVariant>> m_cache; // null: no cache loaded
    mutable std::optional<bool> m_localWritable;     // isWritable() opens or creates a file per call
};
