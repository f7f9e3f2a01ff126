/*
 * Converts I420 pictures to RV32 through libswscale where it is compiled in, and otherwise reports
 * every conversion as impossible. Converts() is the size test shared with the hand-over's choice
 * of format; Convert() builds a scaling context on first use and keeps it for one size.
 */
#include "PictureConverter.h"

#include "VideoPicture.h"

#ifdef VELMORA_HAVE_SWSCALE
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif

namespace {

// libvlc widens pictures narrower than this before it converts them.
constexpr int kMinimumWidth = 32;
constexpr int kMaxSide = 16384;

} // namespace

PictureConverter::PictureConverter() = default;
PictureConverter::~PictureConverter() = default;

void PictureConverter::ContextFree::operator()(SwsContext *context) const
{
#ifdef VELMORA_HAVE_SWSCALE
    sws_freeContext(context);
#else
    Q_UNUSED(context);
#endif
}

bool PictureConverter::Available()
{
#ifdef VELMORA_HAVE_SWSCALE
    return true;
#else
    return false;
#endif
}

bool PictureConverter::Converts(QSize size)
{
    // Example: 1920x1080 passes; 1919x1080 fails on its odd width, and 30x20 fails because libvlc
    // would widen it first.
    return Available() && size.width() >= kMinimumWidth && size.height() > 0
        && size.width() <= kMaxSide && size.height() <= kMaxSide && size.width() % 2 == 0
        && size.height() % 2 == 0;
}

bool PictureConverter::Convert(const VideoPicture &picture, uchar *target, int pitch)
{
    const QSize size = picture.Size();
    if (picture.GetLayout() != VideoPicture::Layout::I420 || !target || !Converts(size))
        return false;
#ifdef VELMORA_HAVE_SWSCALE
    // A context serves one size only; a new size drops the old context and builds another.
    if (!context_ || contextSize_ != size) {
        // The flags libvlc's converter uses for RV32 output: bicubic, no
        // accurate rounding, no colour details set (the library's defaults).
        context_.reset(sws_getContext(size.width(), size.height(), AV_PIX_FMT_YUV420P, size.width(),
                                      size.height(), AV_PIX_FMT_RGB32, SWS_BICUBIC, nullptr,
                                      nullptr, nullptr));
        // A failed build leaves an empty size, so the next call tries again instead of matching a
        // stale size.
        contextSize_ = context_ ? size : QSize();
        if (!context_)
            return false;
    }
    // libswscale takes four plane pointers and pitches; the unused slots are null or zero, and the
    // output is a single packed RV32 plane.
    const uint8_t *const source[4]
        = {picture.Plane(0), picture.Plane(1), picture.Plane(2), nullptr};
    const int sourcePitches[4] = {picture.Pitch(0), picture.Pitch(1), picture.Pitch(2), 0};
    uint8_t *const destination[4] = {target, nullptr, nullptr, nullptr};
    const int destinationPitches[4] = {pitch, 0, 0, 0};
    // Success only when the call reports every row of the picture written.
    return sws_scale(context_.get(), source, sourcePitches, 0, size.height(), destination,
                     destinationPitches)
        == size.height();
#else
    return false;
#endif
}
