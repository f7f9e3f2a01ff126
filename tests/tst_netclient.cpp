// The command channel on real sockets: a controller socket sends datagrams to
// a NetClient's command port, a listener on 127.0.0.1 takes its notices. A real
// main window stands behind GetMainWindow(), as in the station; the NetClient
// under test is a second channel on a port of its own.

#include "MainWindow.h"
#include "NetClient.h"
#include "TestSupport.h"
#include "VlcMediaPlayer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

// The tests drive a NetClient over real loopback UDP: a controller QUdpSocket writes command
// datagrams to the client's port, and replyListener_ receives the notices that SendMessage sends
// to the port the window knows as roopPort. Handling is checked through the captured log. The
// DebugLine helpers rebuild lines exactly as QDebug formats them, and HandlingLines removes the
// thread lines so that sequences of handled commands can be compared. One main window lives for
// the whole run and is built after the settings are written. Each test gets a fresh NetClient on a
// free port from init(), and the log is cleared after Start so that only the test's own lines
// remain.
constexpr int kTimeout = 10000;

// A line exactly as the debug stream writes these items.
template <typename... Items> QString DebugLine(const Items &...items)
{
    QString text;
    {
        // The stream writes into text only when it is destroyed at the end of this block, so the
        // block must close before text is read.
        QDebug stream(&text);
        (stream << ... << items);
    }
    // QDebug adds a space after every item. The trailing ones are chopped so the result equals a
    // captured line.
    while (text.endsWith(' '))
        text.chop(1);
    return text;
}

QString ReceivedLine(const QByteArray &datagram)
{
    // The label's own trailing space plus the space QDebug adds give the two spaces that the
    // filter in burstAllHandledInOrder matches.
    return DebugLine("Received: ", datagram);
}

QString ParseFailedLine(const QByteArray &datagram)
{
    QJsonParseError error;
    // The bytes are parsed again only to get the error text the client logs for them; the document
    // is discarded.
    QJsonDocument::fromJson(datagram, &error);
    return DebugLine("parse JSON failed", error.errorString());
}

QStringList FileNameLines(const char *cmd, const QString &fileName)
{
    // A handled file_name command yields these two lines in order: the cmd alone, then the cmd
    // with its file_name.
    return {DebugLine(" cmd:", QString(cmd)),
            DebugLine(" cmd:", QString(cmd), " file_name:", fileName)};
}

} // namespace

class NetClientTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void pendingDatagramsHandledInOrder();
    void burstAllHandledInOrder_data();
    void burstAllHandledInOrder();
    void emptyDatagramConsumed();
    void notificationGoesToLoopbackReplyPort_data();
    void notificationGoesToLoopbackReplyPort();
    void noticeThatCannotBeSentIsLogged_data();
    void noticeThatCannotBeSentIsLogged();
    void applicationProxyNotUsed();
    void takenPortFailsStart_data();
    void takenPortFailsStart();
    void stopReleasesPort();

private:
    // The log since init() without the per-call thread lines.
    QStringList HandlingLines() const;

    // Created in initTestCase after QTest's handler, and destroyed last in cleanupTestCase.
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<MainWindow> window_;
    // Bound to an ephemeral loopback port whose number becomes roopPort in the settings, so
    // notices from any NetClient land here.
    QUdpSocket replyListener_;
    std::unique_ptr<NetClient> client_;
    // A fresh free port for each test, assigned in init().
    quint16 clientPort_ = 0;
};

void NetClientTest::initTestCase()
{
    // After QTest has installed its own handler, so that the capture wins.
    log_ = std::make_unique<LogCapture>();
    QVERIFY(InitVlcInstance());

    // Port 0 lets the system pick a free port, which is read back just below.
    QVERIFY2(replyListener_.bind(QHostAddress::LocalHost, 0),
             qPrintable(replyListener_.errorString()));
    const int roopPort = replyListener_.localPort();
    // The settings must exist before MainWindow is constructed, since the compare below shows the
    // window reads roopPort from them. The other ports get free numbers so they cannot clash with
    // a running station.
    WriteSettings(QCoreApplication::applicationDirPath() + "/Velmora",
                  {{"port", FreeUdpPort()}, {"roopPort", roopPort}, {"paperPort", FreeTcpPort()}});
    window_ = std::make_unique<MainWindow>();
    QCOMPARE(GetMainWindow(), window_.get());
    QCOMPARE(window_->GetRoopPort(), roopPort);
}

void NetClientTest::cleanupTestCase()
{
    // The window goes before ReleaseVlcInstance and the capture goes last, so messages logged
    // during both teardown steps are still caught.
    window_.reset();
    ReleaseVlcInstance();
    log_.reset();
}

void NetClientTest::init()
{
    // Notices left over from the previous test are drained, so the hasPendingDatagrams checks see
    // only this test's traffic.
    while (replyListener_.hasPendingDatagrams())
        replyListener_.receiveDatagram();
    // Clearing both names means the later HeaderFileName and FaceSwapFileName checks reflect only
    // this test's commands.
    window_->SetHeaderFileName({});
    window_->SetFaceSwapFileName({});

    client_ = std::make_unique<NetClient>();
    clientPort_ = FreeUdpPort();
    QVERIFY(client_->Start(clientPort_));
    // Clearing after Start keeps Start's own log lines out of every test's comparison.
    log_->Clear();
}

void NetClientTest::cleanup()
{
    client_.reset();
}

QStringList NetClientTest::HandlingLines() const
{
    QStringList lines;
    for (const QString &line : log_->Lines()) {
        // The number of thread lines depends on how datagrams are batched, so dropping them leaves
        // a fixed sequence to compare.
        if (!line.startsWith("UpdClient threaid:"))
            lines.append(line);
    }
    return lines;
}

void NetClientTest::pendingDatagramsHandledInOrder()
{
    // "not json" fails to parse and "[]" parses but is not an object. Both must be logged without
    // disturbing the valid commands around them.
    const QList<QByteArray> datagrams{
        R"({"cmd":"header","file_name":"first"})",     "not json",
        R"({"cmd":"face_swap","file_name":"second"})", "[]",
        R"({"cmd":"header","file_name":"third"})",
    };

    // All are queued at the socket before the event loop runs again: loopback
    // delivers during the send.
    QUdpSocket controller;
    for (const QByteArray &datagram : datagrams)
        QCOMPARE(controller.writeDatagram(datagram, QHostAddress::LocalHost, clientPort_),
                 qint64(datagram.size()));
    // Waiting for the last Received line is enough, because handling is in order.
    QVERIFY(log_->WaitFor(ReceivedLine(datagrams.last()), kTimeout));

    QStringList expected;
    // Each datagram's handling lines come before its Received line, so Received closes each group.
    expected << FileNameLines("header", "first") << ReceivedLine(datagrams[0]);
    expected << ParseFailedLine(datagrams[1]) << ReceivedLine(datagrams[1]);
    expected << FileNameLines("face_swap", "second") << ReceivedLine(datagrams[2]);
    // This message is a fixed text, not QJsonParseError's, so it is written literally.
    expected << "parse JSON failed json doc is not object" << ReceivedLine(datagrams[3]);
    expected << FileNameLines("header", "third") << ReceivedLine(datagrams[4]);
    QCOMPARE(HandlingLines(), expected);

    // The reader thread only reads: the handling, and its thread line, are
    // on the GUI thread; one line per batch handed over, before the first.
    const QStringList lines = log_->Lines();
    const QStringList threadLines = lines.filter("UpdClient threaid:");
    QVERIFY(!threadLines.isEmpty());
    // The first log line is a thread line naming the test's own thread, which runs the event loop.
    // Every other thread line must equal it.
    QCOMPARE(lines.first(), DebugLine("UpdClient threaid:", QThread::currentThread()));
    for (const QString &line : threadLines)
        QCOMPARE(line, lines.first());

    // Header was last set by "third", and face_swap only by "second".
    QCOMPARE(window_->HeaderFileName(), QString("third"));
    QCOMPARE(window_->FaceSwapFileName(), QString("second"));
}

void NetClientTest::burstAllHandledInOrder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("count");

    QTest::newRow("20 000 trans back to back") << "trans" << 20000;
    // The short form of the endurance flood (bench_command_flood).
    QTest::newRow("20 000 mixed back to back") << "mixed" << 20000;
}

// Sent as fast as the socket takes them while the GUI thread does nothing
// else: every datagram is handled, once, in the order sent.
void NetClientTest::burstAllHandledInOrder()
{
    QFETCH(QString, kind);
    QFETCH(int, count);

    QList<QByteArray> datagrams;
    datagrams.reserve(count);
    for (int i = 0; i < count; ++i)
        datagrams.append(kind == "trans" ? TransDatagram(i) : MixedDatagram(i));

    QUdpSocket controller;
    for (const QByteArray &datagram : std::as_const(datagrams))
        QCOMPARE(controller.writeDatagram(datagram, QHostAddress::LocalHost, clientPort_),
                 qint64(datagram.size()));

    QStringList handled;
    // Refreshing handled on each poll lets the failure message report how many were seen.
    const auto received = [&] {
        handled = log_->Lines().filter(QRegularExpression("^Received:  "));
        return handled.size() >= count;
    };
    // Generous: a loaded machine with a sanitizer build handles a few thousand a second.
    QVERIFY2(QTest::qWaitFor(received, 120000),
             qPrintable(QStringLiteral("%1 of %2 handled").arg(handled.size()).arg(count)));
    // One more pass of the event loop lets any extra handling show up, so the exact size compare
    // would catch a datagram handled twice.
    QTest::qWait(0);
    received();
    QCOMPARE(handled.size(), count);
    // Position i of the handled lines must match datagram i, which checks both order and that none
    // were lost.
    for (int i = 0; i < count; ++i) {
        if (handled.at(i) != ReceivedLine(datagrams.at(i)))
            QFAIL(
                qPrintable(QStringLiteral("datagram %1 handled as %2").arg(i).arg(handled.at(i))));
    }
    QVERIFY(log_->Lines().filter("MessageQueue udp").isEmpty());
}

void NetClientTest::emptyDatagramConsumed()
{
    const QByteArray empty;
    const QByteArray next = R"({"cmd":"header","file_name":"after the empty one"})";

    QUdpSocket controller;
    // A zero-length datagram is sent as 0 bytes, yet the client still logs a parse failure and a
    // Received line for it.
    QCOMPARE(controller.writeDatagram(empty, QHostAddress::LocalHost, clientPort_), qint64(0));
    QVERIFY(log_->WaitFor(ReceivedLine(empty), kTimeout));
    QCOMPARE(HandlingLines(), QStringList({ParseFailedLine(empty), ReceivedLine(empty)}));

    // The channel goes on: the empty datagram is gone, the next one is handled.
    log_->Clear();
    QCOMPARE(controller.writeDatagram(next, QHostAddress::LocalHost, clientPort_),
             qint64(next.size()));
    QVERIFY(log_->WaitFor(ReceivedLine(next), kTimeout));
    QCOMPARE(HandlingLines(), FileNameLines("header", "after the empty one") << ReceivedLine(next));
    QCOMPARE(window_->HeaderFileName(), QString("after the empty one"));
}

void NetClientTest::notificationGoesToLoopbackReplyPort_data()
{
    QTest::addColumn<QString>("controllerAddress");
    QTest::addColumn<QString>("text");

    QTest::newRow("photo, controller on 127.0.0.1") << "127.0.0.1"
                                                    << "photo";
    // Any 127.x address is local on Linux: another sender than the listener's.
    QTest::newRow("photo, controller on 127.0.0.2") << "127.0.0.2"
                                                    << "photo";
    QTest::newRow("finish, controller on 127.0.0.2") << "127.0.0.2"
                                                     << "finish";
}

void NetClientTest::notificationGoesToLoopbackReplyPort()
{
    QFETCH(QString, controllerAddress);
    QFETCH(QString, text);

    QUdpSocket controller;
    QVERIFY2(controller.bind(QHostAddress(controllerAddress), 0),
             qPrintable(controller.errorString()));
    const QByteArray command = R"({"cmd":"header","file_name":"from the controller"})";
    QCOMPARE(controller.writeDatagram(command, QHostAddress::LocalHost, clientPort_),
             qint64(command.size()));
    QVERIFY(log_->WaitFor(ReceivedLine(command), kTimeout));

    QSignalSpy arrived(&replyListener_, &QUdpSocket::readyRead);
    client_->SendMessage(text);
    // A notice that is already queued counts without waiting; otherwise the test waits for
    // readyRead.
    QVERIFY(replyListener_.hasPendingDatagrams() || arrived.wait(kTimeout));

    const QNetworkDatagram notice = replyListener_.receiveDatagram();
    QCOMPARE(notice.data(), text.toUtf8());
    // The texts are ASCII, so their byte count equals their character count; this shows nothing
    // extra, such as a terminator, is sent.
    QCOMPARE(notice.data().size(), text.size());
    QCOMPARE(notice.senderAddress(), QHostAddress(QHostAddress::LocalHost));
    // The notice leaves from the same port that takes commands.
    QCOMPARE(notice.senderPort(), int(clientPort_));
    QVERIFY(!replyListener_.hasPendingDatagrams());
    // Nothing goes back to whoever sent the command.
    QVERIFY(!controller.hasPendingDatagrams());
}

void NetClientTest::noticeThatCannotBeSentIsLogged_data()
{
    QTest::addColumn<QString>("fault");

    QTest::newRow("too long for one datagram") << "too long";
    QTest::newRow("channel stopped") << "stopped";
}

void NetClientTest::noticeThatCannotBeSentIsLogged()
{
    QFETCH(QString, fault);

    QString text = QStringLiteral("finish");
    // 70000 bytes exceed the 65507-byte maximum payload of one IPv4 UDP datagram.
    if (fault == "too long")
        text = QString(70000, 'x');
    else
        client_->Stop();
    QVERIFY(!client_->SendMessage(text));
    // Each failure must give exactly one log line, and that line must name the roopPort it was
    // meant for.
    const QStringList lines = log_->Lines().filter("NetClient::SendMessage");
    QCOMPARE(lines.size(), 1);
    // On failure only the first 200 characters of the line are printed.
    QVERIFY2(lines.first().contains(
                 QStringLiteral("not sent to port %1").arg(quint16(window_->GetRoopPort()))),
             qPrintable(lines.first().left(200)));
    QVERIFY(!replyListener_.hasPendingDatagrams());
}

// A proxy set for the whole process (one that cannot carry UDP at all) is
// not used by the command channel: it binds, receives and sends.
void NetClientTest::applicationProxyNotUsed()
{
    // The fixture client is dropped so that only the local client runs during this test.
    client_.reset();
    const quint16 port = FreeUdpPort();
    // Nothing listens on the free TCP port, so any use of this proxy would fail.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", FreeTcpPort()));
    NetClient client;
    const bool started = client.Start(port);
    // The proxy is reset before the check, so a failure cannot leave it set for later tests.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    QVERIFY(started);

    const QByteArray command = R"({"cmd":"header","file_name":"through no proxy"})";
    QUdpSocket controller;
    QCOMPARE(controller.writeDatagram(command, QHostAddress::LocalHost, port),
             qint64(command.size()));
    QVERIFY(log_->WaitFor(ReceivedLine(command), kTimeout));
    QSignalSpy arrived(&replyListener_, &QUdpSocket::readyRead);
    QVERIFY(client.SendMessage("photo"));
    QVERIFY(replyListener_.hasPendingDatagrams() || arrived.wait(kTimeout));
    // The sender port shows that the notice went straight from the client's own socket.
    QCOMPARE(replyListener_.receiveDatagram().senderPort(), int(port));
}

void NetClientTest::takenPortFailsStart_data()
{
    QTest::addColumn<QString>("holderAddress");

    QTest::newRow("held on all interfaces") << "0.0.0.0";
    QTest::newRow("held on 127.0.0.1 only") << "127.0.0.1";
}

void NetClientTest::takenPortFailsStart()
{
    QFETCH(QString, holderAddress);

    // Another process holds the port, as a second station would.
    const quint16 port = FreeUdpPort();
    QProcess holder;
    // The script binds the given address and port, reports "bound", then blocks reading stdin so
    // that it holds the port until told to exit.
    holder.start("/usr/bin/python3",
                 {"-c",
                  "import socket, sys\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.bind((sys.argv[1], int(sys.argv[2])))\n"
                  "print('bound', flush=True)\n"
                  "sys.stdin.read()\n",
                  holderAddress, QString::number(port)});
    QVERIFY2(holder.waitForStarted(kTimeout), qPrintable(holder.errorString()));
    QByteArray said;
    // Output is collected until "bound" appears. If the process exits first, for example because
    // its bind failed, the wait ends early and the check below prints its stderr.
    QTRY_VERIFY_WITH_TIMEOUT((said += holder.readAllStandardOutput()).contains("bound")
                                 || holder.state() == QProcess::NotRunning,
                             kTimeout);
    QVERIFY2(holder.state() == QProcess::Running, holder.readAllStandardError().constData());

    NetClient second;
    // Cleared after the holder has started, so only Start's two lines are compared.
    log_->Clear();
    QVERIFY(!second.Start(port));
    QCOMPARE(log_->Lines(),
             QStringList({DebugLine("NetClient::Start listen port=", port),
                          "NetClient::Start listen failed"}));

    // Closing stdin ends sys.stdin.read(), so the script exits and gives up the port.
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(kTimeout));
}

void NetClientTest::stopReleasesPort()
{
    client_->Stop();
    QUdpSocket next;
    // DontShareAddress makes the bind fail while any socket still holds the port, so success shows
    // Stop released it.
    QVERIFY2(next.bind(QHostAddress::AnyIPv4, clientPort_, QAbstractSocket::DontShareAddress),
             qPrintable(next.errorString()));
}

QTEST_MAIN(NetClientTest)
#include "tst_netclient.moc"
