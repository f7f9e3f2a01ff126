#pragma once

#include "FrameHandover.h"
#include "VlcHandles.h"

#include <QImage>
#include <QObject>
#include <QStringList>

#include <vlc/vlc.h>

#include <atomic>
#include <memory>
#include <string>

class SerialWorker;
class VlcWarmUp;

// The one process-wide libvlc instance. Created by the process entry before any
// player exists and released after the event loop has ended; GUI thread only.
// Its warnings and errors go to Qt's message handler while it exists.
bool InitVlcInstance();
void ReleaseVlcInstance();
libvlc_instance_t *GetVlcInstance();

// Plays one video file at a time on one libvlc player, made once and reused,
// and hands every picture out as a QImage (Format_ARGB32, the file's own size,
// owning its pixels), or as a VideoPicture to a receiver that draws planar
// pictures itself (SetPlanarPictures). Each successful Play starts a new
// playback with a number of its own; every event carries the number of the
// playback it belongs to.
//
// Threading: every operation runs on the GUI thread (ReplacedFrames on any)
// and returns at once: the player's own control thread starts and stops
// playbacks, in call order. Pictures come from libvlc's video output thread,
// time and end events from its input thread, stops from the control thread:
// receivers connect queued or automatic.
class VlcMediaPlayer : public QObject
{
    Q_OBJECT

public:
    VlcMediaPlayer();
    ~VlcMediaPlayer() override;

    // True when playback starts; it then has a new CurrentPlayback(). A file
    // libvlc cannot play is reported later, as the stop of its playback.
    bool Play(const QString &path);
    // Stops the current playback (if any); its events carry its own number.
    void Stop();
    bool IsPlaying() const;
    // The number of the playback the last successful Play started; 0 before.
    quint64 CurrentPlayback() const;
    // The newest picture not yet taken (a null image when none); re-arms
    // FrameReady.
    QImage TakeFrame();
    // The same, as libvlc delivered it: I420 when planar pictures are wanted
    // and the file allows, RV32 otherwise.
    VideoPicture TakePicture();
    // Whether the receiver takes I420 pictures (TakePicture) where libvlc
    // decodes the file so: they cost libvlc a third of the copying and no
    // conversion. Applies from the next playback (and warm-up) on; off by
    // default.
    void SetPlanarPictures(bool wanted);
    // Pictures replaced unseen in the slot so far.
    quint64 ReplacedFrames() const;
    // Prepares the engine for files like this one, off the GUI thread, in the
    // way pictures are taken (SetPlanarPictures first); returns at once and
    // never delays a Play.
    void WarmUp(const QString &path);

signals:
    // Every picture; emitted only while a receiver is connected.
    void VideoDataOutput(QImage);
    // End of a file, error or stop, not told apart, of any playback.
    void Stopped();
    void TimeChanged(qlonglong);
    // A picture waits for TakeFrame(); at most one is pending until then.
    void FrameReady();
    // End of the file, error, or stop of that playback: once per playback.
    void PlaybackStopped(quint64 playback);
    void PlaybackTimeChanged(quint64 playback, qlonglong time);

private:
    Q_DISABLE_COPY(VlcMediaPlayer)

    static void OnVlcEvent(const libvlc_event_t *event, void *opaque);
    QSize FileVideoSize(QSize decoded, bool *fileSize) const;
    // On the control thread.
    void StartPlayback(quint64 playback, VlcMediaPtr media, const std::string &path);
    void StopPlayback();

    // Declared before the libvlc player, which calls into it until released.
    FrameHandover frames_;
    VlcPlayerPtr vlcPlayer_;
    // The control thread's: the media of the current playback, whose tracks
    // tell its picture size, and whether a playback was started and not
    // stopped since (it may have ended).
    VlcMediaPtr media_;
    bool started_ = false;
    std::atomic<libvlc_media_t *> sizeMedia_{nullptr};
    // The number libvlc's events are tagged with as they are raised: it moves
    // on only after the previous playback has been stopped, once no event of
    // it can come any more.
    std::atomic<quint64> eventPlayback_{0};
    // The last playback whose stop was reported.
    std::atomic<quint64> stoppedPlayback_{0};
    // The GUI thread's.
    quint64 currentPlayback_ = 0;
    bool requested_ = false;
    QString currentPath_;
    std::unique_ptr<VlcWarmUp> warmUp_;
    // Made last and finished first: its tasks use everything above.
    std::unique_ptr<SerialWorker> control_;
};

// Plays a list of files one after the other into pictures of a fixed size
// (1920 x 1080 unless SetFormat says otherwise). Same signals (but no playback
// numbers) and threading contract as VlcMediaPlayer. If libvlc cannot create
// its objects the player stays inert: every operation does nothing.
class VlcMediaListPlayer : public QObject
{
    Q_OBJECT

public:
    VlcMediaListPlayer();
    ~VlcMediaListPlayer() override;

    void SetFormat(int width, int height);
    void AddFiles(const QStringList &paths);
    bool Play();
    void Stop();
    bool IsPlaying() const;
    void SetPlaybackMode(libvlc_playback_mode_t mode);
    QImage TakeFrame();
    quint64 ReplacedFrames() const;

signals:
    void VideoDataOutput(QImage);
    void Stopped();
    void TimeChanged(qlonglong);
    void FrameReady();

private:
    Q_DISABLE_COPY(VlcMediaListPlayer)

    static void OnVlcEvent(const libvlc_event_t *event, void *opaque);

    FrameHandover frames_;
    // Read by libvlc's video thread when it sets up a picture format;
    // SetFormat runs only while the list is not playing.
    std::atomic<int> width_{1920};
    std::atomic<int> height_{1080};
    VlcPlayerPtr vlcPlayer_;
    VlcListPlayerPtr vlcListPlayer_;
    VlcMediaListPtr vlcMediaList_;
};
