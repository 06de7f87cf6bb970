/*
 * Converts version answers between big-endian bytes and VaraVersion, in a short form and in an
 * extended form that adds the build number and the server's name. Both decoders check the length
 * before they read, fill a local record and assign it to the caller's only at the end. The
 * encoders start from a zero-filled buffer of the fixed size and write each field at its offset.
 */
#include "varaversioncodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <algorithm>
#include <cstring>

namespace VaraVersionCodec {

ServiceResult decode(QByteArrayView bytes, VaraVersion &out)
{
    if (size_t(bytes.size()) < Size)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    // A fresh record, not out itself, so that a build or serverName left there by an earlier
    // extended answer does not survive.
    VaraVersion version;
    version.major = getU16Be(p, OffMajorBe);
    version.minor = getU16Be(p, OffMinorBe);
    version.patch = getU16Be(p, OffPatchBe);
    out = version;
    return ResultSuccess;
}

QByteArray encode(const VaraVersion &version)
{
    QByteArray bytes(qsizetype(Size), '\0');
    char *p = bytes.data();
    putU16Be(p, OffMajorBe, version.major);
    putU16Be(p, OffMinorBe, version.minor);
    putU16Be(p, OffPatchBe, version.patch);
    return bytes;
}

} // namespace VaraVersionCodec

namespace VaraVersionExCodec {

ServiceResult decode(QByteArrayView bytes, VaraVersion &out)
{
    if (size_t(bytes.size()) < VersionSize)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    VaraVersion version;
    version.major = getU16Be(p, OffMajorBe);
    version.minor = getU16Be(p, OffMinorBe);
    version.patch = getU16Be(p, OffPatchBe);
    version.build = getU16Be(p, OffBuildBe);
    // An answer of 8 to 15 bytes still gives the four numbers; the name needs its whole field,
    // bytes 8-15, because the search for its end may run that far.
    if (size_t(bytes.size()) >= Size)
        version.serverName = QByteArray(p + OffServerName,
                                        qsizetype(fixedTextLength(p + OffServerName, ServerNameSize)));
    out = version;
    return ResultSuccess;
}

QByteArray encode(const VaraVersion &version)
{
    QByteArray bytes(qsizetype(Size), '\0');
    char *p = bytes.data();
    putU16Be(p, OffMajorBe, version.major);
    putU16Be(p, OffMinorBe, version.minor);
    putU16Be(p, OffPatchBe, version.patch);
    putU16Be(p, OffBuildBe, version.build);
    // A shorter name keeps the zero fill behind it; one of 8 bytes or more leaves no NUL in the
    // field.
    std::memcpy(p + OffServerName, version.serverName.constData(),
                std::min<size_t>(size_t(version.serverName.size()), ServerNameSize));
    return bytes;
}

} // namespace VaraVersionExCodec
