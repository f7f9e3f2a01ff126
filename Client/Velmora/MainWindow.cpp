#include "MainWindow.h"

#include "NetClient.h"
#include "PhotoDisplay.h"
#include "StationEntry.h"
#include "ui_MainWindow.h"

#include <QDebug>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>

#include <cstdlib>
#include <limits>

namespace {

constexpr int kRefreshIntervalMs = 30;
constexpr qint64 kDefaultCommandPort = 9529;
constexpr qint64 kMinPort = 1;
constexpr qint64 kMaxPort = 65535;

// A number from the settings file, or `fallback` when it lies outside
// [min, max]. Text reads as 0, as it always has; a value the station cannot
// use is said once, with what is used instead.
int ReadNumber(const QSettings &settings, const char *key, int fallback, qint64 min, qint64 max)
{
    const qint64 value = settings.value(key, fallback).toLongLong();
    if (value >= min && value <= max)
        return static_cast<int>(value);
    qWarning() << "setting" << key << "=" << value << "is out of range (" << min << "to" << max
               << "), using the default" << fallback;
    return fallback;
}

// Whole seconds that the program turns into milliseconds: negative ones and
// ones whose milliseconds overflow an int are refused.
int ReadSeconds(const QSettings &settings, const char *key, int fallback)
{
    return ReadNumber(settings, key, fallback, 0, std::numeric_limits<int>::max() / 1000);
}

MainWindow *mainWindow_ = nullptr;

} // namespace

MainWindow *GetMainWindow()
{
    return mainWindow_;
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , form_(new Ui::MainWindow)
{
    setWindowFlags(Qt::FramelessWindowHint);
    form_->setupUi(this);
    move(0, 0);
    mainWindow_ = this;

    QSettings settings(ProgramFolder() + "/setting.ini", QSettings::IniFormat);
    defaultVideoName_ = settings.value("DefaultVideoName", QString()).toString();
    qDebug() << "Default Video Name: " << defaultVideoName_;
    photoVideoName_ = settings.value("PhotoVideoName", QString()).toString();
    qDebug() << "Second Photo Video Name: " << photoVideoName_;
    const qint64 port = settings.value("port", kDefaultCommandPort).toLongLong();
    qDebug() << "port: " << port;
    const bool portUsable = port >= kMinPort && port <= kMaxPort;
    showTime_ = ReadSeconds(settings, "showtime", 51) * 1000;
    qDebug() << "showtime: " << showTime_;
    photoTime_ = ReadSeconds(settings, "phototime", 28) * 1000;
    qDebug() << "phototime: " << photoTime_;
    photoOutTime_ = ReadSeconds(settings, "photoouttime", 28) * 1000;
    qDebug() << "photoouttime: " << photoOutTime_;
    animationSeconds_ = ReadSeconds(settings, "amimation", 2);
    qDebug() << "amimation: " << animationSeconds_;
    left2right_ = settings.value("left2right", 1).toInt();
    qDebug() << "left2right: " << left2right_;
    roopPort_ = ReadNumber(settings, "roopPort", 9531, kMinPort, kMaxPort);
    qDebug() << "roopPort: " << roopPort_;
    paperIp_ = settings.value("paperIp", "127.0.0.1").toString();
    qDebug() << "paperIp: " << paperIp_;
    paperPort_ = ReadNumber(settings, "paperPort", 9532, kMinPort, kMaxPort);
    qDebug() << "paperPort: " << paperPort_;

    netClient_ = new NetClient(this);
    // A port outside 1-65535 would bind a random port (0) or a wrapped one:
    // the station would look healthy while no controller can reach it.
    if (!portUsable)
        qWarning() << "setting port =" << port << "is not a port (1 to 65535)";
    if (!portUsable || !netClient_->Start(static_cast<quint16>(port))) {
        QMessageBox::warning(this, tr("error"), tr("config failed"), QMessageBox::Ok,
                             QMessageBox::NoButton);
        // Without its command port the station cannot be driven: end at once,
        // without the clean-up of a normal exit.
        std::exit(-1);
    }

    zmqClient_.Connect(QString("%1:%2").arg(paperIp_).arg(paperPort_));

    const QString stillPicturePath = ProgramFolder() + "/" + defaultVideoName_;
    auto *central = new QWidget(this);
    setCentralWidget(central);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    stillPicture_.load(stillPicturePath);
    // The decoder's planar pictures, converted straight onto the screen when
    // shown at their own size, cost a fraction of libvlc's RV32 ones.
    player_.SetPlanarPictures(true);
    // The first show then starts as fast as the later ones.
    player_.WarmUp(ProgramFolder() + "/" + photoVideoName_);
    // paintEvent covers every pixel (the cached still holds the background
    // where the picture leaves any), so Qt need not fill it first.
    setAttribute(Qt::WA_OpaquePaintEvent);

    // Only the newest picture is wanted: the player keeps it in a slot and
    // says so at most once until it is taken, so nothing piles up while the
    // GUI thread is busy. Time and end reports carry their playback's number:
    // a late one of an earlier playback must not end or drive a later show.
    connect(&player_, &VlcMediaPlayer::FrameReady, this, &MainWindow::OnFrameReady,
            Qt::QueuedConnection);
    connect(&player_, &VlcMediaPlayer::PlaybackStopped, this, &MainWindow::OnPlaybackStopped,
            Qt::AutoConnection);
    connect(&player_, &VlcMediaPlayer::PlaybackTimeChanged, this,
            &MainWindow::OnPlaybackTimeChanged, Qt::AutoConnection);
    // The tick paces the repaints; it asks for one only when something on
    // screen has changed since the last (expose and resize repaint by
    // themselves).
    connect(
        &refreshTimer_, &QTimer::timeout, &refreshTimer_,
        [this] {
            if (!repaintWanted_)
                return;
            repaintWanted_ = false;
            update();
        },
        Qt::DirectConnection);
    refreshTimer_.start(kRefreshIntervalMs);

    photoDisplay_ = new PhotoDisplay(this);
    photoDisplay_->resize(QGuiApplication::primaryScreen()->availableSize());
    slideAnimation_ = new QPropertyAnimation(photoDisplay_, "pos", this);
    slideAnimation_->setDuration(animationSeconds_ * 1000);
    slideAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
}

MainWindow::~MainWindow()
{
    netClient_->Stop();
    delete form_;
    mainWindow_ = nullptr;
}

int MainWindow::GetRoopPort() const
{
    return roopPort_;
}

void MainWindow::PlayDefualtVideo()
{
    if (playing_) {
        qDebug() << "MainWindow::PlayDefualtVideo"
                 << "play movie " << playing_;
        return;
    }
    const QString path = ProgramFolder() + "/" + photoVideoName_;
    playing_ = player_.Play(path);
    showPlayback_ = playing_ ? player_.CurrentPlayback() : 0;
    repaintWanted_ = true;
    showClock_.start();
    showVideoPath_ = path;
    showTimePassed_ = false;
    showPictures_ = 0;
    showRepaints_ = 0;
    showReplacedBase_ = player_.ReplacedFrames();
    firstPictureShown_ = false;
    qDebug() << "MainWindow::PlayDefualtVideo"
             << "play movie success:" << playing_ << ",path:" << path;
    photoShown_ = false;
    photoSent_ = false;
    transFlushed_ = false;
    // A show that cannot start ends at once, as one that breaks just after it
    // starts does: a controller waiting for "finish" must not wait for ever.
    if (!playing_)
        EndShow();
}

void MainWindow::SetFaceSwapFileName(const QString &name)
{
    faceSwapFileName_ = name;
    photoDisplay_->PreparePhoto(name);
}

void MainWindow::SetHeaderFileName(const QString &name)
{
    headerFileName_ = name;
}

void MainWindow::ForwardTransMessage(const QByteArray &datagram)
{
    if (transFlushed_)
        zmqClient_.Send(QString::fromUtf8(datagram));
    else
        transQueue_.Push(datagram); // a refusal is counted and logged by the queue
}

void MainWindow::OnVideoDataOutput(QImage image)
{
    StorePicture(VideoPicture::FromRgb32(std::move(image)));
}

void MainWindow::StorePicture(VideoPicture picture)
{
    frame_ = std::move(picture);
    repaintWanted_ = repaintWanted_ || playing_;
}

void MainWindow::OnFrameReady()
{
    VideoPicture picture = player_.TakePicture();
    if (picture.IsNull())
        return;
    showPictures_ += playing_ ? 1 : 0;
    StorePicture(std::move(picture));
}

void MainWindow::OnPlaybackStopped(quint64 playback)
{
    if (playback == showPlayback_)
        OnStopped();
}

void MainWindow::OnPlaybackTimeChanged(quint64 playback, qlonglong time)
{
    if (!playing_ || playback != showPlayback_)
        return;
    showTimePassed_ = showTimePassed_ || time > 0;
    OnTimeChanged(time);
}

void MainWindow::OnTimeChanged(qlonglong time)
{
    if (time > showTime_ && !photoShown_) {
        photoShown_ = true;
        const int overlayWidth = photoDisplay_->width();
        const QPoint start(left2right_ != 0 ? -overlayWidth : width() + overlayWidth, 0);
        const QPoint end((width() - overlayWidth) / 2, 0);
        photoDisplay_->ShowPhoto(faceSwapFileName_);
        slideAnimation_->setStartValue(start);
        slideAnimation_->setEndValue(end);
        slideAnimation_->stop();
        slideAnimation_->start(QAbstractAnimation::KeepWhenStopped);
    }
    if (time > photoTime_ && !photoSent_) {
        netClient_->SendMessage("photo");
        photoSent_ = true;
    }
    if (time > photoOutTime_ && !transFlushed_) {
        for (const QByteArray &datagram : transQueue_.TakeAll())
            zmqClient_.Send(QString::fromUtf8(datagram));
        transFlushed_ = true;
    }
}

void MainWindow::OnStopped()
{
    // The player also reports a stop when a new show replaces an ended one,
    // and libvlc reports a second stop after the end of a file by itself: only
    // the end of a playing show is a show's end, and the controller gets one
    // "finish" for it.
    if (!playing_)
        return;
    playing_ = false;
    repaintWanted_ = true;
    // libvlc opens a file after Play has returned: one it cannot decode
    // (empty, broken, not a video) shows as a playback that ends at once.
    if (showPictures_ == 0 && !showTimePassed_)
        qWarning() << "MainWindow::OnStopped"
                   << "show video could not be played:" << showVideoPath_;
    EndShow();
}

void MainWindow::EndShow()
{
    // What the show cost and how smoothly it ran, for the operator and the
    // benchmarks: pictures taken from the player, pictures it replaced unseen
    // while the GUI thread was busy, and repaints.
    if (showPlayback_ != 0)
        qDebug() << "MainWindow::EndShow"
                 << "pictures:" << showPictures_
                 << "replaced:" << player_.ReplacedFrames() - showReplacedBase_
                 << "repaints:" << showRepaints_ << "ms:" << showClock_.elapsed();
    photoDisplay_->hide();
    netClient_->SendMessage("finish");
}

void MainWindow::mousePressEvent(QMouseEvent *event)
{
    Q_UNUSED(event);
}

void MainWindow::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_T) {
        setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
        show();
    } else if (event->key() == Qt::Key_D) {
        setWindowFlags(windowFlags() & ~Qt::WindowStaysOnTopHint);
        show();
    }
    QWidget::keyReleaseEvent(event);
}

void MainWindow::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    const QRect target = rect();
    QPainter painter(this);
    if (playing_ && !frame_.IsNull()) {
        videoPainter_.Draw(painter, target, frame_);
        ++showRepaints_;
        if (!firstPictureShown_ && showPictures_ > 0) {
            firstPictureShown_ = true;
            qDebug() << "MainWindow::paintEvent"
                     << "first picture of the show painted after ms:" << showClock_.elapsed();
        }
    } else {
        painter.drawPixmap(target.topLeft(), ScaledStill());
    }
}

const QPixmap &MainWindow::ScaledStill()
{
    // Stretching the still is the costly part of a paint at rest: done once
    // per window size, in the same way the window itself would draw it, over
    // the background Qt would have filled in.
    if (scaledStill_.size() != size()) {
        scaledStill_ = QPixmap(size());
        scaledStill_.fill(palette().color(QPalette::Window));
        QPainter painter(&scaledStill_);
        painter.drawPixmap(scaledStill_.rect(), stillPicture_, stillPicture_.rect());
    }
    return scaledStill_;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // The process goes on for the clean-up script after the window is gone:
    // a show left playing would go on decoding (and sounding) meanwhile. The
    // player reports the stop from its own thread, after the event loop may
    // have ended: the show ends here, and that late report finds it over.
    if (playing_) {
        player_.Stop();
        OnStopped();
    }
    photoDisplay_->close();
    event->accept();
}
