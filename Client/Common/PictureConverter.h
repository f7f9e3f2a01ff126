#pragma once

#include <QSize>
#include <QtGlobal>

#include <memory>

class VideoPicture;
struct SwsContext;

// Converts I420 pictures to libvlc's RV32 (B, G, R, 0xFF in memory) with the
// conversion libvlc itself applies (libswscale, bicubic, the file's own size),
// so that the result is the very picture libvlc would have rendered. Only
// where the station is built with libswscale; elsewhere Available() is false
// and pictures stay RV32 from libvlc on.
// Threading: one object per thread; Available() on any.
class PictureConverter
{
public:
    PictureConverter();
    ~PictureConverter();

    static bool Available();
    // Whether libvlc would convert a picture of this size in exactly that
    // way (it pads narrow pictures first, and 4:2:0 needs even sizes).
    static bool Converts(QSize size);

    // Writes the I420 `picture` as RV32 to `target`, a buffer of its size
    // with `pitch` bytes a row; false when it cannot (or it is not I420).
    bool Convert(const VideoPicture &picture, uchar *target, int pitch);

private:
    Q_DISABLE_COPY(PictureConverter)

    struct ContextFree
    {
        void operator()(SwsContext *context) const;
    };
    std::unique_ptr<SwsContext, ContextFree> context_;
    QSize contextSize_;
};
