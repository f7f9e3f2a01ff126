// velmora-ctl: the operator's stand-in for the station's controller and its
// peers. It sends command datagrams to a station, prints the notices the
// station sends back, and plays the downstream ZeroMQ peer.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QUdpSocket>

#include <zmq.hpp>

#include <csignal>
#include <cstdio>

namespace {

QTextStream &Out()
{
    static QTextStream out(stdout);
    return out;
}

QTextStream &Err()
{
    static QTextStream err(stderr);
    return err;
}

QString Timestamp()
{
    return QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss.zzz");
}

int SendDatagram(const QString &host, quint16 port, const QByteArray &datagram)
{
    QUdpSocket socket;
    const QHostAddress address(host);
    if (address.isNull()) {
        Err() << "velmora-ctl: not an IP address: " << host << Qt::endl;
        return 2;
    }
    if (socket.writeDatagram(datagram, address, port) != datagram.size()) {
        Err() << "velmora-ctl: send failed: " << socket.errorString() << Qt::endl;
        return 1;
    }
    Out() << "sent to " << host << ":" << port << ": " << QString::fromUtf8(datagram) << Qt::endl;
    return 0;
}

QByteArray Command(const QString &name, const QString &fileName = QString(), bool withFile = false)
{
    QJsonObject object{{"cmd", name}};
    if (withFile)
        object.insert("file_name", fileName);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A hand-over message without its own "cmd" gets "cmd":"trans" put in front;
// anything else travels exactly as typed.
QByteArray TransDatagram(const QString &json)
{
    const QByteArray text = json.toUtf8();
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject() || document.object().contains("cmd"))
        return text;
    const QByteArray body = text.trimmed().mid(1).trimmed();
    return body.startsWith('}') ? QByteArray(R"({"cmd":"trans"})")
                                : QByteArray(R"({"cmd":"trans",)") + body;
}

int Listen(quint16 port)
{
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, port)) {
        Err() << "velmora-ctl: cannot listen on UDP port " << port << ": " << socket.errorString()
              << Qt::endl;
        return 1;
    }
    Out() << "listening for station notices on UDP port " << port << Qt::endl;
    QObject::connect(
            &socket, &QUdpSocket::readyRead, &socket,
            [&socket] {
                while (socket.hasPendingDatagrams()) {
                    QByteArray datagram(qMax<qint64>(0, socket.pendingDatagramSize()), '\0');
                    QHostAddress from;
                    quint16 fromPort = 0;
                    socket.readDatagram(datagram.data(), datagram.size(), &from, &fromPort);
                    Out() << Timestamp() << " " << from.toString() << ":" << fromPort << " "
                          << QString::fromUtf8(datagram) << Qt::endl;
                }
            },
            Qt::DirectConnection);
    return QCoreApplication::exec();
}

volatile std::sig_atomic_t interrupted = 0;

int Peer(const QString &endpoint)
{
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::pull);
    try {
        socket.bind(endpoint.toStdString());
    } catch (const zmq::error_t &error) {
        Err() << "velmora-ctl: cannot bind " << endpoint << ": " << error.what() << Qt::endl;
        return 1;
    }
    Out() << "peer bound at " << endpoint << Qt::endl;
    std::signal(SIGINT, [](int) { interrupted = 1; });
    std::signal(SIGTERM, [](int) { interrupted = 1; });
    socket.set(zmq::sockopt::rcvtimeo, 200);
    while (!interrupted) {
        zmq::message_t message;
        try {
            if (!socket.recv(message))
                continue;
        } catch (const zmq::error_t &error) {
            if (error.num() == EINTR)
                continue;
            Err() << "velmora-ctl: receive failed: " << error.what() << Qt::endl;
            return 1;
        }
        Out() << Timestamp() << " " << message.size() << " bytes: "
              << QString::fromUtf8(static_cast<const char *>(message.data()),
                                   static_cast<int>(message.size()))
              << Qt::endl;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("velmora-ctl");

    QCommandLineParser parser;
    parser.setApplicationDescription(
            "Drives and watches a Velmora station.\n\n"
            "Commands:\n"
            "  start             start the show\n"
            "  face-swap PATH    name the photo that the show slides in\n"
            "  header NAME       name the header file\n"
            "  trans JSON        hand a message over for the downstream peer\n"
            "                    (\"cmd\":\"trans\" is added when the object has no \"cmd\")\n"
            "  send RAW          send RAW as one datagram, unchanged\n"
            "  listen            print each notice (\"photo\", \"finish\") the station sends\n"
            "  peer              be the downstream ZeroMQ peer and print each message");
    parser.addHelpOption();
    const QCommandLineOption hostOption("host", "Station address for commands.", "address",
                                        "127.0.0.1");
    const QCommandLineOption portOption("port", "Station command port.", "port", "9529");
    const QCommandLineOption replyPortOption("reply-port", "Port the notices arrive at (listen).",
                                             "port", "9531");
    const QCommandLineOption peerOption("peer", "Endpoint the peer binds (peer).", "endpoint",
                                        "tcp://127.0.0.1:9532");
    parser.addOptions({hostOption, portOption, replyPortOption, peerOption});
    parser.addPositionalArgument("command", "One of the commands above.");
    parser.addPositionalArgument("argument", "The command's argument, where it takes one.");
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        parser.showHelp(2);
    const QString command = args.first();
    const QString argument = args.value(1);

    auto toPort = [](const QString &text, quint16 *port) {
        bool ok = false;
        const uint value = text.toUInt(&ok);
        *port = static_cast<quint16>(value);
        return ok && value > 0 && value <= 65535;
    };
    quint16 port = 0;
    quint16 replyPort = 0;
    if (!toPort(parser.value(portOption), &port) || !toPort(parser.value(replyPortOption), &replyPort)) {
        Err() << "velmora-ctl: a port is a number from 1 to 65535" << Qt::endl;
        return 2;
    }
    const QString host = parser.value(hostOption);

    const bool needsArgument = command == "face-swap" || command == "header" || command == "trans"
            || command == "send";
    if (needsArgument && args.size() < 2) {
        Err() << "velmora-ctl: " << command << " needs an argument" << Qt::endl;
        return 2;
    }

    if (command == "start")
        return SendDatagram(host, port, Command("start"));
    if (command == "face-swap")
        return SendDatagram(host, port, Command("face_swap", argument, true));
    if (command == "header")
        return SendDatagram(host, port, Command("header", argument, true));
    if (command == "trans")
        return SendDatagram(host, port, TransDatagram(argument));
    if (command == "send")
        return SendDatagram(host, port, argument.toUtf8());
    if (command == "listen")
        return Listen(replyPort);
    if (command == "peer")
        return Peer(parser.value(peerOption));

    Err() << "velmora-ctl: unknown command " << command << Qt::endl;
    return 2;
}
