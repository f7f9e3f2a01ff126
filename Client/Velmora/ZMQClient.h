#pragma once

#include "MessageQueue.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <zmq.hpp>

#include <memory>

class QSocketNotifier;

// Forwards hand-over messages as text to one downstream peer over a ZeroMQ
// PUSH socket. GUI thread only; ZeroMQ's own I/O thread does the network work.
// Send never blocks: what ZeroMQ cannot take at once waits, in order, in a
// bounded application queue that drains whenever the socket has room again
// (its ZMQ_FD on a socket notifier). Past the queue's bound the newest
// message is refused and Send returns false.
class ZMQClient : public QObject
{
    Q_OBJECT

public:
    explicit ZMQClient(QObject *parent = nullptr);
    ~ZMQClient() override;

    bool Connect(const QString &hostAndPort);
    // True when the message was sent or queued, false when it was dropped.
    bool Send(const QString &message);

    void SetQueueBounds(int maxMessages, qint64 maxBytes);
    // Messages waiting in the application queue (not yet taken by ZeroMQ).
    int QueuedMessages() const { return queue_.Size(); }

private:
    enum class SendResult { Sent, NoRoom, Failed };

    SendResult SendNow(const QByteArray &bytes);
    void Drain();
    bool Writable();

    // Declared before the socket: the socket is closed before the context is
    // terminated. Either stays null when ZeroMQ refused to create it.
    std::unique_ptr<zmq::context_t> context_;
    zmq::socket_t socket_;
    MessageQueue queue_;
    // Watches the socket's ZMQ_FD while messages wait; released before the
    // socket that owns the descriptor is closed.
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer retryTimer_;
};
