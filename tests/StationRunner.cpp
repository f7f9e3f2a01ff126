/*
 * Runs the built station as a child process for tests, inside this runner's own root folder, and
 * observes it from outside. The constructor copies the default executable into root/bin so that
 * its Velmora program folder lies within that root. Settings, files, environment and the own-pid
 * variable must be set before Start, which reads them. Start puts the station on the X display
 * named by the xsession fixture and sends its output to output.txt. Window lookup, keys, closing
 * and screenshots go through the wmctrl, xwininfo, xdotool and import tools. The Wait methods poll
 * with Pause until a condition holds or a deadline passes.
 */
#include "StationRunner.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

namespace {

// Interval between polls in the Wait methods; WaitForExit also waits in slices of this length.
constexpr int kPollMs = 100;

// Lets queued events run while a wait polls the station from outside.
void Pause()
{
    // Events run first so that signals and timers in the test process keep moving while it waits
    // on the station.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(kPollMs);
}

QProcessEnvironment StationEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // ctest runs the test process itself offscreen; the station needs X.
    environment.remove("QT_QPA_PLATFORM");
    // Empty when the fixture's display file cannot be read; Start refuses to run in that case.
    environment.insert("DISPLAY", StationRunner::Display());
    return environment;
}

} // namespace

StationRunner::StationRunner(const QString &executable)
    : executable_(executable)
{
    // The work dir becomes the station's working directory, and LogPath looks for its log beneath
    // it.
    QDir().mkpath(WorkDir());
    // A given executable is used where it is; only the default one is copied into the root.
    if (!executable_.isEmpty())
        return;
    executable_ = root_.path() + "/bin/velmora";
    QDir().mkpath(ProgramFolder());
    const QString built = QStringLiteral(VELMORA_EXECUTABLE);
    if (!QFile::copy(built, executable_))
        qWarning() << "StationRunner: cannot copy" << built;
    // The copy gets the built file's permissions so that it can be executed.
    QFile::setPermissions(executable_, QFile::permissions(built));
}

StationRunner::~StationRunner()
{
    // Killed rather than asked to close, so a hung station cannot stall teardown; reaping waits up
    // to 10 s.
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(10000);
    }
}

QString StationRunner::Display()
{
    QFile file(qEnvironmentVariable("VELMORA_XSESSION_DIR") + "/display");
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll()).trimmed();
}

QString StationRunner::Executable() const
{
    return executable_;
}

QString StationRunner::ProgramFolder() const
{
    // Settings and copied files go into a Velmora folder beside the executable.
    return QFileInfo(executable_).absolutePath() + "/Velmora";
}

QString StationRunner::WorkDir() const
{
    return root_.path() + "/work";
}

QString StationRunner::LogPath() const
{
    return WorkDir() + "/logs/Velmora_log.txt";
}

QString StationRunner::OutputPath() const
{
    return root_.path() + "/output.txt";
}

void StationRunner::WriteSettings(const QMap<QString, QVariant> &values) const
{
    ::WriteSettings(ProgramFolder(), values);
}

bool StationRunner::CopyIntoProgramFolder(const QString &source, const QString &name) const
{
    // Removed first because QFile::copy does not overwrite an existing file.
    const QString target = ProgramFolder() + "/" + name;
    QFile::remove(target);
    return QFile::copy(source, target);
}

bool StationRunner::Start()
{
    if (Display().isEmpty()) {
        qWarning() << "StationRunner: no X display; is the xsession fixture running?"
                   << "VELMORA_XSESSION_DIR =" << qEnvironmentVariable("VELMORA_XSESSION_DIR");
        return false;
    }
    if (ownPidVariable_.isEmpty()) {
        process_.setProgram(Executable());
        process_.setArguments({});
    } else {
        // exec keeps the shell's process id, which becomes the station's.
        process_.setProgram("/bin/sh");
        // The shell exports its own pid ($$) under the chosen name and then execs the executable,
        // passed as $0. The station therefore finds its own pid in that variable, and Pid()
        // returns the same value.
        process_.setArguments(
            {"-c", QString("export %1=$$; exec \"$0\"").arg(ownPidVariable_), Executable()});
    }
    process_.setWorkingDirectory(WorkDir());
    QProcessEnvironment environment = StationEnvironment();
    // Variables from SetEnvironment override inherited ones of the same name.
    for (auto it = environment_.cbegin(); it != environment_.cend(); ++it)
        environment.insert(it.key(), it.value());
    process_.setProcessEnvironment(environment);
    // Standard output and error are merged into output.txt, which is truncated on each start;
    // Output() reads it back.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(OutputPath(), QIODevice::Truncate);
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.start();
    if (!process_.waitForStarted(10000)) {
        qWarning() << "StationRunner: cannot start" << Executable() << process_.errorString();
        return false;
    }
    return true;
}

void StationRunner::SetEnvironment(const QString &name, const QString &value)
{
    environment_.insert(name, value);
}

void StationRunner::SetOwnPidVariable(const QString &name)
{
    ownPidVariable_ = name;
}

qint64 StationRunner::Pid() const
{
    return process_.processId();
}

bool StationRunner::IsRunning() const
{
    return process_.state() != QProcess::NotRunning;
}

QByteArray StationRunner::RunXTool(const QString &program, const QStringList &arguments,
                                   int *exitCode, int timeoutMs)
{
    QProcess tool;
    tool.setProcessEnvironment(StationEnvironment());
    tool.setStandardInputFile(QProcess::nullDevice());
    tool.start(program, arguments);
    const bool finished = tool.waitForFinished(timeoutMs);
    // A tool that overruns its timeout is killed, and exitCode reports -1, as it also does for a
    // crash.
    if (!finished)
        tool.kill();
    if (exitCode)
        *exitCode = finished && tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    return tool.readAllStandardOutput();
}

QString StationRunner::FindWindow(const QString &title) const
{
    const qint64 pid = process_.processId();
    // There is no process id before start, so no row could match.
    if (pid <= 0)
        return QString();
    // wmctrl -lp: id, desktop, pid, host, title. Only windows the window
    // manager manages are listed.
    static const QRegularExpression row(R"(^(0x[0-9a-fA-F]+)\s+-?\d+\s+(\d+)\s+\S+\s(.*)$)");
    // A row such as "0x02400003  0 1234 host MainWindow" yields id 0x02400003, pid 1234 and title
    // MainWindow.
    const QStringList lines = QString::fromUtf8(RunXTool("wmctrl", {"-lp"})).split('\n');
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = row.match(line);
        if (!match.hasMatch() || match.captured(2).toLongLong() != pid
            || match.captured(3) != title)
            continue;
        const QString info = QString::fromUtf8(RunXTool("xwininfo", {"-id", match.captured(1)}));
        // A listed window may be unmapped; only a viewable one is returned, otherwise the next
        // matching row is tried.
        if (info.contains("Map State: IsViewable"))
            return match.captured(1);
    }
    return QString();
}

QString StationRunner::WindowId() const
{
    return FindWindow("MainWindow");
}

bool StationRunner::WaitForWindow(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (WindowId().isEmpty()) {
        // Gives up early once the station has exited, since no window will come.
        if (deadline.hasExpired() || !IsRunning())
            return false;
        Pause();
    }
    return true;
}

QRect StationRunner::WindowGeometry() const
{
    const QString id = WindowId();
    if (id.isEmpty())
        return QRect();
    const QString info = QString::fromUtf8(RunXTool("xwininfo", {"-id", id}));
    auto field = [&info](const QString &name) {
        const QRegularExpression pattern("^\\s*" + QRegularExpression::escape(name)
                                             + ":\\s+(-?\\d+)",
                                         QRegularExpression::MultilineOption);
        // A missing field matches nothing, and its empty capture reads as 0.
        return pattern.match(info).captured(1).toInt();
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                 field("Height"));
}

QImage StationRunner::Screenshot() const
{
    // import writes the root window as PNG to standard output; a failed run gives a null image.
    const QByteArray png = RunXTool("import", {"-window", "root", "png:-"});
    return QImage::fromData(png, "PNG");
}

bool StationRunner::PressKey(const QString &keysym, const QString &windowId) const
{
    // An empty id means the station's main window.
    const QString id = windowId.isEmpty() ? WindowId() : windowId;
    if (id.isEmpty())
        return false;
    int exitCode = -1;
    // --sync waits until the window is active so that the key reaches it; --clearmodifiers keeps
    // held modifiers out of the keystroke.
    RunXTool("xdotool", {"windowactivate", "--sync", id, "key", "--clearmodifiers", keysym},
             &exitCode);
    return exitCode == 0;
}

bool StationRunner::Close() const
{
    const QString id = WindowId();
    if (id.isEmpty())
        return false;
    int exitCode = -1;
    // This asks the window manager to close the window; success only means the request was made,
    // and WaitForExit tells whether the station actually left.
    RunXTool("wmctrl", {"-i", "-c", id}, &exitCode);
    return exitCode == 0;
}

bool StationRunner::WaitForExit(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (process_.state() != QProcess::NotRunning) {
        if (deadline.hasExpired())
            return false;
        // Waits in short slices so that the deadline is checked between them.
        process_.waitForFinished(kPollMs);
    }
    return true;
}

int StationRunner::ExitCode() const
{
    return process_.exitCode();
}

QProcess::ExitStatus StationRunner::ExitStatus() const
{
    return process_.exitStatus();
}

QString StationRunner::LogText() const
{
    // The file is read afresh on each call, which lets WaitForLog see lines as the station writes
    // them.
    return ReadTextFile(LogPath());
}

bool StationRunner::WaitForLog(const QString &text, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!LogText().contains(text)) {
        if (deadline.hasExpired())
            return false;
        Pause();
    }
    return true;
}

QString StationRunner::Output() const
{
    return ReadTextFile(OutputPath());
}
