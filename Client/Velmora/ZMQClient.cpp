#include "ZMQClient.h"

#include <QDebug>
#include <QSocketNotifier>

namespace {

constexpr int kIoThreads = 1;
constexpr int kMaxSockets = 1023;
constexpr int kLingerMs = 10;
// A second way into the drain while messages wait, should a wake-up of
// ZMQ_FD ever go astray: ZeroMQ signals it only on state changes.
constexpr int kRetryIntervalMs = 1000;

} // namespace

ZMQClient::ZMQClient(QObject *parent)
    : QObject(parent)
    , queue_(QStringLiteral("zmq"))
{
    try {
        context_ = std::make_unique<zmq::context_t>(kIoThreads, kMaxSockets);
        socket_ = zmq::socket_t(*context_, zmq::socket_type::push);
        notifier_ = std::make_unique<QSocketNotifier>(
            static_cast<qintptr>(socket_.get(zmq::sockopt::fd)), QSocketNotifier::Read);
        notifier_->setEnabled(false);
        connect(notifier_.get(), &QSocketNotifier::activated, this, &ZMQClient::Drain);
    } catch (const zmq::error_t &error) {
        qDebug() << "ZMQClient::ZMQClient" << error.what();
        socket_.close();
    }
    retryTimer_.setInterval(kRetryIntervalMs);
    connect(&retryTimer_, &QTimer::timeout, this, &ZMQClient::Drain);
}

ZMQClient::~ZMQClient()
{
    notifier_.reset();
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
        notifier_.reset();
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
        return false;
    }
    const QByteArray bytes = message.toUtf8();
    // Messages already waiting go first: order is kept.
    if (queue_.IsEmpty()) {
        const SendResult result = SendNow(bytes);
        if (result != SendResult::NoRoom) {
            Writable(); // re-arms ZMQ_FD after the send
            return result == SendResult::Sent;
        }
    }
    if (!queue_.Push(bytes))
        return false;
    Drain();
    return true;
}

void ZMQClient::SetQueueBounds(int maxMessages, qint64 maxBytes)
{
    queue_.SetBounds(maxMessages, maxBytes);
}

ZMQClient::SendResult ZMQClient::SendNow(const QByteArray &bytes)
{
    try {
        zmq::message_t zmqMessage(bytes.constData(), static_cast<size_t>(bytes.size()));
        const zmq::send_result_t sent = socket_.send(zmqMessage, zmq::send_flags::dontwait);
        if (!sent)
            return SendResult::NoRoom;
        qDebug() << "ZMQClient::Send" << QString::fromUtf8(bytes) << " res:" << *sent;
        return SendResult::Sent;
    } catch (const zmq::error_t &error) {
        // Interrupted before ZeroMQ took it: the message is still ours to send.
        if (error.num() == EINTR)
            return SendResult::NoRoom;
        qDebug() << "ZMQClient::Send" << error.what();
        return SendResult::Failed;
    }
}

// ZMQ_FD is edge-triggered: it signals once when the socket's state may have
// changed and only reading ZMQ_EVENTS re-arms it. So after every wake-up and
// every send the events are read, and sending goes on while the socket says
// it is writable; a wake-up that is not followed by this would be missed.
void ZMQClient::Drain()
{
    if (!socket_)
        return;
    while (!queue_.IsEmpty() && Writable()) {
        const SendResult result = SendNow(queue_.Front());
        if (result == SendResult::NoRoom)
            break;
        queue_.Pop();
    }
    Writable();
    const bool waiting = !queue_.IsEmpty();
    notifier_->setEnabled(waiting);
    if (waiting && !retryTimer_.isActive())
        retryTimer_.start();
    else if (!waiting)
        retryTimer_.stop();
}

bool ZMQClient::Writable()
{
    try {
        return (socket_.get(zmq::sockopt::events) & ZMQ_POLLOUT) != 0;
    } catch (const zmq::error_t &error) {
        qDebug() << "ZMQClient::Send" << error.what();
        return false;
    }
}
