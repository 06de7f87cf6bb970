#pragma once

// The driver's answer to VARA_IOCTL_GET_STATE: the device's state as one
// u32 in host byte order (little-endian).
//
//   VaraDeviceState state = VaraStateUnknown;
//   if (VaraDeviceStateCodec::decode(answer, state) == ResultSuccess) ...

#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>

namespace VaraDeviceStateCodec {

inline constexpr size_t OffState = 0; // u32
inline constexpr size_t Size = 4;

static_assert(OffState + 4 == Size, "the state answer is 4 bytes");

// ResultSuccess, or ResultInvalidParameter when bytes is shorter than Size
// (state unchanged). A value no state names is kept as the driver sent it.
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VaraDeviceState &state);
// Exactly Size bytes.
QByteArray encode(VaraDeviceState state);

} // namespace VaraDeviceStateCodec
