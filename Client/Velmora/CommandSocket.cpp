#include "CommandSocket.h"

#include <QNetworkProxy>
#include <QUdpSocket>

#include <utility>

// Lives on the reader thread and owns the socket there. Requests reach it
// through a queued signal; their data travel under the owner's mutex.
class CommandSocketWorker : public QObject
{
    Q_OBJECT

public:
    explicit CommandSocketWorker(CommandSocket *owner)
        : owner_(owner)
    {
    }

    void OnRequest();
    void OnReadyRead();

signals:
    void Requested();
    void DatagramsArrived();

private:
    CommandSocket *owner_;
    QUdpSocket *socket_ = nullptr;
};

void CommandSocketWorker::OnRequest()
{
    CommandSocket::Request request;
    {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        request = owner_->request_;
    }
    bool ok = false;
    QString error;
    switch (request.kind) {
    case CommandSocket::Request::Kind::Bind:
        delete socket_;
        socket_ = new QUdpSocket(this);
        // Only 127.0.0.1 and the controller's network: no proxy, and no
        // look-up of the system's proxy settings on a thread of Qt's.
        socket_->setProxy(QNetworkProxy::NoProxy);
        ok = socket_->bind(QHostAddress::AnyIPv4, request.port,
                           QAbstractSocket::DefaultForPlatform);
        if (ok) {
            socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                                     CommandSocket::kReceiveBufferBytes);
            connect(socket_, &QIODevice::readyRead, this, &CommandSocketWorker::OnReadyRead,
                    Qt::DirectConnection);
        } else {
            error = socket_->errorString();
            delete socket_;
            socket_ = nullptr;
        }
        break;
    case CommandSocket::Request::Kind::Send:
        if (socket_) {
            ok = socket_->writeDatagram(request.payload, request.address, request.port)
                == request.payload.size();
            if (!ok)
                error = socket_->errorString();
        } else {
            error = QStringLiteral("socket closed");
        }
        break;
    case CommandSocket::Request::Kind::Close:
        delete socket_;
        socket_ = nullptr;
        ok = true;
        break;
    }
    {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        owner_->request_.ok = ok;
        owner_->request_.error = error;
        owner_->request_.done = true;
    }
    owner_->requestDone_.notify_all();
}

// Returns to the event loop after a bounded number of datagrams so that a
// notice to send is never held up for long by a flood; the socket's notifier
// brings it straight back while datagrams wait.
void CommandSocketWorker::OnReadyRead()
{
    for (int n = 0; n < CommandSocket::kReadsPerTurn && socket_ && socket_->hasPendingDatagrams();
         ++n) {
        QByteArray datagram;
        // A failed size query (-1) must not become a negative resize.
        datagram.resize(qMax<qint64>(0, socket_->pendingDatagramSize()));
        socket_->readDatagram(datagram.data(), datagram.size());
        owner_->Received(std::move(datagram));
        if (!owner_->notified_.exchange(true))
            emit DatagramsArrived();
    }
}

CommandSocket::CommandSocket(QObject *parent)
    : QObject(parent)
    , worker_(new CommandSocketWorker(this))
    , backlog_(QStringLiteral("udp"), kMaxBacklogDatagrams, kMaxBacklogBytes)
{
    thread_.setObjectName(QStringLiteral("CommandSocket"));
    worker_->moveToThread(&thread_);
    connect(worker_, &CommandSocketWorker::Requested, worker_, &CommandSocketWorker::OnRequest,
            Qt::QueuedConnection);
    connect(worker_, &CommandSocketWorker::DatagramsArrived, this, &CommandSocket::DatagramsArrived,
            Qt::QueuedConnection);
}

CommandSocket::~CommandSocket()
{
    Close();
    delete worker_;
}

bool CommandSocket::Bind(quint16 port)
{
    if (!thread_.isRunning())
        thread_.start();
    Request request;
    request.kind = Request::Kind::Bind;
    request.port = port;
    QString error;
    if (Run(std::move(request), &error))
        return true;
    Close();
    return false;
}

void CommandSocket::Close()
{
    if (!thread_.isRunning())
        return;
    Request request;
    request.kind = Request::Kind::Close;
    Run(std::move(request), nullptr);
    thread_.quit();
    thread_.wait();
    std::lock_guard<std::mutex> lock(mutex_);
    backlog_.Clear();
    notified_ = false;
}

bool CommandSocket::Send(const QByteArray &payload, const QHostAddress &address, quint16 port,
                         QString *error)
{
    if (!thread_.isRunning()) {
        if (error)
            *error = QStringLiteral("socket closed");
        return false;
    }
    Request request;
    request.kind = Request::Kind::Send;
    request.payload = payload;
    request.address = address;
    request.port = port;
    return Run(std::move(request), error);
}

std::deque<QByteArray> CommandSocket::Take(int max, bool *more)
{
    // Cleared before taking: a datagram that arrives from here on notifies again.
    notified_ = false;
    std::deque<QByteArray> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    while (!backlog_.IsEmpty() && static_cast<int>(taken.size()) < max)
        taken.push_back(backlog_.Pop());
    *more = !backlog_.IsEmpty();
    return taken;
}

bool CommandSocket::Run(Request request, QString *error)
{
    std::unique_lock<std::mutex> lock(mutex_);
    request_ = std::move(request);
    request_.done = false;
    lock.unlock();
    emit worker_->Requested();
    lock.lock();
    requestDone_.wait(lock, [this] { return request_.done; });
    if (error)
        *error = request_.error;
    // The payload is not kept longer than the call.
    request_.payload.clear();
    return request_.ok;
}

void CommandSocket::Received(QByteArray datagram)
{
    std::lock_guard<std::mutex> lock(mutex_);
    backlog_.Push(datagram);
}

#include "CommandSocket.moc"
