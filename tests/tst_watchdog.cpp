// The station's notices to the service manager, on the real executable. The
// test stands in for systemd: a unix datagram socket named by NOTIFY_SOCKET,
// the interval in WATCHDOG_USEC and the watched process in WATCHDOG_PID.

#include "StationRunner.h"
#include "TestPaths.h"
#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <csignal>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr qint64 kWatchdogUsec = 2000000;
constexpr int kPingMs = 1000; // half the interval

// The service manager's end: every datagram is one notice, stamped on arrival.
class NotifySocket
{
public:
    NotifySocket() = default;
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool Open(const QString &path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = path.toLocal8Bit();
        if (fd_ < 0 || name.size() >= static_cast<int>(sizeof(address.sun_path)))
            return false;
        std::copy(name.cbegin(), name.cend(), address.sun_path);
        clock_.start();
        return ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    }

    struct Notice
    {
        QString text;
        qint64 atMs;
    };

    // Collects notices for up to `timeoutMs`, returning early once `until`
    // (when given) has arrived. Everything read is also kept in All().
    QList<Notice> Read(int timeoutMs, const QString &until = QString())
    {
        QList<Notice> read;
        QDeadlineTimer deadline(timeoutMs);
        do {
            pollfd poller{fd_, POLLIN, 0};
            if (::poll(&poller, 1, static_cast<int>(qMin<qint64>(deadline.remainingTime(), 50)))
                <= 0)
                continue;
            char buffer[4096];
            const ssize_t size = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (size < 0)
                continue;
            // One datagram may carry several newline-separated assignments.
            const QString text = QString::fromUtf8(buffer, static_cast<int>(size)).trimmed();
            for (const QString &line : text.split('\n', Qt::SkipEmptyParts)) {
                read.append({line, clock_.elapsed()});
                all_.append(line);
            }
            if (!until.isEmpty() && read.last().text == until)
                break;
        } while (!deadline.hasExpired());
        return read;
    }

    QStringList All() const { return all_; }

private:
    int fd_ = -1;
    QElapsedTimer clock_;
    QStringList all_;
};

// The fixture's X server, which the station's GUI thread talks to.
qint64 XServerPid()
{
    return ReadTextFile(qEnvironmentVariable("VELMORA_XSESSION_DIR") + "/xvfb.pid")
        .trimmed()
        .toLongLong();
}

int Count(const QList<NotifySocket::Notice> &notices, const QString &text)
{
    return static_cast<int>(std::count_if(notices.cbegin(), notices.cend(),
                                          [&text](const auto &n) { return n.text == text; }));
}

} // namespace

class WatchdogTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readyPingsHeldResumedStopping_data();
    void readyPingsHeldResumedStopping();
    void noPingsUnlessAsked_data();
    void noPingsUnlessAsked();

private:
    QTemporaryDir dir_;
};

void WatchdogTest::initTestCase()
{
    QVERIFY2(!StationRunner::Display().isEmpty(), "the X session fixture is not running");
    QVERIFY(dir_.isValid());
}

void WatchdogTest::readyPingsHeldResumedStopping_data()
{
    QTest::addColumn<bool>("freezeXServer");

    // The whole process held, as a debugger or the kernel would.
    QTest::newRow("station stopped") << false;
    // Only the GUI thread stuck: during a show it waits on the X server for
    // every picture it paints, while libvlc's threads run on.
    QTest::newRow("GUI thread waits on a frozen X server") << true;
}

void WatchdogTest::readyPingsHeldResumedStopping()
{
    QFETCH(bool, freezeXServer);

    NotifySocket manager;
    const QString socketPath = dir_.filePath(QString("notify-%1").arg(freezeXServer));
    QVERIFY(manager.Open(socketPath));
    QUdpSocket listener;
    QVERIFY(listener.bind(QHostAddress::LocalHost, 0));

    StationRunner station;
    const quint16 port = FreeUdpPort();
    // "photo" at the first picture of a show tells the test it plays.
    station.WriteSettings({{"PhotoVideoName", "show.mp4"},
                           {"port", port},
                           {"phototime", 0},
                           {"roopPort", listener.localPort()}});
    QVERIFY(station.CopyIntoProgramFolder(VELMORA_DEMO_DIR "/show.mp4", "show.mp4"));
    station.SetEnvironment("NOTIFY_SOCKET", socketPath);
    station.SetEnvironment("WATCHDOG_USEC", QString::number(kWatchdogUsec));
    station.SetOwnPidVariable("WATCHDOG_PID");
    QVERIFY(station.Start());

    QVERIFY2(Count(manager.Read(30000, "READY=1"), "READY=1") == 1,
             qPrintable(manager.All().join(' ') + " | " + station.Output().right(1000)));
    QVERIFY(station.WaitForWindow());

    // Regular pings: their typical gap is half the interval, well below it.
    const QList<NotifySocket::Notice> running = manager.Read(8 * kPingMs);
    QList<qint64> gaps;
    qint64 previous = -1;
    for (const auto &notice : running) {
        QCOMPARE(notice.text, QString("WATCHDOG=1"));
        if (previous >= 0)
            gaps.append(notice.atMs - previous);
        previous = notice.atMs;
    }
    QVERIFY2(gaps.size() >= 3, qPrintable(QString("%1 pings in 8 s").arg(running.size())));
    std::sort(gaps.begin(), gaps.end());
    const qint64 medianGap = gaps.at(gaps.size() / 2);
    QVERIFY2(medianGap < kWatchdogUsec / 1000 * 3 / 4,
             qPrintable(QString("median gap between pings %1 ms").arg(medianGap)));

    // The 12-second demo show plays through the hold.
    QUdpSocket controller;
    QCOMPARE(controller.writeDatagram(R"({"cmd":"start"})", QHostAddress::LocalHost, port), 15);
    QVERIFY2(WaitForDatagram(listener, "photo", 20000), qPrintable(station.LogText().right(600)));

    // A held GUI thread stops the pings; a ping already on its way is let in
    // before the watch starts.
    const pid_t held = static_cast<pid_t>(freezeXServer ? XServerPid() : station.Pid());
    QVERIFY(held > 0);
    QCOMPARE(::kill(held, SIGSTOP), 0);
    manager.Read(500);
    const QList<NotifySocket::Notice> whileHeld = manager.Read(3 * kPingMs);
    QCOMPARE(::kill(held, SIGCONT), 0);
    QCOMPARE(whileHeld.size(), 0);
    QVERIFY2(Count(manager.Read(5 * kPingMs, "WATCHDOG=1"), "WATCHDOG=1") == 1,
             "no ping after the GUI thread ran again");

    QVERIFY(station.Close());
    const QList<NotifySocket::Notice> closing = manager.Read(30000, "STOPPING=1");
    QVERIFY2(!closing.isEmpty() && closing.last().text == "STOPPING=1",
             qPrintable(manager.All().join(' ')));
    QVERIFY(station.WaitForExit());
    QCOMPARE(station.ExitStatus(), QProcess::NormalExit);
    QCOMPARE(station.ExitCode(), 0);
    // Nothing after STOPPING, and READY exactly once in the whole run.
    QCOMPARE(manager.Read(200).size(), 0);
    QCOMPARE(manager.All().count("READY=1"), 1);
    QVERIFY2(station.LogText().contains(
                 QString("service manager present, ping every %1 ms").arg(kPingMs)),
             qPrintable(station.LogText().left(3000)));
}

void WatchdogTest::noPingsUnlessAsked_data()
{
    QTest::addColumn<bool>("intervalForAnother");

    // Ready and stopping still go out; only the pings are not wanted.
    QTest::newRow("no watchdog interval") << false;
    // The variables reached a process the manager does not watch (a child).
    QTest::newRow("watchdog meant for another process") << true;
}

void WatchdogTest::noPingsUnlessAsked()
{
    QFETCH(bool, intervalForAnother);

    NotifySocket manager;
    const QString socketPath
        = dir_.filePath(QString("notify-%1").arg(intervalForAnother ? "other" : "none"));
    QVERIFY(manager.Open(socketPath));

    StationRunner station;
    station.WriteSettings({{"port", FreeUdpPort()}, {"roopPort", FreeUdpPort()}});
    station.SetEnvironment("NOTIFY_SOCKET", socketPath);
    if (intervalForAnother) {
        station.SetEnvironment("WATCHDOG_USEC", QString::number(kWatchdogUsec));
        // The test process is certainly not the station.
        station.SetEnvironment("WATCHDOG_PID", QString::number(QCoreApplication::applicationPid()));
    }
    QVERIFY(station.Start());

    QVERIFY2(Count(manager.Read(30000, "READY=1"), "READY=1") == 1,
             qPrintable(manager.All().join(' ') + " | " + station.Output().right(1000)));
    QVERIFY(station.WaitForWindow());
    QCOMPARE(Count(manager.Read(3 * kPingMs), "WATCHDOG=1"), 0);

    QVERIFY(station.Close());
    QVERIFY(station.WaitForExit());
    QCOMPARE(Count(manager.Read(1000), "STOPPING=1"), 1);
    QCOMPARE(manager.All().count("WATCHDOG=1"), 0);
}

QTEST_GUILESS_MAIN(WatchdogTest)
#include "tst_watchdog.moc"
