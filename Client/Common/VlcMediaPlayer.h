#pragma once

#include <QImage>
#include <QObject>
#include <QStringList>

#include <vlc/vlc.h>

#include <mutex>
#include <vector>

// The one process-wide libvlc instance. Created by the process entry before any
// player exists and released after the event loop has ended; GUI thread only.
bool InitVlcInstance();
void ReleaseVlcInstance();
libvlc_instance_t *GetVlcInstance();

// Plays one video file at a time and hands every decoded picture out as a
// QImage (Format_ARGB32, the file's own size, owning its pixels).
//
// Threading: Play, Stop, IsPlaying, construction and destruction run on the
// GUI thread. The picture callbacks run on libvlc's video output thread and
// hold frameMutex_ from lock to unlock of one picture; the event callback runs
// on libvlc's threads (or on the thread calling Stop) and only emits signals.
// Receivers connect queued or automatic.
class VlcMediaPlayer : public QObject
{
    Q_OBJECT

public:
    VlcMediaPlayer();
    ~VlcMediaPlayer() override;

    bool Play(const QString &path);
    void Stop();
    bool IsPlaying() const;

signals:
    void VideoDataOutput(QImage);
    void Stopped();
    void TimeChanged(qlonglong);

private:
    Q_DISABLE_COPY(VlcMediaPlayer)

    static void *OnVideoLock(void *opaque, void **planes);
    static void OnVideoUnlock(void *opaque, void *picture, void *const *planes);
    static void OnVideoDisplay(void *opaque, void *picture);
    static void OnVlcEvent(const libvlc_event_t *event, void *opaque);

    // Owned: one reference, taken in Play and released in Stop or the
    // destructor.
    libvlc_media_player_t *vlcPlayer_ = nullptr;
    QString currentPath_;
    std::mutex frameMutex_;
    std::vector<unsigned char> frameBuffer_;
    int width_ = 0;
    int height_ = 0;
};

// Plays a list of files one after the other into pictures of a fixed size
// (1920 x 1080 unless SetFormat says otherwise). Same signals and threading
// contract as VlcMediaPlayer. If libvlc cannot create its objects the player
// stays inert: every operation does nothing.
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

signals:
    void VideoDataOutput(QImage);
    void Stopped();
    void TimeChanged(qlonglong);

private:
    Q_DISABLE_COPY(VlcMediaListPlayer)

    static void *OnVideoLock(void *opaque, void **planes);
    static void OnVideoUnlock(void *opaque, void *picture, void *const *planes);
    static void OnVideoDisplay(void *opaque, void *picture);
    static void OnVlcEvent(const libvlc_event_t *event, void *opaque);

    // Owned: one reference each, released in the destructor.
    libvlc_media_player_t *vlcPlayer_ = nullptr;
    libvlc_media_list_player_t *vlcListPlayer_ = nullptr;
    libvlc_media_list_t *vlcMediaList_ = nullptr;
    std::mutex frameMutex_;
    std::vector<unsigned char> frameBuffer_;
    int width_ = 1920;
    int height_ = 1080;
};
