#pragma once

// The release list of the update server: one release a line, as
// "2024/06/03: tool-lnx-4.1.0.deb", comments starting with "#".
//   QString version, date, fileName;
//   parseUpdateList(reply->readAll(), version, date, fileName);

#include <QByteArray>
#include <QString>

// The first entry whose platform is "lnx" in any case; false with all three
// outputs empty when there is none.
bool parseUpdateList(const QByteArray &data, QString &version, QString &date, QString &fileName);
