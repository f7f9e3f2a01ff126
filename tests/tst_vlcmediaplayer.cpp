#include "TestPaths.h"
#include "VlcMediaPlayer.h"

#include <QThread>
#include <QtTest>

#include <memory>
#include <mutex>

namespace {

// Generous: decoding under the sanitizers is many times slower.
constexpr int kTimeout = 60000;

QString Media(const QString &name)
{
    return QStringLiteral(VELMORA_MEDIA_DIR) + QLatin1Char('/') + name;
}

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
    enum Kind { Picture, Stopped, Time };
    struct Entry
    {
        Kind kind;
        QImage image;
        qlonglong time;
        bool onMainThread;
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
    void stopEmitsStoppedOnCallingThreadOnce();
    void playWhilePlayingStopsOldPlayerFirst();
    void playAfterEndEmitsStoppedAgain();
    void deliveredImageOwnsItsPixels();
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

void TestVlcMediaPlayer::stopEmitsStoppedOnCallingThreadOnce()
{
    Recorder recorder;
    VlcMediaPlayer player;
    recorder.Attach(&player);

    player.Stop(); // idle: nothing to stop, nothing to report
    QCOMPARE(recorder.Count(Recorder::Stopped), 0);

    QVERIFY(player.Play(Media("green_640x360_4s.mp4")));
    QTRY_VERIFY_WITH_TIMEOUT(player.IsPlaying(), kTimeout);
    QCOMPARE(recorder.Count(Recorder::Stopped), 0);

    player.Stop();
    QCOMPARE(recorder.Count(Recorder::Stopped), 1);
    QCOMPARE(recorder.Count(Recorder::Stopped, true), 1);
    QVERIFY(!player.IsPlaying());

    player.Stop();
    QCOMPARE(recorder.Count(Recorder::Stopped), 1);
}

void TestVlcMediaPlayer::playWhilePlayingStopsOldPlayerFirst()
{
    Recorder recorder;
    VlcMediaPlayer player;
    recorder.Attach(&player);

    QVERIFY(player.Play(Media("green_640x360_4s.mp4")));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.FirstPictureOfSize({640, 360}) >= 0, kTimeout);

    QVERIFY(player.Play(Media("blue_160x120_2s.mp4")));
    // The old player's Stopped came out inside Play, on this thread.
    QCOMPARE(recorder.Count(Recorder::Stopped, true), 1);

    QTRY_VERIFY_WITH_TIMEOUT(recorder.FirstPictureOfSize({160, 120}) >= 0, kTimeout);
    const QList<Recorder::Entry> entries = recorder.Entries();
    int stopIndex = -1;
    for (int i = 0; i < entries.size() && stopIndex < 0; ++i) {
        if (entries[i].kind == Recorder::Stopped && entries[i].onMainThread)
            stopIndex = i;
    }
    QVERIFY(stopIndex < recorder.FirstPictureOfSize({160, 120}));
    // Nothing of the old file after the stop.
    for (int i = stopIndex + 1; i < entries.size(); ++i)
        QVERIFY(entries[i].kind != Recorder::Picture || entries[i].image.size() == QSize(160, 120));
    QVERIFY(IsColour(entries[recorder.FirstPictureOfSize({160, 120})].image, qRgb(0, 0, 255)));
}

void TestVlcMediaPlayer::playAfterEndEmitsStoppedAgain()
{
    Recorder recorder;
    VlcMediaPlayer player;
    recorder.Attach(&player);

    QVERIFY(player.Play(Media("blue_160x120_2s.mp4")));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.Count(Recorder::Stopped) > 0, kTimeout);
    QCOMPARE(recorder.Count(Recorder::Stopped, true), 0);

    QVERIFY(player.Play(Media("red_320x240_2s.mp4")));
    QCOMPARE(recorder.Count(Recorder::Stopped, true), 1);
    QTRY_VERIFY_WITH_TIMEOUT(player.IsPlaying(), kTimeout);
}

void TestVlcMediaPlayer::deliveredImageOwnsItsPixels()
{
    // Received the way the window receives pictures: queued, on this thread.
    QObject receiver;
    QList<QImage> received;
    auto player = std::make_unique<VlcMediaPlayer>();
    connect(
        player.get(), &VlcMediaPlayer::VideoDataOutput, &receiver,
        [&received](const QImage &image) { received.append(image); }, Qt::QueuedConnection);

    QVERIFY(player->Play(Media("red_320x240_2s.mp4")));
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), kTimeout);
    const QImage kept = received.first();
    QVERIFY(IsColour(kept, qRgb(255, 0, 0)));

    // Same size: the next file renders into the same buffer.
    received.clear();
    QVERIFY(player->Play(Media("cyan_320x240_2s.mp4")));
    QTRY_VERIFY_WITH_TIMEOUT(received.size() > 2, kTimeout);
    QCOMPARE(received.last().size(), QSize(320, 240));
    QVERIFY(IsColour(received.last(), qRgb(0, 255, 255)));
    QVERIFY(IsColour(kept, qRgb(255, 0, 0)));

    player.reset();
    QVERIFY(IsColour(kept, qRgb(255, 0, 0)));
    QVERIFY(IsColour(received.last(), qRgb(0, 255, 255)));
}

void TestVlcMediaPlayer::playFailure_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("keepsPlaying");

    const QString notFile = QStringLiteral("path is not file:");
    const QString noVideo = QStringLiteral("no video track information:");
    QTest::newRow("directory") << QStringLiteral(VELMORA_MEDIA_DIR) << notFile << true;
    QTest::newRow("missing file") << Media("missing.mp4") << notFile << true;
    QTest::newRow("empty path") << QString() << notFile << true;
    // libvlc makes a media and a player of any file; parsing finds no tracks.
    QTest::newRow("text file named .mp4") << Media("notvideo.mp4") << noVideo << false;
    QTest::newRow("sound only") << Media("tone_2s.m4a") << noVideo << false;
}

void TestVlcMediaPlayer::playFailure()
{
    QFETCH(QString, path);
    QFETCH(QString, line);
    QFETCH(bool, keepsPlaying);

    Recorder recorder;
    VlcMediaPlayer player;
    recorder.Attach(&player);
    QVERIFY(player.Play(Media("green_640x360_4s.mp4")));
    QTRY_VERIFY_WITH_TIMEOUT(player.IsPlaying(), kTimeout);

    QTest::ignoreMessage(QtDebugMsg, qPrintable(FailureLine(line, path)));
    QVERIFY(!player.Play(path));

    QCOMPARE(player.IsPlaying(), keepsPlaying);
    // Only a failure past the path check stops the show that was playing.
    QCOMPARE(recorder.Count(Recorder::Stopped, true), keepsPlaying ? 0 : 1);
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
    }

    QVERIFY(InitVlcInstance());
}

QTEST_GUILESS_MAIN(TestVlcMediaPlayer)
#include "tst_vlcmediaplayer.moc"
