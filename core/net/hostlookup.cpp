#include "hostlookup.h"

#include <QHostInfo>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Shared by the waiting caller and every look-up thread: whoever ends last
// frees it, so a thread that outlives the deadline writes into live memory.
struct LookupBatch
{
    std::mutex mutex;
    std::condition_variable done;
    QHash<QString, QList<QHostAddress>> found; // under mutex
    int pending = 0;                           // under mutex
};

} // namespace

QHash<QString, QList<QHostAddress>> lookUpHostsWithin(const QStringList &names, int deadlineMs)
{
    QStringList unique;
    for (const QString &name : names) {
        if (!name.isEmpty() && !unique.contains(name))
            unique.append(name);
    }
    if (unique.isEmpty())
        return {};

    auto batch = std::make_shared<LookupBatch>();
    batch->pending = int(unique.size());
    for (const QString &name : unique) {
        // Detached: getaddrinfo cannot be interrupted, and the caller must
        // not wait past its deadline for a resolver that hangs.
        std::thread([batch, name]() {
            const QHostInfo info = QHostInfo::fromName(name);
            std::lock_guard<std::mutex> lock(batch->mutex);
            if (info.error() == QHostInfo::NoError)
                batch->found.insert(name, info.addresses());
            --batch->pending;
            batch->done.notify_all();
        }).detach();
    }

    std::unique_lock<std::mutex> lock(batch->mutex);
    (void)batch->done.wait_for(lock, std::chrono::milliseconds(std::max(deadlineMs, 0)),
                               [&batch]() { return batch->pending == 0; });
    return batch->found;
}
