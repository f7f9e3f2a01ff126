#include "NetClient.h"

#include "CommandSocket.h"
#include "MainWindow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QThread>
#include <QUrl>

namespace {

// The local file service that DownloadFile fetches from.
const QString kFileServiceBase = QStringLiteral("http://127.0.0.1:8000/");
// Set on a reply that DownloadFile aborted for its size.
const char *const kTooLargeProperty = "velmoraTooLarge";

// Logs a body past the cap once per reply.
void ReportTooLarge(QNetworkReply *reply, qint64 maxBytes)
{
    if (reply->property(kTooLargeProperty).toBool())
        return;
    reply->setProperty(kTooLargeProperty, true);
    qWarning() << "NetClient::DownloadFile body larger than" << maxBytes
               << "bytes, download aborted:" << reply->url().toString();
}

} // namespace

NetClient::NetClient(QObject *parent)
    : QObject(parent)
    , udpSocket_(new CommandSocket(this))
{
    // The file service is on this machine: no proxy, whatever the
    // environment or the system's settings say.
    networkManager_.setProxy(QNetworkProxy::NoProxy);
    // Connected before the socket is bound: the first datagram may come at once.
    connect(udpSocket_, &CommandSocket::DatagramsArrived, this, &NetClient::OnReadyRead,
            Qt::AutoConnection);
}

NetClient::~NetClient() = default;

bool NetClient::Start(quint16 port)
{
    qDebug() << "NetClient::Start listen port=" << port;
    if (!udpSocket_->Bind(port)) {
        qDebug() << "NetClient::Start listen failed";
        return false;
    }
    qDebug() << "UpdClient threaid:" << QThread::currentThread();
    return true;
}

void NetClient::Stop()
{
    udpSocket_->Close();
}

bool NetClient::SendMessage(const QString &text)
{
    const auto port = static_cast<quint16>(GetMainWindow()->GetRoopPort());
    QString error;
    if (udpSocket_->Send(text.toUtf8(), QHostAddress(QHostAddress::LocalHost), port, &error))
        return true;
    qWarning() << "NetClient::SendMessage" << text << "not sent to port" << port << error;
    return false;
}

void NetClient::OnReadyRead()
{
    bool more = false;
    const std::deque<QByteArray> datagrams = udpSocket_->Take(kDatagramsPerTurn, &more);
    if (more) {
        // The rest in a later turn: painting and timers go on during a flood.
        QMetaObject::invokeMethod(this, &NetClient::OnReadyRead, Qt::QueuedConnection);
    }
    if (datagrams.empty())
        return;
    qDebug() << "UpdClient threaid:" << QThread::currentThread();
    for (const QByteArray &datagram : datagrams) {
        ParseMessage(datagram);
        qDebug() << "Received: " << datagram;
    }
}

void NetClient::ParseMessage(const QByteArray &datagram)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(datagram, &error);
    if (error.error != QJsonParseError::NoError) {
        qDebug() << "parse JSON failed" << error.errorString();
        return;
    }
    if (!document.isObject()) {
        qDebug() << "parse JSON failed json doc is not object";
        return;
    }
    const QJsonObject command = document.object();
    const QString name = command.value("cmd").toString();
    qDebug() << " cmd:" << name;

    MainWindow *window = GetMainWindow();
    if (name == "start") {
        window->PlayDefualtVideo();
    } else if (name == "face_swap") {
        const QString fileName = command.value("file_name").toString();
        qDebug() << " cmd:" << name << " file_name:" << fileName;
        window->SetFaceSwapFileName(fileName);
    } else if (name == "header") {
        const QString fileName = command.value("file_name").toString();
        qDebug() << " cmd:" << name << " file_name:" << fileName;
        window->SetHeaderFileName(fileName);
    } else if (name == "trans") {
        qDebug() << " cmd:" << name;
        window->ForwardTransMessage(datagram);
    }
}

void NetClient::DownloadFile(const QString &fileName)
{
    QNetworkRequest request(QUrl(kFileServiceBase + fileName, QUrl::TolerantMode));
    request.setTransferTimeout(transferTimeoutMs_);
    QNetworkReply *reply = networkManager_.get(request);
    connect(reply, &QNetworkReply::finished, this, &NetClient::DownloadFinish, Qt::AutoConnection);
    // Stop a body past the cap as soon as its size is known or reached,
    // before it is all in memory.
    connect(
        reply, &QNetworkReply::downloadProgress, this,
        [this, reply](qint64 received, qint64 total) {
            if ((received > maxDownloadBytes_ || total > maxDownloadBytes_)
                && !reply->property(kTooLargeProperty).toBool()) {
                ReportTooLarge(reply, maxDownloadBytes_);
                reply->abort();
            }
        },
        Qt::AutoConnection);
}

bool NetClient::IsUnusableFileName(const QString &name)
{
    static const QStringList reserved = [] {
        QStringList names{"CON", "PRN", "AUX", "NUL"};
        // Windows also reserves the ports with a superscript digit.
        const QStringList digits{"0", "1", "2", "3",           "4",           "5",          "6",
                                 "7", "8", "9", QChar(0x00b9), QChar(0x00b2), QChar(0x00b3)};
        for (const QString &digit : digits) {
            names << "COM" + digit << "LPT" + digit;
        }
        return names;
    }();
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringLiteral("<>:\"|?*").contains(c))
            return true;
    }
    if (name.endsWith('.') || name.endsWith(' '))
        return true;
    // "nul.txt" and "NUL .png" are the device as well.
    const QString stem = name.section('.', 0, 0).trimmed();
    return reserved.contains(stem, Qt::CaseInsensitive);
}

void NetClient::DownloadFinish()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        if (reply->error() == QNetworkReply::OperationCanceledError
            && !reply->property(kTooLargeProperty).toBool()) {
            qWarning() << "NetClient::DownloadFinish no data for" << transferTimeoutMs_
                       << "ms, download aborted:" << reply->url().toString();
        }
        qDebug() << "下载失败：" << reply->errorString();
        reply->deleteLater();
        return;
    }

    // The whole body may have come in before the abort could stop it.
    if (reply->bytesAvailable() > maxDownloadBytes_)
        ReportTooLarge(reply, maxDownloadBytes_);
    if (reply->property(kTooLargeProperty).toBool()) {
        reply->deleteLater();
        return;
    }

    // The name comes from the service's address and may carry folder parts
    // in either separator, escaped or not: keep only the last component so
    // that the file always lands inside the images folder.
    QString storedName = reply->url().path(QUrl::FullyDecoded);
    storedName
        = storedName.mid(qMax(storedName.lastIndexOf('/'), storedName.lastIndexOf('\\')) + 1);
    // An empty name, "." and ".." fail at the open below, as they always have.
    const bool nameUsable = !storedName.isEmpty() && storedName != "." && storedName != "..";
    if (nameUsable && IsUnusableFileName(storedName)) {
        qWarning() << "NetClient::DownloadFinish file name refused (reserved or not storable on "
                      "Windows):"
                   << storedName;
        reply->deleteLater();
        return;
    }

    const QString targetDirPath = QCoreApplication::applicationDirPath() + "/images";
    QDir targetDir(targetDirPath);
    if (!targetDir.exists() && !targetDir.mkpath(".")) {
        qDebug() << "create dir failed";
        reply->deleteLater();
        return;
    }

    // Written to a temporary file beside the target and renamed over it only
    // when complete: a failed write never destroys the file already there.
    const QString targetFilePath = targetDirPath + "/" + storedName;
    QSaveFile file(targetFilePath);
    if (nameUsable && file.open(QIODevice::WriteOnly)) {
        const QByteArray body = reply->readAll();
        const qint64 written = file.write(body);
        if (written == body.size() && file.commit()) {
            emit FileReady(targetFilePath);
        } else {
            qDebug() << "NetClient::DownloadFinish short write:" << written << "of" << body.size()
                     << targetFilePath << file.errorString();
            file.cancelWriting();
        }
    } else {
        qDebug() << "保存文件失败。";
    }
    reply->deleteLater();
}
