// End-to-end runs of the real executable on the test X session. Every run
// starts the station from a working directory of its own, apart from the
// executable's directory, so the program folder must be found beside the
// executable and the log under the working directory.

#include "StationRunner.h"
#include "TestPaths.h"
#include "TestSupport.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {

constexpr int kTimeout = 20000;
constexpr quint16 kDefaultPort = 9529;
constexpr QRgb kMagenta = 0xFFFF00FF;
constexpr QRgb kYellow = 0xFFFFFF00;

// spdlog's default line: [date time.ms] [logger] [level] text
const QRegularExpression kLogLine(R"(^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] )"
                                  R"(\[([^\]]*)\] \[([a-z]+)\] (.*)$)");

QStringList Messages(const QString &logText)
{
    QStringList messages;
    for (const QString &line : logText.split('\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = kLogLine.match(line);
        if (match.hasMatch())
            messages.append(match.captured(4));
    }
    return messages;
}

// True when `expected` occurs as an unbroken run within `lines`.
bool ContainsRun(const QStringList &lines, const QStringList &expected)
{
    for (qsizetype start = 0; start + expected.size() <= lines.size(); ++start) {
        if (lines.mid(start, expected.size()) == expected)
            return true;
    }
    return false;
}

bool Near(QRgb a, QRgb b)
{
    return NearColour(a, b, 16);
}

// The corners and the centre of the 1920x1080 screen.
const QList<QPoint> kProbes = {{1, 1}, {1918, 1}, {1, 1078}, {1918, 1078}, {960, 540}};

QString DescribeProbes(const QImage &shot)
{
    QStringList colours;
    for (const QPoint &point : kProbes)
        colours.append(QString::number(shot.pixel(point), 16));
    return colours.join(' ');
}

// Polls screenshots until every probe shows the same colour and `accept`
// takes it (the window may be mapped before its first paint).
template <typename Accept> QImage WaitForUniformScreen(const StationRunner &station, Accept accept)
{
    QDeadlineTimer deadline(kTimeout);
    QImage shot;
    while (!deadline.hasExpired()) {
        shot = station.Screenshot();
        if (!shot.isNull() && shot.size() == QSize(1920, 1080)) {
            const QRgb first = shot.pixel(kProbes.first());
            bool uniform = true;
            for (const QPoint &point : kProbes)
                uniform = uniform && Near(shot.pixel(point), first);
            if (uniform && accept(first))
                return shot;
        }
        QTest::qWait(200);
    }
    return shot;
}

QString NetWmState(const QString &windowId)
{
    return QString::fromUtf8(StationRunner::RunXTool("xprop", {"-id", windowId, "_NET_WM_STATE"}));
}

bool WaitForStayOnTop(const StationRunner &station, bool wanted)
{
    QDeadlineTimer deadline(kTimeout);
    while (!deadline.hasExpired()) {
        const QString id = station.WindowId();
        if (!id.isEmpty() && NetWmState(id).contains("_NET_WM_STATE_ABOVE") == wanted)
            return true;
        QTest::qWait(100);
    }
    return false;
}

// A clean-up script that records where it ran and with what arguments.
bool WriteCleanupScript(const QString &folder, const QString &recordPath)
{
    QDir().mkpath(folder);
    QFile script(folder + "/kill.bat");
    if (!script.open(QIODevice::WriteOnly))
        return false;
    script.write(
        QString("#!/bin/sh\n"
                "{ pwd; echo \"args=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > '%1'\n")
            .arg(recordPath)
            .toUtf8());
    script.close();
    return script.setPermissions(script.permissions() | QFile::ExeOwner | QFile::ExeGroup
                                 | QFile::ExeOther);
}

} // namespace

class TestStation final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(!StationRunner::Display().isEmpty(),
                 "no X display: these tests need the xsession fixture (VELMORA_XSESSION_DIR)");
    }

    void Settings_data()
    {
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<quint16>("listenPort");
        QTest::addColumn<QStringList>("expectedLines");

        QTest::newRow("no settings file: defaults, port 9529")
            << false << QVariantMap() << kDefaultPort << DefaultSettingLines(kDefaultPort);

        const quint16 port = FreeUdpPort();
        const int paperPort = FreeTcpPort();
        QTest::newRow("file values, text showtime, reply port out of range")
            << true
            << QVariantMap{{"DefaultVideoName", "still.png"},
                           {"PhotoVideoName", "show video.mp4"},
                           {"port", port},
                           {"showtime", "soon"},
                           {"phototime", 7},
                           {"photoouttime", 9},
                           {"amimation", 3},
                           {"left2right", 0},
                           {"roopPort", 70000},
                           {"paperIp", "127.0.0.2"},
                           {"paperPort", paperPort}}
            << port
            << QStringList{"Default Video Name:  \"still.png\"",
                           "Second Photo Video Name:  \"show video.mp4\"",
                           QString("port:  %1").arg(port),
                           "showtime:  0",
                           "phototime:  7000",
                           "photoouttime:  9000",
                           "amimation:  3",
                           "left2right:  0",
                           "setting roopPort = 70000 is out of range ( 1 to 65535 ), using "
                           "the default 9531",
                           "roopPort:  9531",
                           "paperIp:  \"127.0.0.2\"",
                           QString("paperPort:  %1").arg(paperPort),
                           QString("NetClient::Start listen port= %1").arg(port)};
    }

    // Each key read and logged in order; the station then takes commands on
    // the port it logged.
    void Settings()
    {
        QFETCH(bool, withFile);
        QFETCH(QVariantMap, values);
        QFETCH(quint16, listenPort);
        QFETCH(QStringList, expectedLines);

        {
            QUdpSocket probe;
            QVERIFY2(probe.bind(QHostAddress::AnyIPv4, listenPort, QUdpSocket::DontShareAddress),
                     qPrintable(QString("port %1 is taken on this machine; the station could "
                                        "not listen on it")
                                    .arg(listenPort)));
        }

        StationRunner station;
        if (withFile)
            station.WriteSettings(values);
        // Settings under the working directory must not be read.
        WriteSettings(station.WorkDir() + "/Velmora",
                      {{"port", FreeUdpPort()}, {"showtime", 77}, {"roopPort", 1}});
        QVERIFY(station.Start());
        QVERIFY2(station.WaitForWindow(kTimeout), qPrintable(station.Output().right(3000)));

        QUdpSocket sender;
        const QByteArray probe = "probe-" + QByteArray::number(listenPort);
        QCOMPARE(sender.writeDatagram(probe, QHostAddress::LocalHost, listenPort), probe.size());
        QVERIFY2(station.WaitForLog("Received:  \"" + QString::fromLatin1(probe) + "\"", kTimeout),
                 qPrintable(station.LogText()));

        QVERIFY(station.Close());
        QVERIFY(station.WaitForExit());
        QCOMPARE(station.ExitStatus(), QProcess::NormalExit);
        QCOMPARE(station.ExitCode(), 0);

        const QStringList messages = Messages(station.LogText());
        QVERIFY2(ContainsRun(messages, expectedLines), qPrintable(messages.join('\n')));
    }

    // The log goes under the working directory's logs folder (made when
    // missing) in spdlog's default line format, appended to an earlier run's.
    void LogFile()
    {
        StationRunner station;
        station.WriteSettings({{"port", FreeUdpPort()}});
        QVERIFY(QDir().mkpath(station.WorkDir() + "/logs"));
        {
            QFile earlier(station.LogPath());
            QVERIFY(earlier.open(QIODevice::WriteOnly));
            earlier.write("an earlier run's line\n");
        }

        const QDateTime started = QDateTime::currentDateTime().addSecs(-1);
        QVERIFY(station.Start());
        QVERIFY(station.WaitForWindow(kTimeout));
        QVERIFY(station.Close());
        QVERIFY(station.WaitForExit());
        QCOMPARE(station.ExitCode(), 0);
        const QDateTime ended = QDateTime::currentDateTime().addSecs(1);

        QVERIFY(!QFileInfo::exists(QFileInfo(station.Executable()).path() + "/logs"));
        QVERIFY(!QFileInfo::exists(station.ProgramFolder() + "/logs"));

        const QString text = station.LogText();
        QVERIFY(text.startsWith("an earlier run's line\n"));
        QStringList lines = text.split('\n');
        QCOMPARE(lines.takeLast(), QString()); // ends with a line end
        lines.removeFirst();
        QVERIFY(lines.size() >= 12);
        for (QString line : std::as_const(lines)) {
            if (line.endsWith('\r'))
                line.chop(1);
            const QRegularExpressionMatch match = kLogLine.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            const QDateTime stamp
                = QDateTime::fromString(match.captured(1), "yyyy-MM-dd HH:mm:ss.zzz");
            QVERIFY2(stamp.isValid() && stamp >= started && stamp <= ended, qPrintable(line));
            QCOMPARE(match.captured(2), QString("Velmora_log"));
            QVERIFY2(
                QStringList({"debug", "info", "warning", "critical"}).contains(match.captured(3)),
                qPrintable(line));
        }
        QVERIFY(lines.contains(QRegularExpression(R"(\[.*\] \[debug\] port:  \d+)")));
    }

    void CleanupScript_data()
    {
        QTest::addColumn<bool>("withScript");
        QTest::addColumn<int>("signalNumber"); // 0: the window is closed
        QTest::newRow("script in the program folder") << true << 0;
        QTest::newRow("no script: a normal exit all the same") << false << 0;
        QTest::newRow("SIGTERM from the service manager") << true << int(SIGTERM);
        QTest::newRow("SIGINT from a terminal") << true << int(SIGINT);
        QTest::newRow("SIGHUP") << true << int(SIGHUP);
    }

    // Closing the window, or a stop signal, ends the event loop; the clean-up
    // script then runs in the program folder, without arguments, the log is
    // complete and the exit code is the loop's.
    void CleanupScript()
    {
        QFETCH(bool, withScript);
        QFETCH(int, signalNumber);
        StationRunner station;
        station.WriteSettings({{"port", FreeUdpPort()}});
        const QString record = QFileInfo(station.WorkDir()).path() + "/cleanup.txt";
        if (withScript)
            QVERIFY(WriteCleanupScript(station.ProgramFolder(), record));
        // A program folder under the working directory must not be used.
        const QString decoyRecord = QFileInfo(station.WorkDir()).path() + "/decoy.txt";
        QVERIFY(WriteCleanupScript(station.WorkDir() + "/Velmora", decoyRecord));

        QVERIFY(station.Start());
        QVERIFY(station.WaitForWindow(kTimeout));
        QVERIFY(!QFileInfo::exists(record));
        if (signalNumber == 0)
            QVERIFY(station.Close());
        else
            QCOMPARE(::kill(static_cast<pid_t>(station.Pid()), signalNumber), 0);
        QVERIFY(station.WaitForExit());
        QCOMPARE(station.ExitStatus(), QProcess::NormalExit);
        QCOMPARE(station.ExitCode(), 0);
        if (signalNumber != 0)
            QVERIFY(station.LogText().contains(
                QString("[warning] RunStation signal %1 received: closing").arg(signalNumber)));

        if (withScript) {
            const QString canonicalFolder = QFileInfo(station.ProgramFolder()).canonicalFilePath();
            QCOMPARE(ReadTextFile(record), canonicalFolder + "\nargs=0\n");
        } else {
            QVERIFY(!QFileInfo::exists(record));
        }
        QVERIFY(!QFileInfo::exists(decoyRecord));
        QVERIFY(station.LogText().contains("NetClient::Start listen port="));
    }

    void StillPicture_data()
    {
        QTest::addColumn<bool>("withPicture");
        QTest::newRow("still picture beside the executable") << true;
        QTest::newRow("still picture missing") << false;
    }

    // At rest the still picture from the program folder covers the whole
    // screen, stretched; without it only the window's background shows.
    void StillPicture()
    {
        QFETCH(bool, withPicture);
        StationRunner station;
        station.WriteSettings({{"port", FreeUdpPort()}, {"DefaultVideoName", "still.png"}});
        if (withPicture)
            QVERIFY(station.CopyIntoProgramFolder(Media("still_magenta.png"), "still.png"));
        // A yellow one in a program folder under the working directory must
        // not be used.
        QVERIFY(QDir().mkpath(station.WorkDir() + "/Velmora"));
        QVERIFY(QFile::copy(Media("photo_yellow_300x400.png"),
                            station.WorkDir() + "/Velmora/still.png"));

        const QImage bare = station.Screenshot();
        QVERIFY(!bare.isNull());
        const QRgb bareColour = bare.pixel(960, 540);

        QVERIFY(station.Start());
        QVERIFY(station.WaitForWindow(kTimeout));
        QCOMPARE(station.WindowGeometry(), QRect(0, 0, 1920, 1080));

        if (withPicture) {
            const QImage shot
                = WaitForUniformScreen(station, [](QRgb colour) { return Near(colour, kMagenta); });
            QVERIFY2(Near(shot.pixel(960, 540), kMagenta) && Near(shot.pixel(1, 1), kMagenta)
                         && Near(shot.pixel(1918, 1078), kMagenta),
                     qPrintable(DescribeProbes(shot)));
        } else {
            // The window's own background, once it has replaced the bare screen.
            const QImage shot = WaitForUniformScreen(
                station, [bareColour](QRgb colour) { return !Near(colour, bareColour); });
            QVERIFY2(!Near(shot.pixel(960, 540), bareColour), qPrintable(DescribeProbes(shot)));
            for (const QPoint &point : kProbes) {
                QVERIFY2(!Near(shot.pixel(point), kMagenta) && !Near(shot.pixel(point), kYellow),
                         qPrintable(DescribeProbes(shot)));
            }
        }

        QVERIFY(station.Close());
        QVERIFY(station.WaitForExit());
        QCOMPARE(station.ExitCode(), 0);
    }

    // Full screen without a frame; T makes the window stay on top, D undoes
    // it, and both leave it visible and full screen.
    void WindowAndKeys()
    {
        StationRunner station;
        station.WriteSettings({{"port", FreeUdpPort()}});
        QVERIFY(station.Start());
        QVERIFY(station.WaitForWindow(kTimeout));
        QCOMPARE(station.WindowGeometry(), QRect(0, 0, 1920, 1080));

        // Motif hints: flags with the decorations bit set, decorations none.
        const QString hints = QString::fromUtf8(
            StationRunner::RunXTool("xprop", {"-id", station.WindowId(), "_MOTIF_WM_HINTS"}));
        const QRegularExpressionMatch motif
            = QRegularExpression(
                  R"(=\s*(0x[0-9a-f]+|\d+),\s*(0x[0-9a-f]+|\d+),\s*(0x[0-9a-f]+|\d+))")
                  .match(hints);
        QVERIFY2(motif.hasMatch(), qPrintable(hints));
        QVERIFY2(motif.captured(1).toUInt(nullptr, 0) & 0x2, qPrintable(hints));
        QVERIFY2(motif.captured(3).toUInt(nullptr, 0) == 0, qPrintable(hints));
        QVERIFY(!NetWmState(station.WindowId()).contains("_NET_WM_STATE_ABOVE"));

        QVERIFY(station.PressKey("t"));
        QVERIFY(WaitForStayOnTop(station, true));
        QVERIFY(station.WaitForWindow(kTimeout));
        QCOMPARE(station.WindowGeometry(), QRect(0, 0, 1920, 1080));

        QVERIFY(station.PressKey("d"));
        QVERIFY(WaitForStayOnTop(station, false));
        QVERIFY(station.WaitForWindow(kTimeout));
        QCOMPARE(station.WindowGeometry(), QRect(0, 0, 1920, 1080));
        QVERIFY(station.IsRunning());

        QVERIFY(station.Close());
        QVERIFY(station.WaitForExit());
        QCOMPARE(station.ExitCode(), 0);
    }

    // A log file that cannot be created (a file stands where the logs folder
    // should be) must not keep the station from coming up: it logs to
    // standard error instead.
    void LogFileCannotBeCreated()
    {
        StationRunner station;
        const quint16 port = FreeUdpPort();
        station.WriteSettings({{"port", port}});
        {
            QFile blocker(station.WorkDir() + "/logs");
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        QVERIFY(station.Start());
        QVERIFY2(station.WaitForWindow(kTimeout), qPrintable(station.Output().right(3000)));
        QVERIFY(station.Close());
        QVERIFY(station.WaitForExit());
        QCOMPARE(station.ExitStatus(), QProcess::NormalExit);
        QCOMPARE(station.ExitCode(), 0);

        QVERIFY(QFileInfo(station.WorkDir() + "/logs").isFile());
        const QString output = station.Output();
        QVERIFY2(output.contains("logs/Velmora_log.txt cannot be created"),
                 qPrintable(output.right(3000)));
        QVERIFY2(output.contains(QString("[Velmora_log] [debug] port:  %1").arg(port)),
                 qPrintable(output.right(3000)));
    }

    // A command port held by another socket: the "error" box, and once it is
    // dismissed the process ends with status -1 without the clean-up script.
    void CommandPortTaken()
    {
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0, QUdpSocket::DontShareAddress));
        const quint16 port = holder.localPort();

        StationRunner station;
        station.WriteSettings({{"port", port}});
        const QString record = QFileInfo(station.WorkDir()).path() + "/cleanup.txt";
        QVERIFY(WriteCleanupScript(station.ProgramFolder(), record));
        QVERIFY(station.Start());

        QString box;
        QDeadlineTimer deadline(kTimeout);
        while ((box = station.FindWindow("error")).isEmpty() && !deadline.hasExpired()
               && station.IsRunning())
            QTest::qWait(100);
        QVERIFY2(!box.isEmpty(), qPrintable(station.Output().right(3000)));
        QVERIFY(station.WindowId().isEmpty()); // the main window is never shown
        QVERIFY(station.IsRunning()); // the box waits for the operator

        QVERIFY(station.PressKey("Return", box));
        QVERIFY(station.WaitForExit());
        QCOMPARE(station.ExitStatus(), QProcess::NormalExit);
        QCOMPARE(station.ExitCode(), 255); // exit(-1)
        QVERIFY(!QFileInfo::exists(record));
        QVERIFY(station.LogText().contains(QString("NetClient::Start listen port= %1").arg(port)));
        QVERIFY(station.LogText().contains("NetClient::Start listen failed"));
    }
};

QTEST_GUILESS_MAIN(TestStation)
#include "tst_station.moc"
