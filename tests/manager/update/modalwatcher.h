#pragma once

// Notes every new modal window of the update check and the Help menu and
// closes it, from a timer, while the flow under test runs its own loop:
//   ModalWatcher watcher;
//   check->manualCheckForUpdates();
//   QTRY_COMPARE(watcher.seen.size(), 1);

#include <manager/src/clicensesdlg.h>
#include <manager/src/cupdatecheckdlg.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTextEdit>
#include <QTimer>

#include <functional>

// What one modal window showed.
struct Seen
{
    QString kind;   // "dialog", "failed box", "about", "licenses"
    QString text;   // the update notice, the box's text, the version line, the document
    QString latest; // the update dialog's latest version
    bool notes = false;  // the update dialog's notes box is shown
    bool shrunk = false; // the update dialog has its minimum size
    QWidget *parent = nullptr;
};

class ModalWatcher : public QObject
{
public:
    ModalWatcher()
    {
        connect(&m_poll, &QTimer::timeout, this, &ModalWatcher::look);
        m_poll.start(20);
    }

    QList<Seen> seen;
    // Runs instead of closing the next modal window (once).
    std::function<void(QWidget *)> onModal;
    // Set: the next modal window is saved under this name beside the binary.
    QString pictureName;

private:
    void look()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || m_last == modal)
            return;
        Seen entry;
        QAbstractButton *close = nullptr;
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            if (box->text().startsWith(QLatin1String("Your Selection List")))
                return; // FirstStartAnswer's
            entry.kind = QStringLiteral("failed box");
            entry.text = box->text();
            close = box->button(QMessageBox::Ok);
        } else if (auto *dialog = qobject_cast<CUpdateCheckDlg *>(modal)) {
            entry.kind = QStringLiteral("dialog");
            entry.text = dialog->findChild<QLabel *>(QStringLiteral("m_updateInfo"))->text();
            entry.latest = dialog->findChild<QLabel *>(QStringLiteral("m_latestVers"))->text();
            entry.notes = dialog->findChild<QGroupBox *>(QStringLiteral("m_infoGroupBox"))->isVisible();
            entry.shrunk = dialog->size() == dialog->minimumSizeHint();
            close = dialog->findChild<QPushButton *>(QStringLiteral("m_cancelButton"));
        } else if (auto *licenses = qobject_cast<CLicensesDlg *>(modal)) {
            entry.kind = QStringLiteral("licenses");
            entry.text = licenses->textEdit->toPlainText();
            close = licenses->okButton;
        } else if (auto *label = modal->findChild<QLabel *>(QStringLiteral("versionLabel"))) {
            // The about box has no meta-object of its own to cast to.
            entry.kind = QStringLiteral("about");
            entry.text = label->text();
            close = modal->findChild<QPushButton *>(QStringLiteral("okButton"));
        } else {
            return;
        }
        m_last = modal;
        entry.parent = modal->parentWidget();
        seen.append(entry);
        if (!pictureName.isEmpty()) {
            modal->grab().save(QDir(QCoreApplication::applicationDirPath()).filePath(pictureName));
            pictureName.clear();
        }
        if (onModal) {
            auto run = std::move(onModal);
            onModal = nullptr;
            run(modal);
            return;
        }
        if (close)
            close->click();
    }

    QTimer m_poll;
    QPointer<QWidget> m_last;
};
