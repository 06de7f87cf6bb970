/*
 * Sends the update requests one at a time and checks how each ends: loaded, redirected, timed out,
 * refused for its certificate or passed through a proxy. pointAt() stores where the list is to be
 * found, releaseListUrl() builds the address from that, and fetch() sends the request and copies
 * its result into an Outcome. Settings must therefore be stored before fetch() is called. The
 * servers are separate processes that several tests share, while the settings are set anew by each
 * test.
 */
#include <manager/src/cupdatecheckdlg.h>
#include <manager/src/updaterequests.h>
#include <manager/src/webproxysettings.h>

#include <core/util/settingskeys.h>

#include <tests/support/testprocess.h>
#include <tests/support/testsettings.h>

#include "updatepeers.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <unistd.h>

namespace {

// The peer script is told to serve the list at this path, and the redirect from https to http
// leads to it as well.
constexpr char ListPath[] = "/download/tools/kvxryxmanager-version2";

// Holds copies of what the tests look at, so the reply and its manager can go before the checks
// begin. A request that did not end in time has finished false; failed says how an ended one
// turned out.
struct Outcome
{
    bool finished = false;
    bool failed = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QByteArray body;
    UpdateRequestKind kind = UpdateRequestKind::Unknown;
    qint64 elapsedMs = 0;
};

// One request as the main window sends it, with its certificate rule.
Outcome fetch(const QUrl &url, UpdateRequestKind kind)
{
    // A new manager for each request means that no open connection and no remembered password is
    // carried from one test to the next.
    QNetworkAccessManager manager;
    // The proxy is read from the settings at this moment, so proxy() must store its options before
    // it calls fetch().
    manager.setProxy(webProxy());
    // The errors can be ignored only while this signal is being handled. Afterwards the handshake
    // has already failed. The rule gets the whole list of errors, since a single one that is not
    // allowed must stop the request.
    QObject::connect(&manager, &QNetworkAccessManager::sslErrors,
                     [](QNetworkReply *reply, const QList<QSslError> &errors) {
                         if (ignoresUpdateSslErrors(errors))
                             reply->ignoreSslErrors();
                     });
    // Created before the request is sent, so that an early end is counted too.
    QSignalSpy finished(&manager, &QNetworkAccessManager::finished);
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = sendUpdateRequest(manager, url, kind);
    Outcome outcome;
    // wait() returns only for a signal that arrives after it is called. The count is asked first,
    // so a request that has already ended does not cost the full 20 seconds and then look
    // unfinished.
    outcome.finished = finished.count() > 0 || finished.wait(20000);
    outcome.elapsedMs = clock.elapsed();
    outcome.failed = isFailedUpdateReply(reply);
    outcome.error = reply->error();
    outcome.errorString = reply->errorString();
    // Reading from a reply that is not open gives a warning from Qt and no data. The body stays
    // empty then.
    if (reply->isOpen())
        outcome.body = reply->readAll();
    // Asked after any redirects have been followed, which lets redirects() check that the kind of
    // request is kept.
    outcome.kind = updateRequestKind(reply);
    // Deleting it directly is possible because the wait is over and no signal of the reply is
    // being handled. It also goes before its manager, which is destroyed on return.
    delete reply;
    return outcome;
}

// Writes name.key and name.crt, a self-signed pair without a passphrase that is valid for two
// days. The subject is the same for both certificates, so the alternative name alone decides
// whether one fits the host. False means that openssl did not end with code 0.
bool makeCertificate(const QString &directory, const QString &name, const QString &subjectAltName)
{
    const TestProcess::Run run = TestProcess::run(
        {QStringLiteral("openssl"), QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
         QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
         QStringLiteral("-subj"), QStringLiteral("/CN=test"), QStringLiteral("-addext"),
         QStringLiteral("subjectAltName=") + subjectAltName, QStringLiteral("-keyout"),
         directory + QLatin1Char('/') + name + QStringLiteral(".key"), QStringLiteral("-out"),
         directory + QLatin1Char('/') + name + QStringLiteral(".crt")});
    return run.exitCode == 0;
}

} // namespace

class TestUpdateRequests : public QObject
{
    Q_OBJECT

    TestSettingsSandbox m_sandbox;
    // Declared before the peers and so destroyed after them: the files they serve outlast the
    // processes.
    QTemporaryDir m_root;
    QString m_peerScript;
    // Each peer starts with the first test that needs it.
    std::unique_ptr<Peer> m_fileServer;
    // Besides its own tests, this peer is the plain http target of the TLS peer's redirect.
    std::unique_ptr<Peer> m_handler;
    std::unique_ptr<Peer> m_tlsHandler;
    std::unique_ptr<Peer> m_sServer;
    // Same server program as m_sServer, but with the certificate for another host name.
    std::unique_ptr<Peer> m_sServerOtherName;

    // The port goes into the host setting. The path is stored as given, with or without slashes,
    // so that tests can check how releaseListUrl() joins the parts.
    void pointAt(const QString &mode, quint16 port, const QString &path, const QString &file)
    {
        setSystemSetting(QStringLiteral("updateMode"), mode);
        setSystemSetting(QStringLiteral("updateHost"), QStringLiteral("127.0.0.1:%1").arg(port));
        setSystemSetting(QStringLiteral("updatePath"), path);
        setSystemSetting(QStringLiteral("updateFile"), file);
    }

    // Starts the peer on first use and returns the same one afterwards. It returns a pointer also
    // when the start failed, so a caller that needs a running peer has to look at its process
    // state, as redirects() does.
    Peer *updatePeer(std::unique_ptr<Peer> &peer, bool tls)
    {
        if (peer)
            return peer.get();
        // The object must exist before the arguments are built, because they contain its port.
        peer = std::make_unique<Peer>();
        QStringList arguments = {m_peerScript, QStringLiteral("--port"), QString::number(peer->port),
                                 QStringLiteral("--root"), m_root.path(), QStringLiteral("--list"),
                                 QLatin1String(ListPath)};
        if (tls) {
            // The plain peer comes first, since its port is part of the redirect's target. The
            // call goes one level deep, because it asks for a peer without TLS.
            Peer *plain = updatePeer(m_handler, false);
            arguments << QStringLiteral("--cert") << m_root.filePath(QStringLiteral("local.crt"))
                      << QStringLiteral("--key") << m_root.filePath(QStringLiteral("local.key"))
                      << QStringLiteral("--downgrade-to")
                      << QStringLiteral("http://127.0.0.1:%1%2").arg(plain->port).arg(QLatin1String(ListPath));
        }
        // QVERIFY returns without a value and cannot be used in a function that returns a pointer.
        // The failure is written as a warning with the peer's output.
        if (!peer->start(TestProcess::toolPath(QStringLiteral("python3")), arguments))
            qWarning("update peer did not start: %s", qPrintable(peer->output + peer->process.readAll()));
        return peer.get();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
        QVERIFY(m_root.isValid());
        m_peerScript = QStringLiteral(RYX_UPDATE_PEER);
        const QString tools = m_root.filePath(QStringLiteral("download/tools/"));
        QVERIFY(writeFile(tools + QStringLiteral("kvxryxmanager-version2"),
                          "# releases\n2024/06/03: tool-lnx-4.1.0.deb\n"));
        QVERIFY(writeFile(tools + QStringLiteral("readme-tool-lnx-4.1.0.html"), "<p>Faster.</p>\n"));
        QVERIFY(writeFile(tools + QStringLiteral("list-no-notes"), "2024/06/03: tool-lnx-4.2.0.deb\n"));
        QVERIFY(writeFile(tools + QStringLiteral("list-blank-notes"), "2024/06/03: tool-lnx-4.3.0.deb\n"));
        QVERIFY(writeFile(tools + QStringLiteral("readme-tool-lnx-4.3.0.html"), " \n\t \n"));
        QVERIFY(writeFile(tools + QStringLiteral("list-equal"), "2024/06/03: tool-lnx-4.0.7.deb\n"));
        const QByteArray tlsList("2024/06/03: tool-lnx-4.1.0.deb\n");
        // This file is a complete response with its header, because openssl's server sends it
        // unchanged. The length is taken from the list: its 31 bytes give "Content-Length: 31",
        // which tells the client where the body ends.
        QVERIFY(writeFile(tools + QStringLiteral("tls-list"),
                          "HTTP/1.0 200 ok\r\nContent-Type: text/plain\r\nContent-Length: "
                              + QByteArray::number(tlsList.size()) + "\r\n\r\n" + tlsList));
        // The tests connect by IP address. The first certificate names that address and is only
        // self-signed; the second names another host and so has two errors.
        QVERIFY(makeCertificate(m_root.path(), QStringLiteral("local"), QStringLiteral("IP:127.0.0.1")));
        QVERIFY(makeCertificate(m_root.path(), QStringLiteral("other"), QStringLiteral("DNS:other.example")));
        setUpdateTransferTimeout(std::nullopt);
    }

    // Takes back the short time-out of silentServer() even when that test fails, so later requests
    // get the default again.
    void cleanup() { setUpdateTransferTimeout(std::nullopt); }

    // A whole check against a plain file server: the list, and for a newer
    // release its notes.
    void fileServer_data()
    {
        QTest::addColumn<QString>("listFile");
        QTest::addColumn<bool>("listFailed");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<QString>("notes");

        // The notes come back without the line end that the file has.
        QTest::newRow("newer with notes") << "kvxryxmanager-version2" << false << true << "<p>Faster.</p>";
        QTest::newRow("newer, notes missing") << "list-no-notes" << false << true << "(failed)";
        // This request succeeds. Notes of nothing but white space become an empty text, which
        // differs from the failed request above.
        QTest::newRow("newer, white-space notes") << "list-blank-notes" << false << true << "";
        QTest::newRow("equal version") << "list-equal" << false << false << "(not asked)";
        QTest::newRow("list missing") << "absent" << true << false << "(not asked)";
    }

    void fileServer()
    {
        QFETCH(QString, listFile);
        QFETCH(bool, listFailed);
        QFETCH(bool, newer);
        QFETCH(QString, notes);

        if (!m_fileServer) {
            // The object is created before its start, because the command line needs the port it
            // holds.
            m_fileServer = std::make_unique<Peer>();
            QVERIFY(m_fileServer->start(TestProcess::toolPath(QStringLiteral("python3")),
                                        {QStringLiteral("-m"), QStringLiteral("http.server"),
                                         QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                                         QStringLiteral("--directory"), m_root.path(),
                                         QString::number(m_fileServer->port)}));
        }
        // The path is given without slashes at either end. The next check expects both to be
        // added, as in "/download/tools/list-equal".
        pointAt(QStringLiteral("http"), m_fileServer->port, QStringLiteral("download/tools"), listFile);
        QCOMPARE(releaseListUrl().path(), QStringLiteral("/download/tools/") + listFile);
        const Outcome list = fetch(releaseListUrl(), UpdateRequestKind::ReleaseList);
        QVERIFY(list.finished);
        QCOMPARE(list.failed, listFailed);
        QCOMPARE(list.kind, UpdateRequestKind::ReleaseList);
        if (listFailed) {
            // The message must contain the reason, and the reason must not be empty: an empty text
            // is contained in every string.
            const QString text = updateFailedText(list.errorString);
            QVERIFY2(text.startsWith(QLatin1String("Update failed.\n(")) && text.endsWith(QLatin1Char(')'))
                         && text.contains(list.errorString) && !list.errorString.isEmpty(),
                     qPrintable(text));
            return;
        }
        CUpdateCheckDlg dialog;
        // Filling the dialog also stores the release's file name. readmeFileName() below depends
        // on it, so the list has to be handled first.
        QCOMPARE(fillUpdateCheckDlg(dialog, list.body), newer);
        if (!newer)
            return;
        const Outcome readme = fetch(releaseNotesUrl(dialog.readmeFileName()), UpdateRequestKind::ReleaseNotes);
        QVERIFY(readme.finished);
        QCOMPARE(readme.kind, UpdateRequestKind::ReleaseNotes);
        QCOMPARE(readme.failed ? QStringLiteral("(failed)") : releaseNotesText(readme.body), notes);
    }

    // Redirects are Qt's to follow, same-or-safer only; what is left ends the
    // check as a failure, and a followed list is still known as the list.
    void redirects_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<int>("error");

        // Three redirects in a row are followed to the list.
        QTest::newRow("chain of three") << false << "chain1" << false << int(QNetworkReply::NoError);
        // A loop would go on for ever. Qt stops at its limit of redirects and reports that as an
        // error of its own.
        QTest::newRow("loop") << false << "loop" << true << int(QNetworkReply::TooManyRedirectsError);
        // -1: whatever Qt calls it, as long as the check ends as failed.
        QTest::newRow("no target") << false << "nolocation" << true << -1;
        // This one must fail although its target exists and would answer, because it leads from an
        // encrypted address to a plain one.
        QTest::newRow("https to http") << true << "downgrade" << true << int(QNetworkReply::InsecureRedirectError);
    }

    void redirects()
    {
        QFETCH(bool, tls);
        QFETCH(QString, file);
        QFETCH(bool, failed);
        QFETCH(int, error);

        // Only the last row uses TLS. Asking for that peer starts the plain one as well, if no
        // earlier test did.
        Peer *peer = tls ? updatePeer(m_tlsHandler, true) : updatePeer(m_handler, false);
        QVERIFY(peer->process.state() == QProcess::Running);
        // The mode is written in capitals for the TLS row, so this also checks that its case does
        // not matter.
        pointAt(tls ? QStringLiteral("HTTPS") : QStringLiteral("http"), peer->port, QStringLiteral("/r/"), file);
        // The TLS peer's own certificate is self-signed; that is not the point here.
        setSystemSetting(QStringLiteral("updateIgnoreSslError"), QStringLiteral("9"));
        const Outcome list = fetch(releaseListUrl(), UpdateRequestKind::ReleaseList);
        // Cleared before the checks, since a failing one returns at once and would leave the
        // setting to the tests that follow.
        setSystemSetting(QStringLiteral("updateIgnoreSslError"), QString());
        QVERIFY(list.finished);
        QCOMPARE(list.failed, failed);
        if (error >= 0)
            QCOMPARE(int(list.error), error);
        QCOMPARE(list.kind, UpdateRequestKind::ReleaseList);
        if (!failed)
            QVERIFY(list.body.contains("tool-lnx-4.1.0.deb"));
    }

    // The file name comes from the list: "/", "?" and "#" in it stay inside
    // the one path segment.
    void notesNameIsOneSegment()
    {
        Peer *peer = updatePeer(m_handler, false);
        // The file "x" is not requested. Only the host and the path are used for the address of
        // the notes.
        pointAt(QStringLiteral("http"), peer->port, QStringLiteral("/download/tools/"), QStringLiteral("x"));
        CUpdateCheckDlg dialog;
        // The extension goes and the rest is encoded: "/" becomes %2F, "?" %3F, "=" %3D and "#"
        // %23. Left as they are, "../" would lead out of the directory, "?" would begin a query,
        // and everything from "#" on would not be sent at all.
        dialog.m_releaseFileName = QStringLiteral("../a/b?c=1#d-lnx-4.1.0.deb");
        const Outcome readme = fetch(releaseNotesUrl(dialog.readmeFileName()), UpdateRequestKind::ReleaseNotes);
        QVERIFY(readme.finished);
        QTRY_VERIFY(!peer->paths().isEmpty());
        // Other tests use the same peer, so earlier paths may be in the list. The last one belongs
        // to this request.
        QCOMPARE(peer->paths().constLast(),
                 QStringLiteral("/download/tools/readme-..%2Fa%2Fb%3Fc%3D1%23d-lnx-4.1.0.html"));
    }

    // A server that accepts and never answers ends as a network error once
    // the transfer time-out has passed.
    void silentServer()
    {
        // The system accepts the connection for a listening socket, so the request is sent.
        // Nothing here takes it up or answers.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        setUpdateTransferTimeout(600);
        pointAt(QStringLiteral("http"), silent.serverPort(), QStringLiteral("/"), QStringLiteral("list"));
        const Outcome list = fetch(releaseListUrl(), UpdateRequestKind::ReleaseList);
        QVERIFY(list.finished);
        QVERIFY(list.failed);
        // The time-out is 600 ms. The lower limit of 500 leaves room for an early timer and shows
        // that the request did not fail at once. The upper one is far below the 20 seconds of
        // fetch(), so it was the time-out that ended it.
        QVERIFY2(list.elapsedMs >= 500 && list.elapsedMs < 5000, qPrintable(QString::number(list.elapsedMs)));
    }

    // openssl's own server: certificate errors are ignored only when
    // updateIgnoreSslError lists every one of them. It runs with -HTTP, whose
    // files are whole responses with a length: -WWW ends its body by closing,
    // and waits for a close_notify that Qt does not send first.
    void certificates_data()
    {
        QTest::addColumn<bool>("otherName");
        QTest::addColumn<QString>("ignored");
        QTest::addColumn<bool>("failed");

        QTest::newRow("self-signed, nothing ignored") << false << "" << true;
        QTest::newRow("self-signed, 9 ignored") << false << "9" << false;
        // This certificate is both self-signed and made out to another name. Allowing 9 covers
        // just the first error, and one uncovered error is enough to fail.
        QTest::newRow("name mismatch, only 9 ignored") << true << "9" << true;
        QTest::newRow("name mismatch, 9 and 22 ignored") << true << "9,22" << false;
    }

    void certificates()
    {
        QFETCH(bool, otherName);
        QFETCH(QString, ignored);
        QFETCH(bool, failed);

        // A reference to the member, so the peer created below is kept and the next row with the
        // same certificate finds it running.
        std::unique_ptr<Peer> &peer = otherName ? m_sServerOtherName : m_sServer;
        if (!peer) {
            peer = std::make_unique<Peer>();
            const QString name = otherName ? QStringLiteral("other") : QStringLiteral("local");
            QVERIFY(peer->start(TestProcess::toolPath(QStringLiteral("openssl")),
                                {QStringLiteral("s_server"), QStringLiteral("-accept"),
                                 QStringLiteral("127.0.0.1:%1").arg(peer->port), QStringLiteral("-HTTP"),
                                 QStringLiteral("-quiet"), QStringLiteral("-cert"),
                                 m_root.filePath(name + QStringLiteral(".crt")), QStringLiteral("-key"),
                                 m_root.filePath(name + QStringLiteral(".key"))},
                                m_root.path()));
        }
        pointAt(QStringLiteral("https"), peer->port, QStringLiteral("/download/tools/"), QStringLiteral("tls-list"));
        setSystemSetting(QStringLiteral("updateIgnoreSslError"), ignored);
        const Outcome list = fetch(releaseListUrl(), UpdateRequestKind::ReleaseList);
        // If the request hangs, the server's own output is the message of the failure.
        QVERIFY2(list.finished, peer->process.readAll().constData());
        QCOMPARE(list.failed, failed);
        // The refusal comes during the handshake, before any HTTP is exchanged, so there is an
        // error of its own kind and no body to look at.
        if (failed)
            QCOMPARE(list.error, QNetworkReply::SslHandshakeFailedError);
        else
            QVERIFY(list.body.contains("tool-lnx-4.1.0.deb"));
    }

    // Through an HTTP proxy with basic authentication, as webProxy() sets it.
    void proxy_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("failed");

        QTest::newRow("right password") << "s3cret" << false;
        QTest::newRow("wrong password") << "wrong" << true;
    }

    void proxy()
    {
        QFETCH(QString, password);
        QFETCH(bool, failed);

        // An empty path means that the program was not found. The message says where it should
        // come from, so this does not look like a proxy failure.
        const QString tinyproxy = TestProcess::toolPath(QStringLiteral("tinyproxy"));
        QVERIFY2(!tinyproxy.isEmpty(), "tinyproxy is installed by scripts/install-deps.sh");
        Peer *server = updatePeer(m_handler, false);
        QTemporaryDir work;
        QVERIFY(work.isValid());
        // tinyproxy drops to nobody when started as root; its log must stay writable.
        QFile::setPermissions(work.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                               | QFileDevice::ReadOther | QFileDevice::WriteOther
                                               | QFileDevice::ExeOther);
        Peer proxy;
        const QString log = work.filePath(QStringLiteral("tinyproxy.log"));
        // The first place takes the proxy's port and the second its log file. The two lines with
        // user and group are added only when the test runs as root.
        QVERIFY(writeFile(work.filePath(QStringLiteral("tinyproxy.conf")),
                          QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\nLogFile \"%2\"\nLogLevel Info\n"
                                         "MaxClients 10\nAllow 127.0.0.1\nBasicAuth updater s3cret\n")
                                  .arg(proxy.port)
                                  .arg(log)
                              .toUtf8()
                              + (getuid() == 0 ? QByteArray("User nobody\nGroup nogroup\n") : QByteArray())));
        // With -d tinyproxy stays in the foreground. Otherwise it would detach, and the process
        // held by the peer would not be the proxy itself.
        QVERIFY(proxy.start(tinyproxy, {QStringLiteral("-d"), QStringLiteral("-c"),
                                        work.filePath(QStringLiteral("tinyproxy.conf"))}));

        pointAt(QStringLiteral("http"), server->port, QStringLiteral("/download/tools/"),
                QStringLiteral("kvxryxmanager-version2"));
        setSystemSetting(QStringLiteral("options/proxy"), true);
        setSystemSetting(QStringLiteral("options/proxyAddr"), QStringLiteral("127.0.0.1"));
        setSystemSetting(QStringLiteral("options/proxyPort"), proxy.port);
        setSystemSetting(QStringLiteral("options/proxyUser"), QStringLiteral("updater"));
        setSystemSetting(QStringLiteral("options/proxyPass"), password);
        const Outcome list = fetch(releaseListUrl(), UpdateRequestKind::ReleaseList);
        // Switched off before the checks. The proxy is local to this test, so a setting left on
        // would send later requests to a port where nothing listens.
        setSystemSetting(QStringLiteral("options/proxy"), false);
        QVERIFY(list.finished);
        QCOMPARE(list.failed, failed);
        if (failed) {
            // tinyproxy refuses with 401 or 407, depending on its version.
            QVERIFY2(list.error == QNetworkReply::ProxyAuthenticationRequiredError
                         || list.error == QNetworkReply::AuthenticationRequiredError,
                     qPrintable(list.errorString));
            // A refusal by the proxy must reach the user in the same form as any other failed
            // update.
            QVERIFY(updateFailedText(list.errorString).startsWith(QLatin1String("Update failed.\n(")));
            return;
        }
        QVERIFY(list.body.contains("tool-lnx-4.1.0.deb"));
        QFile logFile(log);
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        // The list alone proves nothing, since a direct request would have brought it too. The
        // server's address in the proxy's log shows which way the request took.
        QVERIFY2(logFile.readAll().contains(QStringLiteral("127.0.0.1:%1").arg(server->port).toUtf8()),
                 "the proxy's log names the request");
    }
};

QTEST_MAIN(TestUpdateRequests)
#include "tst_updaterequests.moc"
