/*
 * Finds the first Linux entry in a release list and splits its file name into the parts the caller
 * needs. Lines are tried in file order, and empty, comment and non-matching lines are skipped. The
 * outputs are filled only when the result is true.
 */
#include "updatelist.h"

#include <QRegularExpression>
#include <QTextStream>

bool parseUpdateList(const QByteArray &data, QString &version, QString &date, QString &fileName)
{
    static const QRegularExpression entry(QStringLiteral("(\\d+/\\d+/\\d+)\\s*:\\s*([^-]+-[^-]+-\\S+)"));
    version.clear();
    date.clear();
    fileName.clear();
    QTextStream stream(data);
    stream.setEncoding(QStringConverter::Utf8);
    QString line;
    while (stream.readLineInto(&line)) {
        // readLine drops "\n" and "\r\n"; a lone "\r" is white space below.
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        const QRegularExpressionMatch match = entry.match(line);
        if (!match.hasMatch())
            continue;
        date = match.captured(1).trimmed();
        fileName = match.captured(2).trimmed();
        // Only the last dot starts the extension: "1/2/3 : app-lnx-4.5.run" gives base name
        // "app-lnx-4.5", platform "lnx" and version "4.5".
        const int dot = fileName.lastIndexOf(QLatin1Char('.'));
        const QString baseName = (dot < 0 ? fileName : fileName.left(dot)).trimmed();
        const QString platform = baseName.section(QLatin1Char('-'), 1, 1).trimmed();
        // Takes everything after the second hyphen, so a version such as "4.5-1" stays whole.
        version = baseName.section(QLatin1Char('-'), 2).trimmed();
        if (platform.compare(QLatin1String("lnx"), Qt::CaseInsensitive) == 0)
            return true;
        version.clear();
        date.clear();
        fileName.clear();
    }
    return false;
}
