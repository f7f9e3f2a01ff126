#pragma once

#include "PictureConverter.h"
#include "VideoPicture.h"

#include <QImage>
#include <QRect>

class QPainter;

// Draws a video picture stretched over a target rectangle, pixel for pixel as
// QPainter::drawImage draws the picture's opaque RV32 form. A planar picture
// shown at its own size on a raster surface is converted straight into that
// surface: one write of the pixels in place of a conversion and a copy.
// Threading: GUI thread (it draws with the painter of a paint event).
class VideoPainter
{
public:
    void Draw(QPainter &painter, const QRect &target, const VideoPicture &picture);
    // Pictures converted straight onto the paint surface so far.
    quint64 DrawnInPlace() const { return drawnInPlace_; }

private:
    bool DrawInPlace(QPainter &painter, const QRect &target, const VideoPicture &picture);
    const QImage &Converted(const VideoPicture &picture);

    PictureConverter converter_;
    // The last planar picture converted for drawing, and the result: a
    // repaint of the same picture reuses it.
    VideoPicture convertedFrom_;
    QImage converted_;
    quint64 drawnInPlace_ = 0;
};
