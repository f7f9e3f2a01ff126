#include "VideoPainter.h"

#include <QPaintEngine>
#include <QPainter>
#include <QRegion>

namespace {

// libvlc's RV32 pictures are opaque (their fourth byte is padding, filled
// with 0xFF): read as RGB32, the same pixels need no conversion to
// premultiplied alpha before they are drawn.
QImage Opaque(const QImage &image)
{
    return QImage(image.constBits(), image.width(), image.height(), image.bytesPerLine(),
                  QImage::Format_RGB32);
}

bool IsOpaqueRgbSurface(QImage::Format format)
{
    // Every pixel written is opaque (0xFF in the fourth byte), which each of
    // these formats stores as it is.
    return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32
        || format == QImage::Format_ARGB32_Premultiplied;
}

} // namespace

void VideoPainter::Draw(QPainter &painter, const QRect &target, const VideoPicture &picture)
{
    if (picture.IsNull())
        return;
    if (picture.GetLayout() == VideoPicture::Layout::I420
        && DrawInPlace(painter, target, picture)) {
        ++drawnInPlace_;
        return;
    }
    const QImage image = picture.GetLayout() == VideoPicture::Layout::Rgb32 ? picture.ToImage()
                                                                            : Converted(picture);
    if (image.isNull())
        return;
    const QImage opaque = Opaque(image);
    painter.drawImage(target, opaque, opaque.rect());
}

bool VideoPainter::DrawInPlace(QPainter &painter, const QRect &target, const VideoPicture &picture)
{
    // Only where drawImage would copy the pixels one to one: the picture's
    // own size, no scaling or rotation, full opacity, and every pixel of the
    // target inside what this paint may change.
    if (target.size() != picture.Size() || painter.opacity() != 1.0 || painter.hasClipping())
        return false;
    QPaintEngine *engine = painter.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster)
        return false;
    QPaintDevice *device = engine->paintDevice();
    if (!device || device->devType() != QInternal::Image)
        return false;
    auto *surface = static_cast<QImage *>(device);
    // bits() must not detach: the engine writes into the surface's current
    // buffer, and so must this.
    if (!IsOpaqueRgbSurface(surface->format()) || surface->devicePixelRatio() != 1.0
        || !surface->isDetached())
        return false;
    const QTransform transform = painter.deviceTransform();
    if (transform.type() > QTransform::TxTranslate || transform.dx() != qRound(transform.dx())
        || transform.dy() != qRound(transform.dy()))
        return false;
    const QRect deviceRect = target.translated(qRound(transform.dx()), qRound(transform.dy()));
    if (!surface->rect().contains(deviceRect))
        return false;
    const QRegion allowed = engine->systemClip();
    if (!allowed.isEmpty() && !(QRegion(deviceRect) - allowed).isEmpty())
        return false;
    const qsizetype pitch = surface->bytesPerLine();
    uchar *origin = surface->bits() + deviceRect.y() * pitch + deviceRect.x() * 4;
    return converter_.Convert(picture, origin, static_cast<int>(pitch));
}

const QImage &VideoPainter::Converted(const VideoPicture &picture)
{
    if (convertedFrom_.IsNull() || convertedFrom_.Plane(0) != picture.Plane(0)
        || convertedFrom_.Size() != picture.Size()) {
        if (converted_.size() != picture.Size())
            converted_ = QImage(picture.Size(), QImage::Format_ARGB32);
        if (converted_.isNull()
            || !converter_.Convert(picture, converted_.bits(),
                                   static_cast<int>(converted_.bytesPerLine()))) {
            converted_ = QImage();
            convertedFrom_ = VideoPicture();
            return converted_;
        }
        // Kept so that its buffer, and with it this identity, is not reused.
        convertedFrom_ = picture;
    }
    return converted_;
}
