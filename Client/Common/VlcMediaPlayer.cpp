#include "VlcMediaPlayer.h"

#include "FrameCopy.h"
#include "NativePath.h"

#include <QDebug>
#include <QFileInfo>

namespace {

libvlc_instance_t *vlcIns_ = nullptr;

// An error ends playback as surely as the end of the file does; without it a
// broken file would leave the station "playing" for ever.
constexpr libvlc_event_type_t kPlayerEvents[] = {
    libvlc_MediaPlayerStopped,
    libvlc_MediaPlayerEndReached,
    libvlc_MediaPlayerEncounteredError,
    libvlc_MediaPlayerTimeChanged,
};

constexpr int kVolume = 200;
constexpr int kDefaultWidth = 1920;
constexpr int kDefaultHeight = 1080;
constexpr char kChroma[] = "RV32";

void AttachPlayerEvents(libvlc_media_player_t *player, libvlc_callback_t callback, void *opaque)
{
    libvlc_event_manager_t *events = libvlc_media_player_event_manager(player);
    for (libvlc_event_type_t type : kPlayerEvents)
        libvlc_event_attach(events, type, callback, opaque);
}

void DetachPlayerEvents(libvlc_media_player_t *player, libvlc_callback_t callback, void *opaque)
{
    libvlc_event_manager_t *events = libvlc_media_player_event_manager(player);
    for (libvlc_event_type_t type : kPlayerEvents)
        libvlc_event_detach(events, type, callback, opaque);
}

// Shared by both players: their signals have the same names and meaning.
template <typename Player> void EmitPlayerEvent(Player *player, const libvlc_event_t *event)
{
    switch (event->type) {
    case libvlc_MediaPlayerStopped:
    case libvlc_MediaPlayerEndReached:
    case libvlc_MediaPlayerEncounteredError:
        emit player->Stopped();
        break;
    case libvlc_MediaPlayerTimeChanged:
        emit player->TimeChanged(event->u.media_player_time_changed.new_time);
        break;
    default:
        break;
    }
}

void ParseMedia(libvlc_media_t *media)
{
    // The synchronous parse is deprecated because a network source may block
    // it for ever; here it only ever reads a local file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    libvlc_media_parse(media);
#pragma GCC diagnostic pop
}

// The picture size of the first video track; false when the media has no
// video track with a known size (audio-only or unreadable files).
bool FindVideoSize(libvlc_media_t *media, int *width, int *height)
{
    libvlc_media_track_t **tracks = nullptr;
    const unsigned count = libvlc_media_tracks_get(media, &tracks);
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        const libvlc_media_track_t *track = tracks[i];
        if (track->i_type != libvlc_track_video || !track->video)
            continue;
        if (track->video->i_width == 0 || track->video->i_height == 0)
            continue;
        *width = static_cast<int>(track->video->i_width);
        *height = static_cast<int>(track->video->i_height);
        found = true;
    }
    if (tracks)
        libvlc_media_tracks_release(tracks, count);
    return found;
}

size_t FrameBytes(int width, int height)
{
    return static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
}

} // namespace

bool InitVlcInstance()
{
    // No options: libvlc's built-in defaults are what the station runs with.
    vlcIns_ = libvlc_new(0, nullptr);
    return vlcIns_ != nullptr;
}

void ReleaseVlcInstance()
{
    if (!vlcIns_)
        return;
    libvlc_release(vlcIns_);
    vlcIns_ = nullptr;
}

libvlc_instance_t *GetVlcInstance()
{
    return vlcIns_;
}

// VlcMediaPlayer

VlcMediaPlayer::VlcMediaPlayer() = default;

VlcMediaPlayer::~VlcMediaPlayer()
{
    if (!vlcPlayer_)
        return;
    // Releasing the last reference ends playback inside libvlc; the picture
    // callbacks may still run until it returns, and this object is whole until
    // then. No events are wanted from a player that is going away; a set
    // vlcPlayer_ always has its events attached (a failed Play leaves none).
    DetachPlayerEvents(vlcPlayer_, &VlcMediaPlayer::OnVlcEvent, this);
    libvlc_media_player_release(vlcPlayer_);
    vlcPlayer_ = nullptr;
}

bool VlcMediaPlayer::Play(const QString &path)
{
    if (!QFileInfo(path).isFile()) {
        qDebug() << "VlcMediaPlayer::Play"
                 << "path is not file:" << path;
        return false;
    }

    // Stopping a playing or ended player raises Stopped here, on the calling
    // thread, before the new file starts.
    Stop();

    libvlc_instance_t *instance = GetVlcInstance();
    if (!instance) {
        qDebug() << "VlcMediaPlayer::Play"
                 << "no libvlc instance:" << path;
        return false;
    }

    libvlc_media_t *media = libvlc_media_new_path(instance, ToLibvlcPath(path).constData());
    if (!media) {
        qDebug() << "VlcMediaPlayer::Play"
                 << "libvlc_media_new_path failed:" << path;
        return false;
    }

    vlcPlayer_ = libvlc_media_player_new_from_media(media);
    if (!vlcPlayer_) {
        libvlc_media_release(media);
        qDebug() << "VlcMediaPlayer::Play"
                 << "vlcPlayer_ is nullptr failed:" << path;
        return false;
    }

    libvlc_video_set_key_input(vlcPlayer_, 0);
    libvlc_video_set_mouse_input(vlcPlayer_, 0);
    libvlc_audio_set_volume(vlcPlayer_, kVolume);

    ParseMedia(media);
    int width = 0;
    int height = 0;
    if (!FindVideoSize(media, &width, &height)) {
        libvlc_media_release(media);
        qDebug() << "VlcMediaPlayer::Play"
                 << "no video track information:" << path;
        Stop();
        return false;
    }

    // No player renders at this point, so the buffer may change under no lock.
    // One buffer per picture size: a file of the same size reuses it.
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        frameBuffer_.assign(FrameBytes(width_, height_), 0);
    }

    libvlc_video_set_callbacks(vlcPlayer_, &VlcMediaPlayer::OnVideoLock,
                               &VlcMediaPlayer::OnVideoUnlock, &VlcMediaPlayer::OnVideoDisplay,
                               this);
    libvlc_video_set_format(vlcPlayer_, kChroma, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_), static_cast<unsigned>(width_) * 4);

    const int ret = libvlc_media_player_play(vlcPlayer_);
    if (ret != 0) {
        qDebug() << "VlcMediaPlayer::Play"
                 << "libvlc_media_player_playr failed:"
                 << " ret=" << ret << " path " << path;
        libvlc_media_release(media);
        Stop();
        return false;
    }

    // Attached only once playback has started: stopping a player that never
    // started must not report Stopped.
    AttachPlayerEvents(vlcPlayer_, &VlcMediaPlayer::OnVlcEvent, this);

    // The player keeps its own reference for as long as it needs the media.
    libvlc_media_release(media);

    currentPath_ = path;
    return true;
}

void VlcMediaPlayer::Stop()
{
    if (!vlcPlayer_)
        return;
    // libvlc raises its stopped event inside this call, on this thread, for a
    // player that was playing or had ended; that event is our Stopped. Once it
    // returns the player sends no more events, so there is nothing to detach
    // (and libvlc aborts on detaching what a failed Play never attached).
    libvlc_media_player_stop(vlcPlayer_);
    libvlc_media_player_release(vlcPlayer_);
    vlcPlayer_ = nullptr;
}

bool VlcMediaPlayer::IsPlaying() const
{
    return vlcPlayer_ && libvlc_media_player_is_playing(vlcPlayer_) == 1;
}

void *VlcMediaPlayer::OnVideoLock(void *opaque, void **planes)
{
    auto *self = static_cast<VlcMediaPlayer *>(opaque);
    self->frameMutex_.lock();
    planes[0] = self->frameBuffer_.data();
    return nullptr;
}

void VlcMediaPlayer::OnVideoUnlock(void *opaque, void *picture, void *const *planes)
{
    Q_UNUSED(picture);
    auto *self = static_cast<VlcMediaPlayer *>(opaque);
    // Taken by OnVideoLock; released when the picture has been handed over.
    std::lock_guard<std::mutex> lock(self->frameMutex_, std::adopt_lock);
    emit self->VideoDataOutput(
        CopyFrame(static_cast<const unsigned char *>(planes[0]), self->width_, self->height_));
}

void VlcMediaPlayer::OnVideoDisplay(void *opaque, void *picture)
{
    // The picture went out in OnVideoUnlock already.
    Q_UNUSED(opaque);
    Q_UNUSED(picture);
}

void VlcMediaPlayer::OnVlcEvent(const libvlc_event_t *event, void *opaque)
{
    EmitPlayerEvent(static_cast<VlcMediaPlayer *>(opaque), event);
}

// VlcMediaListPlayer

VlcMediaListPlayer::VlcMediaListPlayer()
{
    libvlc_instance_t *instance = GetVlcInstance();
    if (!instance)
        return;

    vlcListPlayer_ = libvlc_media_list_player_new(instance);
    vlcPlayer_ = libvlc_media_player_new(instance);
    vlcMediaList_ = libvlc_media_list_new(instance);
    if (!vlcListPlayer_ || !vlcPlayer_ || !vlcMediaList_) {
        // Half a player is no use: stay inert, every operation does nothing.
        if (vlcMediaList_)
            libvlc_media_list_release(vlcMediaList_);
        if (vlcPlayer_)
            libvlc_media_player_release(vlcPlayer_);
        if (vlcListPlayer_)
            libvlc_media_list_player_release(vlcListPlayer_);
        vlcMediaList_ = nullptr;
        vlcPlayer_ = nullptr;
        vlcListPlayer_ = nullptr;
        return;
    }

    libvlc_video_set_key_input(vlcPlayer_, 0);
    libvlc_video_set_mouse_input(vlcPlayer_, 0);
    libvlc_audio_set_volume(vlcPlayer_, kVolume);

    width_ = kDefaultWidth;
    height_ = kDefaultHeight;
    frameBuffer_.assign(FrameBytes(width_, height_), 0);

    libvlc_video_set_callbacks(vlcPlayer_, &VlcMediaListPlayer::OnVideoLock,
                               &VlcMediaListPlayer::OnVideoUnlock,
                               &VlcMediaListPlayer::OnVideoDisplay, this);
    libvlc_video_set_format(vlcPlayer_, kChroma, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_), static_cast<unsigned>(width_) * 4);
    AttachPlayerEvents(vlcPlayer_, &VlcMediaListPlayer::OnVlcEvent, this);
}

VlcMediaListPlayer::~VlcMediaListPlayer()
{
    // Releasing the list player stops the media player, which would report
    // Stopped into an object that is going away: detach first.
    if (vlcPlayer_)
        DetachPlayerEvents(vlcPlayer_, &VlcMediaListPlayer::OnVlcEvent, this);
    if (vlcMediaList_)
        libvlc_media_list_release(vlcMediaList_);
    if (vlcPlayer_)
        libvlc_media_player_release(vlcPlayer_);
    if (vlcListPlayer_)
        libvlc_media_list_player_release(vlcListPlayer_);
    vlcMediaList_ = nullptr;
    vlcPlayer_ = nullptr;
    vlcListPlayer_ = nullptr;
}

void VlcMediaListPlayer::SetFormat(int width, int height)
{
    if (!vlcPlayer_)
        return;
    width_ = width;
    height_ = height;
    frameBuffer_.assign(FrameBytes(width_, height_), 0);
    libvlc_video_set_format(vlcPlayer_, kChroma, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_), static_cast<unsigned>(width_) * 4);
}

void VlcMediaListPlayer::AddFiles(const QStringList &paths)
{
    libvlc_instance_t *instance = GetVlcInstance();
    if (!vlcListPlayer_ || !instance)
        return;

    for (const QString &path : paths) {
        libvlc_media_t *media = libvlc_media_new_path(instance, ToLibvlcPath(path).constData());
        if (!media)
            continue;
        libvlc_media_list_add_media(vlcMediaList_, media);
        ParseMedia(media);
        libvlc_media_release(media);
    }
    libvlc_media_list_player_set_media_list(vlcListPlayer_, vlcMediaList_);
    libvlc_media_list_player_set_media_player(vlcListPlayer_, vlcPlayer_);
}

bool VlcMediaListPlayer::Play()
{
    if (!vlcListPlayer_)
        return false;
    libvlc_media_list_player_play(vlcListPlayer_);
    return true;
}

void VlcMediaListPlayer::Stop()
{
    if (vlcListPlayer_)
        libvlc_media_list_player_stop(vlcListPlayer_);
}

bool VlcMediaListPlayer::IsPlaying() const
{
    return vlcPlayer_ && libvlc_media_list_player_is_playing(vlcListPlayer_) == 1;
}

void VlcMediaListPlayer::SetPlaybackMode(libvlc_playback_mode_t mode)
{
    if (vlcListPlayer_)
        libvlc_media_list_player_set_playback_mode(vlcListPlayer_, mode);
}

void *VlcMediaListPlayer::OnVideoLock(void *opaque, void **planes)
{
    auto *self = static_cast<VlcMediaListPlayer *>(opaque);
    self->frameMutex_.lock();
    planes[0] = self->frameBuffer_.data();
    return nullptr;
}

void VlcMediaListPlayer::OnVideoUnlock(void *opaque, void *picture, void *const *planes)
{
    Q_UNUSED(picture);
    auto *self = static_cast<VlcMediaListPlayer *>(opaque);
    std::lock_guard<std::mutex> lock(self->frameMutex_, std::adopt_lock);
    emit self->VideoDataOutput(
        CopyFrame(static_cast<const unsigned char *>(planes[0]), self->width_, self->height_));
}

void VlcMediaListPlayer::OnVideoDisplay(void *opaque, void *picture)
{
    Q_UNUSED(opaque);
    Q_UNUSED(picture);
}

void VlcMediaListPlayer::OnVlcEvent(const libvlc_event_t *event, void *opaque)
{
    EmitPlayerEvent(static_cast<VlcMediaListPlayer *>(opaque), event);
}
