#pragma once

#include <QImage>
#include <QSize>

#include <cstddef>

// Where the three planes of an I420 picture (even size) lie in one densely
// packed buffer, as libvlc is told and as VideoPicture reads them.
struct PlanarLayout
{
    explicit PlanarLayout(QSize size);

    size_t offsets[3];
    unsigned pitches[3];
    unsigned lines[3];
    size_t bytes;
};

// One decoded picture: a value that shares its pixels with its copies, which
// stay unchanged for as long as any copy lives.
//   Rgb32 - libvlc's RV32: B, G, R and 0xFF per pixel in memory, as
//           QImage::Format_ARGB32.
//   I420  - the decoder's own planar 4:2:0: the Y plane, then U and V at half
//           width and height, each densely packed. Even sizes only.
// Threading: a value like QImage; copies may live on different threads.
class VideoPicture
{
public:
    enum class Layout { Rgb32, I420 };

    VideoPicture() = default;
    // `image` holds RV32 pixels.
    static VideoPicture FromRgb32(QImage image);
    // `planes` holds the three planes of a `size` picture back to back.
    static VideoPicture FromI420(QImage planes, QSize size);

    bool IsNull() const { return planes_.isNull(); }
    Layout GetLayout() const { return layout_; }
    QSize Size() const { return size_; }
    // Plane 0 is the only one of an Rgb32 picture.
    const uchar *Plane(int plane) const;
    int Pitch(int plane) const;

    // The picture as libvlc renders it in RV32 (Format_ARGB32): the same
    // pixels without a copy for Rgb32, and for I420 converted with the very
    // conversion libvlc applies. A null image when that is not possible.
    QImage ToImage() const;

private:
    QImage planes_; // holds the pixels, whatever the layout
    QSize size_;
    Layout layout_ = Layout::Rgb32;
};
