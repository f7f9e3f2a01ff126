#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

class QUdpSocket;

// The station's link to its controller: one UDP socket bound to the command
// port on every IPv4 interface, which receives one JSON command per datagram
// and sends the "photo" and "finish" notices to the local reply port. Also
// fetches files from the local file service. Everything runs on the GUI
// thread; no locks.
class NetClient : public QObject
{
    Q_OBJECT

public:
    explicit NetClient(QObject *parent = nullptr);
    ~NetClient() override;

    bool Start(quint16 port);
    void Stop();
    bool SendMessage(const QString &text);
    void OnReadyRead();
    void ParseMessage(const QByteArray &datagram);

    void DownloadFile(const QString &fileName);
    void DownloadFinish();

signals:
    void FileReady(QString filePath);

private:
    QUdpSocket *udpSocket_ = nullptr;
    QNetworkAccessManager networkManager_;
};
