#pragma once

// Field access for byte records: every read and write names its offset and
// byte order, so no packed struct is ever cast onto a buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint8_t getU8(const void *buf, size_t off)
{
    return static_cast<const uint8_t *>(buf)[off];
}

inline uint16_t getU16Le(const void *buf, size_t off)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf) + off;
    return uint16_t(p[0] | (p[1] << 8));
}

inline uint32_t getU32Le(const void *buf, size_t off)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf) + off;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint64_t getU64Le(const void *buf, size_t off)
{
    return uint64_t(getU32Le(buf, off)) | (uint64_t(getU32Le(buf, off + 4)) << 32);
}

inline uint16_t getU16Be(const void *buf, size_t off)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf) + off;
    return uint16_t((p[0] << 8) | p[1]);
}

inline uint32_t getU32Be(const void *buf, size_t off)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf) + off;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline uint64_t getU64Be(const void *buf, size_t off)
{
    return (uint64_t(getU32Be(buf, off)) << 32) | uint64_t(getU32Be(buf, off + 4));
}

inline void putU8(void *buf, size_t off, uint8_t v)
{
    static_cast<uint8_t *>(buf)[off] = v;
}

inline void putU16Le(void *buf, size_t off, uint16_t v)
{
    uint8_t *p = static_cast<uint8_t *>(buf) + off;
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void putU32Le(void *buf, size_t off, uint32_t v)
{
    uint8_t *p = static_cast<uint8_t *>(buf) + off;
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline void putU64Le(void *buf, size_t off, uint64_t v)
{
    putU32Le(buf, off, uint32_t(v));
    putU32Le(buf, off + 4, uint32_t(v >> 32));
}

inline void putU16Be(void *buf, size_t off, uint16_t v)
{
    uint8_t *p = static_cast<uint8_t *>(buf) + off;
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline void putU32Be(void *buf, size_t off, uint32_t v)
{
    uint8_t *p = static_cast<uint8_t *>(buf) + off;
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void putU64Be(void *buf, size_t off, uint64_t v)
{
    putU32Be(buf, off, uint32_t(v >> 32));
    putU32Be(buf, off + 4, uint32_t(v));
}

// Length of a NUL-terminated text inside a fixed field of `size` bytes: the
// field ends at the first NUL, or at its end when there is none.
inline size_t fixedTextLength(const void *field, size_t size)
{
    const void *nul = std::memchr(field, 0, size);
    return nul ? size_t(static_cast<const uint8_t *>(nul) - static_cast<const uint8_t *>(field)) : size;
}
