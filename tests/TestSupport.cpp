/*
 * Shared test helpers: a log capture that diverts every Qt message of the process into a
 * mutex-guarded list, plus small tools for media paths, colour checks, free ports, file and
 * process I/O, UDP datagrams and settings files. The capture works through one file-static pointer
 * that the installed handler reads, so one instance is active at a time and the newest wins. Its
 * destructor puts back the handler it replaced. The wait helpers poll against a deadline and turn
 * the event loop between checks, so work queued on the test's thread still runs. The datagram
 * builders give a repeatable, seq-numbered mix of command inputs.
 */
#include "TestSupport.h"

#include "TestPaths.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMutexLocker>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QThread>
#include <QUdpSocket>

namespace {
// The one capture the handler writes to. A second LogCapture replaces it, and destroying either
// one sets it back to null.
LogCapture *activeCapture = nullptr;

// A test process stands for the station's peers and controller: its own
// sockets use no proxy either. Qt would otherwise look up the system's proxy
// settings on a thread of libproxy's, which ThreadSanitizer cannot follow.
const bool noSystemProxy = [] {
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    // Returning a value lets this run during static initialisation, before any socket of the test
    // exists.
    return true;
}();
} // namespace

LogCapture::LogCapture()
{
    activeCapture = this;
    // The pointer is set before the handler goes in, so the very first message already finds its
    // target. previous_ keeps the old handler for the destructor.
    previous_ = qInstallMessageHandler(&LogCapture::Handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous_);
    activeCapture = nullptr;
}

void LogCapture::Handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Q_UNUSED(type);
    Q_UNUSED(context);
    // With no active capture a message is dropped. It is not passed on to the previous handler.
    if (LogCapture *capture = activeCapture) {
        std::function<void(const QString &)> observer;
        {
            QMutexLocker lock(&capture->mutex_);
            capture->lines_.append(message);
            // The observer is copied under the lock and called after the lock is released. An
            // observer that logs again re-enters Handler without blocking on the non-recursive
            // mutex.
            observer = capture->observer_;
        }
        if (observer)
            observer(message);
    }
}

void LogCapture::SetObserver(std::function<void(const QString &)> observer)
{
    QMutexLocker lock(&mutex_);
    observer_ = std::move(observer);
}

QStringList LogCapture::Lines() const
{
    QMutexLocker lock(&mutex_);
    // Returns a copy, so the caller can iterate while other threads keep appending.
    return lines_;
}

void LogCapture::Clear()
{
    QMutexLocker lock(&mutex_);
    lines_.clear();
}

bool LogCapture::Contains(const QString &text) const
{
    QMutexLocker lock(&mutex_);
    for (const QString &line : lines_) {
        if (line.contains(text))
            return true;
    }
    return false;
}

bool LogCapture::WaitFor(const QString &text, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!Contains(text)) {
        if (deadline.hasExpired())
            return false;
        // Spends up to 20 ms on events and then sleeps 5 ms, so the test's own queued work and
        // lines from other threads both advance. The text is checked once even when the timeout is
        // 0.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

QString Media(const QString &name)
{
    return QStringLiteral(VELMORA_MEDIA_DIR) + QLatin1Char('/') + name;
}

bool NearColour(QRgb pixel, QRgb expected, int tolerance)
{
    return qAbs(qRed(pixel) - qRed(expected)) <= tolerance
        && qAbs(qGreen(pixel) - qGreen(expected)) <= tolerance
        && qAbs(qBlue(pixel) - qBlue(expected)) <= tolerance;
}

quint16 FreeUdpPort()
{
    QUdpSocket probe;
    // Port 0 lets the system choose. The probe closes when it goes out of scope, so the port is
    // free only at that moment. A failed bind gives 0.
    probe.bind(QHostAddress::AnyIPv4, 0);
    return probe.localPort();
}

quint16 FreeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString ReadTextFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

int RunProgram(const QString &program, const QStringList &arguments, QByteArray *output,
               const QMap<QString, QString> &extraEnvironment, int timeoutMs)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
        environment.insert(it.key(), it.value());
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // With input at the null device, a program that reads stdin gets end of file instead of
    // hanging until the timeout.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished)
        process.kill();
    if (output)
        *output = process.readAll();
    // waitForFinished is false also when the start failed, so that case returns -1 as well.
    if (!finished || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

QStringList ReadDatagrams(QUdpSocket &socket)
{
    QStringList datagrams;
    while (socket.hasPendingDatagrams()) {
        // pendingDatagramSize can be -1; clamping to 0 still consumes that datagram with an empty
        // read.
        QByteArray datagram(qMax<qint64>(0, socket.pendingDatagramSize()), '\0');
        socket.readDatagram(datagram.data(), datagram.size());
        datagrams.append(QString::fromUtf8(datagram));
    }
    return datagrams;
}

QByteArray TransDatagram(int seq)
{
    return R"({"cmd":"trans","seq":)" + QByteArray::number(seq) + "}";
}

QByteArray MixedDatagram(int seq)
{
    const QByteArray n = QByteArray::number(seq);
    // Kinds cycle with seq. For example, seq 13 gives 13 % 7 = 6, the default branch: 13 'x's
    // followed by "13".
    switch (seq % 7) {
    case 0:
        return TransDatagram(seq);
    case 1:
        return R"({"cmd":"header","file_name":"h)" + n + R"("})";
    case 2:
        return R"({"cmd":"face_swap","file_name":"f)" + n + R"(.png"})";
    case 3:
        return "not json " + n;
    case 4:
        return "[" + n + "]";
    case 5:
        return R"({"cmd":"unknown","seq":)" + n + "}";
    default:
        return R"({"cmd":"trans","text":")" + QByteArray(seq % 200, 'x') + n + R"("})";
    }
}

bool WaitForDatagram(QUdpSocket &socket, const QString &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    do {
        // Waiting on the socket itself: its pending state is refreshed by
        // this wait, not by a bare event loop turn.
        socket.waitForReadyRead(50);
        // Each pass drains every pending datagram and drops the ones that do not equal text.
        if (ReadDatagrams(socket).contains(text))
            return true;
    } while (!deadline.hasExpired());
    return false;
}

QStringList DefaultSettingLines(quint16 port)
{
    // Only the port varies. Every other line is fixed for a settings file that holds just "port".
    return {"Default Video Name:  \"\"",
            "Second Photo Video Name:  \"\"",
            QString("port:  %1").arg(port),
            "showtime:  51000",
            "phototime:  28000",
            "photoouttime:  28000",
            "amimation:  2",
            "left2right:  1",
            "roopPort:  9531",
            "paperIp:  \"127.0.0.1\"",
            "paperPort:  9532",
            QString("NetClient::Start listen port= %1").arg(port)};
}

void WriteSettings(const QString &folder, const QMap<QString, QVariant> &values)
{
    QDir().mkpath(folder);
    // Removing the old file first stops keys of an earlier test from surviving. QSettings would
    // otherwise merge into the file.
    QFile::remove(folder + "/setting.ini");
    QSettings settings(folder + "/setting.ini", QSettings::IniFormat);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
    // Flushes to disk before a station is started to read it.
    settings.sync();
}
