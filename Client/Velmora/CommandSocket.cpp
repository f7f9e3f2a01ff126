#include "CommandSocket.h"

#include <QNetworkProxy>
#include <QUdpSocket>

#include <utility>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/socket.h>

#include <array>
#include <cerrno>
#endif

namespace {

// Larger than any UDP payload over IPv4 (65507 bytes).
constexpr int kMaxDatagramBytes = 65536;
#ifdef Q_OS_LINUX
// Datagrams taken in one system call.
constexpr int kBatch = 32;
#endif

} // namespace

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
    void EnlargeReceiveBuffer();
    void ReadWaiting(std::vector<QByteArray> &datagrams);

    CommandSocket *owner_;
    QUdpSocket *socket_ = nullptr;
    QByteArray buffer_{kMaxDatagramBytes, Qt::Uninitialized};
#ifdef Q_OS_LINUX
    std::vector<char> storage_ = std::vector<char>(size_t(kBatch) * kMaxDatagramBytes);
    std::array<mmsghdr, kBatch> headers_{};
    std::array<iovec, kBatch> vectors_{};
#endif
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
            EnlargeReceiveBuffer();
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
    // Notified under the lock: once the waiting thread has seen the request
    // done, this thread touches nothing of the owner's any more (Close then
    // destroys them).
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    owner_->request_.ok = ok;
    owner_->request_.error = error;
    owner_->request_.done = true;
    owner_->requestDone_.notify_all();
}

// A burst waits in the kernel while the reader is not scheduled. Linux caps
// SO_RCVBUF at net.core.rmem_max; a process that may (CAP_NET_ADMIN) goes
// past the cap with SO_RCVBUFFORCE, any other keeps what it was granted.
void CommandSocketWorker::EnlargeReceiveBuffer()
{
    socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                             CommandSocket::kReceiveBufferBytes);
#ifdef Q_OS_LINUX
    // The kernel reports twice the size asked for (it counts its bookkeeping).
    if (socket_->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt()
        < 2 * CommandSocket::kReceiveBufferBytes) {
        const int bytes = CommandSocket::kReceiveBufferBytes;
        setsockopt(int(socket_->socketDescriptor()), SOL_SOCKET, SO_RCVBUFFORCE, &bytes,
                   sizeof bytes);
    }
#endif
}

// Returns to the event loop after a bounded number of datagrams so that a
// notice to send is never held up for long by a flood; the socket's notifier
// brings it straight back while datagrams wait.
void CommandSocketWorker::OnReadyRead()
{
    if (!socket_)
        return;
    std::vector<QByteArray> datagrams;
    ReadWaiting(datagrams);
    // Qt keeps its read notifier off until Qt itself reads from the socket:
    // this read turns it on again (and takes a datagram that came meanwhile).
    const qint64 size = socket_->readDatagram(buffer_.data(), buffer_.size());
    if (size >= 0)
        datagrams.emplace_back(buffer_.constData(), int(size));
    if (datagrams.empty())
        return;
    owner_->Received(std::move(datagrams));
    if (!owner_->notified_.exchange(true))
        emit DatagramsArrived();
}

// Takes what waits on the socket, up to kReadsPerTurn datagrams, without
// waiting. The reader must outrun a sender that does nothing else while the
// GUI thread competes for the same cores: on Linux one system call takes a
// whole batch; elsewhere Qt reads them one by one.
void CommandSocketWorker::ReadWaiting(std::vector<QByteArray> &datagrams)
{
#ifdef Q_OS_LINUX
    const int fd = int(socket_->socketDescriptor());
    while (int(datagrams.size()) < CommandSocket::kReadsPerTurn) {
        for (int i = 0; i < kBatch; ++i) {
            vectors_[size_t(i)]
                = {storage_.data() + size_t(i) * kMaxDatagramBytes, size_t(kMaxDatagramBytes)};
            headers_[size_t(i)] = {};
            headers_[size_t(i)].msg_hdr.msg_iov = &vectors_[size_t(i)];
            headers_[size_t(i)].msg_hdr.msg_iovlen = 1;
        }
        const int count = recvmmsg(fd, headers_.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        for (int i = 0; i < count; ++i) {
            datagrams.emplace_back(static_cast<const char *>(vectors_[size_t(i)].iov_base),
                                   int(headers_[size_t(i)].msg_len));
        }
        if (count < kBatch)
            return;
    }
#else
    while (int(datagrams.size()) < CommandSocket::kReadsPerTurn && socket_->hasPendingDatagrams()) {
        const qint64 size = socket_->readDatagram(buffer_.data(), buffer_.size());
        datagrams.emplace_back(buffer_.constData(), int(qMax<qint64>(0, size)));
    }
#endif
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

void CommandSocket::Received(std::vector<QByteArray> datagrams)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const QByteArray &datagram : datagrams)
        backlog_.Push(datagram);
}

#include "CommandSocket.moc"
