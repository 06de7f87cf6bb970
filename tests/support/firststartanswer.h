#pragma once

// Answers the main window's first-start question ("Your Selection List seems
// to be empty...") with No while it lives, so that a window started on an
// empty selection list goes on without a user. Other boxes stay open.
//
//   FirstStartAnswer answer;
//   auto window = std::make_unique<CVUsbManager>();

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

class FirstStartAnswer
{
public:
    FirstStartAnswer()
    {
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->text().startsWith(QLatin1String("Your Selection List seems to be empty")))
                return;
            if (QAbstractButton *no = box->button(QMessageBox::No)) {
                ++m_answered;
                no->click();
            }
        });
        m_poll.start(20);
    }

    int answered() const { return m_answered; }

private:
    QTimer m_poll;
    int m_answered = 0;
};
