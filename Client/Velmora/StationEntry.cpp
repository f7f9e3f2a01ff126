#include "StationEntry.h"

#include "LogBridge.h"
#include "MainWindow.h"
#include "ServiceNotifier.h"
#include "TerminationSignals.h"
#include "VlcMediaPlayer.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QTimer>

namespace {

constexpr int kWindowDelayMs = 50;
constexpr int kCleanupWaitMs = 30000;

void RunCleanupScript()
{
    const QString folder = ProgramFolder();
    QProcess script;
    script.setWorkingDirectory(folder);
    // A missing or unstartable script is not an error: the wait returns at once.
    script.start(folder + "/kill.bat", QStringList(), QIODevice::ReadWrite);
    script.waitForFinished(kCleanupWaitMs);
}

} // namespace

QString ProgramFolder()
{
    return QCoreApplication::applicationDirPath() + "/Velmora";
}

int RunStation(int argc, char **argv)
{
    QApplication app(argc, argv);
    InstallLogBridge("Velmora_log", "logs/Velmora_log.txt", 5);
    if (!InitVlcInstance())
        qCritical() << "RunStation"
                    << "libvlc instance could not be created: no show can play";

    // A stop from the service manager or the terminal ends the station like
    // closing its window does, so the clean-up below still runs.
    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::Received, &app,
                     [](int signalNumber) {
                         qWarning() << "RunStation"
                                    << "signal" << signalNumber << "received: closing";
                         if (MainWindow *window = GetMainWindow())
                             window->close();
                         QCoreApplication::quit();
                     });
    ServiceNotifier notifier;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &notifier,
                     &ServiceNotifier::NotifyStopping);

    // The window is created inside the event loop; it lives until the process
    // ends and is never deleted.
    QTimer::singleShot(kWindowDelayMs, [&notifier] {
        auto *window = new MainWindow(nullptr);
        window->showFullScreen();
        notifier.NotifyReady();
    });

    const int result = app.exec();
    ReleaseVlcInstance();
    RunCleanupScript();
    ShutdownLogBridge();
    return result;
}
