#pragma once

// The date this build was made, as the about dialog shows its year and the
// update check compares release dates with it.

#include <QDate>
#include <QString>

// "yyyy-MM-dd".
QString buildDateText();
QDate buildDate();
