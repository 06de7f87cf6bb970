#pragma once

// A move-only owner of one file descriptor: closes it when it goes, so no
// path of the simulator can leak a socket or a wake-up descriptor.
//
//   SimFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
//   if (!socket.isValid()) return false;

#include <unistd.h>

class SimFd
{
public:
    SimFd() = default;
    explicit SimFd(int fd) : m_fd(fd) {}
    ~SimFd() { reset(); }

    SimFd(const SimFd &) = delete;
    SimFd &operator=(const SimFd &) = delete;
    SimFd(SimFd &&other) noexcept : m_fd(other.release()) {}
    SimFd &operator=(SimFd &&other) noexcept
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

private:
    int m_fd = -1;
};
