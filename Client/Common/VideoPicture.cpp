#include "VideoPicture.h"

#include "PictureConverter.h"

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
    const qsizetype luma = qsizetype(size_.width()) * size_.height();
    switch (plane) {
    case 0:
        return bits;
    case 1:
        return bits + luma;
    case 2:
        return bits + luma + luma / 4;
    default:
        return nullptr;
    }
}

int VideoPicture::Pitch(int plane) const
{
    if (layout_ == Layout::Rgb32)
        return plane == 0 ? static_cast<int>(planes_.bytesPerLine()) : 0;
    if (plane == 0)
        return size_.width();
    return plane <= 2 ? size_.width() / 2 : 0;
}

QImage VideoPicture::ToImage() const
{
    if (IsNull() || layout_ == Layout::Rgb32)
        return planes_;
    QImage image(size_, QImage::Format_ARGB32);
    if (image.isNull())
        return QImage();
    PictureConverter converter;
    if (!converter.Convert(*this, image.bits(), static_cast<int>(image.bytesPerLine())))
        return QImage();
    return image;
}
