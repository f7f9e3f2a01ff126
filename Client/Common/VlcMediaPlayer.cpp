#include "VlcMediaPlayer.h"

#include "NativePath.h"
#include "SerialWorker.h"
#include "VlcTracks.h"
#include "VlcLog.h"
#include "VlcWarmUp.h"

#include <QDebug>
#include <QFileInfo>
#include <QMetaMethod>

#include <iterator>

namespace {

VlcInstancePtr vlcIns_;

// An error ends playback as surely as the end of the file does; without it a
// broken file would leave the station "playing" for ever.
constexpr libvlc_event_type_t kPlayerEvents[] = {
    libvlc_MediaPlayerStopped,
    libvlc_MediaPlayerEndReached,
    libvlc_MediaPlayerEncounteredError,
    libvlc_MediaPlayerTimeChanged,
};

constexpr int kVolume = 200;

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

// A player that takes no keyboard or mouse input and plays at twice the
// unamplified volume (libvlc counts percent).
VlcPlayerPtr NewPlayer(libvlc_instance_t *instance)
{
    VlcPlayerPtr player(instance ? libvlc_media_player_new(instance) : nullptr);
    if (player) {
        libvlc_video_set_key_input(player.get(), 0);
        libvlc_video_set_mouse_input(player.get(), 0);
        libvlc_audio_set_volume(player.get(), kVolume);
    }
    return player;
}

template <typename Player> const QMetaMethod &OutputSignal()
{
    static const QMetaMethod output = QMetaMethod::fromSignal(&Player::VideoDataOutput);
    return output;
}

// A picture goes out as a signal of its own only while someone receives it
// that way: otherwise it costs nothing beyond the slot.
template <typename Player>
void Publish(Player *player, bool outputConnected, const VideoPicture &picture, bool notify)
{
    if (outputConnected)
        emit player->VideoDataOutput(picture.ToImage());
    if (notify)
        emit player->FrameReady();
}

} // namespace

bool InitVlcInstance()
{
    // libvlc's defaults but one: its text renderer loads fontconfig each time
    // a video output is made, about 60 ms before the first picture of every
    // show. The station draws no subtitles or on-screen text over its video.
    const char *const options[] = {"--text-renderer=tdummy"};
    vlcIns_.reset(libvlc_new(int(std::size(options)), options));
    if (vlcIns_)
        RouteVlcLog(vlcIns_.get());
    return vlcIns_ != nullptr;
}

void ReleaseVlcInstance()
{
    if (!vlcIns_)
        return;
    UnrouteVlcLog(vlcIns_.get());
    vlcIns_.reset();
}

libvlc_instance_t *GetVlcInstance()
{
    return vlcIns_.get();
}

// VlcMediaPlayer

VlcMediaPlayer::VlcMediaPlayer()
    : frames_([this](QSize decoded, bool *fileSize) { return FileVideoSize(decoded, fileSize); },
              [this](const VideoPicture &picture, bool notify) {
                  Publish(this, isSignalConnected(OutputSignal<VlcMediaPlayer>()), picture, notify);
              })
    , vlcPlayer_(NewPlayer(GetVlcInstance()))
{
    if (!vlcPlayer_)
        return;
    frames_.Attach(vlcPlayer_.get());
    AttachPlayerEvents(vlcPlayer_.get(), &VlcMediaPlayer::OnVlcEvent, this);
    control_ = std::make_unique<SerialWorker>();
}

VlcMediaPlayer::~VlcMediaPlayer()
{
    warmUp_.reset();
    // Runs what is still queued: afterwards only this thread touches libvlc.
    control_.reset();
    if (!vlcPlayer_)
        return;
    // Nothing is reported from a player that is going away. Once stopped,
    // libvlc calls none of our callbacks; releasing the player then is safe
    // whatever the members' order.
    DetachPlayerEvents(vlcPlayer_.get(), &VlcMediaPlayer::OnVlcEvent, this);
    libvlc_media_player_stop(vlcPlayer_.get());
    vlcPlayer_.reset();
}

bool VlcMediaPlayer::Play(const QString &path)
{
    if (!QFileInfo(path).isFile()) {
        qDebug() << "VlcMediaPlayer::Play"
                 << "path is not file:" << path;
        return false;
    }
    if (!vlcPlayer_) {
        qDebug() << "VlcMediaPlayer::Play"
                 << "no libvlc instance:" << path;
        return false;
    }
    if (warmUp_)
        warmUp_->Cancel();

    VlcMediaPtr media(libvlc_media_new_path(GetVlcInstance(), ToLibvlcPath(path).constData()));
    if (!media) {
        qDebug() << "VlcMediaPlayer::Play"
                 << "libvlc_media_new_path failed:" << path;
        return false;
    }

    const quint64 playback = currentPlayback_ + 1;
    currentPlayback_ = playback;
    currentPath_ = path;
    requested_ = true;
    // Stopping the previous playback joins libvlc's threads, which takes
    // milliseconds to tens of them: the control thread does it, in order.
    // Nothing implicitly shared crosses to the control thread: the sanitizer
    // cannot see Qt's own reference counting.
    auto owned = std::make_shared<VlcMediaPtr>(std::move(media));
    control_->Post([this, playback, owned, name = path.toStdString()] {
        StartPlayback(playback, std::move(*owned), name);
    });
    return true;
}

void VlcMediaPlayer::Stop()
{
    if (!vlcPlayer_)
        return;
    requested_ = false;
    control_->Post([this] { StopPlayback(); });
}

void VlcMediaPlayer::StartPlayback(quint64 playback, VlcMediaPtr media, const std::string &path)
{
    // The previous playback's stop is raised here, still under its number.
    StopPlayback();
    frames_.Clear();

    libvlc_media_player_set_media(vlcPlayer_.get(), media.get());
    sizeMedia_.store(media.get());
    media_ = std::move(media);

    // Nothing of the previous playback can be raised any more: the stop
    // above has joined its input thread and closed its video output.
    eventPlayback_.store(playback);
    started_ = true;
    const int ret = libvlc_media_player_play(vlcPlayer_.get());
    if (ret == 0)
        return;
    qDebug() << "VlcMediaPlayer::Play"
             << "libvlc_media_player_playr failed:"
             << " ret=" << ret << " path " << QString::fromStdString(path);
    StopPlayback();
    // Whatever libvlc raised or not, the playback is over.
    if (stoppedPlayback_.exchange(playback) != playback) {
        emit Stopped();
        emit PlaybackStopped(playback);
    }
}

void VlcMediaPlayer::StopPlayback()
{
    // libvlc reports a stop even for a player that never played: only one
    // that was started has anything to stop.
    if (!started_)
        return;
    started_ = false;
    libvlc_media_player_stop(vlcPlayer_.get());
}

bool VlcMediaPlayer::IsPlaying() const
{
    return requested_ && libvlc_media_player_is_playing(vlcPlayer_.get()) == 1;
}

quint64 VlcMediaPlayer::CurrentPlayback() const
{
    return currentPlayback_;
}

QImage VlcMediaPlayer::TakeFrame()
{
    return frames_.Take().ToImage();
}

VideoPicture VlcMediaPlayer::TakePicture()
{
    return frames_.Take();
}

void VlcMediaPlayer::SetPlanarPictures(bool wanted)
{
    frames_.SetPlanarWanted(wanted);
}

quint64 VlcMediaPlayer::ReplacedFrames() const
{
    return frames_.Replaced();
}

void VlcMediaPlayer::WarmUp(const QString &path)
{
    if (!GetVlcInstance() || !QFileInfo(path).isFile())
        return;
    // One at a time; a later call finds the engine warm already.
    if (warmUp_)
        return;
    warmUp_
        = std::make_unique<VlcWarmUp>(GetVlcInstance(), ToLibvlcPath(path), frames_.PlanarWanted());
}

QSize VlcMediaPlayer::FileVideoSize(QSize decoded, bool *fileSize) const
{
    // The demuxer has filled in the tracks before any decoder sets up a
    // picture format. This only reads the media's track table under the
    // media's own lock; it calls nothing of the player.
    const QSize size = VideoTrackSize(sizeMedia_.load());
    *fileSize = !size.isEmpty();
    return size.isEmpty() ? decoded : size;
}

void VlcMediaPlayer::OnVlcEvent(const libvlc_event_t *event, void *opaque)
{
    auto *self = static_cast<VlcMediaPlayer *>(opaque);
    // Tagged as libvlc raises it: the number cannot move on meanwhile.
    const quint64 playback = self->eventPlayback_.load();
    switch (event->type) {
    case libvlc_MediaPlayerStopped:
    case libvlc_MediaPlayerEndReached:
    case libvlc_MediaPlayerEncounteredError:
        emit self->Stopped();
        // libvlc reports an end, then a stop from its own thread, then
        // another when the player is stopped: the first one tells it all.
        if (self->stoppedPlayback_.exchange(playback) != playback)
            emit self->PlaybackStopped(playback);
        break;
    case libvlc_MediaPlayerTimeChanged: {
        const qlonglong time = event->u.media_player_time_changed.new_time;
        emit self->TimeChanged(time);
        emit self->PlaybackTimeChanged(playback, time);
        break;
    }
    default:
        break;
    }
}

// VlcMediaListPlayer

VlcMediaListPlayer::VlcMediaListPlayer()
    : frames_(
        [this](QSize decoded, bool *fileSize) {
            Q_UNUSED(decoded);
            *fileSize = false;
            return QSize(width_.load(), height_.load());
        },
        [this](const VideoPicture &picture, bool notify) {
            Publish(this, isSignalConnected(OutputSignal<VlcMediaListPlayer>()), picture, notify);
        })
{
    libvlc_instance_t *instance = GetVlcInstance();
    if (!instance)
        return;

    VlcListPlayerPtr listPlayer(libvlc_media_list_player_new(instance));
    VlcPlayerPtr player = NewPlayer(instance);
    VlcMediaListPtr mediaList(libvlc_media_list_new(instance));
    // Half a player is no use: stay inert, every operation does nothing.
    if (!listPlayer || !player || !mediaList)
        return;

    vlcListPlayer_ = std::move(listPlayer);
    vlcPlayer_ = std::move(player);
    vlcMediaList_ = std::move(mediaList);
    frames_.Attach(vlcPlayer_.get());
    AttachPlayerEvents(vlcPlayer_.get(), &VlcMediaListPlayer::OnVlcEvent, this);
}

VlcMediaListPlayer::~VlcMediaListPlayer()
{
    if (!vlcPlayer_)
        return;
    // Stopping would report Stopped into an object that is going away.
    DetachPlayerEvents(vlcPlayer_.get(), &VlcMediaListPlayer::OnVlcEvent, this);
    libvlc_media_list_player_stop(vlcListPlayer_.get());
    vlcMediaList_.reset();
    vlcListPlayer_.reset();
    vlcPlayer_.reset();
}

void VlcMediaListPlayer::SetFormat(int width, int height)
{
    if (!vlcPlayer_ || width <= 0 || height <= 0)
        return;
    width_.store(width);
    height_.store(height);
}

void VlcMediaListPlayer::AddFiles(const QStringList &paths)
{
    if (!vlcListPlayer_)
        return;
    for (const QString &path : paths) {
        const VlcMediaPtr media(
            libvlc_media_new_path(GetVlcInstance(), ToLibvlcPath(path).constData()));
        // The list takes its own reference.
        if (media)
            libvlc_media_list_add_media(vlcMediaList_.get(), media.get());
    }
    libvlc_media_list_player_set_media_list(vlcListPlayer_.get(), vlcMediaList_.get());
    libvlc_media_list_player_set_media_player(vlcListPlayer_.get(), vlcPlayer_.get());
}

bool VlcMediaListPlayer::Play()
{
    if (!vlcListPlayer_)
        return false;
    libvlc_media_list_player_play(vlcListPlayer_.get());
    return true;
}

void VlcMediaListPlayer::Stop()
{
    if (vlcListPlayer_)
        libvlc_media_list_player_stop(vlcListPlayer_.get());
}

bool VlcMediaListPlayer::IsPlaying() const
{
    return vlcListPlayer_ && libvlc_media_list_player_is_playing(vlcListPlayer_.get()) == 1;
}

void VlcMediaListPlayer::SetPlaybackMode(libvlc_playback_mode_t mode)
{
    if (vlcListPlayer_)
        libvlc_media_list_player_set_playback_mode(vlcListPlayer_.get(), mode);
}

QImage VlcMediaListPlayer::TakeFrame()
{
    return frames_.Take().ToImage();
}

quint64 VlcMediaListPlayer::ReplacedFrames() const
{
    return frames_.Replaced();
}

void VlcMediaListPlayer::OnVlcEvent(const libvlc_event_t *event, void *opaque)
{
    auto *self = static_cast<VlcMediaListPlayer *>(opaque);
    switch (event->type) {
    case libvlc_MediaPlayerStopped:
    case libvlc_MediaPlayerEndReached:
    case libvlc_MediaPlayerEncounteredError:
        emit self->Stopped();
        break;
    case libvlc_MediaPlayerTimeChanged:
        emit self->TimeChanged(event->u.media_player_time_changed.new_time);
        break;
    default:
        break;
    }
}
