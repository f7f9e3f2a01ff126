#include "FrameCopy.h"

#include <cstring>

QImage CopyFrame(const unsigned char *pixels, int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    // A null image means the allocation failed; hand it out as it is rather
    // than write through a null pointer.
    if (image.isNull() || !pixels)
        return image;
    // Format_ARGB32 rows are exactly width * 4 bytes, like the RV32 pitch we
    // ask libvlc for, so the whole picture is one block.
    std::memcpy(image.bits(), pixels, static_cast<size_t>(image.sizeInBytes()));
    return image;
}
