#include "PhotoDisplay.h"

#include "ui_PhotoDisplay.h"

#include <QDebug>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// What a camera's photo needs to be read whole, against the reader's limit.
bool TooLargeToDecode(const QSize &size)
{
    const qint64 bytes = qint64(size.width()) * size.height() * 4;
    return bytes > qint64(QImageReader::allocationLimit()) * 1024 * 1024;
}

} // namespace

PhotoDisplay::PhotoDisplay(QWidget *parent)
    : QWidget(parent)
    , form_(new Ui::PhotoDisplay)
{
    form_->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint);
    // Translucent: the white background of the form is never painted, so
    // where the photo leaves margins the video underneath shows through.
    setAttribute(Qt::WA_TranslucentBackground);
    form_->label->setAlignment(Qt::AlignCenter);
}

PhotoDisplay::~PhotoDisplay()
{
    // The worker touches nothing of this object; its result is simply dropped.
    delete form_;
}

PhotoDisplay::Prepared PhotoDisplay::Prepare(const QString &path, const QSize &size)
{
    // The same steps a QPixmap takes to load a file, so that what is shown is
    // the same; pixmaps may be made off the GUI thread on raster platforms.
    if (path.isEmpty())
        return Prepared{path, size, {}, {}, {}}; // a reader would complain of no file name
    QImageReader reader(path);
    const QSize fileSize = reader.size();
    if (fileSize.isValid() && TooLargeToDecode(fileSize)) {
        // Qt refuses to decode it whole: read it at the size it is shown (the
        // overlay's width) rather than not at all.
        reader.setScaledSize(fileSize.scaled(size.width(), INT_MAX, Qt::KeepAspectRatio));
        qDebug() << "PhotoDisplay::Prepare" << path << "decoded at" << reader.scaledSize()
                 << "instead of" << fileSize;
    }
    Prepared prepared{path, size, QPixmap::fromImage(reader.read()), {}, {}};
    if (!prepared.photo.isNull()) {
        prepared.fitted = prepared.photo.scaled(size, Qt::KeepAspectRatio, Qt::FastTransformation);
        prepared.widthFitted = prepared.photo.scaledToWidth(size.width(), Qt::SmoothTransformation);
    }
    return prepared;
}

void PhotoDisplay::PreparePhoto(const QString &path)
{
    preparingPath_ = path;
    preparing_.setFuture(QtConcurrent::run(&PhotoDisplay::Prepare, path, size()));
}

bool PhotoDisplay::IsPhotoReady(const QString &path) const
{
    return preparingPath_ == path && preparing_.isFinished();
}

void PhotoDisplay::ShowPhoto(const QString &path)
{
    qDebug() << "PhotoDisplay::ShowPhoto" << path;
    Prepared prepared;
    if (preparingPath_ == path) {
        // Returns at once when it is done; if not, it is nearly done, and
        // decoding it again here would take longer.
        preparing_.waitForFinished();
        if (preparing_.future().resultCount() > 0)
            prepared = preparing_.result();
    }
    if (prepared.path != path || prepared.size != size())
        prepared = Prepare(path, size());
    photo_ = prepared.photo;
    widthFitted_ = prepared.widthFitted;
    // An unreadable photo leaves the label empty.
    form_->label->setPixmap(prepared.fitted);
    show();
}

void PhotoDisplay::resizeEvent(QResizeEvent *event)
{
    Q_UNUSED(event);
    if (photo_.isNull())
        return;
    if (widthFitted_.isNull() || widthFitted_.width() != width())
        widthFitted_ = photo_.scaledToWidth(width(), Qt::SmoothTransformation);
    form_->label->setPixmap(widthFitted_);
}
