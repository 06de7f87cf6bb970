#pragma once

// A move-only owner of one file descriptor: closes it when it goes. A closed
// owner holds -1, never 0: descriptor 0 is a valid one for a daemon whose
// standard input is closed.
//
//   UniqueFd node(::open(path, O_RDWR | O_CLOEXEC));
//   if (!node.isValid()) return false;

#include <unistd.h>

class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    bool isValid() const { return m_fd >= 0; }
    int get() const { return m_fd; }

    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

    // Closes now: the result of close(2), 0 when nothing was held. The
    // descriptor is gone whatever the result; Linux frees it even on EINTR,
    // so there is no retry, which could close one another thread just got.
    int close()
    {
        if (m_fd < 0)
            return 0;
        return ::close(release());
    }

private:
    int m_fd = -1;
};
