#include "FrameHandover.h"

#include "PictureConverter.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace {

constexpr char kRgbChroma[] = "RV32";
constexpr char kPlanarChroma[] = "I420";
constexpr int kBytesPerPixel = 4;
// Pictures libvlc may hold at once; it renders, unlocks and shows them one at
// a time, so this only bounds what it may ask for.
constexpr unsigned kRenderPictures = 3;
// Buffers kept for reuse: one being rendered, one in the slot, the ones the
// receiver still paints, and some slack. A receiver that keeps more gets
// buffers of their own, freed with their last image.
constexpr int kPoolCapacity = 6;
// libvlc's SIMD converters want aligned rows.
constexpr std::align_val_t kAlignment{64};
// Larger pictures than this are no video this station plays; refusing them
// keeps the byte count far from overflow.
constexpr int kMaxSide = 16384;

} // namespace

struct FrameBuffer
{
    FramePool *pool = nullptr;
    unsigned char *pixels = nullptr;
    bool pooled = true;
    bool rendering = false;
    int images = 0;
    // Set while the buffer is busy: the pool lives as long as any of its
    // buffers is rendered into or wrapped by an image.
    std::shared_ptr<FramePool> keepAlive;
};

// Buffers of one picture size. Shared by the hand-over and, through their
// buffers, by every image it delivered.
class FramePool : public std::enable_shared_from_this<FramePool>
{
public:
    FramePool(QSize size, VideoPicture::Layout layout)
        : size_(size)
        , layout_(layout)
        , bytes_(layout == VideoPicture::Layout::I420
                     ? PlanarLayout(size).bytes
                     : static_cast<size_t>(size.width()) * size.height() * kBytesPerPixel)
    {
    }

    ~FramePool()
    {
        for (const std::unique_ptr<FrameBuffer> &buffer : buffers_)
            Free(buffer->pixels);
    }

    QSize Size() const { return size_; }
    VideoPicture::Layout Layout() const { return layout_; }

    int Buffers() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(buffers_.size());
    }

    // A buffer nobody holds, for libvlc to render into.
    FrameBuffer *Acquire()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::unique_ptr<FrameBuffer> &buffer : buffers_) {
            if (!buffer->rendering && buffer->images == 0)
                return Hold(buffer.get());
        }
        auto buffer = std::make_unique<FrameBuffer>();
        buffer->pool = this;
        buffer->pixels = static_cast<unsigned char *>(::operator new[](bytes_, kAlignment));
        buffer->pooled = buffers_.size() < static_cast<size_t>(kPoolCapacity);
        FrameBuffer *held = Hold(buffer.get());
        if (buffer->pooled)
            buffers_.push_back(std::move(buffer));
        else
            buffer.release(); // freed with its last image
        return held;
    }

    VideoPicture Wrap(FrameBuffer *buffer)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++buffer->images;
        }
        if (layout_ == VideoPicture::Layout::I420) {
            // The three planes back to back, as rows of the picture's width.
            return VideoPicture::FromI420(
                QImage(buffer->pixels, size_.width(), static_cast<int>(bytes_ / size_.width()),
                       size_.width(), QImage::Format_Grayscale8, &FramePool::OnImageGone, buffer),
                size_);
        }
        return VideoPicture::FromRgb32(QImage(buffer->pixels, size_.width(), size_.height(),
                                              size_.width() * kBytesPerPixel, QImage::Format_ARGB32,
                                              &FramePool::OnImageGone, buffer));
    }

    // Where libvlc writes each plane of a buffer's picture.
    void Planes(FrameBuffer *buffer, void **planes) const
    {
        planes[0] = buffer->pixels;
        if (layout_ == VideoPicture::Layout::I420) {
            const PlanarLayout planar(size_);
            planes[1] = buffer->pixels + planar.offsets[1];
            planes[2] = buffer->pixels + planar.offsets[2];
        }
    }

    void RenderDone(FrameBuffer *buffer) { Release(buffer, true); }

private:
    FrameBuffer *Hold(FrameBuffer *buffer)
    {
        buffer->rendering = true;
        buffer->keepAlive = shared_from_this();
        return buffer;
    }

    static void OnImageGone(void *info)
    {
        auto *buffer = static_cast<FrameBuffer *>(info);
        buffer->pool->Release(buffer, false);
    }

    void Release(FrameBuffer *buffer, bool renderer)
    {
        // Declared first, destroyed last: dropping the last hold may destroy
        // this pool, after everything here is done.
        std::shared_ptr<FramePool> last;
        bool freeBuffer = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (renderer)
                buffer->rendering = false;
            else
                --buffer->images;
            if (!buffer->rendering && buffer->images == 0) {
                last = std::move(buffer->keepAlive);
                freeBuffer = !buffer->pooled;
            }
        }
        if (freeBuffer) {
            Free(buffer->pixels);
            delete buffer;
        }
    }

    static void Free(unsigned char *pixels) { ::operator delete[](pixels, kAlignment); }

    const QSize size_;
    const VideoPicture::Layout layout_;
    const size_t bytes_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<FrameBuffer>> buffers_;
};

FrameHandover::FrameHandover(SizeChooser chooser, Publisher publisher)
    : chooser_(std::move(chooser))
    , publisher_(std::move(publisher))
{
}

FrameHandover::~FrameHandover()
{
    // libvlc has stopped: whatever it rendered and never showed goes back.
    ReleaseHeld(nullptr);
}

void FrameHandover::Attach(libvlc_media_player_t *player)
{
    libvlc_video_set_callbacks(player, &FrameHandover::OnLock, &FrameHandover::OnUnlock,
                               &FrameHandover::OnDisplay, this);
    libvlc_video_set_format_callbacks(player, &FrameHandover::OnSetup, &FrameHandover::OnCleanup);
}

void FrameHandover::SetPlanarWanted(bool wanted)
{
    planarWanted_.store(wanted);
}

bool FrameHandover::PlanarWanted() const
{
    return planarWanted_.load();
}

VideoPicture FrameHandover::Take()
{
    VideoPicture picture;
    std::lock_guard<std::mutex> lock(slotMutex_);
    std::swap(picture, slot_);
    notifyPending_ = false;
    return picture;
}

void FrameHandover::Clear()
{
    VideoPicture dropped;
    std::lock_guard<std::mutex> lock(slotMutex_);
    // A notification still pending stays so: it then announces the next
    // picture, and no second one is sent meanwhile.
    std::swap(dropped, slot_);
}

quint64 FrameHandover::Replaced() const
{
    return replaced_.load(std::memory_order_relaxed);
}

int FrameHandover::PooledBuffers() const
{
    std::shared_ptr<FramePool> pool;
    {
        std::lock_guard<std::mutex> lock(renderMutex_);
        pool = pool_;
    }
    return pool ? pool->Buffers() : 0;
}

unsigned FrameHandover::Setup(char *chroma, unsigned *width, unsigned *height, unsigned *pitches,
                              unsigned *lines)
{
    const QSize decoded(static_cast<int>(*width), static_cast<int>(*height));
    bool fileSize = false;
    QSize size = chooser_ ? chooser_(decoded, &fileSize) : decoded;
    if (size.isEmpty()) {
        size = decoded;
        fileSize = false;
    }
    if (size.isEmpty() || size.width() > kMaxSide || size.height() > kMaxSide)
        return 0; // libvlc gives up on the video output

    // The decoder's own planes only when nothing on libvlc's side would
    // change them (no scaling, no other chroma), so that converting them here
    // gives libvlc's RV32 picture exactly.
    const bool planar = planarWanted_.load() && fileSize
        && std::memcmp(chroma, kPlanarChroma, 4) == 0 && PictureConverter::Converts(size);
    const auto layout = planar ? VideoPicture::Layout::I420 : VideoPicture::Layout::Rgb32;
    *width = static_cast<unsigned>(size.width());
    *height = static_cast<unsigned>(size.height());
    if (planar) {
        std::memcpy(chroma, kPlanarChroma, 4);
        const PlanarLayout planes(size);
        std::copy(std::begin(planes.pitches), std::end(planes.pitches), pitches);
        std::copy(std::begin(planes.lines), std::end(planes.lines), lines);
    } else {
        std::memcpy(chroma, kRgbChroma, 4);
        pitches[0] = *width * kBytesPerPixel;
        lines[0] = *height;
    }

    std::lock_guard<std::mutex> lock(renderMutex_);
    // A new format gets a new pool; the old one lives on in the pictures that
    // still wrap its buffers.
    if (!pool_ || pool_->Size() != size || pool_->Layout() != layout)
        pool_ = std::make_shared<FramePool>(size, layout);
    return kRenderPictures;
}

void FrameHandover::Cleanup()
{
    ReleaseHeld(nullptr);
}

void *FrameHandover::Lock(void **planes)
{
    std::lock_guard<std::mutex> lock(renderMutex_);
    FrameBuffer *buffer = pool_->Acquire();
    held_.push_back(buffer);
    pool_->Planes(buffer, planes);
    return buffer;
}

void FrameHandover::Display(void *picture)
{
    auto *buffer = static_cast<FrameBuffer *>(picture);
    const VideoPicture image = buffer->pool->Wrap(buffer);
    // libvlc writes no more into a picture it shows; older ones it never
    // showed were dropped.
    ReleaseHeld(buffer);
    Publish(image);
}

void FrameHandover::ReleaseHeld(FrameBuffer *upTo)
{
    std::vector<FrameBuffer *> done;
    {
        std::lock_guard<std::mutex> lock(renderMutex_);
        // Up to and including `upTo`; all of them when it is null.
        auto end = upTo ? held_.begin() : held_.end();
        if (upTo) {
            for (auto it = held_.begin(); it != held_.end(); ++it) {
                if (*it == upTo) {
                    end = it + 1;
                    break;
                }
            }
        }
        done.assign(held_.begin(), end);
        held_.erase(held_.begin(), end);
    }
    for (FrameBuffer *buffer : done)
        buffer->pool->RenderDone(buffer);
}

void FrameHandover::Publish(const VideoPicture &picture)
{
    VideoPicture replaced;
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        std::swap(replaced, slot_);
        slot_ = picture;
        notify = !notifyPending_;
        notifyPending_ = true;
    }
    if (!replaced.IsNull())
        replaced_.fetch_add(1, std::memory_order_relaxed);
    publisher_(picture, notify);
    // `replaced` goes here, outside the slot lock: it may return its buffer.
}

unsigned FrameHandover::OnSetup(void **opaque, char *chroma, unsigned *width, unsigned *height,
                                unsigned *pitches, unsigned *lines)
{
    return static_cast<FrameHandover *>(*opaque)->Setup(chroma, width, height, pitches, lines);
}

void FrameHandover::OnCleanup(void *opaque)
{
    static_cast<FrameHandover *>(opaque)->Cleanup();
}

void *FrameHandover::OnLock(void *opaque, void **planes)
{
    return static_cast<FrameHandover *>(opaque)->Lock(planes);
}

void FrameHandover::OnUnlock(void *opaque, void *picture, void *const *planes)
{
    // The picture stays held until libvlc shows it (or shows a later one).
    Q_UNUSED(opaque);
    Q_UNUSED(picture);
    Q_UNUSED(planes);
}

void FrameHandover::OnDisplay(void *opaque, void *picture)
{
    static_cast<FrameHandover *>(opaque)->Display(picture);
}
