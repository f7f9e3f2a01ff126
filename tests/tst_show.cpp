// Whole shows on the real executable, on an X session with a window manager
// and a compositor, driven like the controller drives a station: commands
// over UDP, notices caught by a UDP listener at the reply port, hand-over
// messages caught by a ZeroMQ PULL peer, the screen read back by screenshots.

#include "StationRunner.h"
#include "TestPaths.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QUdpSocket>
#include <QtTest>

#include <zmq.hpp>

#include <functional>
#include <memory>

namespace {

bool Near(QRgb pixel, QRgb expected)
{
    return NearColour(pixel, expected, 48);
}

constexpr QRgb kStill = qRgb(255, 0, 255);
constexpr QRgb kVideo = qRgb(0, 255, 0);
constexpr QRgb kPhoto = qRgb(255, 255, 0);

// The photo is 640x180: fitted to the 1920-wide overlay it is a 1920x540 band
// in the middle of the screen, with the video showing above and below it.
bool PhotoStandsCentred(const QImage &screen)
{
    return Near(screen.pixel(960, 540), kPhoto) && Near(screen.pixel(4, 540), kPhoto)
        && Near(screen.pixel(1915, 540), kPhoto) && Near(screen.pixel(960, 300), kPhoto)
        && Near(screen.pixel(960, 780), kPhoto) && Near(screen.pixel(960, 150), kVideo)
        && Near(screen.pixel(960, 930), kVideo) && Near(screen.pixel(4, 150), kVideo)
        && Near(screen.pixel(1915, 930), kVideo);
}

bool Fills(const QImage &screen, QRgb colour)
{
    for (const QPoint &point :
         {QPoint(4, 4), QPoint(1915, 4), QPoint(960, 540), QPoint(4, 1075), QPoint(1915, 1075)}) {
        if (!Near(screen.pixel(point), colour))
            return false;
    }
    return true;
}

QString Describe(const QImage &screen)
{
    if (screen.isNull())
        return "no screenshot";
    QStringList pixels;
    for (const QPoint &point : {QPoint(4, 4), QPoint(960, 150), QPoint(960, 540), QPoint(4, 540),
                                QPoint(1915, 540), QPoint(960, 930)}) {
        const QRgb pixel = screen.pixel(point);
        pixels << QString("(%1,%2)=#%3")
                      .arg(point.x())
                      .arg(point.y())
                      .arg(pixel & 0xffffff, 6, 16, QChar('0'));
    }
    return pixels.join(' ');
}

} // namespace

class ShowTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void twoShowsEndToEnd();
    void fastControllerGetsEveryShowWhole();

private:
    void Send(const QByteArray &datagram);
    QStringList WaitForNotices(int count, int timeoutMs = 20000);
    QStringList PeerMessages(int count, int timeoutMs = 20000);
    QImage WaitForScreen(const std::function<bool(const QImage &)> &wanted, int timeoutMs = 20000);

    std::unique_ptr<StationRunner> station_;
    quint16 commandPort_ = 0;
    QUdpSocket listener_;
    QStringList notices_;
    std::unique_ptr<zmq::context_t> zmqContext_;
    std::unique_ptr<zmq::socket_t> peer_;
};

void ShowTest::initTestCase()
{
    QVERIFY2(!StationRunner::Display().isEmpty(), "the X session fixture is not running");
    QVERIFY(listener_.bind(QHostAddress::LocalHost, 0));
    const quint16 peerPort = FreeTcpPort();
    zmqContext_ = std::make_unique<zmq::context_t>(1);
    peer_ = std::make_unique<zmq::socket_t>(*zmqContext_, zmq::socket_type::pull);
    peer_->set(zmq::sockopt::linger, 0);
    peer_->bind("tcp://127.0.0.1:" + std::to_string(peerPort));

    station_ = std::make_unique<StationRunner>();
    commandPort_ = FreeUdpPort();
    station_->WriteSettings({{"DefaultVideoName", "still.png"},
                             {"PhotoVideoName", "show.mp4"},
                             {"port", commandPort_},
                             {"showtime", 1},
                             {"phototime", 1},
                             {"photoouttime", 1},
                             {"amimation", 1},
                             {"left2right", 1},
                             {"roopPort", listener_.localPort()},
                             {"paperIp", "127.0.0.1"},
                             {"paperPort", peerPort}});
    QVERIFY(station_->CopyIntoProgramFolder(VELMORA_MEDIA_DIR "/still_magenta.png", "still.png"));
    QVERIFY(station_->CopyIntoProgramFolder(VELMORA_MEDIA_DIR "/green_640x360_4s.mp4", "show.mp4"));
    QVERIFY(station_->CopyIntoProgramFolder(VELMORA_MEDIA_DIR "/photo_yellow_640x180.png",
                                            "photo.png"));
    QVERIFY(station_->Start());
    QVERIFY2(station_->WaitForWindow(), qPrintable(station_->Output().right(2000)));
}

void ShowTest::cleanupTestCase()
{
    if (station_ && station_->IsRunning()) {
        station_->Close();
        station_->WaitForExit();
    }
    station_.reset();
    peer_.reset();
    zmqContext_.reset();
}

void ShowTest::Send(const QByteArray &datagram)
{
    QUdpSocket controller;
    QCOMPARE(controller.writeDatagram(datagram, QHostAddress::LocalHost, commandPort_),
             datagram.size());
}

QStringList ShowTest::WaitForNotices(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    do {
        notices_ += ReadDatagrams(listener_);
        if (notices_.size() >= count)
            break;
        listener_.waitForReadyRead(50);
    } while (!deadline.hasExpired());
    return notices_;
}

QStringList ShowTest::PeerMessages(int count, int timeoutMs)
{
    QStringList messages;
    peer_->set(zmq::sockopt::rcvtimeo, 100);
    QDeadlineTimer deadline(timeoutMs);
    while (messages.size() < count && !deadline.hasExpired()) {
        zmq::message_t message;
        if (peer_->recv(message))
            messages.append(QString::fromStdString(message.to_string()));
    }
    return messages;
}

QImage ShowTest::WaitForScreen(const std::function<bool(const QImage &)> &wanted, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QImage screen;
    do {
        screen = station_->Screenshot();
        if (!screen.isNull() && screen.width() >= 1920 && screen.height() >= 1080 && wanted(screen))
            return screen;
    } while (!deadline.hasExpired());
    const QString saved = QCoreApplication::applicationDirPath() + "/last-unexpected-screen.png";
    screen.save(saved);
    qWarning() << "last screen:" << Describe(screen) << "saved as" << saved;
    return QImage();
}

void ShowTest::twoShowsEndToEnd()
{
    const QString photo = station_->ProgramFolder() + "/photo.png";
    auto stillFills = [](const QImage &s) { return Fills(s, kStill); };
    auto videoShows = [](const QImage &s) { return Near(s.pixel(960, 150), kVideo); };
    QVERIFY2(!WaitForScreen(stillFills).isNull(),
             "the still picture does not fill the screen before the show");

    // First show. Hand-over messages sent before it are held back until its
    // moment; the photo is named.
    const QList<QByteArray> handOver{R"({"cmd":"trans","seq":1,"text":"Zoë"})",
                                     R"({ "seq" : 2, "cmd" : "trans" })",
                                     R"({"cmd":"trans","seq":3})"};
    for (const QByteArray &message : handOver)
        Send(message);
    Send(QByteArray(R"({"cmd":"face_swap","file_name":")") + photo.toUtf8() + R"("})");
    QVERIFY(PeerMessages(1, 500).isEmpty());

    Send(R"({"cmd":"start"})");
    QVERIFY2(!WaitForScreen(videoShows).isNull(), "the video does not show");
    QCOMPARE(WaitForNotices(1), QStringList{"photo"});
    const QStringList flushed = PeerMessages(3);
    QCOMPARE(flushed.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(flushed.at(i).toUtf8(), handOver.at(i));
    QVERIFY2(!WaitForScreen(PhotoStandsCentred).isNull(),
             "the photo does not stand centred over the video");
    // After the flush a hand-over message goes out at once.
    Send(R"({"cmd":"trans","seq":"during"})");
    QCOMPARE(PeerMessages(1), QStringList{R"({"cmd":"trans","seq":"during"})"});
    QCOMPARE(WaitForNotices(2), (QStringList{"photo", "finish"}));
    QVERIFY2(!WaitForScreen(stillFills).isNull(),
             "the still picture does not return after the show");

    // Second show: it slides, notifies and flushes again; a message sent
    // right after its "start" waits for its flush, which comes after its
    // "photo"; a "start" during the show only logs.
    Send(R"({"cmd":"start"})");
    Send(R"({"cmd":"trans","seq":4})");
    Send(R"({"cmd":"start"})");
    QCOMPARE(PeerMessages(1), QStringList{R"({"cmd":"trans","seq":4})"});
    QCOMPARE(WaitForNotices(3, 0), (QStringList{"photo", "finish", "photo"}));
    QVERIFY2(!WaitForScreen(PhotoStandsCentred).isNull(),
             "the photo does not stand centred in the second show");
    QCOMPARE(WaitForNotices(4), (QStringList{"photo", "finish", "photo", "finish"}));
    QVERIFY2(!WaitForScreen(stillFills).isNull(),
             "the still picture does not return after the second show");

    // Exactly one "finish" a show: nothing more arrives once both are over.
    QTest::qWait(2000);
    QCOMPARE(WaitForNotices(5, 0), (QStringList{"photo", "finish", "photo", "finish"}));

    QVERIFY(station_->Close());
    QVERIFY(station_->WaitForExit());
    QCOMPARE(station_->ExitCode(), 0);

    // The log holds the protocol's lines in order.
    const QStringList log = station_->LogText().split('\n');
    const QString prefix = "] [Velmora_log] [debug] ";
    const QStringList expected{
        prefix + R"( cmd: "trans")",
        prefix + R"(Received:  "{\"cmd\":\"trans\",\"seq\":1,)",
        prefix + R"( cmd: "face_swap"  file_name: ")" + photo + "\"",
        prefix + R"( cmd: "start")",
        prefix + "MainWindow::PlayDefualtVideo play movie success: true ,path: \""
            + station_->ProgramFolder() + "/show.mp4\"",
        prefix + "PhotoDisplay::ShowPhoto \"" + photo + "\"",
        prefix + R"(ZMQClient::Send "{\"cmd\":\"trans\",\"seq\":1,\"text\":\"Zoë\"}"  res: 37)",
        prefix + R"(ZMQClient::Send "{ \"seq\" : 2, \"cmd\" : \"trans\" }"  res: 30)",
        prefix + R"(ZMQClient::Send "{\"cmd\":\"trans\",\"seq\":\"during\"}"  res: 30)",
        prefix + "MainWindow::PlayDefualtVideo play movie success: true",
        prefix + "MainWindow::PlayDefualtVideo play movie  true",
        prefix + R"(ZMQClient::Send "{\"cmd\":\"trans\",\"seq\":4}"  res: 23)",
    };
    int next = 0;
    for (const QString &line : log) {
        if (next < expected.size() && line.contains(expected.at(next)))
            ++next;
    }
    QVERIFY2(
        next == expected.size(),
        qPrintable("missing or out of order: " + expected.value(next) + "\n" + log.join('\n')));
}

// A controller that answers each "finish" with the next "start" at once (0 to
// 20 ms later, some in the same millisecond) gets every show whole: its own
// "photo", and its "finish" only after the whole video; a "start" during a
// show changes nothing.
void ShowTest::fastControllerGetsEveryShowWhole()
{
    constexpr int kShows = 50;
    constexpr qint64 kVideoMs = 1000;
    StationRunner station;
    QUdpSocket listener;
    QVERIFY(listener.bind(QHostAddress::LocalHost, 0));
    const quint16 port = FreeUdpPort();
    station.WriteSettings({{"PhotoVideoName", "show.mp4"},
                           {"port", port},
                           {"showtime", 0},
                           {"phototime", 0},
                           {"photoouttime", 0},
                           {"roopPort", listener.localPort()},
                           {"paperPort", FreeTcpPort()}});
    QVERIFY(station.CopyIntoProgramFolder(VELMORA_MEDIA_DIR "/cyan_160x120_1s.mp4", "show.mp4"));
    QVERIFY(station.Start());
    QVERIFY2(station.WaitForWindow(), qPrintable(station.Output().right(2000)));

    QUdpSocket controller;
    auto start = [&] {
        QCOMPARE(controller.writeDatagram(R"({"cmd":"start"})", QHostAddress::LocalHost, port),
                 qint64(15));
    };
    // The next notice, or empty after the time-out.
    auto nextNotice = [&](int timeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        while (!listener.hasPendingDatagrams() && !deadline.hasExpired())
            listener.waitForReadyRead(20);
        // Two at once would show as "a|b" and fail the comparison.
        return ReadDatagrams(listener).join('|');
    };

    QElapsedTimer clock;
    for (int show = 1; show <= kShows; ++show) {
        clock.start();
        start();
        if (show % 5 == 0) // the controller repeats itself during the show
            start();
        QCOMPARE(nextNotice(20000), QString("photo"));
        if (show % 7 == 0) {
            QTest::qWait(300);
            start();
        }
        QCOMPARE(nextNotice(20000), QString("finish"));
        const qint64 lasted = clock.elapsed();
        QVERIFY2(lasted >= kVideoMs * 9 / 10,
                 qPrintable(QString("show %1 ended after %2 ms").arg(show).arg(lasted)));
        // 0 to 20 ms after the "finish", a third of them in the same millisecond.
        QTest::qWait(show % 3 == 0 ? 0 : show % 21);
    }
    QCOMPARE(nextNotice(2000), QString()); // nothing more after the last show

    QVERIFY(station.Close());
    QVERIFY(station.WaitForExit());
    QCOMPARE(station.ExitCode(), 0);
    QCOMPARE(station.LogText().count("play movie success: true"), kShows);
}

QTEST_MAIN(ShowTest)
#include "tst_show.moc"
