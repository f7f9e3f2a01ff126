// How long ZMQClient::Send holds the GUI thread while the downstream peer is
// away, next to the floor of an empty turn of the event loop measured in the
// same run; then how long the held messages take to reach a peer that comes.
//
//   bench_zmq_send [messages]      (default 3000, the show's worst case)
//
// Exits 1 when a message is missing or out of order at the peer.

#include "ZMQClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>

#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Figures
{
    double worstUs = 0;
    double p999Us = 0;
    double medianUs = 0;
    double totalMs = 0;
};

Figures Summarise(std::vector<qint64> nanoseconds)
{
    Figures figures;
    if (nanoseconds.empty())
        return figures;
    std::sort(nanoseconds.begin(), nanoseconds.end());
    figures.worstUs = nanoseconds.back() / 1000.0;
    figures.medianUs = nanoseconds[nanoseconds.size() / 2] / 1000.0;
    figures.p999Us = nanoseconds[nanoseconds.size() * 999 / 1000] / 1000.0;
    qint64 total = 0;
    for (qint64 n : nanoseconds)
        total += n;
    figures.totalMs = total / 1e6;
    return figures;
}

quint16 FreeTcpPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
    // The sent lines are not the subject here.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    const quint16 port = FreeTcpPort();
    ZMQClient client;
    client.Connect(QStringLiteral("127.0.0.1:%1").arg(port));

    // Floor: one turn of an event loop with nothing to do.
    std::vector<qint64> turns;
    QElapsedTimer clock;
    for (int i = 0; i < count; ++i) {
        clock.start();
        QCoreApplication::processEvents();
        turns.push_back(clock.nsecsElapsed());
    }

    std::vector<qint64> sends;
    int worstIndex = 0;
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        const QString message = QString::number(i);
        clock.start();
        refused += client.Send(message) ? 0 : 1;
        sends.push_back(clock.nsecsElapsed());
        if (sends.back() > sends[worstIndex])
            worstIndex = i;
        // The show sends from the event loop; give it its turns as the station does.
        if (i % 100 == 99)
            QCoreApplication::processEvents();
    }

    // The peer comes.
    zmq::context_t context;
    zmq::socket_t pull(context, zmq::socket_type::pull);
    pull.set(zmq::sockopt::linger, 0);
    pull.set(zmq::sockopt::rcvtimeo, 20);
    pull.bind("tcp://127.0.0.1:" + std::to_string(port));
    std::mutex mutex;
    std::vector<std::string> received;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        while (!stop) {
            zmq::message_t message;
            if (!pull.recv(message))
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(message.to_string());
        }
    });
    QElapsedTimer delivery;
    delivery.start();
    size_t arrived = 0;
    while (delivery.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::lock_guard<std::mutex> lock(mutex);
        arrived = received.size();
        if (arrived >= size_t(count - refused))
            break;
    }
    const double deliveryMs = delivery.nsecsElapsed() / 1e6;
    stop = true;
    peer.join();

    bool inOrder = arrived == size_t(count - refused);
    for (size_t i = 0; inOrder && i < received.size(); ++i)
        inOrder = received[i] == std::to_string(i);

    const Figures floor = Summarise(turns);
    const Figures send = Summarise(sends);
    std::printf("peer away, %d sends\n", count);
    std::printf("  empty event-loop turn  worst %9.1f us  99.9%% %9.1f us  median %7.2f us\n",
                floor.worstUs, floor.p999Us, floor.medianUs);
    std::printf("  ZMQClient::Send        worst %9.1f us  99.9%% %9.1f us  median %7.2f us  "
                "total %8.1f ms\n",
                send.worstUs, send.p999Us, send.medianUs, send.totalMs);
    std::printf("  worst send / worst empty turn: %.1f\n",
                floor.worstUs > 0 ? send.worstUs / floor.worstUs : 0.0);
    std::printf("  worst send was number %d; refused: %d\n", worstIndex, refused);
    std::printf("peer comes: %zu of %d arrived in %.1f ms, %s\n", arrived, count, deliveryMs,
                inOrder ? "in order" : "NOT in order");
    return inOrder && refused == 0 ? 0 : 1;
}
