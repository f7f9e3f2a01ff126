#pragma once

#include <QPixmap>
#include <QWidget>

namespace Ui {
class PhotoDisplay;
}

// The translucent frameless tool window that carries the result photo over
// the show video; only the photo covers the video, its margins stay clear.
// It never positions itself: the main window's slide animation moves it.
// GUI thread only.
class PhotoDisplay : public QWidget
{
    Q_OBJECT

public:
    explicit PhotoDisplay(QWidget *parent = nullptr);
    ~PhotoDisplay() override;

    void ShowPhoto(const QString &path);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    Ui::PhotoDisplay *form_ = nullptr;
    QPixmap photo_;
};
