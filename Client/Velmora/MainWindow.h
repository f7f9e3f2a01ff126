#pragma once

#include "MessageQueue.h"
#include "VideoPainter.h"
#include "VlcMediaPlayer.h"
#include "ZMQClient.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QMainWindow>
#include <QPixmap>
#include <QString>
#include <QTimer>

class NetClient;
class PhotoDisplay;
class QPropertyAnimation;

namespace Ui {
class MainWindow;
}

// The station's one window: paints the still picture or the latest video
// frame over the whole screen, owns everything that runs a show and carries
// the show's timeline. Published through GetMainWindow() from the start of its
// construction. Every member function runs on the GUI thread; the player's
// signals arrive queued (the newest picture is ready) or automatically (time,
// stop, each with its playback's number).
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    int GetRoopPort() const;

    void PlayDefualtVideo();
    void SetFaceSwapFileName(const QString &name);
    void SetHeaderFileName(const QString &name);
    void ForwardTransMessage(const QByteArray &datagram);

    void OnVideoDataOutput(QImage image);
    void OnStopped();
    void OnTimeChanged(qlonglong time);
    // The player's notices: the newest picture waits to be taken; a playback
    // stopped or moved on. Only the show's own playback drives the show.
    void OnFrameReady();
    void OnPlaybackStopped(quint64 playback);
    void OnPlaybackTimeChanged(quint64 playback, qlonglong time);

    // Read-only views for the operator tools and the tests.
    bool IsPlaying() const { return playing_; }
    QString FaceSwapFileName() const { return faceSwapFileName_; }
    QString HeaderFileName() const { return headerFileName_; }
    QList<QByteArray> PendingTransMessages() const
    {
        return QList<QByteArray>(transQueue_.Messages().cbegin(), transQueue_.Messages().cend());
    }
    PhotoDisplay *Overlay() const { return photoDisplay_; }
    QPropertyAnimation *SlideAnimation() const { return slideAnimation_; }
    VlcMediaPlayer &Player() { return player_; }
    // The picture on screen during a show, as its RV32 image.
    QImage CurrentFrame() const { return frame_.ToImage(); }
    VideoPicture CurrentPicture() const { return frame_; }
    quint64 PicturesDrawnInPlace() const { return videoPainter_.DrawnInPlace(); }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Hides the photo and tells the controller "finish".
    void EndShow();
    // The still picture stretched over the whole window, made once per size.
    const QPixmap &ScaledStill();
    void StorePicture(VideoPicture picture);

    Ui::MainWindow *form_ = nullptr;
    PhotoDisplay *photoDisplay_ = nullptr;
    QPixmap stillPicture_;
    NetClient *netClient_ = nullptr;
    VlcMediaPlayer player_;
    VideoPicture frame_;
    VideoPainter videoPainter_;
    QTimer refreshTimer_;
    bool photoShown_ = false;
    bool photoSent_ = false;
    bool transFlushed_ = false;
    QString defaultVideoName_;
    QString photoVideoName_;
    QString faceSwapFileName_;
    QString headerFileName_;
    // Held until the show's hand-over moment; bounded like the sender's own
    // queue, so that shows that never reach that moment cannot grow it for ever.
    MessageQueue transQueue_{QStringLiteral("held trans")};
    int showTime_ = 0;
    int photoTime_ = 0;
    int photoOutTime_ = 0;
    int animationSeconds_ = 0;
    int roopPort_ = 0;
    QString paperIp_;
    int paperPort_ = 0;
    int left2right_ = 0;
    QPropertyAnimation *slideAnimation_ = nullptr;
    bool playing_ = false;
    ZMQClient zmqClient_;
    QPixmap scaledStill_;
    // Something on screen changed since the last repaint request.
    bool repaintWanted_ = true;
    // The player's number for the playback of the current or last show; 0
    // when the last "start" did not play.
    quint64 showPlayback_ = 0;
    QElapsedTimer showClock_;
    qint64 showPictures_ = 0;
    qint64 showRepaints_ = 0;
    quint64 showReplacedBase_ = 0;
    bool firstPictureShown_ = false;
    // The show's playback got past its start: a picture or a time report.
    bool showTimePassed_ = false;
    QString showVideoPath_;
};

MainWindow *GetMainWindow();
