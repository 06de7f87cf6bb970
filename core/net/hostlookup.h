#pragma once

// Blocking host look-ups with one deadline for the whole batch: the names
// are resolved side by side on threads of their own, and the caller waits at
// most deadlineMs for all of them, without an event loop. A name still
// unresolved at the deadline is missing from the result; its thread ends on
// its own later and touches nothing of the caller's.
//   const QHash<QString, QList<QHostAddress>> found = lookUpHostsWithin({name}, HostLookupDeadlineMs);

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// The bound of every look-up that blocks a program's main thread: the
// manager's GUI thread at each load of the selection list and at a manual
// add, the service's at start-up.
inline constexpr int HostLookupDeadlineMs = 5000;

// The addresses of every name that resolved without error in time; a name
// that failed or was late has no entry. Duplicate and empty names are
// looked up once and never, respectively.
QHash<QString, QList<QHostAddress>> lookUpHostsWithin(const QStringList &names, int deadlineMs);
