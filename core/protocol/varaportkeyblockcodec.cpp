/*
 * Builds and parses the block that carries digests of the port keys instead of the keys.
 * encodeSha1 and encodeMd5 give encodeBlock their tag, marker, sizes and digest function, and it
 * writes a head with the entry count, then one fixed-size entry for each port that has a key. The
 * SHA-1 digests also depend on the tag passed in, the MD5 digests on the key alone. decode tells
 * the forms apart by the form tag and returns the digests without comparing them with a key.
 */
#include "varaportkeyblockcodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <QCryptographicHash>

#include <algorithm>
#include <cstring>
#include <functional>

namespace VaraPortKeyBlockCodec {

namespace {

const char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof Base64Alphabet == 65, "64 characters and the NUL");

// The key as the C text the server hashes: up to its first NUL, at most limit bytes.
QByteArrayView keyText(QByteArrayView key, size_t limit)
{
    const size_t room = std::min<size_t>(size_t(key.size()), limit);
    // An empty view may have no data pointer at all.
    if (room == 0)
        return QByteArrayView();
    return key.first(qsizetype(fixedTextLength(key.data(), room)));
}

// digest must return at least entrySize - EntryOffDigest bytes, because that many are copied from
// its result.
QByteArray encodeBlock(const std::array<QByteArray, PortCount> &keys, const char *formTag, uint8_t marker,
                       size_t entrySize, size_t keyLimit, const std::function<QByteArray(QByteArrayView)> &digest)
{
    QByteArray bytes(qsizetype(HeadSize), '\0');
    std::memcpy(bytes.data() + OffFormTag, formTag, FormTagSize);
    uint8_t count = 0;
    for (size_t i = 0; i < PortCount; ++i) {
        const QByteArrayView key = keyText(keys[i], keyLimit);
        // A key that is empty or starts with NUL gets no entry, so each entry names its port: keys
        // for ports 1 and 3 alone give count 2 and ports 1 and 3.
        if (key.isEmpty())
            continue;
        QByteArray entry(qsizetype(entrySize), '\0');
        putU8(entry.data(), EntryOffMarker, marker);
        putU8(entry.data(), EntryOffPort, uint8_t(i + 1));
        const QByteArray hash = digest(key);
        std::memcpy(entry.data() + EntryOffDigest, hash.constData(), entrySize - EntryOffDigest);
        bytes.append(entry);
        ++count;
    }
    // Without a key the result is empty, not a head with count 0.
    if (count == 0)
        return QByteArray();
    putU8(bytes.data(), OffCount, count);
    return bytes;
}

} // namespace

QByteArray handleTag(uint32_t handle)
{
    QByteArray tag(qsizetype(HandleTagSize), '\0');
    // Each handle byte, highest first, picks a character by its low 6 bits: 0x01020304 gives
    // "BCDE". The top two bits are dropped, so 0x41020304 gives the same tag.
    tag[0] = Base64Alphabet[(handle >> 24) & 63];
    tag[1] = Base64Alphabet[(handle >> 16) & 63];
    tag[2] = Base64Alphabet[(handle >> 8) & 63];
    tag[3] = Base64Alphabet[handle & 63];
    return tag;
}

QByteArray sha1Digest(QByteArrayView tag, QByteArrayView key)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(tag);
    // Cutting the key again changes nothing for encodeBlock's keys, but gives direct callers the
    // same digest.
    hash.addData(keyText(key, Sha1KeyLimit));
    return hash.result();
}

QByteArray md5Digest(QByteArrayView key)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(keyText(key, Md5KeyLimit));
    return hash.result();
}

QByteArray encodeSha1(const std::array<QByteArray, PortCount> &keys, QByteArrayView tag)
{
    return encodeBlock(keys, Sha1FormTag, Sha1Marker, Sha1EntrySize, Sha1KeyLimit,
                       [tag](QByteArrayView key) { return sha1Digest(tag, key); });
}

QByteArray encodeMd5(const std::array<QByteArray, PortCount> &keys)
{
    return encodeBlock(keys, Md5FormTag, Md5Marker, Md5EntrySize, Md5KeyLimit,
                       [](QByteArrayView key) { return md5Digest(key); });
}

ServiceResult decode(QByteArrayView bytes, VaraPortKeyBlock &out)
{
    if (size_t(bytes.size()) < HeadSize)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    VaraPortKeyBlock block;
    uint8_t marker = 0;
    size_t entrySize = 0;
    if (std::memcmp(p + OffFormTag, Sha1FormTag, FormTagSize) == 0) {
        block.form = VaraPortKeyForm::Sha1;
        marker = Sha1Marker;
        entrySize = Sha1EntrySize;
    } else if (std::memcmp(p + OffFormTag, Md5FormTag, FormTagSize) == 0) {
        block.form = VaraPortKeyForm::Md5;
        marker = Md5Marker;
        entrySize = Md5EntrySize;
    } else {
        return ResultInvalidParameter;
    }
    const size_t count = getU8(p, OffCount);
    // The count comes from the payload, so the room for all entries is checked before any is read.
    // Bytes after the last entry are ignored.
    if (uint64_t(HeadSize) + uint64_t(count) * entrySize > uint64_t(bytes.size()))
        return ResultInvalidParameter;
    block.entries.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const char *entry = p + OffEntries + i * entrySize;
        if (getU8(entry, EntryOffMarker) != marker)
            return ResultInvalidParameter;
        // The port is stored as received; its range is left to the caller.
        block.entries[i].port = getU8(entry, EntryOffPort);
        block.entries[i].digest = QByteArray(entry + EntryOffDigest, qsizetype(entrySize - EntryOffDigest));
    }
    // Reached only when every marker matched, so a failed decode leaves out untouched.
    out = std::move(block);
    return ResultSuccess;
}

} // namespace VaraPortKeyBlockCodec
