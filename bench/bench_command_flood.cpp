// The command flood of the endurance suite: datagrams sent to a real station
// window's command port as fast as a socket on another thread can send them,
// then counted as handled ("Received: " lines, on the GUI thread) and checked
// for order. Every line also goes to a real log file (bench/logs/), as in the
// station. Run on demand (bench/endurance-flood.sh); tst_netclient runs a
// short form.
//
//   bench_command_flood [count] [mixed|trans]     (default 100000 mixed)
//
// Prints sent, handled, the handling rate and the time spent; exits 1 unless
// every datagram was handled once, in order.

#include "LogBridge.h"
#include "MainWindow.h"
#include "TestSupport.h"
#include "VlcMediaPlayer.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QUdpSocket>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

std::vector<QString> expectedLines;
std::atomic<int> handled{0};
std::atomic<int> firstWrong{-1};
std::atomic<int> queueLines{0};
Qt::HANDLE guiThread = nullptr;

QByteArray Datagram(const QString &kind, int seq)
{
    return kind == "trans" ? TransDatagram(seq) : MixedDatagram(seq);
}

QString ReceivedLine(const QByteArray &datagram)
{
    QString text;
    QDebug(&text) << "Received: " << datagram;
    return text.trimmed();
}

void Handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Every line goes on into the real log file, as in the station.
    LogMessageHandler(type, context, message);
    if (message.startsWith(QLatin1String("MessageQueue")))
        ++queueLines;
    if (QThread::currentThreadId() != guiThread || !message.startsWith(QLatin1String("Received:")))
        return;
    const int index = handled++;
    if (firstWrong < 0
        && (index >= int(expectedLines.size()) || message != expectedLines[size_t(index)]))
        firstWrong = index;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    const QString kind = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("mixed");
    guiThread = QThread::currentThreadId();

    std::vector<QByteArray> datagrams;
    for (int i = 0; i < count; ++i) {
        datagrams.push_back(Datagram(kind, i));
        expectedLines.push_back(ReceivedLine(datagrams.back()));
    }

    const quint16 port = FreeUdpPort();
    WriteSettings(QCoreApplication::applicationDirPath() + "/Velmora",
                  {{"port", port}, {"roopPort", FreeUdpPort()}, {"paperPort", FreeTcpPort()}});
    const QString logPath = QCoreApplication::applicationDirPath() + "/logs/flood_log.txt";
    QFile::remove(logPath);
    InstallLogBridge("flood_log", logPath.toStdString(), 5);
    qInstallMessageHandler(Handler);
    InitVlcInstance();
    auto window = std::make_unique<MainWindow>();

    QElapsedTimer clock;
    clock.start();
    std::atomic<int> sent{0};
    std::unique_ptr<QThread> sender(QThread::create([&] {
        QUdpSocket socket;
        for (const QByteArray &datagram : datagrams) {
            if (socket.writeDatagram(datagram, QHostAddress::LocalHost, port) == datagram.size())
                ++sent;
        }
    }));
    sender->start();

    // Until all are handled or nothing has moved for five seconds.
    int last = -1;
    QElapsedTimer still;
    still.start();
    while (handled < count && still.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (handled != last) {
            last = handled;
            still.start();
        }
    }
    sender->wait();
    const double seconds = (clock.nsecsElapsed() - (handled < count ? 5e9 : 0)) / 1e9;

    std::printf("%d %s datagrams sent back to back (%d accepted by the socket)\n", count,
                qPrintable(kind), sent.load());
    std::printf("  handled: %d (%.1f %%), %s\n", handled.load(), 100.0 * handled / count,
                firstWrong < 0
                    ? "in order"
                    : qPrintable(QStringLiteral("out of order from #%1").arg(firstWrong)));
    std::printf("  %.2f s, %.0f handled per second; %d backlog lines\n", seconds,
                seconds > 0 ? handled / seconds : 0.0, queueLines.load());

    window.reset();
    ReleaseVlcInstance();
    qInstallMessageHandler(nullptr);
    ShutdownLogBridge();
    return handled == count && firstWrong < 0 ? 0 : 1;
}
