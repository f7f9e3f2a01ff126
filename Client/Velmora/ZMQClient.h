#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <zmq.hpp>

#include <memory>

// Forwards hand-over messages as text to one downstream peer over a ZeroMQ
// PUSH socket. GUI thread only; ZeroMQ's own I/O thread does the network work.
// Send never blocks the GUI thread without bound: waits for room in ZeroMQ's
// queue share one budget per turn of the event loop, and a message that
// finds no room within it is dropped and logged.
class ZMQClient : public QObject
{
    Q_OBJECT

public:
    explicit ZMQClient(QObject *parent = nullptr);
    ~ZMQClient() override;

    bool Connect(const QString &hostAndPort);
    bool Send(const QString &message);

private:
    bool WaitForRoom();

    // Declared before the socket: the socket is closed before the context is
    // terminated. Either stays null when ZeroMQ refused to create it.
    std::unique_ptr<zmq::context_t> context_;
    zmq::socket_t socket_;
    QElapsedTimer stallClock_;
};
