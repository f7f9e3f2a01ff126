#pragma once

#include <QFutureWatcher>
#include <QPixmap>
#include <QWidget>

namespace Ui {
class PhotoDisplay;
}

// The translucent frameless tool window that carries the result photo over
// the show video; only the photo covers the video, its margins stay clear.
// It never positions itself: the main window's slide animation moves it.
// GUI thread only, except that PreparePhoto decodes and fits a photo on a
// worker of Qt's thread pool; the result comes back to the GUI thread.
class PhotoDisplay : public QWidget
{
    Q_OBJECT

public:
    explicit PhotoDisplay(QWidget *parent = nullptr);
    ~PhotoDisplay() override;

    // Starts decoding the photo at `path` and fitting it to the overlay's
    // current size off the GUI thread, so that a later ShowPhoto of the same
    // path finds it ready and the slide-in starts without a freeze.
    void PreparePhoto(const QString &path);
    // True once the photo of the last PreparePhoto is ready to show.
    bool IsPhotoReady(const QString &path) const;
    void ShowPhoto(const QString &path);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // A photo as loaded, with its two fits: inside the overlay (what
    // ShowPhoto shows) and to the overlay's width (what a resize shows).
    struct Prepared
    {
        QString path;
        QSize size;
        QPixmap photo;
        QPixmap fitted;
        QPixmap widthFitted;
    };
    static Prepared Prepare(const QString &path, const QSize &size);

    Ui::PhotoDisplay *form_ = nullptr;
    QPixmap photo_;
    // The width fit of photo_, made ahead; used while it matches.
    QPixmap widthFitted_;
    QFutureWatcher<Prepared> preparing_;
    QString preparingPath_;
};
