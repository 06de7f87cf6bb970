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
// reaches the local file only.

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

private Q_SLOTS:
    // The service's answers to changes are not evaluated.
    void slotReadyRead();

private:
    bool isWriteThrough() const;
    bool localFileWritable() const;
    QString fullKey(const QString &key) const;
    // True when the change went out on the store channel.
    [[nodiscard]] bool storeProperty(bool remove, const QString &key, const QVariant &value);

    QStringList m_openWriteArrays; // most recent last
    std::unique_ptr<QMap<QString, QVariant>> m_cache; // null: no cache loaded
    mutable std::optional<bool> m_localWritable;     // isWritable() opens or creates a file per call
};
