#pragma once

#include "VideoPicture.h"

#include <QSize>
#include <QtGlobal>

#include <vlc/vlc.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class FramePool;
struct FrameBuffer;

// Carries pictures from libvlc to a receiver without copying them. libvlc
// renders each picture straight into a buffer of a small pool; the picture is
// handed out as a VideoPicture that wraps that buffer and gives it back to the
// pool when its last copy is released, so a delivered picture owns its pixels
// for as long as anyone keeps it, whatever libvlc renders later and whether
// the player still exists. The newest picture waits in a one-picture slot for
// Take(); one replaced there unseen is counted, not queued. Pictures are RV32 (VideoPicture::Rgb32)
// unless the receiver wants planar ones and libvlc decodes the file to I420 at the size it is shown
// at: then libvlc hands its decoder's planes over as they are (a third of the bytes, and no
// conversion on its side) and the receiver converts them.
//
// Threading: Attach, Take and Clear run on the owner's thread, SetPlanarWanted
// on any (it applies from the next picture format on); the libvlc callbacks
// (Setup to Cleanup) on libvlc's video output thread, one picture at a time;
// Replaced() and PooledBuffers() on any thread. The publisher is
// called on the video thread, outside every lock of this class.
class FrameHandover
{
public:
    // The picture size to render at, given the size libvlc decodes at (which
    // may include the decoder's padding rows). Sets `fileSize` when the size
    // is the file's own picture size, which libvlc renders without scaling.
    using SizeChooser = std::function<QSize(QSize decoded, bool *fileSize)>;
    // Called for every picture shown; `notify` is true when the slot just got
    // a picture while no notification was pending.
    using Publisher = std::function<void(const VideoPicture &picture, bool notify)>;

    FrameHandover(SizeChooser chooser, Publisher publisher);
    ~FrameHandover();

    // Sets the video and format callbacks of the libvlc player. The player
    // must be stopped or released before this object is destroyed.
    void Attach(libvlc_media_player_t *player);

    // Whether I420 pictures are welcome (the default is RV32 only).
    void SetPlanarWanted(bool wanted);
    bool PlanarWanted() const;

    // The newest picture not yet taken, or a null picture; re-arms the
    // notification.
    VideoPicture Take();
    // Forgets the picture in the slot (a new playback starts).
    void Clear();
    quint64 Replaced() const;
    // Buffers the current pool holds, busy or free.
    int PooledBuffers() const;

    // The work of libvlc's callbacks, public so that a benchmark can drive the
    // hand-over without libvlc.
    unsigned Setup(char *chroma, unsigned *width, unsigned *height, unsigned *pitches,
                   unsigned *lines);
    void Cleanup();
    void *Lock(void **planes);
    void Display(void *picture);

private:
    Q_DISABLE_COPY(FrameHandover)

    static unsigned OnSetup(void **opaque, char *chroma, unsigned *width, unsigned *height,
                            unsigned *pitches, unsigned *lines);
    static void OnCleanup(void *opaque);
    static void *OnLock(void *opaque, void **planes);
    static void OnUnlock(void *opaque, void *picture, void *const *planes);
    static void OnDisplay(void *opaque, void *picture);

    void ReleaseHeld(FrameBuffer *upTo);
    void Publish(const VideoPicture &picture);

    const SizeChooser chooser_;
    const Publisher publisher_;

    // Video thread state; the lock only orders it against the destructor.
    mutable std::mutex renderMutex_;
    std::shared_ptr<FramePool> pool_;
    // Buffers libvlc rendered into and has not shown yet, oldest first.
    std::vector<FrameBuffer *> held_;

    std::atomic<bool> planarWanted_{false};

    mutable std::mutex slotMutex_;
    VideoPicture slot_;
    bool notifyPending_ = false;
    std::atomic<quint64> replaced_{0};
};
