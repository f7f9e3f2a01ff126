#include "TestPaths.h"
#include "TestSupport.h"
#include "VlcMediaPlayer.h"

#include <QThread>
#include <QtTest>

#include <mutex>

namespace {

// Generous: decoding under the sanitizers is many times slower.
constexpr int kTimeout = 60000;

// The clips are of one colour each; name it from the centre pixel, allowing
// for the rounding of YUV 4:2:0 and scaling.
QString ColourName(const QImage &image)
{
    if (image.isNull())
        return QStringLiteral("none");
    const QRgb pixel = image.pixel(image.width() / 2, image.height() / 2);
    auto near = [](int value, int target) { return qAbs(value - target) <= 16; };
    const struct
    {
        const char *name;
        QRgb colour;
    } known[] = {{"red", qRgb(255, 0, 0)}, {"blue", qRgb(0, 0, 255)}, {"green", qRgb(0, 255, 0)}};
    for (const auto &k : known) {
        if (near(qRed(pixel), qRed(k.colour)) && near(qGreen(pixel), qGreen(k.colour))
            && near(qBlue(pixel), qBlue(k.colour)))
            return QString::fromLatin1(k.name);
    }
    return QStringLiteral("other");
}

// What the list player emitted, in emission order, as a short trace:
// pictures by colour (repeats folded into one), "stopped", and the picture
// sizes seen. Direct connections under one lock; no images are kept, the
// default pictures are 8 MB each.
class Trace
{
public:
    // Attach after constructing the player, with the trace declared before
    // it: the player emits until its destructor has returned.
    void Attach(VlcMediaListPlayer *player)
    {
        QObject::connect(player, &VlcMediaListPlayer::VideoDataOutput, [this](const QImage &image) {
            const QString colour = ColourName(image);
            std::lock_guard<std::mutex> lock(mutex_);
            if (image.format() != QImage::Format_ARGB32)
                formatsOk_ = false;
            if (!sizes_.contains(image.size()))
                sizes_.append(image.size());
            if (events_.isEmpty() || events_.last() != colour)
                events_.append(colour);
        });
        QObject::connect(player, &VlcMediaListPlayer::Stopped, [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.append(QStringLiteral("stopped"));
            if (QThread::currentThread() == QCoreApplication::instance()->thread())
                ++stoppedOnMain_;
        });
    }

    // Copies of their own: a shared copy would be detached outside the lock.
    QStringList Events() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return QStringList(events_.cbegin(), events_.cend());
    }
    QList<QSize> Sizes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return QList<QSize>(sizes_.cbegin(), sizes_.cend());
    }
    bool FormatsOk() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return formatsOk_;
    }
    int StoppedOnMain() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stoppedOnMain_;
    }

    // Whether the events hold these ones in this order, others between them
    // allowed: libvlc reports the end of a file more than once (end reached,
    // then stopped), and its video output may show the last picture of a file
    // again after the end was reported.
    bool InOrder(const QStringList &wanted) const
    {
        int next = 0;
        for (const QString &event : Events()) {
            if (next < wanted.size() && event == wanted[next])
                ++next;
        }
        return next == wanted.size();
    }

private:
    mutable std::mutex mutex_;
    QStringList events_;
    QList<QSize> sizes_;
    bool formatsOk_ = true;
    int stoppedOnMain_ = 0;
};

} // namespace

class TestVlcMediaListPlayer final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(InitVlcInstance()); }
    void cleanupTestCase() { ReleaseVlcInstance(); }

    void picturesHaveTheFormatSize_data();
    void picturesHaveTheFormatSize();
    void stoppedAfterEachFile();
    void loopModeRestartsTheList();
    void takeFrameGivesTheNewest();
    void playWithEmptyListReturnsTrue();
    void isPlayingBeforePlayAndAfterStop();
    void inertWithoutEngine();
};

void TestVlcMediaListPlayer::picturesHaveTheFormatSize_data()
{
    QTest::addColumn<QSize>("format"); // invalid: SetFormat not called
    QTest::addColumn<QSize>("size");

    QTest::newRow("default renders 1920x1080") << QSize() << QSize(1920, 1080);
    QTest::newRow("SetFormat 320x180") << QSize(320, 180) << QSize(320, 180);
}

void TestVlcMediaListPlayer::picturesHaveTheFormatSize()
{
    QFETCH(QSize, format);
    QFETCH(QSize, size);

    Trace trace;
    VlcMediaListPlayer player;
    trace.Attach(&player);
    if (format.isValid())
        player.SetFormat(format.width(), format.height());
    player.AddFiles({Media("blue_160x120_2s.mp4")});
    QVERIFY(player.Play());

    QTRY_VERIFY_WITH_TIMEOUT(trace.Events().contains("stopped"), kTimeout);
    QCOMPARE(trace.Sizes(), QList<QSize>({size}));
    QVERIFY(trace.FormatsOk());
    QCOMPARE(trace.Events().first(), QStringLiteral("blue"));
}

void TestVlcMediaListPlayer::stoppedAfterEachFile()
{
    Trace trace;
    VlcMediaListPlayer player;
    trace.Attach(&player);
    player.SetFormat(160, 120);
    player.AddFiles({Media("blue_160x120_2s.mp4"), Media("red_320x240_2s.mp4")});
    QVERIFY(player.Play());

    QTRY_VERIFY_WITH_TIMEOUT(trace.InOrder({"blue", "stopped", "red", "stopped"}), kTimeout);
    // The first file ended before the second one showed anything.
    const QStringList events = trace.Events();
    QVERIFY(events.indexOf("stopped") < events.indexOf("red"));
}

void TestVlcMediaListPlayer::loopModeRestartsTheList()
{
    Trace trace;
    VlcMediaListPlayer player;
    trace.Attach(&player);
    player.SetFormat(160, 120);
    player.SetPlaybackMode(libvlc_playback_mode_loop);
    player.AddFiles({Media("blue_160x120_2s.mp4"), Media("red_320x240_2s.mp4")});
    QVERIFY(player.Play());

    QTRY_VERIFY_WITH_TIMEOUT(trace.InOrder({"blue", "stopped", "red", "stopped", "blue"}),
                             kTimeout);
    QVERIFY(player.IsPlaying());
    player.Stop();
    QVERIFY(!player.IsPlaying());
}

void TestVlcMediaListPlayer::takeFrameGivesTheNewest()
{
    VlcMediaListPlayer player;
    QObject receiver;
    QList<QImage> taken;
    connect(&player, &VlcMediaListPlayer::FrameReady, &receiver, [&player, &taken] {
        const QImage picture = player.TakeFrame();
        if (!picture.isNull())
            taken.append(picture);
    });
    int stopped = 0;
    connect(
        &player, &VlcMediaListPlayer::Stopped, &receiver, [&stopped] { ++stopped; },
        Qt::QueuedConnection);
    player.SetFormat(320, 180);
    player.AddFiles({Media("blue_160x120_2s.mp4"), Media("red_320x240_2s.mp4")});
    QVERIFY(player.Play());

    QTRY_VERIFY_WITH_TIMEOUT(!taken.isEmpty(), kTimeout);
    const QImage first = taken.first();
    // A busy receiver: one notification waits, the slot keeps the newest.
    QThread::msleep(500);
    QVERIFY(player.ReplacedFrames() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(stopped >= 2 && ColourName(taken.last()) == "red", kTimeout);
    for (const QImage &picture : std::as_const(taken)) {
        QCOMPARE(picture.size(), QSize(320, 180));
        QCOMPARE(picture.format(), QImage::Format_ARGB32);
    }
    QCOMPARE(ColourName(first), QStringLiteral("blue"));
}

void TestVlcMediaListPlayer::playWithEmptyListReturnsTrue()
{
    VlcMediaListPlayer player;
    QVERIFY(player.Play());
    QVERIFY(!player.IsPlaying());
}

void TestVlcMediaListPlayer::isPlayingBeforePlayAndAfterStop()
{
    Trace trace;
    VlcMediaListPlayer player;
    trace.Attach(&player);
    player.SetFormat(160, 90);
    player.AddFiles({Media("green_640x360_4s.mp4")});
    QVERIFY(!player.IsPlaying());

    QVERIFY(player.Play());
    QTRY_VERIFY_WITH_TIMEOUT(player.IsPlaying(), kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(trace.Events().contains("green"), kTimeout);

    player.Stop();
    QVERIFY(!player.IsPlaying());
    // The stop is reported inside Stop, on this thread.
    QCOMPARE(trace.StoppedOnMain(), 1);
}

void TestVlcMediaListPlayer::inertWithoutEngine()
{
    ReleaseVlcInstance();
    {
        Trace trace;
        VlcMediaListPlayer player;
        trace.Attach(&player);
        player.SetFormat(320, 240);
        player.SetPlaybackMode(libvlc_playback_mode_loop);
        player.AddFiles({Media("blue_160x120_2s.mp4")});
        QVERIFY(!player.Play());
        QVERIFY(!player.IsPlaying());
        player.Stop();
        QVERIFY(trace.Events().isEmpty());
    }
    QVERIFY(InitVlcInstance());
}

QTEST_GUILESS_MAIN(TestVlcMediaListPlayer)
#include "tst_vlcmedialistplayer.moc"
