#pragma once

// The open-source disclaimer and the licence texts of what the package
// ships, read from the documentation directory.
//   CLicensesDlg dialog(window);
//   addShippedLicenses(dialog, documentationDirectory());
//   dialog.adjustWidth(); dialog.exec();

#include "ui_licensesdlg.h"

#include <QDialog>
#include <QString>
#include <QStringConverter>

class CLicensesDlg : public QDialog, public Ui::LicensesDlg
{
    Q_OBJECT

public:
    explicit CLicensesDlg(QWidget *parent = nullptr, Qt::WindowFlags flags = {});

    // A heading and the file's text as written; a file that cannot be read
    // is left out.
    void addLicense(const QString &title, const QString &fileName,
                    QStringConverter::Encoding encoding = QStringConverter::Utf8);
    // 80 average characters of the text's font wide.
    void adjustWidth();
};

// The licence files of the package, in the disclaimer's order.
void addShippedLicenses(CLicensesDlg &dialog, const QString &documentationDirectory);
