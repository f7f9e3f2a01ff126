// The image download against a real HTTP service on 127.0.0.1:8000, the
// address the station fetches from. The files land in images/ beside this
// test's executable, which the test empties before and after every case.

#include "NetClient.h"
#include "TestPaths.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include <signal.h>
#include <sys/resource.h>

namespace {

// Bounds every wait in this test, including the release check in AllRepliesReleased.
constexpr int kTimeout = 15000;
constexpr quint16 kServicePort = 8000;

QString AppDir()
{
    return QCoreApplication::applicationDirPath();
}

QString ImagesDir()
{
    return AppDir() + "/images";
}

QStringList ImagesEntries()
{
    // Hidden and system entries are listed too, so a stray temporary file beside a stored one
    // shows. Sorting by name makes the lists comparable.
    return QDir(ImagesDir())
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                   QDir::Name);
}

void RemoveImages()
{
    const QFileInfo info(ImagesDir());
    // The symlink test comes first because isDir follows links: removeRecursively on a link to a
    // folder would empty the target. A plain file is what unusableTargetStoresNothing leaves.
    if (info.isSymLink() || info.isFile()) {
        QFile::remove(ImagesDir());
    } else if (info.isDir()) {
        QDir(ImagesDir()).removeRecursively();
    }
}

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    // The marker keeps a missing file from comparing equal to an expected empty body, as in the
    // "empty body" row.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QByteArray Pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed * 7 + i / 251) & 0xFF);
    return bytes;
}

QByteArray EveryByteValue()
{
    QByteArray bytes;
    for (int round = 0; round < 4; ++round) {
        for (int value = 0; value < 256; ++value)
            bytes.append(char(value));
    }
    // A header terminator inside the body tests that the client does not stop reading there.
    return bytes + "\r\n\r\n\0tail";
}

} // namespace

// A minimal HTTP/1.1 file service: one GET per connection, answered from a
// table of raw request paths or a fallback. It can hold the answers until a
// number of requests wait at once and then answer them last first, so that
// concurrent downloads really overlap.
class FileService final : public QObject
{
public:
    // status 0: close the connection without an answer. A declared length
    // other than the body's size gives a body cut short.
    struct Answer
    {
        // Status 0 is the "close without answer" case. The 404 default makes an unconfigured
        // answer a failure.
        int status = 404;
        QByteArray body;
        // A negative value sends the real body size.
        qint64 declaredLength = -1;
    };

    FileService()
    {
        connect(&server_, &QTcpServer::newConnection, this, &FileService::OnNewConnection,
                Qt::DirectConnection);
    }

    bool Listen() { return server_.listen(QHostAddress::LocalHost, kServicePort); }
    void Close() { server_.close(); }
    QString ErrorString() const { return server_.errorString(); }

    // Held sockets are forgotten without an answer. They stay open until their peer closes them.
    void Reset()
    {
        routes_.clear();
        fallback_ = {};
        requests_.clear();
        holdUntil_ = 0;
        held_.clear();
        buffers_.clear();
    }
    // The key is the raw request-line path, still percent-encoded, with its leading slash, e.g.
    // "/photo.png".
    void Route(const QByteArray &rawPath, const Answer &answer) { routes_.insert(rawPath, answer); }
    void Fallback(const Answer &answer) { fallback_ = answer; }
    // 0 answers each request at once.
    void HoldUntil(int requests) { holdUntil_ = requests; }
    QList<QByteArray> Requests() const { return requests_; }

private:
    void OnNewConnection()
    {
        while (QTcpSocket *socket = server_.nextPendingConnection()) {
            // The socket is a child of the server until deleteLater removes it after the peer
            // disconnects.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(
                socket, &QTcpSocket::readyRead, this, [this, socket] { OnReadyRead(socket); },
                Qt::DirectConnection);
        }
    }

    void OnReadyRead(QTcpSocket *socket)
    {
        // A request may arrive in pieces, so bytes are kept per socket until the blank line that
        // ends the header.
        QByteArray &buffer = buffers_[socket];
        buffer += socket->readAll();
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        // "GET /path HTTP/1.1" split on blanks puts the path at index 1. value() gives an empty
        // path for a malformed line.
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        buffers_.remove(socket);
        const QByteArray path = requestLine.value(1);
        requests_.append(path);
        if (holdUntil_ == 0) {
            Send(socket, path);
            return;
        }
        // A QPointer turns null if the client drops the socket while it waits. Such entries are
        // skipped when answering.
        held_.append({socket, path});
        if (held_.size() < holdUntil_)
            return;
        // Cleared before sending, so later requests are answered at once.
        holdUntil_ = 0;
        // Answers last first: with HoldUntil(5) and requests A to E, E is answered first and A
        // last. The client therefore sees replies finish in a different order than it sent them.
        for (auto it = held_.crbegin(); it != held_.crend(); ++it) {
            if (it->first)
                Send(it->first, it->second);
        }
        held_.clear();
    }

    void Send(QTcpSocket *socket, const QByteArray &path)
    {
        // A path without a route gets the fallback answer.
        const Answer answer = routes_.value(path, fallback_);
        if (answer.status == 0) {
            // abort drops the connection without a byte, so the client sees the connection closed
            // with no answer.
            socket->abort();
            return;
        }
        // Any status other than 200 or 404 gets the "Internal Server Error" phrase but keeps its
        // own number.
        const QByteArray reason = answer.status == 200 ? "OK"
            : answer.status == 404                     ? "Not Found"
                                                       : "Internal Server Error";
        socket->write("HTTP/1.1 " + QByteArray::number(answer.status) + " " + reason + "\r\n"
                      + "Content-Type: application/octet-stream\r\n" + "Content-Length: "
                      + QByteArray::number(answer.declaredLength < 0 ? answer.body.size()
                                                                     : answer.declaredLength)
                      + "\r\n" + "Connection: close\r\n\r\n");
        socket->write(answer.body);
        // Sends what is buffered and then closes, as the Connection: close header announces.
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    QHash<QByteArray, Answer> routes_;
    Answer fallback_;
    QList<QByteArray> requests_;
    QHash<QTcpSocket *, QByteArray> buffers_;
    int holdUntil_ = 0;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> held_;
};

// Sees every reply that an HTTP client of this process creates (the client's
// manager is private to NetClient) and counts their destruction, so that a
// reply released twice, never, or too early shows.
class ReplyTracker final : public QObject
{
public:
    // Call after each request: the child is a complete reply only by then.
    void Collect()
    {
        // ChildAdded arrives while the child is still being constructed, when qobject_cast to
        // QNetworkReply fails. That is why children are kept as QPointer and sorted out here,
        // after the request call has returned.
        for (const QPointer<QObject> &child : std::as_const(newChildren_)) {
            auto *reply = qobject_cast<QNetworkReply *>(child.data());
            // Non-replies and replies already counted are skipped, so Count sees each reply once.
            if (!reply || replies_.contains(reply))
                continue;
            replies_.append(reply);
            connect(
                reply, &QObject::destroyed, this, [this] { ++destroyed_; }, Qt::DirectConnection);
        }
        newChildren_.clear();
    }

    int Count() const { return int(replies_.size()); }
    int Destroyed() const { return destroyed_; }
    // Replies still held by any HTTP client manager.
    int Alive() const
    {
        int alive = 0;
        for (const QPointer<QNetworkAccessManager> &manager : managers_) {
            // A deleted manager reads as null and is skipped.
            if (manager)
                alive += int(manager->findChildren<QNetworkReply *>().size());
        }
        return alive;
    }
    void Reset()
    {
        // Managers are kept across resets. They are still needed for Alive after the next client
        // is made.
        newChildren_.clear();
        replies_.clear();
        destroyed_ = 0;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The filter sits on the application, so it sees the events of every object. Only a
        // manager's ChildAdded is recorded.
        if (event->type() == QEvent::ChildAdded) {
            if (auto *manager = qobject_cast<QNetworkAccessManager *>(watched)) {
                if (!managers_.contains(manager))
                    managers_.append(manager);
                newChildren_.append(static_cast<QChildEvent *>(event)->child());
            }
        }
        // Returns false so the event is still delivered normally.
        return false;
    }

private:
    QList<QPointer<QNetworkAccessManager>> managers_;
    QList<QPointer<QObject>> newChildren_;
    QList<QNetworkReply *> replies_;
    int destroyed_ = 0;
};

class DownloadTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void storesBody_data();
    void storesBody();
    void replacesExistingFile();
    void failedReplyStoresNothing_data();
    void failedReplyStoresNothing();
    void traversalStaysInFolder_data();
    void traversalStaysInFolder();
    void unusableTargetStoresNothing_data();
    void unusableTargetStoresNothing();
    void failedDownloadKeepsOldFile_data();
    void failedDownloadKeepsOldFile();
    void reservedNameRefused_data();
    void reservedNameRefused();
    void environmentProxyIgnored();
    void concurrentDownloadsFinishOnce();
    void pendingDownloadDiesWithClient();

private:
    void Download(const QString &name);
    bool AllRepliesReleased();

    std::unique_ptr<LogCapture> log_;
    FileService service_;
    ReplyTracker tracker_;
    std::unique_ptr<NetClient> client_;
};

void DownloadTest::initTestCase()
{
    log_ = std::make_unique<LogCapture>();
    // A failed listen aborts the whole run. Every case needs the service on that port.
    QVERIFY2(service_.Listen(),
             qPrintable("the file service must run on 127.0.0.1:8000, the address the "
                        "download uses, but listening failed: "
                        + service_.ErrorString()));
    // Installed on the application so that replies of any manager, including NetClient's private
    // one, are seen.
    QCoreApplication::instance()->installEventFilter(&tracker_);
}

void DownloadTest::cleanupTestCase()
{
    QCoreApplication::instance()->removeEventFilter(&tracker_);
    service_.Close();
    log_.reset();
}

void DownloadTest::init()
{
    // Each case starts from no images folder, an empty service and a fresh client, so limits and
    // time-outs set on an earlier client do not carry over. The log is cleared last, which drops
    // lines from constructing the client.
    RemoveImages();
    service_.Reset();
    tracker_.Reset();
    client_ = std::make_unique<NetClient>();
    log_->Clear();
}

void DownloadTest::cleanup()
{
    // The client goes first, so its pending replies end before files are removed.
    client_.reset();
    RemoveImages();
    // A fault must not leave its file behind for the next run.
    QFile::remove(AppDir() + "/escape.txt");
    QFile::remove(AppDir() + "/../escape.txt");
}

void DownloadTest::Download(const QString &name)
{
    client_->DownloadFile(name);
    // DownloadFile has created its reply by the time it returns (concurrentDownloadsFinishOnce
    // counts five right after), so Collect records it here.
    tracker_.Collect();
}

// Waits until every reply made so far has been destroyed, exactly once each.
bool DownloadTest::AllRepliesReleased()
{
    QDeadlineTimer deadline(kTimeout);
    // processEvents called outside an event loop does not run deleteLater deletions.
    // sendPostedEvents with DeferredDelete runs them.
    while (tracker_.Destroyed() < tracker_.Count() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Requiring at least one reply makes a download that never sent a request fail. Alive catches
    // replies still parented to a manager.
    return tracker_.Count() > 0 && tracker_.Destroyed() == tracker_.Count()
        && tracker_.Alive() == 0;
}

void DownloadTest::storesBody_data()
{
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("storedName");

    QFile photo(QStringLiteral(VELMORA_MEDIA_DIR) + "/photo_yellow_300x400.png");
    QVERIFY(photo.open(QIODevice::ReadOnly));
    const QByteArray png = photo.readAll();

    QTest::newRow("photo") << "photo.png" << png << "photo.png";
    QTest::newRow("every byte value") << "bytes.bin" << EveryByteValue() << "bytes.bin";
    QTest::newRow("empty body") << "empty.txt" << QByteArray() << "empty.txt";
    QTest::newRow("folder parts give the last component")
        << "sub/dir/face.jpg" << png << "face.jpg";
    // Escapes are decoded as UTF-8, and %25 becomes a literal percent sign that is not decoded a
    // second time.
    QTest::newRow("percent-escapes decoded")
        << "r%201%E5%9B%BE%25.png" << png << QString::fromUtf8("r 1图%.png");
    QTest::newRow("blank in the name") << "r 2.png" << png << "r 2.png";
    // A decoded slash or backslash separates components like a plain one, so only the last
    // component is kept.
    QTest::newRow("escaped slash splits the name") << "dir%2Fface.png" << png << "face.png";
    QTest::newRow("escaped backslash splits the name") << "dir%5Cface.png" << png << "face.png";
    QTest::newRow("backslash splits the name") << "dir\\face.png" << png << "face.png";
    // Near the names Windows reserves, but not one of them.
    QTest::newRow("console is not CON") << "console.png" << png << "console.png";
    QTest::newRow("COM10 is not a port") << "COM10.png" << png << "COM10.png";
    QTest::newRow("nullable is not NUL") << "nullable.png" << png << "nullable.png";
    QTest::newRow("inner dots and blanks") << "a. b .png" << png << "a. b .png";
}

void DownloadTest::storesBody()
{
    QFETCH(QString, requested);
    QFETCH(QByteArray, body);
    QFETCH(QString, storedName);

    // A fallback, so the body is served whatever raw path the client sends.
    service_.Fallback({200, body});
    QSignalSpy ready(client_.get(), &NetClient::FileReady);
    Download(requested);
    QVERIFY(ready.wait(kTimeout));

    const QString storedPath = ImagesDir() + "/" + storedName;
    QCOMPARE(ready.size(), 1);
    QCOMPARE(ready.first().first().toString(), storedPath);
    QCOMPARE(ImagesEntries(), QStringList{storedName});
    QCOMPARE(ReadAll(storedPath), body);
    QCOMPARE(service_.Requests().size(), 1);
    QVERIFY(AllRepliesReleased());
    // Checked again after the reply is released, to catch a second FileReady emitted during
    // teardown.
    QCOMPARE(ready.size(), 1);
}

void DownloadTest::replacesExistingFile()
{
    // The old file is 4096 bytes and the new body is shorter. The equality check therefore shows
    // the file was replaced, not overwritten in place.
    QVERIFY(QDir().mkpath(ImagesDir()));
    QFile earlier(ImagesDir() + "/photo.png");
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write(QByteArray(4096, 'x'));
    earlier.close();

    const QByteArray body = "the new, shorter photo";
    service_.Route("/photo.png", {200, body});
    QSignalSpy ready(client_.get(), &NetClient::FileReady);
    Download("photo.png");
    QVERIFY(ready.wait(kTimeout));

    QCOMPARE(ready.first().first().toString(), ImagesDir() + "/photo.png");
    QCOMPARE(ImagesEntries(), QStringList{"photo.png"});
    QCOMPARE(ReadAll(ImagesDir() + "/photo.png"), body);
    QVERIFY(AllRepliesReleased());
}

void DownloadTest::failedReplyStoresNothing_data()
{
    QTest::addColumn<int>("status");

    QTest::newRow("404 not found") << 404;
    QTest::newRow("500 server error") << 500;
    QTest::newRow("connection closed without an answer") << 0;
    // -1 is never sent: the service is closed, so the connection itself is refused.
    QTest::newRow("nobody listening") << -1;
}

void DownloadTest::failedReplyStoresNothing()
{
    QFETCH(int, status);

    service_.Fallback({status, "error page that must not be stored"});
    if (status < 0)
        service_.Close();
    QSignalSpy ready(client_.get(), &NetClient::FileReady);
    Download("photo.png");
    // Results are kept and the service listens again before any QVERIFY. A failing QVERIFY returns
    // at once and would leave the port closed for later cases.
    const bool logged = log_->WaitFor("下载失败：", kTimeout);
    const bool released = AllRepliesReleased();
    if (status < 0)
        QVERIFY2(service_.Listen(), qPrintable(service_.ErrorString()));

    QVERIFY(logged);
    QVERIFY(released);
    // Exactly one failure line for one reply.
    QCOMPARE(log_->Lines().filter("下载失败：").size(), 1);
    QVERIFY(ready.isEmpty());
    QVERIFY(!QFileInfo::exists(ImagesDir()));
}

void DownloadTest::traversalStaysInFolder_data()
{
    QTest::addColumn<QString>("requested");
    // Empty: no usable name, nothing stored.
    QTest::addColumn<QString>("storedName");

    QTest::newRow("escaped ../") << "%2E%2E%2Fescape.txt"
                                 << "escape.txt";
    QTest::newRow("escaped ../../") << "%2E%2E%2F%2E%2E%2Fescape.txt"
                                    << "escape.txt";
    QTest::newRow("escaped ..\\") << "..%5Cescape.txt"
                                  << "escape.txt";
    QTest::newRow("plain ../") << "../escape.txt"
                               << "escape.txt";
    QTest::newRow("plain ..\\") << "..\\escape.txt"
                                << "escape.txt";
    // An empty stored name means no usable last component remains after decoding.
    QTest::newRow("name ..") << ".."
                             << "";
    QTest::newRow("name escaped ..") << "%2E%2E"
                                     << "";
    QTest::newRow("name .") << "."
                            << "";
    QTest::newRow("ends in slash") << "sub/"
                                   << "";
    QTest::newRow("ends in escaped slash") << "sub%2F"
                                           << "";
    QTest::newRow("ends in escaped backslash") << "sub%5C"
                                               << "";
}

void DownloadTest::traversalStaysInFolder()
{
    QFETCH(QString, requested);
    QFETCH(QString, storedName);

    const QByteArray body = "content that must stay inside images";
    service_.Fallback({200, body});
    QSignalSpy ready(client_.get(), &NetClient::FileReady);
    Download(requested);

    // With no usable name the client logs its save failure and emits nothing.
    if (storedName.isEmpty()) {
        QVERIFY(log_->WaitFor("保存文件失败。", kTimeout));
        QVERIFY(AllRepliesReleased());
        QVERIFY(ready.isEmpty());
        QCOMPARE(ImagesEntries(), QStringList());
    } else {
        QVERIFY(ready.wait(kTimeout));
        QCOMPARE(ready.first().first().toString(), ImagesDir() + "/" + storedName);
        QCOMPARE(ImagesEntries(), QStringList{storedName});
        QCOMPARE(ReadAll(ImagesDir() + "/" + storedName), body);
        QVERIFY(AllRepliesReleased());
    }
    QCOMPARE(service_.Requests().size(), 1);
    // Nothing may appear in the test's folder or in either of the two levels above it.
    for (const QString &outside : {AppDir(), AppDir() + "/..", AppDir() + "/../.."})
        QVERIFY2(!QFileInfo::exists(outside + "/escape.txt"), qPrintable(outside));
}

void DownloadTest::unusableTargetStoresNothing_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("images is a plain file") << "images file"
                                            << "photo.png"
                                            << "create dir failed";
    QTest::newRow("stored name is a folder") << "name folder"
                                             << "taken"
                                             << "保存文件失败。";
}

void DownloadTest::unusableTargetStoresNothing()
{
    QFETCH(QString, fixture);
    QFETCH(QString, requested);
    QFETCH(QString, logLine);

    // A plain file takes the place of the folder, so the folder cannot be made.
    if (fixture == "images file") {
        QFile file(ImagesDir());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a folder");
    } else {
        // A folder already holds the name the file would get.
        QVERIFY(QDir().mkpath(ImagesDir() + "/taken"));
    }

    service_.Fallback({200, Pattern(256 * 1024, 1)});
    QSignalSpy ready(client_.get(), &NetClient::FileReady);
    Download(requested);
    QVERIFY(log_->WaitFor(logLine, kTimeout));
    QVERIFY(AllRepliesReleased());
    QVERIFY(ready.isEmpty());

    // Whatever stood in the way must be left exactly as it was.
    if (fixture == "images file") {
        QVERIFY(QFileInfo(ImagesDir()).isFile());
        QCOMPARE(ReadAll(ImagesDir()), QByteArray("not a folder"));
    } else {
        QCOMPARE(ImagesEntries(), QStringList{"taken"});
        QVERIFY(QFileInfo(ImagesDir() + "/taken").isDir());
    }
}

void DownloadTest::failedDownloadKeepsOldFile_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("404 not found") << "404"
                                   << "下载失败：";
    QTest::newRow("connection closed without an answer") << "closed"
                                                         << "下载失败：";
    QTest::newRow("body cut short") << "cut short"
                                    << "下载失败：";
    QTest::newRow("body over the size cap") << "too large"
                                            << "NetClient::DownloadFile body larger than";
    QTest::newRow("transfer stalls past the time-out") << "stalls"
                                                       << "NetClient::DownloadFinish no data for";
    QTest::newRow("write fails past the file size limit")
        << "file size limit"
        << "NetClient::DownloadFinish short write:";
}

// The photo already stored stays byte for byte whatever goes wrong with its
// replacement, and nothing else is left in the folder.
void DownloadTest::failedDownloadKeepsOldFile()
{
    QFETCH(QString, fault);
    QFETCH(QString, logLine);

    // An old file of 10000 bytes and a new body of 256 KiB, with different seeds so they never
    // match.
    const QByteArray old = Pattern(10000, 9);
    QVERIFY(QDir().mkpath(ImagesDir()));
    {
        QFile earlier(ImagesDir() + "/photo.png");
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        QCOMPARE(earlier.write(old), qint64(old.size()));
    }

    const QByteArray body = Pattern(256 * 1024, 3);
    if (fault == "404") {
        service_.Fallback({404, "error page"});
    } else if (fault == "closed") {
        service_.Fallback({0, {}});
    } else if (fault == "cut short") {
        // Declares 512 KiB and sends 256 KiB before closing.
        service_.Fallback({200, body, 2 * body.size()});
    } else if (fault == "too large") {
        // A cap of 64 KiB, below the 256 KiB body.
        client_->SetMaxDownloadBytes(64 * 1024);
        service_.Fallback({200, body});
    } else if (fault == "stalls") {
        // Takes the request and never answers.
        client_->SetTransferTimeout(300);
        // The request count never reaches 1000, so the request is held forever and the client's
        // 300 ms time-out fires.
        service_.HoldUntil(1000);
    } else {
        service_.Fallback({200, body});
    }

    // A write past RLIMIT_FSIZE fails with EFBIG once SIGXFSZ is ignored.
    rlimit previous{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const bool limitFileSize = fault == "file size limit";
    if (limitFileSize) {
        // Without ignoring SIGXFSZ, a write over the limit would kill the test process.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous;
        // A 64 KiB soft limit, below the 256 KiB body, for the whole process. The old 10000-byte
        // file was written before it took effect.
        limit.rlim_cur = 64 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    QSignalSpy ready(client_.get(), &NetClient::FileReady);
    Download("photo.png");
    // Results are kept and the limit and signal are restored before any QVERIFY. An early return
    // would otherwise leave them in force for later cases.
    const bool logged = log_->WaitFor(logLine, kTimeout);
    const bool released = AllRepliesReleased();
    if (limitFileSize) {
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &previous), 0);
        signal(SIGXFSZ, SIG_DFL);
    }

    QVERIFY2(logged, qPrintable(log_->Lines().join('\n')));
    QVERIFY(released);
    QVERIFY(ready.isEmpty());
    QCOMPARE(ImagesEntries(), QStringList{"photo.png"});
    QVERIFY(ReadAll(ImagesDir() + "/photo.png") == old);
}

void DownloadTest::reservedNameRefused_data()
{
    QTest::addColumn<QString>("requested");

    QTest::newRow("CON") << "CON";
    QTest::newRow("con.png, any case, with extension") << "con.png";
    QTest::newRow("PRN") << "prn.jpg";
    QTest::newRow("AUX with two extensions") << "Aux.tar.gz";
    QTest::newRow("NUL then a blank") << "NUL%20.txt";
    QTest::newRow("COM1") << "COM1";
    QTest::newRow("com9.png") << "com9.png";
    QTest::newRow("LPT1") << "LPT1.bmp";
    QTest::newRow("lpt9") << "lpt9";
    QTest::newRow("less-than") << "a%3Cb.png";
    QTest::newRow("greater-than") << "a%3Eb.png";
    QTest::newRow("colon") << "a%3Ab.png";
    QTest::newRow("double quote") << "a%22b.png";
    QTest::newRow("bar") << "a%7Cb.png";
    QTest::newRow("question mark") << "a%3Fb.png";
    QTest::newRow("asterisk") << "a*b.png";
    QTest::newRow("control character") << "a%01b.png";
    QTest::newRow("line break") << "a%0Ab.png";
    // A trailing dot or blank is refused like the reserved names above.
    QTest::newRow("trailing dot") << "photo.png.";
    QTest::newRow("trailing blank") << "photo.png%20";
}

// Refused with a line that names it, before the folder is even made.
void DownloadTest::reservedNameRefused()
{
    QFETCH(QString, requested);

    service_.Fallback({200, "a body that must not be stored"});
    QSignalSpy ready(client_.get(), &NetClient::FileReady);
    Download(requested);
    QVERIFY(log_->WaitFor("NetClient::DownloadFinish file name refused", kTimeout));
    QVERIFY(AllRepliesReleased());
    QVERIFY(ready.isEmpty());
    QCOMPARE(service_.Requests().size(), 1);
    // The refusal comes before the images folder is created.
    QVERIFY(!QFileInfo::exists(ImagesDir()));
}

// A proxy that is not there, named by the environment, is not used for the
// file service on this machine. (Qt exempts loopback from a proxy found in
// the environment by itself; the client also sets none of its own.)
void DownloadTest::environmentProxyIgnored()
{
    // A port nothing listens on, so any use of this proxy would make the download fail.
    const QByteArray deadProxy = "http://127.0.0.1:" + QByteArray::number(FreeTcpPort());
    const QList<QByteArray> names{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    QHash<QByteArray, QByteArray> saved;
    // The no_proxy variables are saved and unset too, so they cannot be what exempts loopback.
    for (const QByteArray &name : names + QList<QByteArray>{"no_proxy", "NO_PROXY"}) {
        if (qEnvironmentVariableIsSet(name.constData()))
            saved.insert(name, qgetenv(name.constData()));
        qunsetenv(name.constData());
    }
    for (const QByteArray &name : names)
        qputenv(name.constData(), deadProxy);
    // A new client is made after the variables are set, so it starts with them in place.
    client_ = std::make_unique<NetClient>();

    const QByteArray body = "fetched without a proxy";
    service_.Fallback({200, body});
    QSignalSpy ready(client_.get(), &NetClient::FileReady);
    Download("photo.png");
    const bool arrived = ready.wait(kTimeout);
    // The environment is restored before any QVERIFY, for the same early-return reason as the file
    // size limit.
    for (const QByteArray &name : names)
        qunsetenv(name.constData());
    for (auto it = saved.cbegin(); it != saved.cend(); ++it)
        qputenv(it.key().constData(), it.value());

    QVERIFY2(arrived, qPrintable(log_->Lines().join('\n')));
    QCOMPARE(ReadAll(ImagesDir() + "/photo.png"), body);
    // Exactly one request, for the raw path, reached the service.
    QCOMPARE(service_.Requests(), QList<QByteArray>{"/photo.png"});
}

void DownloadTest::concurrentDownloadsFinishOnce()
{
    // Four files and one missing name, all in flight together, answered last first.
    QMap<QString, QByteArray> bodies;
    for (int i = 1; i <= 4; ++i) {
        const QString name = QString("photo%1.png").arg(i);
        // Sizes are 64 KiB plus i thousand bytes, e.g. 66536 bytes for i = 1, so no two bodies are
        // alike.
        bodies.insert(name, Pattern(64 * 1024 + i * 1000, i));
        service_.Route("/" + name.toUtf8(), {200, bodies.value(name)});
    }
    service_.Fallback({404, {}});
    // Five: the four photos plus the missing name. All five are held until the last arrives, then
    // answered in reverse order.
    service_.HoldUntil(5);

    QSignalSpy ready(client_.get(), &NetClient::FileReady);
    for (const QString &name : bodies.keys())
        Download(name);
    Download("missing.png");
    // All five replies exist before any answer comes.
    QCOMPARE(tracker_.Count(), 5);

    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 4, kTimeout);
    QVERIFY(log_->WaitFor("下载失败：", kTimeout));
    QVERIFY(AllRepliesReleased());
    QCOMPARE(service_.Requests().size(), 5);

    QStringList announced;
    for (const QList<QVariant> &arguments : std::as_const(ready))
        announced.append(arguments.first().toString());
    // Sorted, because the replies finish in reverse order, not in the order requested.
    announced.sort();
    QStringList expected;
    for (const QString &name : bodies.keys())
        expected.append(ImagesDir() + "/" + name);
    QCOMPARE(announced, expected);
    QCOMPARE(ImagesEntries(), bodies.keys());
    for (const QString &name : bodies.keys())
        QVERIFY2(ReadAll(ImagesDir() + "/" + name) == bodies.value(name), qPrintable(name));
    QCOMPARE(log_->Lines().filter("下载失败：").size(), 1);
    QCOMPARE(ready.size(), 4);
}

void DownloadTest::pendingDownloadDiesWithClient()
{
    // The service never answers: the reply is still pending when the client goes.
    service_.Fallback({200, "never sent"});
    // Holding until two requests, with only one ever sent, keeps the reply pending for good.
    service_.HoldUntil(2);
    QSignalSpy ready(client_.get(), &NetClient::FileReady);
    Download("photo.png");
    QCOMPARE(tracker_.Count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(service_.Requests().size(), 1, kTimeout);

    // Cleared so that any line logged while the client is destroyed shows up.
    log_->Clear();
    client_.reset();
    // The pending reply is gone as soon as reset returns, with no event loop turn in between.
    QCOMPARE(tracker_.Destroyed(), 1);
    QCOMPARE(tracker_.Alive(), 0);
    QVERIFY(ready.isEmpty());
    QCOMPARE(log_->Lines(), QStringList());
    QVERIFY(!QFileInfo::exists(ImagesDir()));
}

QTEST_GUILESS_MAIN(DownloadTest)
#include "tst_download.moc"
