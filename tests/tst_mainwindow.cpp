// The main window in this process on the offscreen platform: the settings it
// reads from the program folder beside this test executable, its painting at
// rest, keys, mouse and closing. The taken command port ends the process, so
// that case runs in a child: this same executable started with kChildEnv set.

#include "MainWindow.h"
#include "PhotoDisplay.h"
#include "PictureConverter.h"
#include "StationEntry.h"
#include "TestPaths.h"
#include "TestSupport.h"
#include "VlcMediaPlayer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QScreen>
#include <QPainter>
#include <QProcess>
#include <QPropertyAnimation>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

constexpr int kTimeout = 10000;
constexpr QRgb kMagenta = 0xFFFF00FF;
const char *const kChildEnv = "VELMORA_MAINWINDOW_CHILD";

// The child: builds the window on a port the parent holds, reports the box
// that comes up, dismisses it with its button, and would return 3 if the
// window's construction went on.
int RunChild(int argc, char **argv)
{
    QApplication app(argc, argv);
    InitVlcInstance();
    QTimer probe;
    QObject::connect(
        &probe, &QTimer::timeout, &probe,
        [&probe] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(widget);
                if (!box || !box->isVisible())
                    continue;
                probe.stop();
                QStringList topLevels;
                for (QWidget *top : QApplication::topLevelWidgets())
                    topLevels.append(top->metaObject()->className());
                topLevels.sort();
                QTextStream out(stdout);
                out << "title=" << box->windowTitle() << '\n'
                    << "text=" << box->text() << '\n'
                    << "buttons=" << int(box->standardButtons()) << '\n'
                    << "icon=" << int(box->icon()) << '\n'
                    << "parent=" << (box->parentWidget() == GetMainWindow() ? "main" : "other")
                    << '\n'
                    << "modal=" << box->isModal() << '\n'
                    << "toplevels=" << topLevels.join(',') << '\n';
                out.flush();
                box->button(QMessageBox::Ok)->click();
                return;
            }
        },
        Qt::DirectConnection);
    probe.start(20);
    new MainWindow(nullptr);
    return 3;
}

bool Near(QRgb a, QRgb b)
{
    return NearColour(a, b, 2);
}

// The window as it was painted before anything was cached or reinterpreted:
// Qt's background, then the picture as delivered stretched over the whole
// window (a QPixmap for the still, the ARGB32 image for a video frame).
QImage ReferencePaint(const QWidget &window, const QPixmap &still, const QImage &frame)
{
    QPixmap pixmap(window.size());
    pixmap.fill(window.palette().color(QPalette::Window));
    QPainter painter(&pixmap);
    if (!frame.isNull())
        painter.drawImage(pixmap.rect(), frame, frame.rect());
    else
        painter.drawPixmap(pixmap.rect(), still, still.rect());
    painter.end();
    return pixmap.toImage().convertToFormat(QImage::Format_RGB32);
}

// First differing pixel, for the failure message.
QString FirstDifference(const QImage &actual, const QImage &expected)
{
    if (actual.size() != expected.size())
        return QString("sizes differ");
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            if (actual.pixel(x, y) != expected.pixel(x, y))
                return QString("(%1,%2): %3 instead of %4")
                    .arg(x)
                    .arg(y)
                    .arg(actual.pixel(x, y), 8, 16, QChar('0'))
                    .arg(expected.pixel(x, y), 8, 16, QChar('0'));
        }
    }
    return QString();
}

} // namespace

class TestMainWindow final : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MainWindow> window_;

    // Settings with free ports unless the row names its own.
    std::unique_ptr<MainWindow> MakeWindow(QVariantMap values)
    {
        if (!values.contains("port"))
            values.insert("port", FreeUdpPort());
        if (!values.contains("roopPort"))
            values.insert("roopPort", FreeUdpPort());
        if (!values.contains("paperPort"))
            values.insert("paperPort", FreeTcpPort());
        WriteSettings(ProgramFolder(), values);
        return std::make_unique<MainWindow>(nullptr);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(InitVlcInstance());
        QFile::remove(ProgramFolder() + "/still.png");
        QDir().mkpath(ProgramFolder());
        QVERIFY(QFile::copy(Media("still_magenta.png"), ProgramFolder() + "/still.png"));
    }

    void cleanup() { window_.reset(); }

    void cleanupTestCase()
    {
        window_.reset();
        ReleaseVlcInstance();
    }

    void Settings_data()
    {
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<quint16>("listenPort");
        QTest::addColumn<QStringList>("expectedLines");
        QTest::addColumn<int>("slideMs");

        const quint16 port = FreeUdpPort();
        const QString portLine = QString("port:  %1").arg(port);
        const QString listenLine = QString("NetClient::Start listen port= %1").arg(port);

        QTest::newRow("missing keys take their defaults")
            << QVariantMap{{"port", port}, {"roopPort", 9531}, {"paperPort", 9532}} << port
            << DefaultSettingLines(port) << 2000;

        QTest::newRow("every key from the file")
            << QVariantMap{{"DefaultVideoName", "rest.png"},
                           {"PhotoVideoName", "show.mp4"},
                           {"port", port},
                           {"showtime", 5},
                           {"phototime", 6},
                           {"photoouttime", 8},
                           {"amimation", 3},
                           {"left2right", 0},
                           {"roopPort", 40001},
                           {"paperIp", "127.0.0.9"},
                           {"paperPort", 40002}}
            << port
            << QStringList{"Default Video Name:  \"rest.png\"",
                           "Second Photo Video Name:  \"show.mp4\"",
                           portLine,
                           "showtime:  5000",
                           "phototime:  6000",
                           "photoouttime:  8000",
                           "amimation:  3",
                           "left2right:  0",
                           "roopPort:  40001",
                           "paperIp:  \"127.0.0.9\"",
                           "paperPort:  40002",
                           listenLine}
            << 3000;

        QTest::newRow("text where numbers belong reads as 0")
            << QVariantMap{{"port", port},        {"showtime", "soon"},
                           {"phototime", ""},     {"photoouttime", "12abc"},
                           {"amimation", "slow"}, {"left2right", "yes"},
                           {"roopPort", "reply"}, {"paperPort", 40003}}
            << port
            << QStringList{portLine,
                           "showtime:  0",
                           "phototime:  0",
                           "photoouttime:  0",
                           "amimation:  0",
                           "left2right:  0",
                           "setting roopPort = 0 is out of range ( 1 to 65535 ), using the default "
                           "9531",
                           "roopPort:  9531"}
            << 0;

        QTest::newRow("negative and overflowing values fall back to the defaults, each said once")
            << QVariantMap{{"port", port},    {"showtime", 3000000},
                           {"phototime", -1}, {"photoouttime", 2147484},
                           {"amimation", -1}, {"left2right", -1},
                           {"roopPort", -5},  {"paperPort", 65536}}
            << port
            << QStringList{"setting showtime = 3000000 is out of range ( 0 to 2147483 ), using the "
                           "default 51",
                           "showtime:  51000",
                           "setting phototime = -1 is out of range ( 0 to 2147483 ), using the "
                           "default 28",
                           "phototime:  28000",
                           "setting photoouttime = 2147484 is out of range ( 0 to 2147483 ), using "
                           "the "
                           "default 28",
                           "photoouttime:  28000",
                           "setting amimation = -1 is out of range ( 0 to 2147483 ), using the "
                           "default 2",
                           "amimation:  2",
                           "left2right:  -1",
                           "setting roopPort = -5 is out of range ( 1 to 65535 ), using the "
                           "default 9531",
                           "roopPort:  9531",
                           "setting paperPort = 65536 is out of range ( 1 to 65535 ), using the "
                           "default 9532",
                           "paperPort:  9532",
                           listenLine}
            << 2000;

        QTest::newRow("largest values still in range are kept")
            << QVariantMap{{"port", port},
                           {"showtime", 2147483},
                           {"roopPort", 65535},
                           {"paperPort", 1}}
            << port << QStringList{"showtime:  2147483000", "roopPort:  65535", "paperPort:  1"}
            << 2000;

        QTest::newRow("misspelt and differently cased keys are not read")
            << QVariantMap{{"port", port},  {"animation", 7}, {"Showtime", 9},
                           {"ShowTime", 9}, {"roopport", 1},  {"roopPort", 40005}}
            << port << QStringList{"showtime:  51000", "phototime:  28000", "photoouttime:  28000",
                                   "amimation:  2",    "left2right:  1",    "roopPort:  40005"}
            << 2000;

        QTest::newRow("text values quoted with escapes, non-ASCII kept")
            << QVariantMap{{"port", port},
                           {"DefaultVideoName", QString::fromUtf8("Bild \"ä\" \\1.png")},
                           {"paperIp", "host\tname"}}
            << port
            << QStringList{QString::fromUtf8("Default Video Name:  \"Bild \\\"ä\\\" \\\\1.png\"")}
                + QStringList{"paperIp:  \"host\\tname\""}
            << 2000;
    }

    // Each key read in order and logged with its value in use; commands then
    // arrive on the port logged.
    void Settings()
    {
        QFETCH(QVariantMap, values);
        QFETCH(quint16, listenPort);
        QFETCH(QStringList, expectedLines);
        QFETCH(int, slideMs);

        LogCapture capture;
        window_ = MakeWindow(values);
        QCOMPARE(GetMainWindow(), window_.get());

        QStringList lines = capture.Lines();
        // The keys' lines in order, each once.
        qsizetype from = 0;
        for (const QString &expected : std::as_const(expectedLines)) {
            const qsizetype at = lines.indexOf(expected, from);
            QVERIFY2(at >= 0, qPrintable(expected + "\n---\n" + lines.join('\n')));
            from = at + 1;
        }
        QCOMPARE(window_->SlideAnimation()->duration(), slideMs);
        // The reply port in use is the one its line shows.
        QVERIFY(lines.contains(QString("roopPort:  %1").arg(window_->GetRoopPort())));

        QUdpSocket sender;
        QCOMPARE(sender.writeDatagram("probe", QHostAddress::LocalHost, listenPort), 5);
        QVERIFY(capture.WaitFor("Received:  \"probe\"", kTimeout));
    }

    // The settings file is read once: a change after construction does
    // nothing until the next start.
    void SettingsReadOnce()
    {
        window_ = MakeWindow({{"amimation", 4}, {"roopPort", 40006}});
        WriteSettings(ProgramFolder(), {{"amimation", 9}, {"roopPort", 40007}});
        QTest::qWait(50);
        QCOMPARE(window_->GetRoopPort(), 40006);
        QCOMPARE(window_->SlideAnimation()->duration(), 4000);
    }

    void StillPicture_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("painted");
        QTest::newRow("still picture stretched over the window") << "still.png" << true;
        QTest::newRow("missing file: background only") << "missing.png" << false;
        QTest::newRow("empty name: background only") << "" << false;
    }

    // At rest the still picture fills the whole window, stretched to a shape
    // unlike its own; without it only the window's background shows.
    void StillPicture()
    {
        QFETCH(QString, name);
        QFETCH(bool, painted);
        window_ = MakeWindow({{"DefaultVideoName", name}});
        window_->resize(1000, 300); // the picture is 320x180
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        QVERIFY(!window_->IsPlaying());

        const QImage image = window_->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(image.size(), QSize(1000, 300));
        const QRgb background = window_->palette().color(QPalette::Window).rgb();
        const QList<QPoint> probes = {{0, 0}, {999, 0}, {0, 299}, {999, 299}, {500, 150}};
        for (const QPoint &point : probes) {
            const QRgb expected = painted ? kMagenta : background;
            QVERIFY2(Near(image.pixel(point), expected),
                     qPrintable(QString("%1,%2: %3")
                                    .arg(point.x())
                                    .arg(point.y())
                                    .arg(image.pixel(point), 0, 16)));
        }
        if (!painted) {
            for (int y = 0; y < image.height(); y += 7) {
                for (int x = 0; x < image.width(); x += 7)
                    QVERIFY(!Near(image.pixel(x, y), kMagenta));
            }
        }
    }

    void PaintsAsBefore_data()
    {
        QTest::addColumn<QString>("stillName");
        // "" at rest; "demo" the demo's moving show; "static" a show whose
        // pictures are all the same, compared with libvlc's own RV32 picture.
        QTest::addColumn<QString>("show");
        QTest::addColumn<QList<QSize>>("sizes"); // the window takes each in turn

        // 1280x720 is the shows' own size: the picture is converted straight
        // onto the screen there, and stretched from its RV32 form elsewhere.
        const QList<QSize> sizes{{1000, 300}, {1920, 1080}, {1280, 720}, {333, 777}};
        QTest::newRow("at rest: the still stretched, through resizes") << "still.png"
                                                                       << "" << sizes;
        QTest::newRow("at rest without a still: the background") << ""
                                                                 << "" << QList<QSize>{{640, 360}};
        QTest::newRow("during a show: the frame stretched, through resizes") << "still.png"
                                                                             << "demo" << sizes;
        QTest::newRow("during a show: libvlc's own picture, through resizes") << "still.png"
                                                                              << "static" << sizes;
    }

    // What the window puts on the screen is pixel for pixel what it painted
    // before the still was cached and frames were drawn as opaque RGB32 or
    // converted from the decoder's planes: Qt's drawImage of libvlc's RV32
    // picture.
    void PaintsAsBefore()
    {
        QFETCH(QString, stillName);
        QFETCH(QString, show);
        QFETCH(QList<QSize>, sizes);

        const QString demo = QStringLiteral(VELMORA_DEMO_DIR);
        const QString video
            = show == "static" ? Media("still_pattern_1280x720_3s.mp4") : demo + "/show.mp4";
        QFile::remove(ProgramFolder() + "/demo-still.png");
        QFile::remove(ProgramFolder() + "/demo-show.mp4");
        QVERIFY(QFile::copy(demo + "/still.png", ProgramFolder() + "/demo-still.png"));
        QVERIFY(QFile::copy(video, ProgramFolder() + "/demo-show.mp4"));
        QImage libvlcPicture;
        if (show == "static") {
            // The pictures libvlc itself renders, as the window drew them
            // before it took planar ones.
            VlcMediaPlayer player;
            QVERIFY(player.Play(video));
            QElapsedTimer waited;
            waited.start();
            while (libvlcPicture.isNull() && waited.elapsed() < kTimeout) {
                QTest::qWait(20);
                libvlcPicture = player.TakeFrame();
            }
            QVERIFY(!libvlcPicture.isNull());
            player.Stop();
            libvlcPicture = libvlcPicture.copy();
        }
        window_ = MakeWindow({{"DefaultVideoName", stillName.isEmpty() ? "" : "demo-still.png"},
                              {"PhotoVideoName", "demo-show.mp4"}});
        QPixmap still;
        if (!stillName.isEmpty())
            QVERIFY(still.load(demo + "/still.png"));
        window_->resize(sizes.first());
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        const bool playing = !show.isEmpty();
        if (playing) {
            window_->PlayDefualtVideo();
            QVERIFY(window_->IsPlaying());
            QTRY_VERIFY_WITH_TIMEOUT(!window_->CurrentPicture().IsNull(), kTimeout);
            // Both shows are I420 files of an even size: planar wherever the
            // station can convert.
            QCOMPARE(window_->CurrentPicture().GetLayout(),
                     PictureConverter::Available() ? VideoPicture::Layout::I420
                                                   : VideoPicture::Layout::Rgb32);
        }

        for (const QSize &size : sizes) {
            window_->resize(size);
            QTest::qWait(100); // a few frames and ticks at the new size
            // Painted and grabbed from the screen within one turn of the
            // event loop: no other picture can arrive in between.
            const VideoPicture picture = window_->CurrentPicture();
            const quint64 inPlaceBefore = window_->PicturesDrawnInPlace();
            window_->repaint();
            const QImage painted = window_->screen()
                                       ->grabWindow(window_->winId())
                                       .toImage()
                                       .convertToFormat(QImage::Format_RGB32);
            QCOMPARE(window_->CurrentPicture().Plane(0), picture.Plane(0));
            QCOMPARE(painted.size(), size);
            const bool inPlace = window_->PicturesDrawnInPlace() > inPlaceBefore;
            QCOMPARE(inPlace, playing && PictureConverter::Available() && size == picture.Size());
            QImage frame;
            if (show == "static")
                frame = libvlcPicture;
            else if (show == "demo")
                frame = picture.ToImage();
            const QImage expected = ReferencePaint(*window_, still, frame);
            QVERIFY2(painted == expected,
                     qPrintable(QString("%1x%2 %3")
                                    .arg(size.width())
                                    .arg(size.height())
                                    .arg(FirstDifference(painted, expected))));
        }
        if (playing)
            QVERIFY(window_->IsPlaying()); // every frame compared was a show's
    }

    // The window is frameless; T makes it stay on top, D undoes it; both
    // leave it visible. Presses and other keys change nothing.
    void Keys()
    {
        window_ = MakeWindow({});
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        QVERIFY(window_->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(!(window_->windowFlags() & Qt::WindowStaysOnTopHint));

        QTest::keyPress(window_.get(), Qt::Key_T);
        QVERIFY(!(window_->windowFlags() & Qt::WindowStaysOnTopHint));
        QTest::keyRelease(window_.get(), Qt::Key_X);
        QVERIFY(!(window_->windowFlags() & Qt::WindowStaysOnTopHint));

        QTest::keyRelease(window_.get(), Qt::Key_T, Qt::ShiftModifier);
        QVERIFY(window_->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(window_->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(window_->isVisible());

        QTest::keyRelease(window_.get(), Qt::Key_D);
        QVERIFY(!(window_->windowFlags() & Qt::WindowStaysOnTopHint));
        QVERIFY(window_->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(window_->isVisible());
    }

    // A click on the window does nothing: no move, no show, no message, and
    // the press is not handed on.
    void MousePressDoesNothing()
    {
        window_ = MakeWindow({});
        window_->resize(640, 360);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        const QRect before = window_->geometry();

        LogCapture capture;
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(320, 180),
                          window_->mapToGlobal(QPointF(320, 180)), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(window_.get(), &press);
        QTest::mouseClick(window_.get(), Qt::LeftButton, {}, QPoint(10, 10));
        QTest::mouseDClick(window_.get(), Qt::LeftButton, {}, QPoint(600, 300));
        QTest::qWait(50);

        QVERIFY(press.isAccepted());
        QCOMPARE(window_->geometry(), before);
        QVERIFY(window_->isVisible());
        QVERIFY(!window_->IsPlaying());
        QVERIFY(!window_->Overlay()->isVisible());
        QVERIFY2(capture.Lines().isEmpty(), qPrintable(capture.Lines().join('\n')));
    }

    // Closing the window closes the overlay too.
    void CloseClosesOverlay()
    {
        window_ = MakeWindow({});
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        window_->Overlay()->show();
        QVERIFY(window_->Overlay()->isVisible());

        QVERIFY(window_->close());
        QVERIFY(!window_->isVisible());
        QVERIFY(!window_->Overlay()->isVisible());
    }

    void CommandPortUnusable_data()
    {
        QTest::addColumn<QVariant>("port");
        QTest::addColumn<QString>("reason");
        QTest::newRow("held by another socket") << QVariant() << "NetClient::Start listen failed";
        QTest::newRow("0 would bind a random port")
            << QVariant(0) << "setting port = 0 is not a port (1 to 65535)";
        QTest::newRow("beyond 16 bits")
            << QVariant(65536 + 9529) << "setting port = 75065 is not a port (1 to 65535)";
        QTest::newRow("negative") << QVariant(-5) << "setting port = -5 is not a port (1 to 65535)";
        QTest::newRow("not a number")
            << QVariant("ninety") << "setting port = 0 is not a port (1 to 65535)";
    }

    // A command port that cannot be had (held by another socket, or no port
    // at all): a modal warning box "error" / "config failed" with the one Ok
    // button over the unshown window; once it is dismissed the process ends
    // with status -1 and nothing else of the window is built.
    void CommandPortUnusable()
    {
        QFETCH(QVariant, port);
        QFETCH(QString, reason);
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0, QUdpSocket::DontShareAddress));
        WriteSettings(ProgramFolder(), {{"port", port.isValid() ? port : holder.localPort()}});

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kChildEnv, "1");
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(30000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        const QString errors = QString::fromUtf8(child.readAllStandardError());

        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 255);
        QCOMPARE(out,
                 QString("title=error\ntext=config failed\nbuttons=%1\nicon=%2\nparent=main\n"
                         "modal=1\ntoplevels=MainWindow,QMessageBox\n")
                     .arg(int(QMessageBox::Ok))
                     .arg(int(QMessageBox::Warning)));
        QVERIFY2(errors.contains(reason), qPrintable(errors.right(2000)));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(kChildEnv))
        return RunChild(argc, argv);
    QApplication app(argc, argv);
    TestMainWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
