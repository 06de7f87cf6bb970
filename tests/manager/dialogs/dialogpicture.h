#pragma once

// Saves a picture of a dialog beside the test binary, for a reviewer to look
// at; the test fails when nothing could be drawn or written.

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QString>
#include <QTest>
#include <QWidget>

inline bool saveDialogPicture(QWidget &dialog, const QString &name)
{
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog))
        return false;
    const QPixmap picture = dialog.grab();
    if (picture.isNull())
        return false;
    return picture.save(QDir(QCoreApplication::applicationDirPath()).filePath(name + QStringLiteral(".png")));
}
