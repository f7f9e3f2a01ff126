// The log bridge in this process: spdlog keeps its logger under its name, so
// the bridge is installed once, in initTestCase, and the tests run in their
// declaration order against the one file (rotation late, shutdown last).
// What needs a fresh process (a file that cannot be created, a fatal message)
// runs in a child: this same executable started with kChildEnv set.

#include "LogBridge.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kTimeout = 15000;
constexpr qint64 kMaxFileBytes = 5242880;
const char *const kLoggerName = "tst_logbridge";
const char *const kChildEnv = "VELMORA_LOGBRIDGE_CHILD_FILE";
const char *const kChildModeEnv = "VELMORA_LOGBRIDGE_CHILD_MODE";
const QString kBeforeInstall = QStringLiteral("said before the bridge was installed");

// The child: installs the bridge on the given path, logs, and ends with 3 so
// the parent can tell it went on to the end.
int RunChild(int argc, char **argv, const QString &path, const QString &mode)
{
    QCoreApplication app(argc, argv);
    // "killed": no periodic flush, and the process ends without any clean-up.
    InstallLogBridge("child_log", path.toStdString(), mode == "killed" ? 0 : 1);
    qDebug() << "child goes on";
    qWarning() << "child warning";
    if (mode == "fatal")
        qFatal("child fatal %d", 42);
    if (mode == "killed") {
        qDebug() << "child debug after the warning";
        _exit(4);
    }
    ShutdownLogBridge();
    return 3;
}

} // namespace

class TestLogBridge final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir_;

    QString LogPath() const { return dir_.path() + "/logs/bridge.txt"; }
    QString RotatedPath(int index) const
    {
        return dir_.path() + QString("/logs/bridge.%1.txt").arg(index);
    }

    // The current file and the rotated ones that exist, oldest first.
    QStringList AllFilesOldestFirst() const
    {
        QStringList files;
        for (int index = 9; index >= 1; --index) {
            if (QFileInfo::exists(RotatedPath(index)))
                files.append(RotatedPath(index));
        }
        files.append(LogPath());
        return files;
    }

    QString AllText() const
    {
        QString text;
        for (const QString &file : AllFilesOldestFirst())
            text += ReadTextFile(file);
        return text;
    }

    // Lines reach the file through the one-second periodic flush.
    bool WaitForText(const QString &text) const
    {
        QDeadlineTimer deadline(kTimeout);
        while (!AllText().contains(text)) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(50);
        }
        return true;
    }

    QString LineWith(const QString &text) const
    {
        for (const QString &line : AllText().split('\n')) {
            if (line.contains(text))
                return line;
        }
        return QString();
    }

    static QString Marker(const QString &name)
    {
        return QString("%1 %2").arg(name).arg(QDateTime::currentMSecsSinceEpoch());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        QVERIFY(QDir().mkpath(dir_.path() + "/logs"));
        QFile existing(LogPath());
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("a line from an earlier run\n");
        existing.close();

        // Qt's pattern would add the source location; the file never has it.
        qSetMessagePattern("%{file}:%{line} %{function} %{message}");
        qDebug().noquote() << kBeforeInstall;
        InstallLogBridge(kLoggerName, LogPath().toStdString(), 1);
    }

    void ExistingFileAppended()
    {
        const QString marker = Marker("appended");
        qDebug().noquote() << marker;
        QVERIFY(WaitForText(marker));
        QVERIFY(ReadTextFile(LogPath()).startsWith("a line from an earlier run\n"));
        QVERIFY(!AllText().contains(kBeforeInstall));
    }

    void LevelNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("level");
        QTest::newRow("qDebug") << int(QtDebugMsg) << "debug";
        QTest::newRow("qWarning") << int(QtWarningMsg) << "warning";
        QTest::newRow("qCritical") << int(QtCriticalMsg) << "critical";
        QTest::newRow("qInfo") << int(QtInfoMsg) << "info";
    }

    // One line per message: time stamp, logger name, level name and the bare
    // text, without the source location the message carries.
    void LevelNames()
    {
        QFETCH(int, type);
        QFETCH(QString, level);
        const QString marker = Marker("level " + level);
        QMessageLogger logger("SourceFile.cpp", 4242, "void SomeFunction()", "station.category");
        switch (type) {
        case QtDebugMsg:
            logger.debug().noquote() << marker;
            break;
        case QtWarningMsg:
            logger.warning().noquote() << marker;
            break;
        case QtCriticalMsg:
            logger.critical().noquote() << marker;
            break;
        case QtInfoMsg:
            logger.info().noquote() << marker;
            break;
        }
        QVERIFY(WaitForText(marker));
        const QString line = LineWith(marker);
        const QRegularExpression expected(
            QString(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[%1\] \[%2\] %3\r?$)")
                .arg(kLoggerName, level, QRegularExpression::escape(marker)));
        QVERIFY2(expected.match(line).hasMatch(), qPrintable(line));
    }

    void TextWrittenLiterally_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("format braces") << "{} {0} {:>8} {{}}";
        QTest::newRow("printf directives") << "%s %d %%";
        QTest::newRow("non-ASCII as UTF-8") << QString::fromUtf8("Grüße 你好 ✓");
    }

    void TextWrittenLiterally()
    {
        QFETCH(QString, text);
        const QString message = Marker("literal") + " " + text;
        qDebug().noquote() << message;
        QVERIFY(WaitForText(message));
        QVERIFY2(LineWith(message).endsWith("] " + message), qPrintable(LineWith(message)));
    }

    // A line break inside a message stays inside its line, escaped: the next
    // line of the file always starts with the log's own prefix.
    void LineBreaksStayInTheirLine()
    {
        const QString marker = Marker("breaks");
        qWarning().noquote() << marker + " first\n[2026-01-01 00:00:00.000] [" + kLoggerName
                + "] [critical] forged\r\nthird\n";
        QVERIFY(WaitForText(marker));
        QCOMPARE(LineWith(marker).section("] ", 3),
                 marker + " first\\n[2026-01-01 00:00:00.000] [" + kLoggerName
                     + "] [critical] forged\\r\\nthird\\n");
        QVERIFY(!LineWith("forged").startsWith("[2026-01-01"));
    }

    // In this process the periodic flush is one second: a warning is there
    // without waiting for it.
    void WarningInFileWithoutWaiting()
    {
        const QString marker = Marker("warning at once");
        qWarning().noquote() << marker;
        QVERIFY2(ReadTextFile(LogPath()).contains(marker), qPrintable(marker));
    }

    // Many threads writing long lines at once: every line arrives whole, once.
    void LinesFromThreadsWhole()
    {
        constexpr int kThreads = 8;
        constexpr int kLinesPerThread = 300;
        constexpr int kPayload = 1500;
        const QString tag = Marker("threads");
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back(QThread::create([t, &tag] {
                const QString payload(kPayload, QChar('a' + t));
                for (int l = 0; l < kLinesPerThread; ++l)
                    qDebug().noquote()
                        << QString("%1 t%2 l%3 %4").arg(tag).arg(t).arg(l).arg(payload);
            }));
            threads.back()->start();
        }
        for (auto &thread : threads)
            QVERIFY(thread->wait(kTimeout));

        const QString last
            = QString("%1 t%2 l%3 ").arg(tag).arg(kThreads - 1).arg(kLinesPerThread - 1);
        QDeadlineTimer deadline(kTimeout);
        QStringList lines;
        int count = 0;
        while (true) {
            lines = AllText().split('\n');
            lines.removeLast(); // a line the periodic flush has cut short
            count = 0;
            for (const QString &line : std::as_const(lines))
                count += line.contains(tag) ? 1 : 0;
            if (count >= kThreads * kLinesPerThread || deadline.hasExpired())
                break;
            QTest::qWait(100);
        }
        QCOMPARE(count, kThreads * kLinesPerThread);

        const QRegularExpression whole(
            QString(R"(^\[[^\]]+\] \[%1\] \[debug\] %2 t(\d) l(\d+) ([a-h])\3{%3}\r?$)")
                .arg(kLoggerName, QRegularExpression::escape(tag))
                .arg(kPayload - 1));
        QSet<QString> seen;
        for (const QString &line : std::as_const(lines)) {
            if (!line.contains(tag))
                continue;
            const QRegularExpressionMatch match = whole.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line.left(200)));
            QCOMPARE(match.captured(3), QString(QChar('a' + match.captured(1).toInt())));
            seen.insert(match.captured(1) + "/" + match.captured(2));
        }
        QCOMPARE(seen.size(), kThreads * kLinesPerThread);
    }

    // Past 5242880 bytes the file is rotated before the line that would cross
    // the limit; three older files are kept, the oldest dropped.
    void Rotation()
    {
        const QString tag = Marker("rotation");
        const QString payload(1000, QChar('r'));
        // Enough to rotate five times over, so every kept file is full of it.
        const int lines = int(6 * kMaxFileBytes / 1100);
        for (int n = 0; n < lines; ++n)
            qDebug().noquote() << QString("%1 n%2 %3").arg(tag).arg(n).arg(payload);
        QVERIFY(WaitForText(QString("%1 n%2 ").arg(tag).arg(lines - 1)));

        for (int index = 1; index <= 3; ++index)
            QVERIFY2(QFileInfo::exists(RotatedPath(index)), qPrintable(RotatedPath(index)));
        QVERIFY(!QFileInfo::exists(RotatedPath(4)));

        // Oldest to newest, the numbers run on without a gap, and each
        // rotated file stopped just short of the limit.
        const QRegularExpression numbered(
            QString("%1 n(\\d+) ").arg(QRegularExpression::escape(tag)));
        const QStringList files = {RotatedPath(3), RotatedPath(2), RotatedPath(1), LogPath()};
        QList<QByteArray> contents;
        for (const QString &file : files) {
            QFile f(file);
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(file));
            contents.append(f.readAll());
        }
        int previous = -1;
        for (int i = 0; i < contents.size(); ++i) {
            const QByteArray &bytes = contents.at(i);
            QVERIFY2(bytes.size() <= kMaxFileBytes, qPrintable(files.at(i)));
            if (i + 1 < contents.size()) {
                // The first line of the next file would not have fitted.
                const qsizetype nextLine = contents.at(i + 1).indexOf('\n') + 1;
                QVERIFY2(bytes.size() + nextLine > kMaxFileBytes, qPrintable(files.at(i)));
            }
            for (const QByteArray &line : bytes.split('\n')) {
                if (line.isEmpty())
                    continue;
                const QRegularExpressionMatch match = numbered.match(QString::fromUtf8(line));
                QVERIFY2(match.hasMatch(), qPrintable(files.at(i)));
                const int n = match.captured(1).toInt();
                if (previous >= 0)
                    QCOMPARE(n, previous + 1);
                previous = n;
            }
        }
        QCOMPARE(previous, lines - 1);
    }

    // After the shutdown the logger still takes messages: they reach the file
    // when its buffer fills (no periodic flush any more) or at process end.
    void MessagesAfterShutdownStillWritten()
    {
        ShutdownLogBridge();
        const QString marker = Marker("after shutdown");
        qDebug().noquote() << marker;
        const QString filler(1000, QChar('f'));
        for (int n = 0; n < 300; ++n)
            qDebug().noquote() << "filler" << filler;
        QVERIFY(WaitForText(marker));
    }

    void UnwritableFileFallsBackToStandardError_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("expectedExit");
        QTest::addColumn<QString>("lastLine");
        QTest::newRow("program goes on") << "plain" << 3 << "[child_log] [warning] child warning";
        QTest::newRow("qFatal written as critical")
            << "fatal" << -1 << "[child_log] [critical] child fatal 42";
    }

    // A log file that cannot be created (a file stands where its folder
    // should be): no crash, the lines go to standard error instead.
    void UnwritableFileFallsBackToStandardError()
    {
        QFETCH(QString, mode);
        QFETCH(int, expectedExit);
        QFETCH(QString, lastLine);

        QTemporaryDir childDir;
        QFile blocker(childDir.path() + "/logs");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kChildEnv, childDir.path() + "/logs/child.txt");
        environment.insert(kChildModeEnv, mode);
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(kTimeout));
        const QString errors = QString::fromUtf8(child.readAllStandardError());
        if (expectedExit < 0) {
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        } else {
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            QCOMPARE(child.exitCode(), expectedExit);
        }
        QVERIFY2(errors.contains("logs/child.txt cannot be created"), qPrintable(errors));
        QVERIFY2(errors.contains("[child_log] [debug] child goes on"), qPrintable(errors));
        QVERIFY2(errors.contains(lastLine), qPrintable(errors));
        QVERIFY(QFileInfo(childDir.path() + "/logs").isFile());
    }

    void ChildLinesInFile_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("crashes");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        const QStringList before{"[child_log] [debug] child goes on",
                                 "[child_log] [warning] child warning"};
        // Qt aborts right after a fatal message: the line that says why, and
        // all still buffered before it, must be in the file by then.
        QTest::newRow("qFatal") << "fatal" << true
                                << (before + QStringList{"[child_log] [critical] child fatal 42"})
                                << QStringList();
        // A warning is in the file the moment it is logged, with every debug
        // line buffered before it; a debug line alone waits for the periodic
        // flush, so a process that ends right after one without clean-up
        // loses it.
        QTest::newRow("ended without clean-up after a debug line")
            << "killed" << false << before << QStringList{"child debug after the warning"};
    }

    void ChildLinesInFile()
    {
        QFETCH(QString, mode);
        QFETCH(bool, crashes);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);

        QTemporaryDir childDir;
        const QString path = childDir.path() + "/logs/child.txt";
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kChildEnv, path);
        environment.insert(kChildModeEnv, mode);
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(kTimeout));
        QCOMPARE(child.exitStatus(), crashes ? QProcess::CrashExit : QProcess::NormalExit);
        if (!crashes)
            QCOMPARE(child.exitCode(), 4);
        const QString text = ReadTextFile(path);
        for (const QString &line : present)
            QVERIFY2(text.contains(line), qPrintable(text));
        for (const QString &line : absent)
            QVERIFY2(!text.contains(line), qPrintable(text));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(kChildEnv))
        return RunChild(argc, argv, qEnvironmentVariable(kChildEnv),
                        qEnvironmentVariable(kChildModeEnv));
    QCoreApplication app(argc, argv);
    TestLogBridge test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logbridge.moc"
