#pragma once

#include <QByteArray>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

// Runs the real station executable the way a station does, on the X session
// of the xsession fixture ($VELMORA_XSESSION_DIR/display). Each runner owns a
// temporary tree:
//   bin/velmora     a copy of the built executable (a copy, not a link: the
//                   program finds its folder from its own resolved path)
//   bin/Velmora/    the program folder (settings, still picture, kill.bat)
//   work/           the working directory; the log lands in work/logs/
//   output.txt      the station's stdout and stderr (libvlc is chatty)
// Given an executable (an unpacked package's), the runner runs that one where
// it lies, with the program folder beside it, and keeps only work/ and
// output.txt in its own tree.
// The X tools (wmctrl, xdotool, xprop, xwininfo, import) run on the same
// display. Everything runs on the test's thread; the waits poll.
// The destructor kills a station that is still running.
class StationRunner
{
public:
    explicit StationRunner(const QString &executable = QString());
    ~StationRunner();

    StationRunner(const StationRunner &) = delete;
    StationRunner &operator=(const StationRunner &) = delete;

    // The display of the fixture, e.g. ":1"; empty when there is none.
    static QString Display();

    QString Executable() const;
    QString ProgramFolder() const;
    QString WorkDir() const;
    QString LogPath() const; // WorkDir()/logs/Velmora_log.txt
    QString OutputPath() const;

    // Writes ProgramFolder()/setting.ini (General section).
    void WriteSettings(const QMap<QString, QVariant> &values) const;
    // Copies `source` into the program folder as `name`.
    bool CopyIntoProgramFolder(const QString &source, const QString &name) const;

    // Adds a variable to the station's environment for the next Start().
    void SetEnvironment(const QString &name, const QString &value);
    // Sets `name` to the station's own process id at start, as a service
    // manager sets WATCHDOG_PID (the station is exec'd from a shell).
    void SetOwnPidVariable(const QString &name);

    // Starts the station in WorkDir() with DISPLAY set and without the
    // offscreen platform the test process itself runs on.
    bool Start();
    qint64 Pid() const;
    bool IsRunning() const;

    // Waits until the station's window titled "MainWindow" is managed by the
    // window manager and viewable. (The photo overlay is titled "Form".)
    bool WaitForWindow(int timeoutMs = 20000);
    // The X id of that window ("0x..." as wmctrl gives it) or empty. Looked up
    // anew on each call: changing window flags may make a new X window.
    QString WindowId() const;
    // Position and size on the root window; null when there is no window.
    QRect WindowGeometry() const;
    // The whole screen as the compositor shows it; null on failure.
    QImage Screenshot() const;
    // Sends `keysym` (an X key name such as "t" or "Return") as a press and a
    // release through XTEST to the focused window, after focusing `windowId`
    // (the main window when empty).
    bool PressKey(const QString &keysym, const QString &windowId = QString()) const;

    // Asks the window manager to close the main window (WM_DELETE_WINDOW),
    // as the system's close shortcut does.
    bool Close() const;
    // Waits for the process to end; then ExitCode() and ExitStatus() hold.
    bool WaitForExit(int timeoutMs = 40000);
    int ExitCode() const;
    QProcess::ExitStatus ExitStatus() const;

    // The log file as it stands: lines reach it through the 5 s periodic
    // flush while running, and fully at exit.
    QString LogText() const;
    bool WaitForLog(const QString &text, int timeoutMs = 15000) const;
    QString Output() const;

    // Runs an X tool on the station's display; its standard output.
    static QByteArray RunXTool(const QString &program, const QStringList &arguments,
                               int *exitCode = nullptr, int timeoutMs = 20000);
    // The X id ("0x...") of a managed, viewable window of the station with
    // exactly this title, or empty.
    QString FindWindow(const QString &title) const;

private:
    QTemporaryDir root_;
    QString executable_;
    QMap<QString, QString> environment_;
    QString ownPidVariable_;
    QProcess process_;
};
