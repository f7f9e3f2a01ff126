#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

class CommandSocket;

// The station's link to its controller: one UDP socket bound to the command
// port on every IPv4 interface, which receives one JSON command per datagram
// and sends the "photo" and "finish" notices to the local reply port. Also
// fetches files from the local file service. Every operation runs on the GUI
// thread; the socket is read on a thread of its own (CommandSocket), which
// hands the datagrams over in arrival order.
class NetClient : public QObject
{
    Q_OBJECT

public:
    explicit NetClient(QObject *parent = nullptr);
    ~NetClient() override;

    // Datagrams handled in one turn of the event loop; more wait for the next.
    static constexpr int kDatagramsPerTurn = 256;
    // Largest body a download may have; a longer one is aborted.
    static constexpr qint64 kMaxDownloadBytes = 256 * 1024 * 1024;
    // A download that moves no data for this long is aborted.
    static constexpr int kDefaultTransferTimeoutMs = 30000;

    bool Start(quint16 port);
    void Stop();
    // True when the notice went out; a notice that cannot be sent is logged.
    bool SendMessage(const QString &text);
    void OnReadyRead();
    void ParseMessage(const QByteArray &datagram);

    void DownloadFile(const QString &fileName);
    void DownloadFinish();
    void SetTransferTimeout(int milliseconds) { transferTimeoutMs_ = milliseconds; }
    void SetMaxDownloadBytes(qint64 bytes) { maxDownloadBytes_ = bytes; }
    // A name Windows reserves, or one it cannot store: refused for a download.
    static bool IsUnusableFileName(const QString &name);

signals:
    void FileReady(QString filePath);

private:
    CommandSocket *udpSocket_ = nullptr;
    QNetworkAccessManager networkManager_;
    int transferTimeoutMs_ = kDefaultTransferTimeoutMs;
    qint64 maxDownloadBytes_ = kMaxDownloadBytes;
};
