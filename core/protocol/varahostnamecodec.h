#pragma once

// The Get Host Name answer: the server's host name as text, without a
// length of its own. The session keeps it in 64 bytes with its NUL.

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>

namespace VaraHostNameCodec {

inline constexpr size_t NameLimit = 63;

// Any payload is a name (an empty one too): the text up to its first NUL,
// cut to NameLimit bytes.
QByteArray decode(QByteArrayView bytes);
// The text as given, without NUL.
QByteArray encode(QByteArrayView name);

} // namespace VaraHostNameCodec
