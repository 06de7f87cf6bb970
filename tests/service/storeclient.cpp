// ryxservice_storeclient: one "CmdStoreProperties" to a running service, as
// a program of another user would send it; the test runs it under setpriv.
// Prints the service's result and exits 0, or exits 2 without an answer.
//
//   ryxservice_storeclient PORT KEY VALUE

#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/local/ryxframe.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>

#include <cstdio>

namespace {

constexpr int ConnectTimeoutMs = 3000;
constexpr int ReplyTimeoutMs = 10000;

int failWith(const char *text)
{
    std::fprintf(stderr, "ryxservice_storeclient: %s\n", text);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4)
        return failWith("usage: ryxservice_storeclient PORT KEY VALUE");
    bool ok = false;
    const uint port = arguments.at(1).toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        return failWith("PORT is 1 to 65535");

    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(port));
    if (!socket.waitForConnected(ConnectTimeoutMs))
        return failWith("no service on that port");
    LocalPayloadCodec::StoredProperty entry;
    entry.key = arguments.at(2);
    entry.value = arguments.at(3);
    socket.write(RyxFrame::encode(RyxLocal::CmdStoreProperties,
                                  LocalPayloadCodec::encodeStoreProperties({entry})));
    QByteArray reply;
    while (reply.size() < LocalReplyCodec::ResultSize && socket.waitForReadyRead(ReplyTimeoutMs))
        reply += socket.readAll();
    ServiceResult result = ResultSuccess;
    if (LocalReplyCodec::decodeResult(reply.left(LocalReplyCodec::ResultSize), result) != ResultSuccess)
        return failWith("no answer");
    std::printf("%d\n", int(result));
    return 0;
}
