#pragma once

// What every harness needs: the input as a view, and Qt's log kept quiet so
// that a decoder's warnings do not slow the runs down.

#include <QByteArrayView>
#include <QLoggingCategory>

#include <cstddef>
#include <cstdint>

inline QByteArrayView fuzzBytes(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
        return true;
    }();
    (void)quiet;
    return QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size));
}
