// Plays the 1080p fixture with the GUI thread blocked for 2 s during playback
// and prints how much the process grew meanwhile and how many pictures reached
// the receiver or were replaced unseen. Two receivers in the same run: the
// window's way (FrameReady, TakeFrame) and, for comparison, the former way
// (every picture as its own queued VideoDataOutput).

#include "BenchSupport.h"
#include "VlcMediaPlayer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

constexpr int kBlockMs = 2000;
constexpr double kGoalMb = 64;
constexpr int kTimeoutMs = 30000;

struct Figures
{
    double growthMb = 0;
    int pictures = 0;
    quint64 replaced = 0;
};

bool WaitUntil(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < kTimeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

Figures Run(bool queuedPictures)
{
    Figures figures;
    VlcMediaPlayer player;
    QObject receiver;
    bool ended = false;
    QObject::connect(&player, &VlcMediaPlayer::PlaybackStopped, &receiver,
                     [&ended](quint64) { ended = true; });
    if (queuedPictures) {
        QObject::connect(
            &player, &VlcMediaPlayer::VideoDataOutput, &receiver,
            [&figures](const QImage &) { ++figures.pictures; }, Qt::QueuedConnection);
    } else {
        QObject::connect(&player, &VlcMediaPlayer::FrameReady, &receiver, [&] {
            if (!player.TakeFrame().isNull())
                ++figures.pictures;
        });
    }

    if (!player.Play(MediaFile("pattern_1920x1080_30fps_4s.mp4")))
        return figures;
    WaitUntil([&] { return figures.pictures >= 10; });

    const int64_t before = ResidentBytes();
    std::atomic<bool> sampling{true};
    std::atomic<int64_t> peak{before};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max<int64_t>(peak, ResidentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    QThread::msleep(kBlockMs); // the GUI thread is busy
    WaitUntil([&] { return ended; });
    sampling = false;
    sampler.join();

    figures.growthMb = static_cast<double>(peak - before) / (1024.0 * 1024.0);
    figures.replaced = player.ReplacedFrames();
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!InitVlcInstance())
        return 1;
    const Figures slot = Run(false);
    const Figures queued = Run(true);
    ReleaseVlcInstance();

    std::printf("memory growth with the GUI thread blocked %d ms during 1080p30 playback\n",
                kBlockMs);
    std::printf("%-34s %10s %10s %10s %12s\n", "receiver", "growth MB", "goal MB", "pictures",
                "replaced");
    std::printf("%-34s %10.1f %10.0f %10d %12llu\n", "FrameReady + TakeFrame", slot.growthMb,
                kGoalMb, slot.pictures, static_cast<unsigned long long>(slot.replaced));
    std::printf("%-34s %10.1f %10s %10d %12s\n", "queued VideoDataOutput (former)", queued.growthMb,
                "-", queued.pictures, "-");
    std::printf("pictures in the file: 120\n");
    return 0;
}
