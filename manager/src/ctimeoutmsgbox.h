#pragma once

// A message box that closes itself and shows the time left, either as a
// number on its OK button (m_seconds, countdown()) or in its text in place
// of "%99" (m_endTime, m_textTemplate, updateTimeoutInTemplate()).
//   auto *box = new CTimeoutMsgBox(QMessageBox::Information, title, text, QMessageBox::Ok, this);
//   box->m_seconds = 10; box->countdown(); box->exec(); delete box;

#include <QDateTime>
#include <QMessageBox>
#include <QString>

// The text of the port-key box: the time left as "%99", the port's and the
// server's row texts shown as text. Each row text fills its own "%1" before
// the pieces are joined, so that a name holding "%1" or "%99" stays as it is.
QString portKeyTimeoutTemplate(const QString &portText, const QString &serverText);

class CTimeoutMsgBox : public QMessageBox
{
    Q_OBJECT

public:
    CTimeoutMsgBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                   QMessageBox::StandardButtons buttons = QMessageBox::NoButton, QWidget *parent = nullptr,
                   Qt::WindowFlags flags = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);

    // The OK button's count; below 0 the next step closes the box.
    int m_seconds = 0;
    // Invalid: the next text step closes the box.
    QDateTime m_endTime;
    QString m_textTemplate;

public Q_SLOTS:
    // One step of the OK-button countdown; repeats itself every second.
    void countdown();
    // One step of the text countdown; repeats itself every second.
    void updateTimeoutInTemplate();

private:
    void finish();
};
