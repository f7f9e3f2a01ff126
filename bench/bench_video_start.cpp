// What a "start" costs: how long Play blocks the calling (GUI) thread and how
// long until the first picture is ready, for the first show after launch and
// the ones after it, each show started as soon as the previous one ended.
// Each mode runs in a fresh process: "cold" plays at once, "warm" calls
// WarmUp at launch and idles a moment first, as the station does before its
// first "start"; the "planar" modes take the decoder's planar pictures, as the
// station's window does.

#include "BenchSupport.h"
#include "VlcMediaPlayer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <cstdio>

namespace {

constexpr int kShows = 4;
constexpr int kIdleAfterWarmUpMs = 1500;
constexpr int kTimeoutMs = 30000;
// A start may block the GUI thread this long at most.
constexpr double kGoalPlayMs = 5;

int RunMode(const QString &mode)
{
    if (!InitVlcInstance())
        return 1;
    const QString file = MediaFile("pattern_1920x1080_30fps_4s.mp4");
    {
        VlcMediaPlayer player;
        const bool planar = mode.endsWith(QLatin1String("planar"));
        player.SetPlanarPictures(planar);
        if (mode.startsWith(QLatin1String("warm"))) {
            player.WarmUp(file);
            QElapsedTimer idle;
            idle.start();
            while (idle.elapsed() < kIdleAfterWarmUpMs)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }

        bool pictured = false;
        bool ended = false;
        QObject receiver;
        QObject::connect(&player, &VlcMediaPlayer::FrameReady, &receiver, [&] {
            // Always take it: an untaken picture keeps the next
            // notice from coming.
            const bool taken
                = planar ? !player.TakePicture().IsNull() : !player.TakeFrame().isNull();
            pictured = pictured || taken;
        });
        QObject::connect(&player, &VlcMediaPlayer::PlaybackStopped, &receiver,
                         [&](quint64 playback) { ended = playback == player.CurrentPlayback(); });

        for (int show = 0; show < kShows; ++show) {
            pictured = false;
            ended = false;
            QElapsedTimer timer;
            timer.start();
            if (!player.Play(file))
                return 1;
            const double playMs = timer.nsecsElapsed() / 1e6;
            while (!pictured && timer.elapsed() < kTimeoutMs)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            const double pictureMs = timer.nsecsElapsed() / 1e6;
            std::printf("%-11s show %d: Play blocked %6.2f ms (goal <= %.0f ms), first picture "
                        "after %6.1f ms\n",
                        qPrintable(mode), show + 1, playMs, kGoalPlayMs, pictureMs);
            std::fflush(stdout);
            while (!ended && timer.elapsed() < kTimeoutMs)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }
    ReleaseVlcInstance();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() > 1)
        return RunMode(arguments.at(1));

    for (const char *mode : {"cold", "warm", "cold-planar", "warm-planar"}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        child.start(app.applicationFilePath(), {QString::fromLatin1(mode)});
        child.waitForFinished(-1);
    }
    return 0;
}
