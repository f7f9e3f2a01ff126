/*
 * Warms libvlc by playing one file on a thread of its own, with a player of its own, into a
 * scratch buffer nobody reads. Run builds the media and player, installs the picture and format
 * callbacks, starts playback and sleeps until done_ is set or ten seconds pass. Any of these sets
 * done_ through Wake: the first displayed picture, an end or error event, or Cancel. OnSetup picks
 * the picture layout once per video output, and OnLock hands libvlc pointers into that layout.
 */
#include "VlcWarmUp.h"

#include "PictureConverter.h"
#include "VideoPicture.h"
#include "VlcHandles.h"
#include "VlcTracks.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

namespace {

// A picture this small still goes through the converter a real one needs.
constexpr unsigned kSide = 16;
// However the file behaves, the warm-up ends.
constexpr std::chrono::seconds kLongest{10};

} // namespace

VlcWarmUp::VlcWarmUp(libvlc_instance_t *instance, const QByteArray &libvlcPath, bool planar)
    : planar_(planar)
{
    libvlc_retain(instance);
    thread_ = std::thread(&VlcWarmUp::Run, this, instance, libvlcPath);
}

VlcWarmUp::~VlcWarmUp()
{
    Cancel();
    // Cancel runs first, so join waits at most for the rest of Run: detaching and stopping the
    // player.
    thread_.join();
}

void VlcWarmUp::Cancel()
{
    Wake();
}

void VlcWarmUp::Wake()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so the waiting thread cannot check done_ and then sleep past this
        // notification.
        done_ = true;
    }
    wake_.notify_all();
}

void VlcWarmUp::Run(libvlc_instance_t *instance, QByteArray path)
{
    const VlcInstancePtr engine(instance);
    const VlcMediaPtr media(libvlc_media_new_path(engine.get(), path.constData()));
    // An early return ends the thread without playing; the destructor still joins it.
    if (!media)
        return;
    const VlcPlayerPtr player(libvlc_media_player_new_from_media(media.get()));
    if (!player)
        return;
    // Stored before play so the video thread's OnSetup can read the file's track size.
    media_ = media.get();
    libvlc_audio_set_mute(player.get(), 1);
    libvlc_audio_set_volume(player.get(), 0);
    libvlc_video_set_key_input(player.get(), 0);
    libvlc_video_set_mouse_input(player.get(), 0);
    libvlc_video_set_callbacks(player.get(), &VlcWarmUp::OnLock, nullptr, &VlcWarmUp::OnDisplay,
                               this);
    libvlc_video_set_format_callbacks(player.get(), &VlcWarmUp::OnSetup, nullptr);
    libvlc_event_manager_t *events = libvlc_media_player_event_manager(player.get());
    const libvlc_event_type_t ends[]
        = {libvlc_MediaPlayerEndReached, libvlc_MediaPlayerEncounteredError};
    for (libvlc_event_type_t type : ends)
        libvlc_event_attach(events, type, &VlcWarmUp::OnEvent, this);

    // The wait ends on the first of a displayed picture, an end, an error, Cancel or kLongest,
    // whichever comes first.
    if (libvlc_media_player_play(player.get()) == 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, kLongest, [this] { return done_; });
    }
    for (libvlc_event_type_t type : ends)
        libvlc_event_detach(events, type, &VlcWarmUp::OnEvent, this);
    libvlc_media_player_stop(player.get());
}

unsigned VlcWarmUp::OnSetup(void **opaque, char *chroma, unsigned *width, unsigned *height,
                            unsigned *pitches, unsigned *lines)
{
    auto *self = static_cast<VlcWarmUp *>(*opaque);
    const QSize size = VideoTrackSize(self->media_);
    // Example: planar_ set, the decoder offering I420, and a 1920 x 1080 track the converter
    // accepts give I420 at 1920 x 1080.
    if (self->planar_ && std::memcmp(chroma, "I420", 4) == 0 && PictureConverter::Converts(size)) {
        // As the player will take them: no scaling, no conversion.
        const PlanarLayout planes(size);
        *width = static_cast<unsigned>(size.width());
        *height = static_cast<unsigned>(size.height());
        std::copy(std::begin(planes.pitches), std::end(planes.pitches), pitches);
        std::copy(std::begin(planes.lines), std::end(planes.lines), lines);
        std::copy(std::begin(planes.offsets), std::end(planes.offsets), self->planeOffsets_);
        self->scratch_.assign(planes.bytes, 0);
        return 1;
    }
    // Otherwise RV32 at 16 x 16: pitch 64 bytes, 16 lines, 1024 scratch bytes.
    std::memcpy(chroma, "RV32", 4);
    *width = kSide;
    *height = kSide;
    pitches[0] = kSide * 4;
    lines[0] = kSide;
    // All three offsets are zero so OnLock's three plane pointers stay inside the single RV32
    // plane.
    self->planeOffsets_[0] = self->planeOffsets_[1] = self->planeOffsets_[2] = 0;
    self->scratch_.assign(static_cast<size_t>(kSide) * kSide * 4, 0);
    return 1;
}

void *VlcWarmUp::OnLock(void *opaque, void **planes)
{
    auto *self = static_cast<VlcWarmUp *>(opaque);
    // Three pointers are filled whatever the chroma; the offsets were set by OnSetup.
    for (int plane = 0; plane < 3; ++plane)
        planes[plane] = self->scratch_.data() + self->planeOffsets_[plane];
    return nullptr;
}

void VlcWarmUp::OnDisplay(void *opaque, void *picture)
{
    Q_UNUSED(picture);
    static_cast<VlcWarmUp *>(opaque)->Wake();
}

void VlcWarmUp::OnEvent(const libvlc_event_t *event, void *opaque)
{
    Q_UNUSED(event);
    static_cast<VlcWarmUp *>(opaque)->Wake();
}
