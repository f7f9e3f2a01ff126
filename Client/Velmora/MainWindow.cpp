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

namespace {

constexpr int kRefreshIntervalMs = 30;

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

    quint16 commandPort = 0;
    QSettings settings(ProgramFolder() + "/setting.ini", QSettings::IniFormat);
    defaultVideoName_ = settings.value("DefaultVideoName", QString()).toString();
    qDebug() << "Default Video Name: " << defaultVideoName_;
    photoVideoName_ = settings.value("PhotoVideoName", QString()).toString();
    qDebug() << "Second Photo Video Name: " << photoVideoName_;
    const int port = settings.value("port", 9529).toInt();
    qDebug() << "port: " << port;
    commandPort = static_cast<quint16>(port);
    showTime_ = settings.value("showtime", 51).toInt() * 1000;
    qDebug() << "showtime: " << showTime_;
    photoTime_ = settings.value("phototime", 28).toInt() * 1000;
    qDebug() << "phototime: " << photoTime_;
    photoOutTime_ = settings.value("photoouttime", 28).toInt() * 1000;
    qDebug() << "photoouttime: " << photoOutTime_;
    animationSeconds_ = settings.value("amimation", 2).toInt();
    qDebug() << "amimation: " << animationSeconds_;
    left2right_ = settings.value("left2right", 1).toInt();
    qDebug() << "left2right: " << left2right_;
    roopPort_ = settings.value("roopPort", 9531).toInt();
    qDebug() << "roopPort: " << roopPort_;
    paperIp_ = settings.value("paperIp", "127.0.0.1").toString();
    qDebug() << "paperIp: " << paperIp_;
    paperPort_ = settings.value("paperPort", 9532).toInt();
    qDebug() << "paperPort: " << paperPort_;

    netClient_ = new NetClient(this);
    if (!netClient_->Start(commandPort)) {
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

    connect(&player_, &VlcMediaPlayer::VideoDataOutput, this, &MainWindow::OnVideoDataOutput,
            Qt::QueuedConnection);
    // Only the events of the playback this show started drive it.
    connect(
        &player_, &VlcMediaPlayer::PlaybackStopped, this,
        [this](quint64 playback) {
            if (playback == player_.CurrentPlayback())
                OnStopped();
        },
        Qt::AutoConnection);
    connect(
        &player_, &VlcMediaPlayer::PlaybackTimeChanged, this,
        [this](quint64 playback, qlonglong time) {
            if (playback == player_.CurrentPlayback())
                OnTimeChanged(time);
        },
        Qt::AutoConnection);
    connect(
            &refreshTimer_, &QTimer::timeout, &refreshTimer_, [this] { update(); },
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
    qDebug() << "MainWindow::PlayDefualtVideo"
             << "play movie success:" << playing_ << ",path:" << path;
    photoShown_ = false;
    photoSent_ = false;
    transFlushed_ = false;
}

void MainWindow::SetFaceSwapFileName(const QString &name)
{
    faceSwapFileName_ = name;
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
        transQueue_.append(datagram);
}

void MainWindow::OnVideoDataOutput(QImage image)
{
    frame_ = std::move(image);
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
        for (const QByteArray &datagram : std::as_const(transQueue_))
            zmqClient_.Send(QString::fromUtf8(datagram));
        transQueue_.clear();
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
    if (playing_ && !frame_.isNull())
        painter.drawImage(target, frame_, frame_.rect());
    else
        painter.drawPixmap(target, stillPicture_, stillPicture_.rect());
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    photoDisplay_->close();
    event->accept();
}
