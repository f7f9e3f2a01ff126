#include "FrameHandover.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstring>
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

// What a player does for every picture around libvlc's rendering, minus the
// rendering itself: libvlc's format set-up once, then per picture the lock,
// the display (the picture goes into the slot, a notification is due) and the
// receiver taking it and dropping its previous picture, as the window does.
void BM_PictureHandover(benchmark::State &state)
{
    VideoPicture latest;
    int notifications = 0;
    FrameHandover frames(
        [](QSize decoded, bool *fileSize) {
            *fileSize = true;
            return decoded;
        },
        [&notifications](const VideoPicture &, bool notify) { notifications += notify; });
    char chroma[5] = "I420";
    unsigned width = kWidth;
    unsigned height = kHeight;
    unsigned pitches[3] = {};
    unsigned lines[3] = {};
    frames.Setup(chroma, &width, &height, pitches, lines);

    for (auto _ : state) {
        void *planes[3] = {};
        void *picture = frames.Lock(planes);
        benchmark::DoNotOptimize(planes[0]);
        frames.Display(picture);
        latest = frames.Take();
    }
    benchmark::DoNotOptimize(latest.Plane(0));
    if (latest.Size() != QSize(kWidth, kHeight) || notifications == 0)
        state.SkipWithError("picture not delivered");
    state.counters["pool_buffers"] = frames.PooledBuffers();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_PictureHandover)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The former way, for comparison: a fresh image per picture, copied from
// the one render buffer.
void BM_CopyIntoNewImage(benchmark::State &state)
{
    const std::vector<unsigned char> frameBuffer = RenderedPicture();
    for (auto _ : state) {
        QImage image(kWidth, kHeight, QImage::Format_ARGB32);
        std::memcpy(image.bits(), frameBuffer.data(), kBytes);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_CopyIntoNewImage)->Unit(benchmark::kMicrosecond)->UseRealTime();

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

// Prints the hand-over beside its floor, measured in this run.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const double time = run.GetAdjustedRealTime();
            if (run.benchmark_name() == "BM_PictureHandover/real_time")
                handover_ = time;
            if (run.benchmark_name() == "BM_Memcpy/real_time")
                memcpy_ = time;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (handover_ > 0 && memcpy_ > 0)
            std::printf("hand-over of one 1080p picture: %.2f us, floor (8 MB memcpy): %.2f us, "
                        "ratio %.4fx (goal <= 0.1x)\n",
                        handover_, memcpy_, handover_ / memcpy_);
    }

private:
    double handover_ = 0;
    double memcpy_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QCoreApplication app(argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
