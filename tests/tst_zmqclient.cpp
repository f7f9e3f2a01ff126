#include "MessageQueue.h"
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

QStringList RefusalLines(const LogCapture &log)
{
    return log.Lines().filter(QStringLiteral("MessageQueue zmq full:"));
}

// Fixed-width numbers: each message is kWidth bytes.
constexpr int kWidth = 8;

QByteArray Numbered(int i)
{
    return QByteArray::number(i).rightJustified(kWidth, '0');
}

QList<QByteArray> NumberedRange(int first, int count)
{
    QList<QByteArray> messages;
    for (int i = first; i < first + count; ++i)
        messages.append(Numbered(i));
    return messages;
}

// Sends [first, first + count) and checks that each was taken (sent or queued).
bool SendRange(ZMQClient &client, int first, int count)
{
    for (int i = first; i < first + count; ++i) {
        if (!client.Send(QString::fromLatin1(Numbered(i))))
            return false;
    }
    return true;
}

} // namespace

class TestZmqClient final : public QObject
{
    Q_OBJECT

private slots:
    void queueRefusesNewestPastBound_data();
    void queueRefusesNewestPastBound();
    void sendDeliversUtf8Bytes_data();
    void sendDeliversUtf8Bytes();
    void messagesWaitForLatePeer();
    void longFlushToLivePeerDeliversAllInOrder();
    void heldWithoutPeerAllArriveInOrder();
    void boundRefusesNewest_data();
    void boundRefusesNewest();
    void peerGoesAndComesBack();
    void refusedEndpoint_data();
    void refusedEndpoint();
    void socketRefusedRunsOnWithoutPeer();
};

void TestZmqClient::queueRefusesNewestPastBound_data()
{
    QTest::addColumn<int>("maxMessages");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QList<QByteArray>>("offered");
    QTest::addColumn<QList<bool>>("taken");

    const QList<QByteArray> five{"a", "bb", "ccc", "dddd", "eeeee"};
    QTest::newRow("within both bounds")
        << 10 << qint64(100) << five << QList<bool>{true, true, true, true, true};
    QTest::newRow("message bound")
        << 3 << qint64(100) << five << QList<bool>{true, true, true, false, false};
    QTest::newRow("byte bound reached exactly")
        << 10 << qint64(6) << five << QList<bool>{true, true, true, false, false};
    QTest::newRow("byte bound one short")
        << 10 << qint64(5) << five << QList<bool>{true, true, false, false, false};
    // A message that would fit after a refused one is refused as well: what
    // gets through stays an unbroken prefix.
    QTest::newRow("small after a refused large one")
        << 10 << qint64(4) << QList<QByteArray>{"aa", "bbbb", "c", "d"}
        << QList<bool>{true, false, false, false};
    QTest::newRow("empty messages count against the message bound")
        << 2 << qint64(0) << QList<QByteArray>{"", "", ""} << QList<bool>{true, true, false};
    // It can never fit; the queue does not stay closed for it.
    QTest::newRow("one too large for an empty queue")
        << 10 << qint64(3) << QList<QByteArray>{"abcd", "a"} << QList<bool>{false, true};
}

// The bounded queue on its own: the newest is refused, and every later one
// until the queue has drained; the first refusal is logged at once, the
// others when the queue has drained, with the count.
void TestZmqClient::queueRefusesNewestPastBound()
{
    QFETCH(int, maxMessages);
    QFETCH(qint64, maxBytes);
    QFETCH(QList<QByteArray>, offered);
    QFETCH(QList<bool>, taken);

    LogCapture log;
    MessageQueue queue(QStringLiteral("test"), maxMessages, maxBytes);
    QList<bool> results;
    for (const QByteArray &message : offered)
        results.append(queue.Push(message));
    QCOMPARE(results, taken);

    QList<QByteArray> kept;
    for (int i = 0; i < offered.size(); ++i) {
        if (taken.at(i))
            kept.append(offered.at(i));
    }
    const int refused = int(offered.size() - kept.size());
    qint64 bytes = 0;
    for (const QByteArray &message : kept)
        bytes += message.size();
    QCOMPARE(queue.Size(), int(kept.size()));
    QCOMPARE(queue.Bytes(), bytes);
    QCOMPARE(queue.Refused(), quint64(refused));
    QCOMPARE(log.Lines().filter("MessageQueue test full:").size(), refused > 0 ? 1 : 0);

    QList<QByteArray> popped;
    while (!queue.IsEmpty()) {
        QCOMPARE(queue.Front(), kept.at(popped.size()));
        popped.append(queue.Pop());
    }
    QCOMPARE(popped, kept);
    QCOMPARE(queue.Bytes(), qint64(0));
    const QStringList lines = log.Lines().filter("MessageQueue test full:");
    QCOMPARE(lines.size(), refused > 1 && !kept.isEmpty() ? 2 : refused);
    if (lines.size() == 2) {
        QVERIFY2(lines.last().contains(QStringLiteral("refused %1 newest messages (%2 in all;")
                                           .arg(refused - 1)
                                           .arg(refused)),
                 qPrintable(lines.last()));
    }
    // Drained: room again.
    QVERIFY(queue.Push(kept.value(0, "a")));
    QCOMPARE(queue.TakeAll(), std::deque<QByteArray>{kept.value(0, "a")});
    QVERIFY(queue.IsEmpty());
}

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

// Three times ZeroMQ's send high-water mark in one turn of the event loop, as
// the show's flush point does: what ZeroMQ cannot take at once waits in the
// sender's queue, and the live peer gets every message, in order.
void TestZmqClient::longFlushToLivePeerDeliversAllInOrder()
{
    constexpr int kCount = 3000;
    const quint16 port = FreeTcpPort();
    PullPeer peer(port);
    ZMQClient client;
    QVERIFY(client.Connect(Endpoint(port)));

    LogCapture log;
    QVERIFY(SendRange(client, 0, kCount));
    QVERIFY(peer.WaitForCount(kCount));
    QCOMPARE(peer.Messages(), NumberedRange(0, kCount));
    QTRY_COMPARE_WITH_TIMEOUT(client.QueuedMessages(), 0, kTimeout);
    QCOMPARE(SentByteCounts(log), QList<int>(kCount, kWidth));
    QCOMPARE(RefusalLines(log), QStringList());
}

// With nobody listening ZeroMQ takes its high-water mark (1000) and the rest
// waits in the sender; every send is taken. When the peer comes all arrive,
// in order, and each is logged as sent when ZeroMQ takes it.
void TestZmqClient::heldWithoutPeerAllArriveInOrder()
{
    constexpr int kCount = 3000;
    const quint16 port = FreeTcpPort();
    ZMQClient client;
    QVERIFY(client.Connect(Endpoint(port)));

    LogCapture log;
    QVERIFY(SendRange(client, 0, kCount));
    QVERIFY(client.QueuedMessages() > 0);
    QCOMPARE(SentByteCounts(log).size() + client.QueuedMessages(), kCount);

    PullPeer peer(port);
    QVERIFY(peer.WaitForCount(kCount));
    QCOMPARE(peer.Messages(), NumberedRange(0, kCount));
    QTRY_COMPARE_WITH_TIMEOUT(client.QueuedMessages(), 0, kTimeout);
    QCOMPARE(SentByteCounts(log).size(), kCount);
    QCOMPARE(RefusalLines(log), QStringList());
}

void TestZmqClient::boundRefusesNewest_data()
{
    QTest::addColumn<int>("maxMessages");
    QTest::addColumn<qint64>("maxBytes");

    // Both bounds let exactly five messages wait.
    QTest::newRow("message bound") << 5 << qint64(1 << 20);
    QTest::newRow("byte bound") << 1000 << qint64(5 * kWidth + kWidth - 1);
}

// Past its bound the queue refuses the newest: Send says so, the first
// refusal is logged at once and the rest in one summary, and what reaches the
// peer is an unbroken prefix in order.
void TestZmqClient::boundRefusesNewest()
{
    QFETCH(int, maxMessages);
    QFETCH(qint64, maxBytes);
    constexpr int kQueued = 5;
    constexpr int kRefused = 4;

    const quint16 port = FreeTcpPort();
    ZMQClient client;
    client.SetQueueBounds(maxMessages, maxBytes);
    QVERIFY(client.Connect(Endpoint(port)));

    LogCapture log;
    // Fill ZeroMQ's own queue, then the sender's.
    int taken = 0;
    while (client.QueuedMessages() < kQueued) {
        QVERIFY(client.Send(QString::fromLatin1(Numbered(taken))));
        ++taken;
        QVERIFY2(taken < 100000, "the queue never filled");
    }
    QCOMPARE(RefusalLines(log), QStringList());

    for (int i = 0; i < kRefused; ++i)
        QVERIFY(!client.Send(QString::fromLatin1(Numbered(taken + i))));
    QCOMPARE(client.QueuedMessages(), kQueued);
    const QStringList first = RefusalLines(log);
    QCOMPARE(first.size(), 1);
    QVERIFY2(first.first().contains(" refused 1 newest messages (1 in all;"),
             qPrintable(first.first()));

    PullPeer peer(port);
    QVERIFY(peer.WaitForCount(taken));
    QTRY_COMPARE_WITH_TIMEOUT(client.QueuedMessages(), 0, kTimeout);
    QCOMPARE(peer.Messages(), NumberedRange(0, taken));
    // The queue ran empty: the refusals since the first line are summed up.
    const QStringList all = RefusalLines(log);
    QCOMPARE(all.size(), 2);
    QVERIFY2(all.last().contains(QStringLiteral(" refused %1 newest messages (%2 in all;")
                                     .arg(kRefused - 1)
                                     .arg(kRefused)),
             qPrintable(all.last()));

    // Room again: the next message is taken and delivered after the others.
    QVERIFY(client.Send(QStringLiteral("after")));
    QVERIFY(peer.WaitForCount(taken + 1));
    QCOMPARE(peer.Messages().last(), QByteArray("after"));
}

// The peer goes away and a new one takes its place: what was sent meanwhile
// waits and reaches the new peer whole and in order.
void TestZmqClient::peerGoesAndComesBack()
{
    constexpr int kBefore = 100;
    constexpr int kWhileAway = 2500;
    const quint16 port = FreeTcpPort();
    ZMQClient client;
    QVERIFY(client.Connect(Endpoint(port)));

    auto peer = std::make_unique<PullPeer>(port);
    QVERIFY(SendRange(client, 0, kBefore));
    QVERIFY(peer->WaitForCount(kBefore));
    QCOMPARE(peer->Messages(), NumberedRange(0, kBefore));
    peer.reset();
    // Let ZeroMQ see the connection close: a message written into a connection
    // that the peer has already left is gone, ZeroMQ has no acknowledgements.
    QTest::qWait(200);

    QVERIFY(SendRange(client, kBefore, kWhileAway));
    QVERIFY(client.QueuedMessages() > 0);
    peer = std::make_unique<PullPeer>(port);
    QVERIFY(peer->WaitForCount(kWhileAway));
    QCOMPARE(peer->Messages(), NumberedRange(kBefore, kWhileAway));
    QTRY_COMPARE_WITH_TIMEOUT(client.QueuedMessages(), 0, kTimeout);
}

void TestZmqClient::refusedEndpoint_data()
{
    QTest::addColumn<QString>("hostAndPort");

    QTest::newRow("no port") << QStringLiteral("not-a-host-and-port");
    QTest::newRow("empty") << QString();
    QTest::newRow("port not a number") << QStringLiteral("127.0.0.1:port");
}

// ZeroMQ refuses the endpoint: the sender logs ZeroMQ's reason and runs on
// without a peer; later sends are logged and report the drop.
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
    QVERIFY(!client.Send(QStringLiteral("trans")));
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
    QVERIFY(!client->Send(QStringLiteral("trans")));
    QCOMPARE(log.Lines().size(), 1);
    QVERIFY2(log.Lines().constFirst().startsWith(QStringLiteral("ZMQClient::Send ")),
             qPrintable(log.Lines().constFirst()));
    client.reset();
    QVERIFY(peer.Messages().isEmpty());
}

QTEST_GUILESS_MAIN(TestZmqClient)
#include "tst_zmqclient.moc"
