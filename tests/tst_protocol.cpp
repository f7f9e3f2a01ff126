// The command protocol as the controller speaks it: each datagram goes over
// real UDP to the window's command port, and the test compares the lines the
// station logs for it and what reached the show controller.

#include "MainWindow.h"
#include "TestSupport.h"
#include "VlcMediaPlayer.h"

#include <QCoreApplication>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

// Every row runs against one MainWindow built in initTestCase; init puts back known file names and
// empties the log before each row, and each case sends one datagram and checks the log, the two
// names and the trans queue.
class ProtocolTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void dispatch_data();
    void dispatch();
    void transIsQueuedByteForByte();

private:
    QStringList LinesFor(const QByteArray &datagram);

    // Collects the station's log lines; init clears it, so each row sees only the lines its own
    // datagram caused.
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<MainWindow> window_;
    // Stays zero until initTestCase picks a free UDP port and writes it as the "port" setting.
    quint16 commandPort_ = 0;
    QString folder_;
};

void ProtocolTest::initTestCase()
{
    log_ = std::make_unique<LogCapture>();
    QVERIFY(InitVlcInstance());
    // The settings folder beside the test executable; dispatch_data builds the expected video path
    // from the same place.
    folder_ = QCoreApplication::applicationDirPath() + "/Velmora";
    commandPort_ = FreeUdpPort();
    // No show video: "start" exercises the whole path without playing.
    WriteSettings(folder_,
                  {{"port", commandPort_},
                   {"roopPort", FreeUdpPort()},
                   {"paperPort", FreeTcpPort()},
                   {"PhotoVideoName", "missing.mp4"}});
    // Built only after WriteSettings, so the written ports and video name are already on disk when
    // it starts.
    window_ = std::make_unique<MainWindow>();
    // Checks that the global GetMainWindow lookup returns this very instance.
    QCOMPARE(GetMainWindow(), window_.get());
}

void ProtocolTest::cleanupTestCase()
{
    // Destroys the window before releasing the VLC instance, the reverse of their order in
    // initTestCase.
    window_.reset();
    ReleaseVlcInstance();
}

void ProtocolTest::init()
{
    // Known non-empty names let a row see whether its command changed them; rows that must not
    // touch them expect "earlier.png" and "earlier header".
    window_->SetFaceSwapFileName("earlier.png");
    window_->SetHeaderFileName("earlier header");
    log_->Clear();
}

// Sends one datagram to the command port and returns the lines the station
// logged for it, up to and including its "Received: " line.
QStringList ProtocolTest::LinesFor(const QByteArray &datagram)
{
    QUdpSocket controller;
    // A short write comes back as a single line that fails dispatch's check on the last line.
    if (controller.writeDatagram(datagram, QHostAddress::LocalHost, commandPort_)
        != datagram.size())
        return {"send failed: " + controller.errorString()};
    // On a time-out the single line returned fails the caller's check, just as a failed send does.
    if (!log_->WaitFor("Received: "))
        return {"no Received line"};
    QStringList lines;
    for (const QString &line : log_->Lines()) {
        // Lines starting "UpdClient threaid:" are dropped, so rows compare only the protocol's
        // lines.
        if (!line.startsWith("UpdClient threaid:"))
            lines.append(line);
    }
    return lines;
}

void ProtocolTest::dispatch_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("faceSwap");
    QTest::addColumn<QString>("header");

    // For an executable in /x this gives "/x/Velmora/missing.mp4", quoted as the player logs a
    // path.
    const QString video
        = QString(R"("%1/missing.mp4")").arg(QCoreApplication::applicationDirPath() + "/Velmora");
    // A "start" with no video file logs its cmd line, the player's not-a-file line and a failed
    // play.
    const QStringList startLines{
        R"( cmd: "start")",
        "VlcMediaPlayer::Play path is not file: " + video,
        "MainWindow::PlayDefualtVideo play movie success: false ,path: " + video,
    };
    const QString before = "earlier.png";
    const QString beforeHeader = "earlier header";

    QTest::newRow("start") << QByteArray(R"({"cmd":"start"})") << startLines << before
                           << beforeHeader;
    QTest::newRow("start with extra members behaves like start")
        << QByteArray(R"({"x":1,"cmd":"start","file_name":"a.png"})") << startLines << before
        << beforeHeader;
    // Command names are matched case-sensitively, so "START" logs only its cmd line.
    QTest::newRow("cmd in capitals does nothing")
        << QByteArray(R"({"cmd":"START"})") << QStringList{R"( cmd: "START")"} << before
        << beforeHeader;
    // A cmd that is not a string is logged as the empty name, the same as a missing cmd.
    QTest::newRow("cmd as a number names no command")
        << QByteArray(R"({"cmd":5})") << QStringList{R"( cmd: "")"} << before << beforeHeader;
    QTest::newRow("cmd null names no command")
        << QByteArray(R"({"cmd":null})") << QStringList{R"( cmd: "")"} << before << beforeHeader;
    QTest::newRow("object without cmd") << QByteArray(R"({"file_name":"a.png"})")
                                        << QStringList{R"( cmd: "")"} << before << beforeHeader;
    QTest::newRow("face_swap")
        << QByteArray(R"({"cmd":"face_swap","file_name":"C:/photos/r 1.png"})")
        << QStringList{R"( cmd: "face_swap")",
                       R"( cmd: "face_swap"  file_name: "C:/photos/r 1.png")"}
        << "C:/photos/r 1.png" << beforeHeader;
    // A missing or non-string file_name still replaces "earlier.png", with the empty name.
    QTest::newRow("face_swap without file_name hands on the empty name")
        << QByteArray(R"({"cmd":"face_swap"})")
        << QStringList{R"( cmd: "face_swap")", R"( cmd: "face_swap"  file_name: "")"} << ""
        << beforeHeader;
    QTest::newRow("face_swap with a numeric file_name hands on the empty name")
        << QByteArray(R"({"cmd":"face_swap","file_name":7})")
        << QStringList{R"( cmd: "face_swap")", R"( cmd: "face_swap"  file_name: "")"} << ""
        << beforeHeader;
    QTest::newRow("header with non-ASCII name")
        << QByteArray(R"({"cmd":"header","file_name":"头像.png"})")
        << QStringList{R"( cmd: "header")", R"( cmd: "header"  file_name: "头像.png")"} << before
        << "头像.png";
    // Input that does not parse as a JSON object logs only the parse error, never a cmd line.
    QTest::newRow("array is not an object")
        << QByteArray("[]") << QStringList{"parse JSON failed json doc is not object"} << before
        << beforeHeader;
    QTest::newRow("empty datagram")
        << QByteArray() << QStringList{R"(parse JSON failed "illegal value")"} << before
        << beforeHeader;
    QTest::newRow("text after the JSON value")
        << QByteArray(R"({"cmd":"start"} {"cmd":"start"})")
        << QStringList{R"(parse JSON failed "garbage at the end of the document")"} << before
        << beforeHeader;
    QTest::newRow("bare string at the top level")
        << QByteArray(R"("start")") << QStringList{R"(parse JSON failed "illegal value")"} << before
        << beforeHeader;
    QTest::newRow("truncated object")
        << QByteArray(R"({"cmd":"sta)") << QStringList{R"(parse JSON failed "unterminated string")"}
        << before << beforeHeader;
}

void ProtocolTest::dispatch()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QStringList, lines);
    QFETCH(QString, faceSwap);
    QFETCH(QString, header);

    // Snapshot of the trans queue; no row here may grow it.
    const int queued = window_->PendingTransMessages().size();
    QStringList logged = LinesFor(datagram);
    // The Received line with the raw datagram must come last; it is removed before the remaining
    // lines are compared.
    QVERIFY2(!logged.isEmpty() && logged.last().startsWith("Received:  \""),
             qPrintable(logged.join('\n')));
    logged.removeLast();
    QCOMPARE(logged, lines);
    QCOMPARE(window_->FaceSwapFileName(), faceSwap);
    QCOMPARE(window_->HeaderFileName(), header);
    QCOMPARE(window_->PendingTransMessages().size(), queued);
    // A "start" whose video is missing must leave nothing playing.
    QVERIFY(!window_->IsPlaying());
}

void ProtocolTest::transIsQueuedByteForByte()
{
    // Spacing, member order and non-ASCII text exactly as sent: the peer gets
    // the controller's datagram, not a re-serialisation of it.
    const QByteArray datagram
        = QByteArray(R"({ "z" : 1,"cmd":"trans" ,  "name":"Zoë", "a":[1, 2] })");
    const int queued = window_->PendingTransMessages().size();
    const QStringList logged = LinesFor(datagram);
    // A trans logs its cmd line twice with no file_name part; the third line is the Received line.
    QCOMPARE(logged.mid(0, 2), (QStringList{R"( cmd: "trans")", R"( cmd: "trans")"}));
    QCOMPARE(logged.size(), 3);
    QCOMPARE(window_->PendingTransMessages().size(), queued + 1);
    // The queued entry must match the sent bytes exactly, with spacing, member order and "Zoë"
    // untouched.
    QCOMPARE(window_->PendingTransMessages().last(), datagram);
}

QTEST_MAIN(ProtocolTest)
#include "tst_protocol.moc"
