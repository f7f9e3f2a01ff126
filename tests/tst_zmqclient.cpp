#include "TestSupport.h"
#include "ZMQClient.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <zmq.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

constexpr int kTimeout = 10000;

QString Endpoint(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// The downstream peer: a PULL socket bound on loopback whose own thread takes
// every message as it arrives, the way a separate program would.
class PullPeer
{
public:
    explicit PullPeer(quint16 port)
        : socket_(context_, zmq::socket_type::pull)
    {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvtimeo, 20);
        socket_.bind("tcp://127.0.0.1:" + std::to_string(port));
        thread_ = std::thread([this] { Run(); });
    }

    ~PullPeer()
    {
        stop_ = true;
        thread_.join();
    }

    QList<QByteArray> Messages() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    bool WaitForCount(int count) const
    {
        return QTest::qWaitFor([&] { return Messages().size() >= count; }, kTimeout);
    }

private:
    void Run()
    {
        while (!stop_) {
            zmq::message_t message;
            if (!socket_.recv(message))
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.append(QByteArray(message.data<char>(), static_cast<int>(message.size())));
        }
    }

    zmq::context_t context_;
    zmq::socket_t socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    QList<QByteArray> messages_;
};

// The byte counts of the "sent" lines, in log order.
QList<int> SentByteCounts(const LogCapture &log)
{
    static const QRegularExpression sent(QStringLiteral("^ZMQClient::Send .*  res: (\\d+)$"));
    QList<int> counts;
    for (const QString &line : log.Lines()) {
        const QRegularExpressionMatch match = sent.match(line);
        if (match.hasMatch())
            counts.append(match.captured(1).toInt());
    }
    return counts;
}

QString DropLine()
{
    return QStringLiteral("ZMQClient::Send ") + QString::fromUtf8(zmq_strerror(EAGAIN));
}

QList<QByteArray> Numbered(int count, int first = 0)
{
    QList<QByteArray> messages;
    for (int i = first; i < first + count; ++i)
        messages.append(QByteArray::number(i));
    return messages;
}

} // namespace

class TestZmqClient final : public QObject
{
    Q_OBJECT

private slots:
    void sendDeliversUtf8Bytes_data();
    void sendDeliversUtf8Bytes();
    void messagesWaitForLatePeer();
    void longFlushToLivePeerDeliversAllInOrder();
    void fullQueueWithoutPeerDropsAndRecovers();
    void refusedEndpoint_data();
    void refusedEndpoint();
    void socketRefusedRunsOnWithoutPeer();
};

void TestZmqClient::sendDeliversUtf8Bytes_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("empty message is a zero-length message") << QString() << QByteArray();
    QTest::newRow("trans datagram as it came")
        << QStringLiteral(R"({"cmd":"trans","id":7})") << QByteArray(R"({"cmd":"trans","id":7})");
    // 5 characters, 7 bytes; then a character outside the BMP (4 bytes, 2 UTF-16 units).
    QTest::newRow("non-ASCII travels as UTF-8") << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                                                     "e")
                                                << QByteArray::fromHex("4772c3bcc39f65");
    QTest::newRow("character outside the BMP")
        << QString::fromUtf8("\xf0\x9f\x93\xb7 ok") << QByteArray::fromHex("f09f93b7206f6b");
}

void TestZmqClient::sendDeliversUtf8Bytes()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, bytes);

    const quint16 port = FreeTcpPort();
    PullPeer peer(port);
    ZMQClient client;
    QVERIFY(client.Connect(Endpoint(port)));

    LogCapture log;
    QVERIFY(client.Send(message));
    QVERIFY(peer.WaitForCount(1));
    QCOMPARE(peer.Messages(), QList<QByteArray>{bytes});
    QCOMPARE(SentByteCounts(log), QList<int>{static_cast<int>(bytes.size())});
}

void TestZmqClient::messagesWaitForLatePeer()
{
    const quint16 port = FreeTcpPort();
    ZMQClient client;
    QVERIFY(client.Connect(Endpoint(port)));

    LogCapture log;
    const QList<QByteArray> sent{"first", "second",
                                 "\xc3\xbc"
                                 "ber"};
    for (const QByteArray &message : sent)
        QVERIFY(client.Send(QString::fromUtf8(message)));
    // "über": 4 characters, 5 bytes.
    QCOMPARE(SentByteCounts(log), (QList<int>{5, 6, 5}));

    // Only now does the peer listen; ZeroMQ reconnects in the background.
    PullPeer peer(port);
    QVERIFY(peer.WaitForCount(sent.size()));
    QCOMPARE(peer.Messages(), sent);
}

// Three times the send high-water mark in one turn of the event loop, as the
// show's flush point does: a live peer gets every message, in order.
void TestZmqClient::longFlushToLivePeerDeliversAllInOrder()
{
    constexpr int kCount = 3000;
    const quint16 port = FreeTcpPort();
    PullPeer peer(port);
    ZMQClient client;
    QVERIFY(client.Connect(Endpoint(port)));

    LogCapture log;
    for (int i = 0; i < kCount; ++i)
        client.Send(QString::number(i));

    QVERIFY(!log.Contains(DropLine()));
    QCOMPARE(SentByteCounts(log).size(), kCount);
    QVERIFY(peer.WaitForCount(kCount));
    QCOMPARE(peer.Messages(), Numbered(kCount));
}

// With nobody listening the queue fills at ZeroMQ's default send high-water
// mark (1000). The rest of the flush must not hang the GUI thread: it is
// dropped and logged. Once a peer turns up the queued messages reach it and
// the sender works on, waits for room included.
void TestZmqClient::fullQueueWithoutPeerDropsAndRecovers()
{
    constexpr int kCount = 1500;
    constexpr int kHighWaterMark = 1000;
    const quint16 port = FreeTcpPort();
    ZMQClient client;
    QVERIFY(client.Connect(Endpoint(port)));

    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kCount; ++i)
        client.Send(QString::number(i));
    const qint64 elapsedMs = clock.elapsed();

    // A bound on a hang, not a speed goal: the waits of one turn share 100 ms,
    // one wait per dropped message would take tens of seconds.
    QVERIFY2(elapsedMs < 2000, qPrintable(QStringLiteral("flush took %1 ms").arg(elapsedMs)));
    QCOMPARE(SentByteCounts(log).size(), kHighWaterMark);
    QCOMPARE(log.Lines().count(DropLine()), kCount - kHighWaterMark);
    // The queued ones are the first, in order; the drops are the tail.
    QCOMPARE(log.Lines().indexOf(DropLine()), kHighWaterMark);

    PullPeer peer(port);
    QVERIFY(peer.WaitForCount(kHighWaterMark));
    QCOMPARE(peer.Messages(), Numbered(kHighWaterMark));

    // The next turn of the event loop has its budget again: a long flush to
    // the peer, which needs waits for room, loses nothing.
    log.Clear();
    constexpr int kFlush = 3000;
    for (int i = kHighWaterMark; i < kHighWaterMark + kFlush; ++i)
        client.Send(QString::number(i));
    QVERIFY(!log.Contains(DropLine()));
    QVERIFY(peer.WaitForCount(kHighWaterMark + kFlush));
    QCOMPARE(peer.Messages(), Numbered(kHighWaterMark + kFlush));
}

void TestZmqClient::refusedEndpoint_data()
{
    QTest::addColumn<QString>("hostAndPort");

    QTest::newRow("no port") << QStringLiteral("not-a-host-and-port");
    QTest::newRow("empty") << QString();
    QTest::newRow("port not a number") << QStringLiteral("127.0.0.1:port");
}

// ZeroMQ refuses the endpoint: the sender logs ZeroMQ's reason and runs on
// without a peer; later sends are logged and return.
void TestZmqClient::refusedEndpoint()
{
    QFETCH(QString, hostAndPort);

    LogCapture log;
    ZMQClient client;
    QVERIFY(!client.Connect(hostAndPort));
    QCOMPARE(log.Lines(),
             QStringList{QStringLiteral("ZMQClient::Connect ")
                         + QString::fromUtf8(zmq_strerror(EINVAL))});

    log.Clear();
    QVERIFY(client.Send(QStringLiteral("trans")));
    QCOMPARE(log.Lines().size(), 1);
    QVERIFY2(log.Lines().constFirst().startsWith(QStringLiteral("ZMQClient::Send ")),
             qPrintable(log.Lines().constFirst()));
    QCOMPARE(SentByteCounts(log), QList<int>{});
}

// ZeroMQ cannot create the socket when the process has no file descriptor
// left (its context starts its threads and their wake-up descriptors then).
void TestZmqClient::socketRefusedRunsOnWithoutPeer()
{
    // A low limit keeps the number of descriptors to take small.
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit previous = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);
    QList<int> held;
    for (int fd = dup(STDERR_FILENO); fd >= 0; fd = dup(STDERR_FILENO))
        held.append(fd);
    const int dupError = errno;

    LogCapture log;
    auto client = std::make_unique<ZMQClient>();
    for (int fd : held)
        close(fd);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &previous), 0);
    QCOMPARE(dupError, EMFILE);
    QCOMPARE(log.Lines(),
             QStringList{QStringLiteral("ZMQClient::ZMQClient ")
                         + QString::fromUtf8(zmq_strerror(EMFILE))});

    const quint16 port = FreeTcpPort();
    PullPeer peer(port);
    QVERIFY(!client->Connect(Endpoint(port)));
    log.Clear();
    QVERIFY(client->Send(QStringLiteral("trans")));
    QCOMPARE(log.Lines().size(), 1);
    QVERIFY2(log.Lines().constFirst().startsWith(QStringLiteral("ZMQClient::Send ")),
             qPrintable(log.Lines().constFirst()));
    client.reset();
    QVERIFY(peer.Messages().isEmpty());
}

QTEST_GUILESS_MAIN(TestZmqClient)
#include "tst_zmqclient.moc"
