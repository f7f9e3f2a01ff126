#include "TestPaths.h"
#include "FrameHandover.h"
#include "PictureConverter.h"
#include "TestSupport.h"
#include "VlcLog.h"
#include "VlcMediaPlayer.h"

#include <QThread>
#include <QProcess>
#include <QtTest>

#include <cstring>

#include <chrono>
#include <memory>
#include <mutex>

namespace {

// Generous: decoding under the sanitizers is many times slower.
constexpr int kTimeout = 60000;

// Every pixel within a few steps of the colour: the clips are one colour,
// the way through YUV 4:2:0 rounds a little.
bool IsColour(const QImage &image, QRgb colour)
{
    constexpr int kTolerance = 12;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAbs(qRed(line[x]) - qRed(colour)) > kTolerance
                || qAbs(qGreen(line[x]) - qGreen(colour)) > kTolerance
                || qAbs(qBlue(line[x]) - qBlue(colour)) > kTolerance)
                return false;
        }
    }
    return !image.isNull();
}

// What a player emitted, in emission order, from whichever thread emitted it.
// Direct connections under one lock, so the order is the order of emission.
class Recorder
{
public:
    enum Kind { Picture, Stopped, Time, PlaybackStopped, PlaybackTime };
    struct Entry
    {
        Kind kind;
        QImage image;
        qlonglong time;
        bool onMainThread;
        quint64 playback = 0;
    };

    // Attach after constructing the player, with the recorder declared
    // before it: the player emits until its destructor has returned.
    void Attach(VlcMediaPlayer *player)
    {
        QObject::connect(player, &VlcMediaPlayer::VideoDataOutput, [this](const QImage &image) {
            Add({Picture, image, 0, IsMain()});
        });
        QObject::connect(player, &VlcMediaPlayer::Stopped, [this] {
            Add({Stopped, {}, 0, IsMain()});
        });
        QObject::connect(player, &VlcMediaPlayer::TimeChanged, [this](qlonglong time) {
            Add({Time, {}, time, IsMain()});
        });
        QObject::connect(player, &VlcMediaPlayer::PlaybackStopped, [this](quint64 playback) {
            Add({PlaybackStopped, {}, 0, IsMain(), playback});
        });
        QObject::connect(player, &VlcMediaPlayer::PlaybackTimeChanged,
                         [this](quint64 playback, qlonglong time) {
                             Add({PlaybackTime, {}, time, IsMain(), playback});
                         });
    }

    // Marks the moment the test did something, among the emitted entries.
    int Size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

    bool HasStopOf(quint64 playback) const
    {
        for (const Entry &entry : Entries()) {
            if (entry.kind == PlaybackStopped && entry.playback == playback)
                return true;
        }
        return false;
    }

    // A copy of its own: a shared one would be detached outside the lock.
    QList<Entry> Entries() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return QList<Entry>(entries_.cbegin(), entries_.cend());
    }

    int Count(Kind kind, bool onMainThreadOnly = false) const
    {
        int count = 0;
        for (const Entry &entry : Entries())
            count += entry.kind == kind && (!onMainThreadOnly || entry.onMainThread);
        return count;
    }

    // Index of the first picture of this size, or -1.
    int FirstPictureOfSize(const QSize &size) const
    {
        const QList<Entry> entries = Entries();
        for (int i = 0; i < entries.size(); ++i) {
            if (entries[i].kind == Picture && entries[i].image.size() == size)
                return i;
        }
        return -1;
    }

private:
    static bool IsMain()
    {
        return QThread::currentThread() == QCoreApplication::instance()->thread();
    }

    void Add(const Entry &entry)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.append(entry);
    }

    mutable std::mutex mutex_;
    QList<Entry> entries_;
};

// Counts a signal as the window receives it: queued, on the test thread.
// (QSignalSpy records in the emitting thread, which races with the test.)
template <typename Signal> std::shared_ptr<int> CountQueued(VlcMediaPlayer *player, Signal signal)
{
    auto count = std::make_shared<int>(0);
    QObject::connect(
        player, signal, player, [count] { ++*count; }, Qt::QueuedConnection);
    return count;
}

QString FailureLine(const QString &what, const QString &path)
{
    return QStringLiteral("VlcMediaPlayer::Play %1 \"%2\"").arg(what, path);
}

} // namespace

class TestVlcMediaPlayer final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(InitVlcInstance()); }
    void cleanupTestCase() { ReleaseVlcInstance(); }

    void playDeliversPicturesTimeAndEnd_data();
    void playDeliversPicturesTimeAndEnd();
    void firstPictureIsTheDecodersOwn_data();
    void firstPictureIsTheDecodersOwn();
    void stopEmitsStoppedOnce();
    void playWhilePlayingStopsOldPlaybackFirst();
    void playAfterEndReportsTheEndOnce();
    void deliveredPictureStaysUnchanged_data();
    void deliveredPictureStaysUnchanged();
    void takeFrameGivesTheNewestAndCountsReplaced();
    void bigPicturesDoNotPileUp();
    void handoverNeverRendersIntoAKeptPicture_data();
    void handoverNeverRendersIntoAKeptPicture();
    void oldPlaybackEventsKeepTheirNumber_data();
    void oldPlaybackEventsKeepTheirNumber();
    void filesWithoutPicturesPlayAndEnd_data();
    void filesWithoutPicturesPlayAndEnd();
    void libvlcMessagesReachTheLogOnce();
    void repeatLimiter();
    void playFailure_data();
    void playFailure();
    void playWithoutEngineFails();
};

void TestVlcMediaPlayer::playDeliversPicturesTimeAndEnd_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRgb>("colour");

    QTest::newRow("red 320x240") << "red_320x240_2s.mp4" << QSize(320, 240) << qRgb(255, 0, 0);
    QTest::newRow("audio track first, video 256x144 second")
        << "audiofirst_256x144_2s.mp4" << QSize(256, 144) << qRgb(0, 255, 0);
}

void TestVlcMediaPlayer::playDeliversPicturesTimeAndEnd()
{
    QFETCH(QString, file);
    QFETCH(QSize, size);
    QFETCH(QRgb, colour);

    Recorder recorder;
    VlcMediaPlayer player;
    recorder.Attach(&player);
    QVERIFY(!player.IsPlaying());

    QVERIFY(player.Play(Media(file)));
    QTRY_VERIFY_WITH_TIMEOUT(player.IsPlaying(), kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.Count(Recorder::Stopped) > 0, kTimeout);
    // Ended: the libvlc player still exists but no longer plays.
    QVERIFY(!player.IsPlaying());

    QList<qlonglong> times;
    int pictures = 0;
    for (const Recorder::Entry &entry : recorder.Entries()) {
        if (entry.kind == Recorder::Time)
            times.append(entry.time);
        if (entry.kind != Recorder::Picture)
            continue;
        ++pictures;
        QCOMPARE(entry.image.size(), size);
        QCOMPARE(entry.image.format(), QImage::Format_ARGB32);
        QVERIFY(IsColour(entry.image, colour));
    }
    QVERIFY(pictures > 0);

    // Milliseconds of a 2-second clip: rising, and ending near 2000.
    QVERIFY(times.size() > 1);
    for (int i = 1; i < times.size(); ++i)
        QVERIFY2(times[i - 1] <= times[i], qPrintable(QString::number(times[i])));
    QVERIFY(times.first() < times.last());
    QVERIFY2(times.last() >= 1000 && times.last() <= 2500,
             qPrintable(QString::number(times.last())));
}

void TestVlcMediaPlayer::firstPictureIsTheDecodersOwn_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("planar");
    QTest::newRow("full HD with sound, RV32") << "pattern_1920x1080_30fps_4s.mp4" << false;
    QTest::newRow("full HD with sound, planar") << "pattern_1920x1080_30fps_4s.mp4" << true;
    QTest::newRow("small size, RV32") << "blue_160x120_2s.mp4" << false;
    QTest::newRow("small size, planar") << "blue_160x120_2s.mp4" << true;
}

// What the station shows is what the file holds: the first picture, pixel
// for pixel, as ffmpeg itself decodes it to BGRA; nothing drawn over it, no
// padding rows, no stretch. The decoder's planar picture, converted in the
// station, is that very picture too. On a loaded machine libvlc drops a
// picture that comes too late, so the first one shown may be one of the
// file's next few.
void TestVlcMediaPlayer::firstPictureIsTheDecodersOwn()
{
    QFETCH(QString, file);
    QFETCH(bool, planar);
    constexpr int kCandidates = 10;
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg",
                 {"-nostdin", "-v", "error", "-i", Media(file), "-frames:v",
                  QString::number(kCandidates), "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
    QVERIFY(ffmpeg.waitForFinished(60000));
    const QByteArray expected = ffmpeg.readAllStandardOutput();
    QVERIFY(!expected.isEmpty());

    QList<QImage> pictures;
    QObject receiver; // goes with this row: no late picture reaches the next
    VlcMediaPlayer player;
    if (planar) {
        player.SetPlanarPictures(true);
        connect(
            &player, &VlcMediaPlayer::FrameReady, &receiver,
            [&] {
                const VideoPicture picture = player.TakePicture();
                if (picture.IsNull() || !pictures.isEmpty())
                    return;
                QCOMPARE(picture.GetLayout(),
                         PictureConverter::Available() ? VideoPicture::Layout::I420
                                                       : VideoPicture::Layout::Rgb32);
                pictures.append(picture.ToImage());
            },
            Qt::QueuedConnection);
    } else {
        connect(
            &player, &VlcMediaPlayer::VideoDataOutput, &receiver,
            [&pictures](const QImage &image) { pictures.append(image); }, Qt::QueuedConnection);
    }
    QVERIFY(player.Play(Media(file)));
    QTRY_VERIFY_WITH_TIMEOUT(!pictures.isEmpty(), 20000);
    player.Stop();

    const QImage &first = pictures.first();
    QCOMPARE(first.format(), QImage::Format_ARGB32);
    const qsizetype pictureBytes = first.sizeInBytes();
    QCOMPARE(expected.size(), pictureBytes * kCandidates);
    int match = -1;
    for (int i = 0; i < kCandidates && match < 0; ++i) {
        if (std::memcmp(first.constBits(), expected.constData() + i * pictureBytes,
                        size_t(pictureBytes))
            == 0)
            match = i;
    }
    QVERIFY2(match >= 0, "not one of the file's first pictures, byte for byte");
    if (match > 0)
        qInfo() << "the first picture shown was the file's picture" << match;
}

void TestVlcMediaPlayer::stopEmitsStoppedOnce()
{
    Recorder recorder;
    VlcMediaPlayer player;
    recorder.Attach(&player);

    player.Stop(); // idle: nothing to stop, nothing to report

    QVERIFY(player.Play(Media("green_640x360_4s.mp4")));
    const quint64 playback = player.CurrentPlayback();
    QTRY_VERIFY_WITH_TIMEOUT(player.IsPlaying(), kTimeout);
    QCOMPARE(recorder.Count(Recorder::Stopped), 0);

    player.Stop();
    QVERIFY(!player.IsPlaying());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.Count(Recorder::Stopped), 1, kTimeout);
    QVERIFY(recorder.HasStopOf(playback));

    // Stops are done in call order: once the next file shows a picture, the
    // second Stop has been dealt with, and reported nothing.
    player.Stop();
    QVERIFY(player.Play(Media("blue_160x120_2s.mp4")));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.FirstPictureOfSize({160, 120}) >= 0, kTimeout);
    QCOMPARE(recorder.Count(Recorder::Stopped), 1);
    QCOMPARE(recorder.Count(Recorder::PlaybackStopped), 1);
}

void TestVlcMediaPlayer::playWhilePlayingStopsOldPlaybackFirst()
{
    Recorder recorder;
    VlcMediaPlayer player;
    recorder.Attach(&player);

    QVERIFY(player.Play(Media("green_640x360_4s.mp4")));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.FirstPictureOfSize({640, 360}) >= 0, kTimeout);

    QVERIFY(player.Play(Media("blue_160x120_2s.mp4")));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.FirstPictureOfSize({160, 120}) >= 0, kTimeout);
    const QList<Recorder::Entry> entries = recorder.Entries();
    int stopIndex = -1;
    for (int i = 0; i < entries.size() && stopIndex < 0; ++i) {
        if (entries[i].kind == Recorder::Stopped)
            stopIndex = i;
    }
    QVERIFY(stopIndex >= 0);
    QVERIFY(stopIndex < recorder.FirstPictureOfSize({160, 120}));
    // Nothing of the old file after the stop.
    for (int i = stopIndex + 1; i < entries.size(); ++i)
        QVERIFY(entries[i].kind != Recorder::Picture || entries[i].image.size() == QSize(160, 120));
    QVERIFY(IsColour(entries[recorder.FirstPictureOfSize({160, 120})].image, qRgb(0, 0, 255)));
}

void TestVlcMediaPlayer::playAfterEndReportsTheEndOnce()
{
    Recorder recorder;
    VlcMediaPlayer player;
    recorder.Attach(&player);

    QVERIFY(player.Play(Media("blue_160x120_2s.mp4")));
    const quint64 first = player.CurrentPlayback();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.HasStopOf(first), kTimeout);

    QVERIFY(player.Play(Media("red_320x240_2s.mp4")));
    const quint64 second = player.CurrentPlayback();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.HasStopOf(second), kTimeout);
    // libvlc said "stopped" more often (end reached, a trailing stop, the stop
    // before the next file); each playback's end is told once.
    QVERIFY(recorder.Count(Recorder::Stopped) >= 3);
    QCOMPARE(recorder.Count(Recorder::PlaybackStopped), 2);
}

void TestVlcMediaPlayer::deliveredPictureStaysUnchanged_data()
{
    QTest::addColumn<QString>("next");
    QTest::addColumn<QSize>("nextSize");
    QTest::addColumn<QRgb>("nextColour");

    // Same size: the next file renders into the same pool.
    QTest::newRow("next file of the same size")
        << "cyan_320x240_2s.mp4" << QSize(320, 240) << qRgb(0, 255, 255);
    QTest::newRow("next file of another size")
        << "blue_160x120_2s.mp4" << QSize(160, 120) << qRgb(0, 0, 255);
}

void TestVlcMediaPlayer::deliveredPictureStaysUnchanged()
{
    QFETCH(QString, next);
    QFETCH(QSize, nextSize);
    QFETCH(QRgb, nextColour);

    // Taken the way the window takes pictures: on FrameReady, on this thread.
    QObject receiver;
    QList<QImage> taken;
    auto player = std::make_unique<VlcMediaPlayer>();
    VlcMediaPlayer *raw = player.get();
    connect(raw, &VlcMediaPlayer::FrameReady, &receiver, [raw, &taken] {
        const QImage picture = raw->TakeFrame();
        if (!picture.isNull())
            taken.append(picture);
    });

    QVERIFY(player->Play(Media("red_320x240_2s.mp4")));
    QTRY_VERIFY_WITH_TIMEOUT(!taken.isEmpty(), kTimeout);
    const QImage kept = taken.first();
    QCOMPARE(kept.size(), QSize(320, 240));
    QCOMPARE(kept.format(), QImage::Format_ARGB32);
    QVERIFY(IsColour(kept, qRgb(255, 0, 0)));
    QTRY_VERIFY_WITH_TIMEOUT(taken.size() > 5, kTimeout);
    QVERIFY(IsColour(kept, qRgb(255, 0, 0)));

    taken.clear();
    QVERIFY(player->Play(Media(next)));
    QTRY_VERIFY_WITH_TIMEOUT(taken.size() > 5, kTimeout);
    QCOMPARE(taken.last().size(), nextSize);
    QVERIFY(IsColour(taken.last(), nextColour));
    QVERIFY(IsColour(kept, qRgb(255, 0, 0)));

    player.reset();
    QVERIFY(IsColour(kept, qRgb(255, 0, 0)));
    QVERIFY(IsColour(taken.last(), nextColour));
}

void TestVlcMediaPlayer::takeFrameGivesTheNewestAndCountsReplaced()
{
    Recorder recorder;
    VlcMediaPlayer player;
    recorder.Attach(&player);
    const std::shared_ptr<int> ready = CountQueued(&player, &VlcMediaPlayer::FrameReady);
    QCOMPARE(player.CurrentPlayback(), quint64(0));
    QVERIFY(player.TakeFrame().isNull());

    QVERIFY(player.Play(Media("green_640x360_4s.mp4")));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.Count(Recorder::Picture) > 0, kTimeout);
    // A busy receiver: pictures keep coming, the slot keeps the newest.
    QThread::msleep(1000);
    QCoreApplication::processEvents();
    QCOMPARE(*ready, 1);
    player.Stop();
    const int delivered = recorder.Count(Recorder::Picture);
    QVERIFY2(player.ReplacedFrames() >= 10, qPrintable(QString::number(player.ReplacedFrames())));

    const QImage newest = player.TakeFrame();
    QVERIFY(!newest.isNull());
    QImage last;
    for (const Recorder::Entry &entry : recorder.Entries()) {
        if (entry.kind == Recorder::Picture)
            last = entry.image;
    }
    // The very picture last shown, not a copy of it.
    QCOMPARE(newest.constBits(), last.constBits());
    QCOMPARE(player.ReplacedFrames(), quint64(delivered - 1));
    QVERIFY(player.TakeFrame().isNull());
}

void TestVlcMediaPlayer::bigPicturesDoNotPileUp()
{
    // Nobody takes pictures while the GUI thread is blocked: the slot keeps
    // replacing one picture and no notification piles up.
    VlcMediaPlayer player;
    const std::shared_ptr<int> ready = CountQueued(&player, &VlcMediaPlayer::FrameReady);
    const std::shared_ptr<int> stopped = CountQueued(&player, &VlcMediaPlayer::Stopped);
    QVERIFY(player.Play(Media("pattern_1920x1080_30fps_4s.mp4")));
    QTRY_COMPARE_WITH_TIMEOUT(*ready, 1, kTimeout);
    QCOMPARE(player.TakeFrame().size(), QSize(1920, 1080));

    const quint64 before = player.ReplacedFrames();
    QThread::msleep(2000);
    QCoreApplication::processEvents();
    QCOMPARE(*ready, 2);
    QVERIFY2(player.ReplacedFrames() - before >= 10,
             qPrintable(QString::number(player.ReplacedFrames() - before)));
    QCOMPARE(player.TakeFrame().size(), QSize(1920, 1080));
    QTRY_VERIFY_WITH_TIMEOUT(*stopped > 0, kTimeout);
}

void TestVlcMediaPlayer::handoverNeverRendersIntoAKeptPicture_data()
{
    QTest::addColumn<bool>("planarWanted");
    QTest::addColumn<bool>("fileSize");
    QTest::addColumn<QByteArray>("chroma");

    QTest::newRow("RV32") << false << true << QByteArray("RV32");
    QTest::newRow("planar wanted and the file's size: I420") << true << true << QByteArray("I420");
    // libvlc would scale: only its own conversion gives its pixels.
    QTest::newRow("planar wanted, another size: RV32") << true << false << QByteArray("RV32");
}

void TestVlcMediaPlayer::handoverNeverRendersIntoAKeptPicture()
{
    QFETCH(bool, planarWanted);
    QFETCH(bool, fileSize);
    QFETCH(QByteArray, chroma);

    // Driven the way libvlc's video thread drives it: set-up, then lock and
    // show one picture after the other.
    int notifications = 0;
    auto frames = std::make_unique<FrameHandover>(
        [fileSize](QSize decoded, bool *own) {
            *own = fileSize;
            return decoded;
        },
        [&notifications](const VideoPicture &, bool notify) { notifications += notify; });
    frames->SetPlanarWanted(planarWanted);
    const bool planar = chroma == "I420" && PictureConverter::Available();
    auto setUp = [&](unsigned width, unsigned height) {
        char offered[5] = "I420";
        unsigned pitches[3] = {};
        unsigned lines[3] = {};
        QVERIFY(frames->Setup(offered, &width, &height, pitches, lines) > 0);
        QCOMPARE(QByteArray(offered, 4), planar ? QByteArray("I420") : QByteArray("RV32"));
        QCOMPARE(pitches[0], planar ? width : width * 4);
        QCOMPARE(lines[0], height);
        if (planar) {
            QCOMPARE(pitches[1], width / 2);
            QCOMPARE(pitches[2], width / 2);
            QCOMPARE(lines[2], height / 2);
        }
    };
    // The first byte of each plane gets `value`.
    auto show = [&frames, planar](unsigned char value) {
        void *planes[3] = {};
        void *picture = frames->Lock(planes);
        for (int plane = 0; plane < (planar ? 3 : 1); ++plane)
            *static_cast<unsigned char *>(planes[plane]) = value;
        frames->Display(picture);
    };

    setUp(64, 32);
    show(10);
    const VideoPicture kept = frames->Take();
    QCOMPARE(kept.Size(), QSize(64, 32));
    QCOMPARE(kept.GetLayout(), planar ? VideoPicture::Layout::I420 : VideoPicture::Layout::Rgb32);
    // A receiver that takes nothing: pictures replace each other in the slot
    // and the pool stays small.
    for (int i = 0; i < 50; ++i)
        show(200);
    QCOMPARE(notifications, 2);
    QCOMPARE(frames->Replaced(), quint64(49));
    QVERIFY(frames->PooledBuffers() <= 3);
    for (int plane = 0; plane < (planar ? 3 : 1); ++plane)
        QCOMPARE(kept.Plane(plane)[0], uchar(10));

    // Another size: a new pool, the kept picture untouched.
    setUp(32, 16);
    show(100);
    QCOMPARE(frames->Take().Size(), QSize(32, 16));
    frames.reset();
    for (int plane = 0; plane < (planar ? 3 : 1); ++plane)
        QCOMPARE(kept.Plane(plane)[0], uchar(10));
    QCOMPARE(kept.Size(), QSize(64, 32));
}

void TestVlcMediaPlayer::oldPlaybackEventsKeepTheirNumber_data()
{
    QTest::addColumn<QString>("when");

    QTest::newRow("second Play once the end and the trailing stop are in") << "after end";
    QTest::newRow("second Play as soon as the end arrives") << "at end";
    QTest::newRow("second Play while the first plays") << "during";
    QTest::newRow("second Play right after the first") << "at once";
    QTest::newRow("second Play after Stop") << "after stop";
}

void TestVlcMediaPlayer::oldPlaybackEventsKeepTheirNumber()
{
    QFETCH(QString, when);

    Recorder recorder;
    VlcMediaPlayer player;
    recorder.Attach(&player);
    // The window's way: the end of the playback it started, delivered queued.
    QObject window;
    quint64 showPlayback = 0;
    quint64 endedPlayback = 0;
    QMap<quint64, int> showEnds;
    qlonglong showEndTime = -1;
    qlonglong lastTime = 0;
    connect(&player, &VlcMediaPlayer::PlaybackTimeChanged, &window,
            [&](quint64 playback, qlonglong time) {
                if (playback == showPlayback)
                    lastTime = time;
            });
    connect(&player, &VlcMediaPlayer::PlaybackStopped, &window, [&](quint64 playback) {
        QVERIFY(playback != showPlayback || showPlayback != endedPlayback);
        if (playback != showPlayback)
            return;
        ++showEnds[playback];
        showEndTime = lastTime;
        endedPlayback = playback;
        if (when == "at end" && playback == 1) {
            QVERIFY(player.Play(Media("red_320x240_2s.mp4")));
            showPlayback = player.CurrentPlayback();
            lastTime = 0;
        }
    });

    QVERIFY(player.Play(Media("blue_160x120_2s.mp4")));
    const quint64 first = player.CurrentPlayback();
    QVERIFY(first != 0);
    showPlayback = first;

    if (when == "after end") {
        // libvlc reports the end, then a stop from its own thread.
        QTRY_VERIFY_WITH_TIMEOUT(recorder.Count(Recorder::Stopped) == 2, kTimeout);
    } else if (when == "during") {
        QTRY_VERIFY_WITH_TIMEOUT(recorder.Count(Recorder::Picture) > 0, kTimeout);
    } else if (when == "after stop") {
        QTRY_VERIFY_WITH_TIMEOUT(recorder.Count(Recorder::Picture) > 0, kTimeout);
        player.Stop();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.HasStopOf(first), kTimeout);
    }
    if (when == "at end") {
        QTRY_VERIFY_WITH_TIMEOUT(showPlayback != first, kTimeout);
    } else {
        QVERIFY(player.Play(Media("red_320x240_2s.mp4")));
        showPlayback = player.CurrentPlayback();
        lastTime = 0;
    }
    const quint64 second = showPlayback;
    QVERIFY(second > first);

    // The second show ends once, at the end of its own file.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.HasStopOf(second), kTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(showEnds.value(second), 1, kTimeout);
    // The first show ended at most once: by its end, or by its stop when the
    // window still waited for it.
    QVERIFY(showEnds.value(first) <= 1);
    QVERIFY2(showEndTime >= 1000, qPrintable(QString::number(showEndTime)));

    // Tagged as raised: nothing of the first playback after the second began.
    bool secondBegan = false;
    QList<quint64> stops;
    for (const Recorder::Entry &entry : recorder.Entries()) {
        if (entry.kind == Recorder::PlaybackStopped)
            stops.append(entry.playback);
        if (entry.kind != Recorder::PlaybackStopped && entry.kind != Recorder::PlaybackTime)
            continue;
        QVERIFY(entry.playback == first || entry.playback == second);
        secondBegan = secondBegan || entry.playback == second;
        QVERIFY2(!secondBegan || entry.playback == second, qPrintable(when));
    }
    // Each playback's stop is told once, whatever libvlc repeats.
    QCOMPARE(stops, QList<quint64>({first, second}));
}

void TestVlcMediaPlayer::filesWithoutPicturesPlayAndEnd_data()
{
    QTest::addColumn<QString>("file");

    // libvlc opens any file; one it cannot read ends at once.
    QTest::newRow("text file named .mp4") << "notvideo.mp4";
    QTest::newRow("sound only") << "tone_2s.m4a";
}

void TestVlcMediaPlayer::filesWithoutPicturesPlayAndEnd()
{
    QFETCH(QString, file);

    Recorder recorder;
    VlcMediaPlayer player;
    recorder.Attach(&player);
    QVERIFY(player.Play(Media(file)));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.HasStopOf(player.CurrentPlayback()), kTimeout);
    QCOMPARE(recorder.Count(Recorder::Picture), 0);
    QVERIFY(player.TakeFrame().isNull());
    QVERIFY(!player.IsPlaying());
}

void TestVlcMediaPlayer::libvlcMessagesReachTheLogOnce()
{
    LogCapture log;
    // A new instance starts with no message seen.
    ReleaseVlcInstance();
    QVERIFY(InitVlcInstance());
    log.Clear();
    const QString path = Media("notvideo.mp4");
    const QString line = QStringLiteral("error: Could not open %1").arg(path);
    {
        Recorder recorder;
        VlcMediaPlayer player;
        recorder.Attach(&player);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(player.Play(path));
            const quint64 playback = player.CurrentPlayback();
            QTRY_VERIFY_WITH_TIMEOUT(recorder.HasStopOf(playback), kTimeout);
        }
    }
    // Three plays in well under the repeat window: written once, counted.
    QCOMPARE(log.Lines().filter(line).size(), 1);
    QVERIFY(log.Lines().filter(line).first().startsWith("libvlc "));

    ReleaseVlcInstance();
    const QStringList told = log.Lines().filter(line);
    QCOMPARE(told.size(), 2);
    QVERIFY2(told.last().contains("(repeated 2 more times since)"), qPrintable(told.last()));
    QVERIFY(InitVlcInstance());
}

void TestVlcMediaPlayer::repeatLimiter()
{
    using namespace std::chrono_literals;
    RepeatLimiter limiter(5s);
    const RepeatLimiter::Clock::time_point start;
    QCOMPARE(limiter.Admit("a", start), 0);
    QCOMPARE(limiter.Admit("a", start + 1s), -1);
    QCOMPARE(limiter.Admit("b", start + 1s), 0);
    QCOMPARE(limiter.Admit("a", start + 4s), -1);
    // The window counts from the last written copy.
    QCOMPARE(limiter.Admit("a", start + 5s), 2);
    QCOMPARE(limiter.Admit("a", start + 6s), -1);
    const std::vector<std::pair<std::string, int>> untold = limiter.TakeSuppressed();
    QCOMPARE(untold.size(), size_t(1));
    QCOMPARE(untold.front().first, std::string("a"));
    QCOMPARE(untold.front().second, 1);
    QVERIFY(limiter.TakeSuppressed().empty());
    QCOMPARE(limiter.Admit("a", start + 7s), 0);
}

void TestVlcMediaPlayer::playFailure_data()
{
    QTest::addColumn<QString>("path");

    QTest::newRow("directory") << QStringLiteral(VELMORA_MEDIA_DIR);
    QTest::newRow("missing file") << Media("missing.mp4");
    QTest::newRow("empty path") << QString();
}

void TestVlcMediaPlayer::playFailure()
{
    QFETCH(QString, path);

    Recorder recorder;
    VlcMediaPlayer player;
    recorder.Attach(&player);
    QVERIFY(player.Play(Media("green_640x360_4s.mp4")));
    const quint64 playback = player.CurrentPlayback();
    QTRY_VERIFY_WITH_TIMEOUT(player.IsPlaying(), kTimeout);

    QTest::ignoreMessage(QtDebugMsg, qPrintable(FailureLine("path is not file:", path)));
    QVERIFY(!player.Play(path));

    // The show that was playing goes on.
    QVERIFY(player.IsPlaying());
    QCOMPARE(player.CurrentPlayback(), playback);
    QCOMPARE(recorder.Count(Recorder::Stopped), 0);
}

void TestVlcMediaPlayer::playWithoutEngineFails()
{
    ReleaseVlcInstance();
    ReleaseVlcInstance(); // without an instance: nothing to do
    QVERIFY(!GetVlcInstance());

    {
        VlcMediaPlayer player;
        const QString path = Media("red_320x240_2s.mp4");
        QTest::ignoreMessage(QtDebugMsg, qPrintable(FailureLine("no libvlc instance:", path)));
        QVERIFY(!player.Play(path));
        QVERIFY(!player.IsPlaying());
        QCOMPARE(player.CurrentPlayback(), quint64(0));
        player.WarmUp(path);
        player.Stop();
        QVERIFY(player.TakeFrame().isNull());
    }

    QVERIFY(InitVlcInstance());
}

QTEST_GUILESS_MAIN(TestVlcMediaPlayer)
#include "tst_vlcmediaplayer.moc"
