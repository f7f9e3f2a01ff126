#include "FrameCopy.h"
#include "VlcMediaPlayer.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kBytes = static_cast<size_t>(kWidth) * kHeight * 4; // 8294400

std::vector<unsigned char> RenderedPicture()
{
    // Any content will do; not zero so that no page is left untouched.
    return std::vector<unsigned char>(kBytes, 0x5a);
}

// What a player does for every picture between libvlc's lock and unlock
// callbacks, minus libvlc's own rendering: take the frame lock, copy the
// picture into an image of its own, emit it through the player's signal to a
// receiver connected queued (as the window is), release the lock. The
// receiver keeps the latest picture, as the window does; delivering the
// posted event is part of each iteration.
void BM_PictureHandover(benchmark::State &state)
{
    std::mutex frameMutex;
    const std::vector<unsigned char> frameBuffer = RenderedPicture();
    VlcMediaPlayer player; // no libvlc needed: only its signal is used
    QObject receiver;
    QImage latest;
    QObject::connect(
        &player, &VlcMediaPlayer::VideoDataOutput, &receiver,
        [&latest](const QImage &image) { latest = image; }, Qt::QueuedConnection);

    for (auto _ : state) {
        frameMutex.lock();
        emit player.VideoDataOutput(CopyFrame(frameBuffer.data(), kWidth, kHeight));
        frameMutex.unlock();
        QCoreApplication::sendPostedEvents(&receiver, QEvent::MetaCall);
    }
    benchmark::DoNotOptimize(latest.constBits());
    if (latest.size() != QSize(kWidth, kHeight))
        state.SkipWithError("picture not delivered");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_PictureHandover)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The copy alone: a fresh image per picture, as the hand-over makes.
void BM_CopyFrame(benchmark::State &state)
{
    const std::vector<unsigned char> frameBuffer = RenderedPicture();
    for (auto _ : state) {
        QImage image = CopyFrame(frameBuffer.data(), kWidth, kHeight);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_CopyFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: the same bytes into a destination that is already mapped.
void BM_Memcpy(benchmark::State &state)
{
    const std::vector<unsigned char> source = RenderedPicture();
    std::vector<unsigned char> destination(kBytes, 0);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Queued signals need an application object to post to.
    QCoreApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
