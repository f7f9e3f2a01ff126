#include "NetClient.h"

#include "MainWindow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QUdpSocket>
#include <QUrl>

namespace {

// The local file service that DownloadFile fetches from.
const QString kFileServiceBase = QStringLiteral("http://127.0.0.1:8000/");

} // namespace

NetClient::NetClient(QObject *parent)
    : QObject(parent)
    , udpSocket_(new QUdpSocket(this))
{
}

NetClient::~NetClient() = default;

bool NetClient::Start(quint16 port)
{
    qDebug() << "NetClient::Start listen port=" << port;
    if (!udpSocket_->bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DefaultForPlatform)) {
        qDebug() << "NetClient::Start listen failed";
        return false;
    }
    qDebug() << "UpdClient threaid:" << QThread::currentThread();
    connect(udpSocket_, &QIODevice::readyRead, this, &NetClient::OnReadyRead, Qt::AutoConnection);
    return true;
}

void NetClient::Stop()
{
    udpSocket_->close();
}

bool NetClient::SendMessage(const QString &text)
{
    const auto port = static_cast<quint16>(GetMainWindow()->GetRoopPort());
    const QByteArray payload = text.toUtf8();
    return udpSocket_->writeDatagram(payload, QHostAddress::LocalHost, port) == payload.size();
}

void NetClient::OnReadyRead()
{
    qDebug() << "UpdClient threaid:" << QThread::currentThread();
    while (udpSocket_->hasPendingDatagrams()) {
        QByteArray datagram;
        // A failed size query (-1) must not become a negative resize.
        datagram.resize(qMax<qint64>(0, udpSocket_->pendingDatagramSize()));
        udpSocket_->readDatagram(datagram.data(), datagram.size());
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
    const QUrl url(kFileServiceBase + fileName, QUrl::TolerantMode);
    QNetworkReply *reply = networkManager_.get(QNetworkRequest(url));
    connect(reply, &QNetworkReply::finished, this, &NetClient::DownloadFinish, Qt::AutoConnection);
}

void NetClient::DownloadFinish()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "下载失败：" << reply->errorString();
        reply->deleteLater();
        return;
    }

    // The name comes from the service's address and may carry folder parts
    // in either separator, escaped or not: keep only the last component so
    // that the file always lands inside the images folder.
    QString storedName = reply->url().path(QUrl::FullyDecoded);
    storedName = storedName.mid(qMax(storedName.lastIndexOf('/'), storedName.lastIndexOf('\\')) + 1);

    const QString targetDirPath = QCoreApplication::applicationDirPath() + "/images";
    QDir targetDir(targetDirPath);
    if (!targetDir.exists() && !targetDir.mkpath(".")) {
        qDebug() << "create dir failed";
        reply->deleteLater();
        return;
    }

    const QString targetFilePath = targetDirPath + "/" + storedName;
    const bool nameUsable = !storedName.isEmpty() && storedName != "." && storedName != "..";
    QFile file(targetFilePath);
    if (nameUsable && file.open(QIODevice::WriteOnly)) {
        const QByteArray body = reply->readAll();
        const qint64 written = file.write(body);
        const bool complete = written == body.size() && file.flush();
        file.close();
        if (complete) {
            emit FileReady(targetFilePath);
        } else {
            // A partial file is worse than none: nobody may take it for the photo.
            qDebug() << "NetClient::DownloadFinish short write:" << written << "of" << body.size()
                     << targetFilePath;
            file.remove();
        }
    } else {
        qDebug() << "保存文件失败。";
    }
    reply->deleteLater();
}
