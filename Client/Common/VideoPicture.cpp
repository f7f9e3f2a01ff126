/*
 * Places the I420 planes in one packed buffer and builds VideoPicture values over a shared QImage
 * that holds either RV32 pixels or the three planes. Plane and Pitch derive their answers from the
 * layout and size, and ToImage converts I420 to RV32 when asked.
 */
#include "VideoPicture.h"

#include "PictureConverter.h"

PlanarLayout::PlanarLayout(QSize size)
{
    const auto width = static_cast<unsigned>(size.width());
    const auto height = static_cast<unsigned>(size.height());
    // Example for 640x480: Y takes 307200 bytes, U starts there and V at 384000, each chroma plane
    // is 76800 bytes, 460800 in all.
    const size_t luma = size_t(width) * height;
    offsets[0] = 0;
    offsets[1] = luma;
    offsets[2] = luma + luma / 4;
    pitches[0] = width;
    pitches[1] = pitches[2] = width / 2;
    lines[0] = height;
    lines[1] = lines[2] = height / 2;
    bytes = luma + luma / 2;
}

VideoPicture VideoPicture::FromRgb32(QImage image)
{
    VideoPicture picture;
    picture.size_ = image.size();
    picture.planes_ = std::move(image);
    picture.layout_ = Layout::Rgb32;
    return picture;
}

VideoPicture VideoPicture::FromI420(QImage planes, QSize size)
{
    VideoPicture picture;
    picture.planes_ = std::move(planes);
    picture.size_ = size;
    picture.layout_ = Layout::I420;
    return picture;
}

const uchar *VideoPicture::Plane(int plane) const
{
    const uchar *bits = planes_.constBits();
    if (layout_ == Layout::Rgb32)
        return plane == 0 ? bits : nullptr;
    if (plane < 0 || plane > 2)
        return nullptr;
    // Offsets are recomputed from the size on each call; plane numbers outside 0 to 2 give null.
    return bits + PlanarLayout(size_).offsets[plane];
}

int VideoPicture::Pitch(int plane) const
{
    if (layout_ == Layout::Rgb32)
        return plane == 0 ? static_cast<int>(planes_.bytesPerLine()) : 0;
    if (plane < 0 || plane > 2)
        return 0;
    return static_cast<int>(PlanarLayout(size_).pitches[plane]);
}

QImage VideoPicture::ToImage() const
{
    if (IsNull() || layout_ == Layout::Rgb32)
        return planes_;
    QImage image(size_, QImage::Format_ARGB32);
    if (image.isNull())
        return QImage();
    // A fresh converter per call, since each converter belongs to one thread.
    PictureConverter converter;
    if (!converter.Convert(*this, image.bits(), static_cast<int>(image.bytesPerLine())))
        return QImage();
    return image;
}
