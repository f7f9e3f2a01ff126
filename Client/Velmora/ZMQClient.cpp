#include "ZMQClient.h"

#include <QDebug>
#include <QTimer>

#include <chrono>

namespace {

constexpr int kIoThreads = 1;
constexpr int kMaxSockets = 1023;
constexpr int kLingerMs = 10;
// How long the GUI thread may wait in all, per turn of the event loop, for
// ZeroMQ to take messages into a full queue: long enough for the I/O thread
// to drain a full queue to a live peer on this machine, short enough that the
// 30 ms repaint tick misses only a few frames when the peer is gone.
constexpr qint64 kStallBudgetMs = 100;

} // namespace

ZMQClient::ZMQClient(QObject *parent)
    : QObject(parent)
{
    try {
        context_ = std::make_unique<zmq::context_t>(kIoThreads, kMaxSockets);
        socket_ = zmq::socket_t(*context_, zmq::socket_type::push);
    } catch (const zmq::error_t &error) {
        qDebug() << "ZMQClient::ZMQClient" << error.what();
    }
}

ZMQClient::~ZMQClient()
{
    socket_.close();
    context_.reset();
}

bool ZMQClient::Connect(const QString &hostAndPort)
{
    if (!socket_)
        return false;
    try {
        socket_.connect("tcp://" + hostAndPort.toStdString());
        socket_.set(zmq::sockopt::linger, kLingerMs);
    } catch (const zmq::error_t &error) {
        // Run on without a peer rather than end the show over it.
        qDebug() << "ZMQClient::Connect" << error.what();
        socket_.close();
        return false;
    }
    return true;
}

bool ZMQClient::Send(const QString &message)
{
    if (!socket_) {
        qDebug() << "ZMQClient::Send"
                 << "no peer, message dropped";
        return true;
    }
    const QByteArray bytes = message.toUtf8();
    try {
        zmq::message_t zmqMessage(bytes.constData(), static_cast<size_t>(bytes.size()));
        zmq::send_result_t sent = socket_.send(zmqMessage, zmq::send_flags::dontwait);
        while (!sent && WaitForRoom())
            sent = socket_.send(zmqMessage, zmq::send_flags::dontwait);
        if (sent)
            qDebug() << "ZMQClient::Send" << message << " res:" << *sent;
        else
            qDebug() << "ZMQClient::Send" << zmq_strerror(EAGAIN);
    } catch (const zmq::error_t &error) {
        qDebug() << "ZMQClient::Send" << error.what();
    }
    return true;
}

bool ZMQClient::WaitForRoom()
{
    if (!stallClock_.isValid()) {
        stallClock_.start();
        // The budget is renewed once the event loop has had its turn.
        QTimer::singleShot(0, this, [this] { stallClock_.invalidate(); });
    }
    const qint64 left = kStallBudgetMs - stallClock_.elapsed();
    if (left <= 0)
        return false;
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLOUT, 0};
    zmq::poll(&item, 1, std::chrono::milliseconds(left));
    return (item.revents & ZMQ_POLLOUT) != 0;
}
