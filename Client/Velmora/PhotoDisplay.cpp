#include "PhotoDisplay.h"

#include "ui_PhotoDisplay.h"

#include <QDebug>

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
    delete form_;
}

void PhotoDisplay::ShowPhoto(const QString &path)
{
    qDebug() << "PhotoDisplay::ShowPhoto" << path;
    photo_.load(path);
    // An unreadable photo leaves the label empty; scaling the null pixmap
    // would only add a Qt warning to the log.
    form_->label->setPixmap(
        photo_.isNull() ? QPixmap()
                        : photo_.scaled(size(), Qt::KeepAspectRatio, Qt::FastTransformation));
    show();
}

void PhotoDisplay::resizeEvent(QResizeEvent *event)
{
    Q_UNUSED(event);
    if (photo_.isNull())
        return;
    form_->label->setPixmap(photo_.scaledToWidth(width(), Qt::SmoothTransformation));
}
