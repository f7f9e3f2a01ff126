// velmora-ctl: the operator's stand-in for the station's controller and its
// peers. It sends command datagrams to a station, prints the notices the
// station sends back, plays the downstream ZeroMQ peer, and drives whole
// shows as a smoke test of a real station.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QUdpSocket>

#include <zmq.hpp>

#include <csignal>
#include <cstdio>
#include <optional>

namespace {

// Both streams are function-local statics, so every caller shares one stream per descriptor; each
// message ends with Qt::endl, which also flushes, so output appears at once even when piped.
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

// Local wall-clock time to the millisecond, put in front of each notice or message that listen and
// peer print.
QString Timestamp()
{
    return QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss.zzz");
}

// Exit status for the one-shot commands: 2 when the host is not a literal IP address (a host name
// such as "localhost" gives a null QHostAddress and nothing is sent), 1 when the socket wrote
// fewer bytes than the datagram holds, 0 after the whole datagram went out and was echoed to
// stdout.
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

// Compact JSON with "cmd" always present; "file_name" is added only when withFile is set, so an
// empty path still travels as an empty string. For example Command("face_swap", "/p.png", true)
// gives {"cmd":"face_swap","file_name":"/p.png"}.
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
    // The splice works on the typed text, not on re-serialised JSON, so the user's key order and
    // spacing survive: ` {"id":7}` is trimmed, loses its brace and becomes
    // `{"cmd":"trans","id":7}`, while `{}` leaves only "}" and becomes `{"cmd":"trans"}`. Arrays,
    // scalars and invalid JSON are not objects and go out unchanged.
    const QByteArray text = json.toUtf8();
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject() || document.object().contains("cmd"))
        return text;
    const QByteArray body = text.trimmed().mid(1).trimmed();
    return body.startsWith('}') ? QByteArray(R"({"cmd":"trans"})")
                                : QByteArray(R"({"cmd":"trans",)") + body;
}

// Binds on every IPv4 interface and then runs the event loop, which only ends when the process is
// stopped; bind failure returns 1 before the loop starts.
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
                // pendingDatagramSize() is -1 when nothing is pending, so qMax keeps the buffer
                // size at zero rather than negative.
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

// Set from the signal handlers below, hence volatile sig_atomic_t; the receive loop in Peer polls
// it.
volatile std::sig_atomic_t interrupted = 0;

int Peer(const QString &endpoint)
{
    // One I/O thread is enough for a single PULL socket; a failing bind throws zmq::error_t, which
    // is turned into exit status 1.
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::pull);
    try {
        socket.bind(endpoint.toStdString());
    } catch (const zmq::error_t &error) {
        Err() << "velmora-ctl: cannot bind " << endpoint << ": " << error.what() << Qt::endl;
        return 1;
    }
    Out() << "peer bound at " << endpoint << Qt::endl;
    // The handlers are captureless lambdas, which convert to plain function pointers; they are
    // installed only after the bind succeeded.
    std::signal(SIGINT, [](int) { interrupted = 1; });
    std::signal(SIGTERM, [](int) { interrupted = 1; });
    // With a 200 ms receive timeout recv returns an empty result instead of blocking, so the loop
    // rechecks the flag at least five times a second and SIGINT or SIGTERM ends it with status 0.
    socket.set(zmq::sockopt::rcvtimeo, 200);
    while (!interrupted) {
        zmq::message_t message;
        try {
            if (!socket.recv(message))
                continue;
        } catch (const zmq::error_t &error) {
            // A signal arriving inside recv surfaces as EINTR; going round again lets the loop see
            // the flag the handler just set.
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

// --- show: whole shows, driven and watched as the controller does ---------

struct ShowOptions
{
    // Filled and checked in main; timeoutMs and pauseMs are milliseconds, handOvers may be zero,
    // which also leaves the ZeroMQ peer unbound.
    QString host;
    quint16 port = 0;
    quint16 replyPort = 0;
    QString peer;
    int count = 1;
    int handOvers = 3;
    QString photo;
    int timeoutMs = 120000;
    int pauseMs = 1000;
};

// What one show brought back; times in milliseconds from "start".
struct ShowRecord
{
    // A time of -1 means the notice never came; only the first "photo" and first "finish" are
    // timed, while the counters go on so duplicates can be reported.
    qint64 photoMs = -1;
    qint64 finishMs = -1;
    int photos = 0;
    int finishes = 0;
    // Sequence numbers in arrival order; RunOne compares them with 1..handOvers.
    QList<int> handOvers;
    qint64 lastHandOverMs = -1;
    // A show passes only when this list stays empty; Run reports its first entry.
    QStringList faults;
};

// Drives the shows from one thread: one UDP socket for the notices, one PULL
// socket for the hand-overs, both polled in short turns.
class ShowDriver
{
public:
    // runId_ is the start time in milliseconds written in base 36, which lets Collect tell this
    // run's hand-overs from any the station still delivers from an earlier run.
    explicit ShowDriver(const ShowOptions &options)
        : options_(options)
        , runId_(QString::number(QDateTime::currentMSecsSinceEpoch(), 36))
    {
    }

    int Run()
    {
        // The notice socket is bound before any command goes out, so a notice cannot arrive at an
        // unbound port and be lost.
        if (!notices_.bind(QHostAddress::AnyIPv4, options_.replyPort)) {
            Err() << "velmora-ctl: cannot listen on UDP port " << options_.replyPort << ": "
                  << notices_.errorString() << Qt::endl;
            return 1;
        }
        // Without hand-overs no ZeroMQ context or socket is made at all; peer_ stays empty and
        // Collect skips that half.
        if (options_.handOvers > 0 && !BindPeer())
            return 1;
        const QHostAddress station(options_.host);
        if (station.isNull()) {
            Err() << "velmora-ctl: not an IP address: " << options_.host << Qt::endl;
            return 2;
        }
        station_ = station;
        if (options_.photo.isEmpty())
            Out() << "no photo to slide in (--photo): the shows send no face_swap" << Qt::endl;

        int passed = 0;
        QStringList failures;
        for (int show = 1; show <= options_.count; ++show) {
            const ShowRecord record = RunOne(show);
            Out() << Describe(show, record) << Qt::endl;
            if (record.faults.isEmpty())
                ++passed;
            else
                failures << QString("show %1 (%2)").arg(show).arg(record.faults.first());
        }
        Out() << "show: " << passed << " of " << options_.count << " shows passed";
        if (!failures.isEmpty())
            Out() << "; failed: " << failures.join(", ");
        Out() << Qt::endl;
        // 0 only when every show passed, otherwise 1; setup errors above return 1 or 2.
        return passed == options_.count ? 0 : 1;
    }

private:
    bool BindPeer()
    {
        // context_ is declared before peer_, so in the destructor the socket is closed before its
        // context; linger 0 keeps that close from waiting.
        context_.emplace(1);
        peer_.emplace(*context_, zmq::socket_type::pull);
        peer_->set(zmq::sockopt::linger, 0);
        try {
            peer_->bind(options_.peer.toStdString());
        } catch (const zmq::error_t &error) {
            Err() << "velmora-ctl: cannot bind " << options_.peer << ": " << error.what()
                  << Qt::endl;
            return false;
        }
        return true;
    }

    bool Send(const QByteArray &datagram)
    {
        // sender_ is never bound, so its source port differs from the notice port; true only when
        // the whole datagram was written.
        return sender_.writeDatagram(datagram, station_, options_.port) == datagram.size();
    }

    QByteArray HandOver(int show, int seq) const
    {
        // Gives for example {"cmd":"trans","run":"<runId>","seq":2,"show":1}; QJsonObject sorts
        // the keys.
        return QJsonDocument(
                   QJsonObject{{"cmd", "trans"}, {"run", runId_}, {"show", show}, {"seq", seq}})
            .toJson(QJsonDocument::Compact);
    }

    ShowRecord RunOne(int show)
    {
        ShowRecord record;
        // Whatever arrived between two shows belongs to none of ours.
        Collect(show, nullptr);

        bool sent = true;
        if (!options_.photo.isEmpty())
            sent = Send(Command("face_swap", options_.photo, true)) && sent;
        for (int seq = 1; seq <= options_.handOvers; ++seq)
            sent = Send(HandOver(show, seq)) && sent;
        // Times in the record count from just before "start" is sent, after the face_swap and the
        // hand-overs already went out.
        clock_.start();
        sent = Send(Command("start")) && sent;
        if (!sent) {
            record.faults << "a command could not be sent: " + sender_.errorString();
            return record;
        }

        QDeadlineTimer deadline(options_.timeoutMs);
        // Each Collect call waits about 20 ms at most, so this loop checks the deadline in short
        // turns and ends on the first "finish".
        while (record.finishes == 0 && !deadline.hasExpired())
            Collect(show, &record);
        // For example --timeout 1.5 gives timeoutMs 1500 and the fault text "no "finish" within
        // 1.5 s".
        if (record.finishes == 0)
            record.faults << QString("no \"finish\" within %1 s").arg(options_.timeoutMs / 1000.0);

        // Hand-overs may trail the notice; a second "finish" or "photo" in the
        // pause still counts against this show.
        QDeadlineTimer settle(options_.pauseMs);
        while (!settle.hasExpired())
            Collect(show, &record);

        if (record.photos == 0)
            record.faults << "no \"photo\"";
        if (record.photos > 1)
            record.faults << QString("%1 \"photo\" notices").arg(record.photos);
        // Zero finishes was already recorded as a timeout, so only duplicates are added here.
        if (record.finishes > 1)
            record.faults << QString("%1 \"finish\" notices").arg(record.finishes);
        if (record.photoMs >= 0 && record.finishMs >= 0 && record.photoMs > record.finishMs)
            record.faults << "\"photo\" after \"finish\"";
        QList<int> expected;
        for (int seq = 1; seq <= options_.handOvers; ++seq)
            expected << seq;
        // With --trans 3, arrivals 1, 3, 2 give [1,3,2], which differs from [1,2,3] and is
        // reported as "hand-overs 3 of 3 or out of order"; a duplicate or missing seq fails the
        // same way.
        if (record.handOvers != expected)
            record.faults << QString("hand-overs %1 of %2 or out of order")
                                 .arg(record.handOvers.size())
                                 .arg(options_.handOvers);
        return record;
    }

    // One short turn: reads what has arrived. Without a record (between
    // shows) everything is reported as stray.
    void Collect(int show, ShowRecord *into)
    {
        // Blocks for at most 20 ms and returns early when a datagram arrives; the loop below then
        // drains every pending datagram.
        notices_.waitForReadyRead(20);
        while (notices_.hasPendingDatagrams()) {
            QByteArray datagram(qMax<qint64>(0, notices_.pendingDatagramSize()), '\0');
            notices_.readDatagram(datagram.data(), datagram.size());
            const qint64 at = clock_.isValid() ? clock_.elapsed() : -1;
            // Notices are matched as the exact bytes "photo" and "finish"; any other text during a
            // show is a fault, cut to 40 characters.
            if (into && datagram == "photo") {
                if (++into->photos == 1)
                    into->photoMs = at;
            } else if (into && datagram == "finish") {
                if (++into->finishes == 1)
                    into->finishMs = at;
            } else if (into) {
                into->faults << "unexpected notice " + QString::fromUtf8(datagram).left(40);
            } else {
                Err() << "velmora-ctl: stray notice before show " << show << ": "
                      << QString::fromUtf8(datagram).left(40) << Qt::endl;
            }
        }
        if (!peer_)
            return;
        zmq::message_t message;
        // dontwait drains what ZeroMQ already holds without blocking. A message that is not a JSON
        // object yields an empty object whose "run" is empty, so it never matches runId_ and is
        // ignored.
        while (peer_->recv(message, zmq::recv_flags::dontwait)) {
            const QJsonObject object
                = QJsonDocument::fromJson(QByteArray(static_cast<const char *>(message.data()),
                                                     static_cast<int>(message.size())))
                      .object();
            const bool ours = object.value("run").toString() == runId_;
            if (ours && into && object.value("show").toInt() == show) {
                into->handOvers << object.value("seq").toInt();
                into->lastHandOverMs = clock_.elapsed();
            } else if (ours) {
                const QString fault = QString("a hand-over of show %1 arrived %2 show %3")
                                          .arg(object.value("show").toInt())
                                          .arg(into ? "in" : "before")
                                          .arg(show);
                if (into)
                    into->faults << fault;
                else
                    Err() << "velmora-ctl: " << fault << Qt::endl;
            }
            // Messages of other runs (held by the station from before) are
            // not this run's business.
        }
    }

    QString Describe(int show, const ShowRecord &record) const
    {
        auto seconds = [](qint64 ms) {
            // 1500 ms is printed as "1.50 s"; -1 (never seen) as "-".
            return ms < 0 ? QString("-") : QString::number(ms / 1000.0, 'f', 2) + " s";
        };
        QStringList seqs;
        for (int seq : record.handOvers)
            seqs << QString::number(seq);
        QString line = QString("show %1/%2: photo %3, finish %4, hand-overs [%5]")
                           .arg(show)
                           .arg(options_.count)
                           .arg(seconds(record.photoMs), seconds(record.finishMs), seqs.join(' '));
        if (record.lastHandOverMs >= 0)
            line += " last at " + seconds(record.lastHandOverMs);
        line += record.faults.isEmpty() ? QString(": passed")
                                        : ": failed: " + record.faults.join("; ");
        return line;
    }

    ShowOptions options_;
    QString runId_;
    QHostAddress station_;
    QUdpSocket notices_;
    QUdpSocket sender_;
    std::optional<zmq::context_t> context_;
    std::optional<zmq::socket_t> peer_;
    QElapsedTimer clock_;
};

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
        "  peer              be the downstream ZeroMQ peer and print each message\n"
        "  show              drive whole shows (face_swap, hand-overs, start) and check\n"
        "                    \"photo\", the hand-overs and \"finish\"; exit status 0 only\n"
        "                    when every show passed");
    parser.addHelpOption();
    const QCommandLineOption hostOption("host", "Station address for commands.", "address",
                                        "127.0.0.1");
    const QCommandLineOption portOption("port", "Station command port.", "port", "9529");
    const QCommandLineOption replyPortOption("reply-port", "Port the notices arrive at (listen).",
                                             "port", "9531");
    const QCommandLineOption peerOption("peer", "Endpoint the peer binds (peer).", "endpoint",
                                        "tcp://127.0.0.1:9532");
    const QCommandLineOption countOption("count", "Shows to run (show).", "n", "1");
    const QCommandLineOption handOversOption("trans", "Hand-over messages per show (show).", "n",
                                             "3");
    const QCommandLineOption photoOption(
        "photo", "Photo the shows slide in (show); default Velmora/photo.png beside this tool.",
        "path");
    const QCommandLineOption timeoutOption(
        "timeout", "Longest wait from \"start\" to \"finish\" (show).", "seconds", "120");
    const QCommandLineOption pauseOption(
        "pause", "Wait after each \"finish\" for late messages (show).", "ms", "1000");
    parser.addOptions({hostOption, portOption, replyPortOption, peerOption, countOption,
                       handOversOption, photoOption, timeoutOption, pauseOption});
    parser.addPositionalArgument("command", "One of the commands above.");
    parser.addPositionalArgument("argument", "The command's argument, where it takes one.");
    // process() prints help or an error and exits on --help or an unknown option.
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        parser.showHelp(2);
    const QString command = args.first();
    const QString argument = args.value(1);

    // port is written even when the text is invalid, but the result is false then; "0", "70000"
    // and non-numbers all fail.
    auto toPort = [](const QString &text, quint16 *port) {
        bool ok = false;
        const uint value = text.toUInt(&ok);
        *port = static_cast<quint16>(value);
        return ok && value > 0 && value <= 65535;
    };
    quint16 port = 0;
    quint16 replyPort = 0;
    // Both ports are checked for every command, even those that use neither, so a bad --reply-port
    // also stops "start".
    if (!toPort(parser.value(portOption), &port)
        || !toPort(parser.value(replyPortOption), &replyPort)) {
        Err() << "velmora-ctl: a port is a number from 1 to 65535" << Qt::endl;
        return 2;
    }
    const QString host = parser.value(hostOption);

    const bool needsArgument
        = command == "face-swap" || command == "header" || command == "trans" || command == "send";
    // These four commands take their argument from the second positional; a missing one is a usage
    // error with status 2.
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
    if (command == "show") {
        ShowOptions options;
        options.host = host;
        options.port = port;
        options.replyPort = replyPort;
        options.peer = parser.value(peerOption);
        bool countOk = false;
        bool handOversOk = false;
        bool timeoutOk = false;
        bool pauseOk = false;
        options.count = parser.value(countOption).toInt(&countOk);
        options.handOvers = parser.value(handOversOption).toInt(&handOversOk);
        const double timeoutSeconds = parser.value(timeoutOption).toDouble(&timeoutOk);
        options.pauseMs = parser.value(pauseOption).toInt(&pauseOk);
        // Usage errors exit with 2, as elsewhere; the 86400-second cap keeps timeoutSeconds * 1000
        // (at most 86,400,000) inside an int.
        if (!countOk || options.count < 1 || !handOversOk || options.handOvers < 0 || !timeoutOk
            || timeoutSeconds <= 0 || timeoutSeconds > 86400 || !pauseOk || options.pauseMs < 0) {
            Err() << "velmora-ctl: --count is 1 or more, --trans 0 or more, --timeout a positive "
                     "number of seconds, --pause 0 or more"
                  << Qt::endl;
            return 2;
        }
        options.timeoutMs = static_cast<int>(timeoutSeconds * 1000);
        if (parser.isSet(photoOption)) {
            options.photo = parser.value(photoOption);
        } else {
            // The default photo is used only when that file exists; otherwise photo stays empty
            // and Run announces that no face_swap is sent.
            const QString beside = QCoreApplication::applicationDirPath() + "/Velmora/photo.png";
            if (QFileInfo::exists(beside))
                options.photo = beside;
        }
        return ShowDriver(options).Run();
    }

    // Any other word is a usage error, the same status 2 as a missing argument.
    Err() << "velmora-ctl: unknown command " << command << Qt::endl;
    return 2;
}
