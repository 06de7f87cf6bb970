#include "adminuser.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr char AdminGroup[] = "ryxusers";

// getgrnam is not reentrant; the buffer grows on ERANGE up to a cap, since a
// group with a huge member list must not make us allocate without bound.
bool lookUpGroup(gid_t *groupId)
{
    constexpr size_t MaxBuffer = 1 << 20;
    const long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
    size_t bufferSize = hint > 0 ? size_t(hint) : 1024;
    while (bufferSize <= MaxBuffer) {
        std::vector<char> buffer(bufferSize);
        group entry {};
        group *found = nullptr;
        const int rc = getgrnam_r(AdminGroup, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            bufferSize *= 2;
            continue;
        }
        if (rc != 0 || !found)
            return false;
        *groupId = found->gr_gid;
        return true;
    }
    return false;
}

} // namespace

bool isAdminUser()
{
    // Root may always change system-wide settings, even where the group list
    // cannot be read.
    if (getuid() == 0)
        return true;

    const int count = getgroups(0, nullptr);
    if (count < 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (count > 0) {
        const int read = getgroups(count, groups.data());
        // The list changed in between or cannot be read: no right.
        if (read < 0)
            return false;
        groups.resize(size_t(read));
    }

    gid_t adminGroup = 0;
    if (!lookUpGroup(&adminGroup))
        return false;

    // The real group id: a set-group-id binary must not grant the right.
    return getgid() == adminGroup
        || std::find(groups.begin(), groups.end(), adminGroup) != groups.end();
}
