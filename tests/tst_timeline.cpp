// The show timeline, driven by hand (OnTimeChanged called directly) or by a
// real video, with its real outlets: a UDP listener at the reply port and a
// ZeroMQ PULL peer at the configured endpoint.

#include "MainWindow.h"
#include "MessageQueue.h"
#include "PhotoDisplay.h"
#include "TestPaths.h"
#include "TestSupport.h"
#include "VlcMediaPlayer.h"

#include <QCoreApplication>
#include <QFile>
#include <QPropertyAnimation>
#include <QUdpSocket>
#include <QtTest>

#include <zmq.hpp>

#include <functional>
#include <memory>
#include <thread>

class TimelineTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void thresholdIsStrictAndOncePerShow_data();
    void thresholdIsStrictAndOncePerShow();
    void zeroThresholdsFireInOrder();
    void slidePositions_data();
    void slidePositions();
    void handOverMessagesWaitForTheFlush();
    void heldHandOverMessagesAreBounded();
    void secondStartDuringShowOnlyLogs();
    void oneFinishPerShow();
    void startThatCannotPlayEndsWithFinish_data();
    void startThatCannotPlayEndsWithFinish();
    void closeDuringShowStopsPlayback();
    void lateEventsOfEarlierPlaybackChangeNothing_data();
    void lateEventsOfEarlierPlaybackChangeNothing();

private:
    // A fresh window reading `settings` (plus ports for this test's listener
    // and peer) from its program folder.
    void MakeWindow(QMap<QString, QVariant> settings);
    QStringList Notices(); // datagrams that reached the reply port so far
    QStringList PeerMessages(int expected, int timeoutMs = 5000);
    int ShowPhotoCount() const;

    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<QUdpSocket> listener_;
    std::unique_ptr<zmq::context_t> zmqContext_;
    std::unique_ptr<zmq::socket_t> peer_;
    quint16 peerPort_ = 0;
    std::unique_ptr<MainWindow> window_;
    QString folder_;
};

void TimelineTest::initTestCase()
{
    log_ = std::make_unique<LogCapture>();
    QVERIFY(InitVlcInstance());
    folder_ = QCoreApplication::applicationDirPath() + "/Velmora";
    QDir(folder_).removeRecursively();
    QDir().mkpath(folder_);
    QVERIFY(QFile::copy(VELMORA_MEDIA_DIR "/red_320x240_2s.mp4", folder_ + "/short.mp4"));
    QVERIFY(QFile::copy(VELMORA_MEDIA_DIR "/photo_yellow_300x400.png", folder_ + "/photo.png"));

    listener_ = std::make_unique<QUdpSocket>();
    QVERIFY(listener_->bind(QHostAddress::LocalHost, 0));
    zmqContext_ = std::make_unique<zmq::context_t>(1);
    peer_ = std::make_unique<zmq::socket_t>(*zmqContext_, zmq::socket_type::pull);
    peer_->set(zmq::sockopt::linger, 0);
    peerPort_ = FreeTcpPort();
    peer_->bind("tcp://127.0.0.1:" + std::to_string(peerPort_));
}

void TimelineTest::cleanupTestCase()
{
    window_.reset();
    peer_.reset();
    zmqContext_.reset();
    ReleaseVlcInstance();
}

void TimelineTest::cleanup()
{
    window_.reset();
    // Nothing of one test may reach the next.
    Notices();
    PeerMessages(0, 0);
    log_->Clear();
}

void TimelineTest::MakeWindow(QMap<QString, QVariant> settings)
{
    window_.reset();
    settings.insert("port", FreeUdpPort());
    settings.insert("roopPort", listener_->localPort());
    settings.insert("paperPort", peerPort_);
    WriteSettings(folder_, settings);
    window_ = std::make_unique<MainWindow>();
    window_->resize(1920, 1080);
    window_->SetFaceSwapFileName(folder_ + "/photo.png");
}

QStringList TimelineTest::Notices()
{
    return ReadDatagrams(*listener_);
}

QStringList TimelineTest::PeerMessages(int expected, int timeoutMs)
{
    QStringList messages;
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        zmq::message_t message;
        if (peer_->recv(message, zmq::recv_flags::dontwait)) {
            messages.append(message.to_string().c_str());
            continue;
        }
        if (messages.size() >= expected || deadline.hasExpired())
            return messages;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

int TimelineTest::ShowPhotoCount() const
{
    int count = 0;
    for (const QString &line : log_->Lines())
        count += line.startsWith("PhotoDisplay::ShowPhoto") ? 1 : 0;
    return count;
}

void TimelineTest::thresholdIsStrictAndOncePerShow_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("slide-in at showtime") << "showtime";
    QTest::newRow("photo notice at phototime") << "phototime";
}

void TimelineTest::thresholdIsStrictAndOncePerShow()
{
    QFETCH(QString, key);
    QMap<QString, QVariant> settings{
        {"showtime", 1000}, {"phototime", 1000}, {"photoouttime", 1000}};
    settings.insert(key, 5);
    MakeWindow(settings);

    // How often the step under test has happened so far.
    int notices = 0;
    auto fired = [&] {
        if (key == "showtime")
            return ShowPhotoCount();
        return notices += Notices().count("photo");
    };

    window_->OnTimeChanged(4999);
    QCOMPARE(fired(), 0);
    window_->OnTimeChanged(5000); // equal is not past
    QCOMPARE(fired(), 0);
    window_->OnTimeChanged(5001);
    QCOMPARE(fired(), 1);
    window_->OnTimeChanged(9000);
    QCOMPARE(fired(), 1);

    // A new "start" (here one whose video does not play) opens a new show.
    window_->PlayDefualtVideo();
    QVERIFY(!window_->IsPlaying());
    window_->OnTimeChanged(5001);
    QCOMPARE(fired(), 2);
}

void TimelineTest::zeroThresholdsFireInOrder()
{
    MakeWindow({{"showtime", 0}, {"phototime", 0}, {"photoouttime", 0}});
    window_->ForwardTransMessage(R"({"cmd":"trans","n":1})");

    // At the moment each step logs, look at what has already gone out.
    bool photoBeforeSlide = true;
    bool photoBeforeFlush = false;
    log_->SetObserver([&](const QString &line) {
        if (line.startsWith("PhotoDisplay::ShowPhoto"))
            photoBeforeSlide = listener_->hasPendingDatagrams();
        else if (line.startsWith("ZMQClient::Send"))
            photoBeforeFlush = listener_->hasPendingDatagrams();
    });
    window_->OnTimeChanged(0);
    QCOMPARE(ShowPhotoCount(), 0);
    QVERIFY(!listener_->hasPendingDatagrams());
    window_->OnTimeChanged(1);
    log_->SetObserver(nullptr);

    QCOMPARE(ShowPhotoCount(), 1);
    QVERIFY(!photoBeforeSlide);
    QVERIFY(photoBeforeFlush);
    QCOMPARE(Notices(), QStringList{"photo"});
    QCOMPARE(PeerMessages(1), QStringList{R"({"cmd":"trans","n":1})"});
    QVERIFY(window_->PendingTransMessages().isEmpty());
}

void TimelineTest::slidePositions_data()
{
    QTest::addColumn<int>("left2right");
    QTest::addColumn<int>("windowWidth");
    QTest::addColumn<int>("overlayWidth");
    QTest::addColumn<int>("startX");
    QTest::addColumn<int>("endX");

    QTest::newRow("from the left, equal widths") << 1 << 1920 << 1920 << -1920 << 0;
    QTest::newRow("from the right starts one overlay width beyond the edge")
        << 0 << 1920 << 1920 << 3840 << 0;
    QTest::newRow("negative left2right slides from the left") << -3 << 1920 << 1920 << -1920 << 0;
    QTest::newRow("odd width difference") << 1 << 1920 << 1917 << -1917 << 1;
    QTest::newRow("overlay wider than the window rounds toward zero")
        << 0 << 1000 << 1401 << 2401 << -200;
}

void TimelineTest::slidePositions()
{
    QFETCH(int, left2right);
    QFETCH(int, windowWidth);
    QFETCH(int, overlayWidth);
    QFETCH(int, startX);
    QFETCH(int, endX);

    MakeWindow({{"left2right", left2right}, {"showtime", 0}, {"amimation", 1}});
    window_->resize(windowWidth, 1080);
    window_->Overlay()->resize(overlayWidth, 1000);
    QCOMPARE(window_->Overlay()->width(), overlayWidth);

    window_->OnTimeChanged(1);
    QPropertyAnimation *slide = window_->SlideAnimation();
    QCOMPARE(slide->duration(), 1000);
    QCOMPARE(slide->easingCurve().type(), QEasingCurve::InOutQuad);
    QCOMPARE(slide->startValue().toPoint(), QPoint(startX, 0));
    QCOMPARE(slide->endValue().toPoint(), QPoint(endX, 0));
    QVERIFY(window_->Overlay()->isVisible());
    // The overlay comes to rest at the end position and stays there.
    QTRY_COMPARE_WITH_TIMEOUT(slide->state(), QAbstractAnimation::Stopped, 10000);
    QCOMPARE(window_->Overlay()->pos(), QPoint(endX, 0));
}

void TimelineTest::handOverMessagesWaitForTheFlush()
{
    MakeWindow({{"showtime", 1000}, {"phototime", 1000}, {"photoouttime", 5}});

    for (const char *text : {"first", "second", "third"})
        window_->ForwardTransMessage(QByteArray(R"({"cmd":"trans","m":")") + text + R"("})");
    QCOMPARE(window_->PendingTransMessages().size(), 3);
    QVERIFY(PeerMessages(0, 300).isEmpty());

    window_->OnTimeChanged(5000); // equal is not past
    QCOMPARE(window_->PendingTransMessages().size(), 3);
    window_->OnTimeChanged(5001);
    QCOMPARE(PeerMessages(3),
             (QStringList{R"({"cmd":"trans","m":"first"})", R"({"cmd":"trans","m":"second"})",
                          R"({"cmd":"trans","m":"third"})"}));
    QVERIFY(window_->PendingTransMessages().isEmpty());

    // After the flush, during the show and after its end: at once.
    window_->ForwardTransMessage(R"({"cmd":"trans","m":"during"})");
    QCOMPARE(PeerMessages(1), QStringList{R"({"cmd":"trans","m":"during"})"});
    window_->OnStopped();
    window_->ForwardTransMessage(R"({"cmd":"trans","m":"after"})");
    QCOMPARE(PeerMessages(1), QStringList{R"({"cmd":"trans","m":"after"})"});
    QVERIFY(window_->PendingTransMessages().isEmpty());

    // A new "start" holds them back again until its own flush.
    window_->PlayDefualtVideo();
    window_->ForwardTransMessage(R"({"cmd":"trans","m":"next show"})");
    QCOMPARE(window_->PendingTransMessages().size(), 1);
    QVERIFY(PeerMessages(0, 300).isEmpty());
    window_->OnTimeChanged(5001);
    QCOMPARE(PeerMessages(1), QStringList{R"({"cmd":"trans","m":"next show"})"});
}

// Shows that never reach their hand-over moment must not let the held
// messages grow for ever: past the bound the newest are refused, said in the
// log, and the held ones still go out in order at the next flush.
void TimelineTest::heldHandOverMessagesAreBounded()
{
    MakeWindow({{"showtime", 1000}, {"phototime", 1000}, {"photoouttime", 5}});
    const int bound = MessageQueue::kDefaultMaxMessages;
    for (int i = 0; i < bound + 3; ++i)
        window_->ForwardTransMessage(QByteArray(R"({"cmd":"trans","n":)") + QByteArray::number(i)
                                     + "}");
    QCOMPARE(window_->PendingTransMessages().size(), bound);
    QVERIFY(log_->Contains("MessageQueue held trans full: refused 1 newest messages"));

    window_->OnTimeChanged(5001);
    const QStringList sent = PeerMessages(bound, 20000);
    QCOMPARE(sent.size(), bound);
    for (int i : {0, 1, bound / 2, bound - 1})
        QCOMPARE(sent.at(i), QString(R"({"cmd":"trans","n":%1})").arg(i));
    QVERIFY(window_->PendingTransMessages().isEmpty());
}

void TimelineTest::secondStartDuringShowOnlyLogs()
{
    MakeWindow({{"PhotoVideoName", "short.mp4"},
                {"showtime", 0},
                {"phototime", 1000},
                {"photoouttime", 1000}});
    window_->PlayDefualtVideo();
    QVERIFY(window_->IsPlaying());
    window_->OnTimeChanged(1);
    QCOMPARE(ShowPhotoCount(), 1);

    log_->Clear();
    window_->PlayDefualtVideo();
    QCOMPARE(log_->Lines(), QStringList{"MainWindow::PlayDefualtVideo play movie  true"});
    QVERIFY(window_->IsPlaying());
    // The show's progress was not reset: no second slide-in.
    window_->OnTimeChanged(2);
    QCOMPARE(ShowPhotoCount(), 0);
}

void TimelineTest::oneFinishPerShow()
{
    // A 2 s video, a slide far longer than the show, nothing else on the way.
    MakeWindow({{"PhotoVideoName", "short.mp4"},
                {"showtime", 0},
                {"amimation", 30},
                {"phototime", 1000},
                {"photoouttime", 1000}});
    QStringList notices;

    for (int show = 1; show <= 2; ++show) {
        window_->PlayDefualtVideo();
        QVERIFY(window_->IsPlaying());
        QTRY_VERIFY_WITH_TIMEOUT(window_->Overlay()->isVisible(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!window_->IsPlaying(), 20000);
        notices += Notices();
        QCOMPARE(notices.size(), show);
        // The end hides the photo even while it still slides.
        QVERIFY(!window_->IsPlaying());
        QVERIFY(!window_->Overlay()->isVisible());
        QCOMPARE(window_->SlideAnimation()->state(), QAbstractAnimation::Running);
        // libvlc reports one more stop after the end: it must not count.
        QTest::qWait(1500);
        notices += Notices();
        QCOMPARE(notices, QStringList(show, "finish"));
    }
}

void TimelineTest::startThatCannotPlayEndsWithFinish_data()
{
    QTest::addColumn<QString>("videoName");
    QTest::addColumn<QString>("contents"); // copied into the program folder as videoName
    QTest::newRow("no video named") << ""
                                    << "";
    QTest::newRow("video missing") << "missing.mp4"
                                   << "";
    QTest::newRow("text file named like a video") << "text.mp4"
                                                  << "notvideo.mp4";
    QTest::newRow("empty file") << "empty.mp4"
                                << "(empty)";
}

// A "start" whose video cannot play ends as a show does: one "finish", no
// "photo", nothing flushed, the still picture back; the next "start" of a
// playable video runs a whole show.
void TimelineTest::startThatCannotPlayEndsWithFinish()
{
    QFETCH(QString, videoName);
    QFETCH(QString, contents);
    const QString path = folder_ + "/" + videoName;
    if (!videoName.isEmpty())
        QFile::remove(path);
    if (contents == "(empty)") {
        QFile empty(path);
        QVERIFY(empty.open(QIODevice::WriteOnly));
    } else if (!contents.isEmpty()) {
        QVERIFY(QFile::copy(VELMORA_MEDIA_DIR "/" + contents, path));
    }
    MakeWindow(
        {{"PhotoVideoName", videoName}, {"showtime", 0}, {"phototime", 0}, {"photoouttime", 0}});
    window_->ForwardTransMessage(R"({"cmd":"trans","held":true})");

    window_->PlayDefualtVideo();
    QStringList notices;
    QTRY_VERIFY_WITH_TIMEOUT((notices += Notices()).contains("finish"), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!window_->IsPlaying(), 15000);
    QTest::qWait(1000); // any late second "finish" or "photo" would be here by now
    notices += Notices();
    QCOMPARE(notices, QStringList{"finish"});
    // Logged as failed, whether the file check refused it or libvlc did.
    QVERIFY(log_->Contains("play movie success: false")
            != log_->Contains("show video could not be played: \"" + path + "\""));
    QVERIFY(!window_->Overlay()->isVisible());
    QCOMPARE(window_->PendingTransMessages().size(), 1);
    QVERIFY(PeerMessages(0, 0).isEmpty());

    if (videoName.isEmpty())
        return;
    QFile::remove(path);
    QVERIFY(QFile::copy(folder_ + "/short.mp4", path));
    window_->PlayDefualtVideo();
    QVERIFY(window_->IsPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(!window_->IsPlaying(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(notices += Notices(), (QStringList{"finish", "photo", "finish"}),
                              5000);
    QCOMPARE(PeerMessages(1), QStringList{R"({"cmd":"trans","held":true})"});
}

// Closing the window during a show stops the video at once (the process
// still waits for its clean-up script) and ends the show with "finish".
void TimelineTest::closeDuringShowStopsPlayback()
{
    MakeWindow({{"PhotoVideoName", "short.mp4"},
                {"showtime", 1000},
                {"phototime", 1000},
                {"photoouttime", 1000}});
    window_->show();
    window_->PlayDefualtVideo();
    QVERIFY(window_->IsPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(window_->Player().IsPlaying(), 10000);

    QVERIFY(window_->close());
    QVERIFY(!window_->Player().IsPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(!window_->IsPlaying(), 5000);
    QStringList notices;
    QTRY_VERIFY2_WITH_TIMEOUT((notices += Notices()) == QStringList{"finish"},
                              qPrintable(log_->Lines().join('\n')), 5000);
    QVERIFY(!window_->Overlay()->isVisible());
}

void TimelineTest::lateEventsOfEarlierPlaybackChangeNothing_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("fromLibvlcThread");

    // What libvlc reports of playback A after its end: E its end, T the
    // trailing stop after its clean-up, R a time report still on its way.
    // S is the controller's next "start", at every place among them; the
    // stop of A inside that start's Play comes from the real player.
    for (const QString old : {"ETR", "ERT", "RET", "TER"}) {
        for (int at = 0; at <= old.size(); ++at) {
            const QString steps = QString(old).insert(at, 'S');
            QTest::addRow("%s, reported from libvlc's thread", qPrintable(steps)) << steps << true;
            QTest::addRow("%s, reported on the GUI thread", qPrintable(steps)) << steps << false;
        }
    }
}

// Events of an earlier playback never end or drive a later show, whatever
// their order and thread: a "start" before A's end changes nothing, one after
// it starts show B, which nothing of A then touches. Always exactly one
// "finish", for A; "photo" only from a report of A while A was the show.
void TimelineTest::lateEventsOfEarlierPlaybackChangeNothing()
{
    QFETCH(QString, steps);
    QFETCH(bool, fromLibvlcThread);
    QVERIFY(QFile::copy(VELMORA_MEDIA_DIR "/green_640x360_4s.mp4", folder_ + "/long.mp4")
            || QFile::exists(folder_ + "/long.mp4"));
    // Far beyond the clip: only a stray report of A could fire these.
    MakeWindow({{"PhotoVideoName", "long.mp4"},
                {"showtime", 30},
                {"phototime", 30},
                {"photoouttime", 30}});
    VlcMediaPlayer &player = window_->Player();

    window_->PlayDefualtVideo();
    QVERIFY(window_->IsPlaying());
    const quint64 a = player.CurrentPlayback();
    QVERIFY(a != 0);

    auto report = [&](const std::function<void()> &emitIt) {
        if (fromLibvlcThread) {
            std::thread thread(emitIt); // queued to the window, as libvlc's are
            thread.join();
        } else {
            emitIt();
        }
        QCoreApplication::processEvents();
    };
    bool startedBeforeEnd = false;
    bool ended = false;
    bool reportedWhileShowing = false; // a report of A while A is the show is A's own
    for (const QChar step : steps) {
        if (step == 'S') {
            startedBeforeEnd = !ended;
            window_->PlayDefualtVideo();
        } else if (step == 'R') {
            reportedWhileShowing = !ended;
            report([&] { emit player.PlaybackTimeChanged(a, 60000); });
        } else {
            report([&] { emit player.PlaybackStopped(a); });
            ended = ended || step == 'E' || step == 'T';
        }
    }
    QTest::qWait(300); // anything still queued arrives

    // The first stop of A is its end, whichever libvlc raises first.
    if (startedBeforeEnd) {
        QVERIFY(!window_->IsPlaying()); // the "start" during A changed nothing
        QCOMPARE(player.CurrentPlayback(), a);
    } else {
        QVERIFY(window_->IsPlaying()); // show B plays on
        QVERIFY(player.CurrentPlayback() > a);
        QVERIFY(window_->Overlay()->isHidden());
    }
    const QStringList expected
        = reportedWhileShowing ? QStringList{"photo", "finish"} : QStringList{"finish"};
    const QStringList notices = Notices();
    QVERIFY2(notices == expected, qPrintable(notices.join(',') + "\n" + log_->Lines().join('\n')));
    QCOMPARE(ShowPhotoCount(), reportedWhileShowing ? 1 : 0);
    QVERIFY(PeerMessages(0, 0).isEmpty());
}

QTEST_MAIN(TimelineTest)
#include "tst_timeline.moc"
