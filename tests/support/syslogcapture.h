#pragma once

// Receives what syslog(3) sends from this process and its children without
// touching the host's log: the test function runs this binary again under
// `unshare -m` (as root); inside that mount namespace a tmpfs covers /dev,
// the usual nodes are bound back, and SyslogCapture binds /dev/log there.
//
//   void logsStart()
//   {
//       RYX_RUN_WITH_SYSLOG_CAPTURE();
//       SyslogCapture capture;
//       QVERIFY2(capture.isListening(), qPrintable(capture.errorString()));
//       ...start the program...
//       QVERIFY(!capture.waitForText(QStringLiteral("[104] ")).isEmpty());
//   }

#include <tests/support/testprocess.h>

#include <core/util/uniquefd.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTest>

class SyslogCapture
{
public:
    // Binds /dev/log; only inside the namespace of RYX_RUN_WITH_SYSLOG_CAPTURE.
    SyslogCapture();
    ~SyslogCapture();

    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;

    bool isListening() const;
    QString errorString() const;

    // The first message so far or within timeoutMs that contains text, as
    // syslog sent it ("<30>Dec 21 15:37:00 ident[pid]: text"); empty when
    // none came.
    QString waitForText(const QString &text, int timeoutMs = 10000);
    // Every message received so far.
    QStringList messages();

    // This process runs in the private mount namespace of a test child.
    static bool isInside();
    // Empty when a namespace can be had; else why not.
    static QString unavailableReason();
    // Covers /dev with a tmpfs and binds back null, zero, full, random,
    // urandom, tty, ptmx, pts and shm; once per process, inside only.
    [[nodiscard]] static bool prepareDevices(QString *error);
    // Runs function:tag of this binary in a new mount namespace; false with
    // the output when it failed or ran past timeoutMs. skipped tells that
    // the child skipped.
    static bool runChild(const char *function, const char *tag, QByteArray &output, bool &skipped,
                         int timeoutMs = TestProcess::ChildTimeoutMs);

private:
    // Reads what has arrived, waiting up to timeoutMs for the first datagram.
    void receive(int timeoutMs);

    UniqueFd m_socket;
    QString m_error;
    QStringList m_messages;
};

// Outside: skips without the means, else runs the current test function and
// row in a child inside a new mount namespace and returns. Inside: prepares
// /dev once and goes on with the test.
#define RYX_RUN_WITH_SYSLOG_CAPTURE()                                                                                  \
    do {                                                                                                               \
        if (!SyslogCapture::isInside()) {                                                                              \
            RYX_RERUN_IN_CHILD(SyslogCapture::unavailableReason(), SyslogCapture::runChild);                           \
            return;                                                                                                    \
        }                                                                                                              \
        QString devicesError;                                                                                          \
        QVERIFY2(SyslogCapture::prepareDevices(&devicesError), qPrintable(devicesError));                              \
    } while (false)
