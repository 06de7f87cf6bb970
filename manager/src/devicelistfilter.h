#pragma once

// Where a device tree takes its row filter from: the owner of the widget
// (the main window, the selection-list dialog) gives one; a widget without
// one filters nothing.
//
//   widget->setFilterProvider(&m_filter);

#include <QString>

class DeviceListFilter
{
public:
    virtual ~DeviceListFilter() = default;
    // A regular expression, matched case-insensitively anywhere in a text.
    virtual QString filterText() const = 0;
    // 0 every port, 1 only favourite ports.
    virtual int filterMode() const = 0;
};

// True when pattern matches text anywhere; an invalid pattern matches nothing.
bool filterMatches(const QString &pattern, const QString &text);
