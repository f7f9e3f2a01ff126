#include "PhotoDisplay.h"
#include "TestSupport.h"

#include <QImageReader>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr QRgb kYellow = 0xFFFFFF00;
const QSize kOverlay(600, 800);

QLabel *Label(const PhotoDisplay &display)
{
    return display.findChild<QLabel *>(QStringLiteral("label"));
}

QImage Grab(PhotoDisplay &display)
{
    return display.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

QString ShowPhotoLine(const QString &path)
{
    return QStringLiteral("PhotoDisplay::ShowPhoto \"%1\"").arg(path);
}

// What reaches the log, less the offscreen platform's note that it cannot
// raise a window, which a real platform does not write.
QStringList OwnLines(const LogCapture &log)
{
    QStringList lines = log.Lines();
    lines.removeAll(QStringLiteral("This plugin does not support raise()"));
    return lines;
}

// One-pixel black and white cells: nearest-neighbour scaling keeps the two
// colours, smooth scaling blends them into greys.
QImage Checker(const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, (x + y) % 2 ? 0xFFFFFFFF : 0xFF000000);
    }
    return image;
}

bool HasBlendedPixels(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            if (line[x] != 0xFFFFFFFF && line[x] != 0xFF000000)
                return true;
        }
    }
    return false;
}

bool FullyTransparent(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) != 0)
                return false;
        }
    }
    return true;
}

} // namespace

class TestPhotoDisplay final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void windowSettings();
    void minimumSizeHolds_data();
    void minimumSizeHolds();
    void showPhotoFitsInside_data();
    void showPhotoFitsInside();
    void unreadablePhotoShowsNothing_data();
    void unreadablePhotoShowsNothing();
    void resizeRefitsToWidthSmoothly();
    void resizeWithoutPhotoLeavesLabel();
    void firstShowDeliversPendingResize();
    void preparedPhotoShowsAsBefore_data();
    void preparedPhotoShowsAsBefore();
    void photoTooLargeToDecodeWholeStillShows();

private:
    // A solid photo of the given size, written once per test as PNG.
    QString Photo(const QSize &size, QRgb colour = kYellow);
    QString Save(const QImage &image);

    QTemporaryDir dir_;
    int files_ = 0;
};

void TestPhotoDisplay::initTestCase()
{
    QVERIFY(dir_.isValid());
}

QString TestPhotoDisplay::Photo(const QSize &size, QRgb colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return Save(image);
}

QString TestPhotoDisplay::Save(const QImage &image)
{
    // A new name each time: QPixmap::load caches by path.
    const QString path = dir_.filePath(QStringLiteral("photo%1.png").arg(++files_));
    return image.save(path) ? path : QString();
}

void TestPhotoDisplay::windowSettings()
{
    QWidget parent;
    parent.show();
    PhotoDisplay display(&parent);

    QCOMPARE(display.parentWidget(), &parent);
    QVERIFY(display.isWindow());
    QCOMPARE(display.windowFlags(), Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint);
    QCOMPARE(display.windowFlags().toInt(), 0x4080B);
    QVERIFY(display.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(!display.isVisible());
    QVERIFY(Label(display));
    QCOMPARE(Label(display)->alignment(), Qt::AlignCenter);
}

void TestPhotoDisplay::minimumSizeHolds_data()
{
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QSize>("expected");

    QTest::newRow("both below the minimum") << QSize(100, 100) << QSize(401, 565);
    QTest::newRow("width below the minimum") << QSize(100, 900) << QSize(401, 900);
    QTest::newRow("height below the minimum") << QSize(900, 100) << QSize(900, 565);
}

void TestPhotoDisplay::minimumSizeHolds()
{
    QFETCH(QSize, requested);
    QFETCH(QSize, expected);

    PhotoDisplay display;
    display.resize(requested);
    QCOMPARE(display.size(), expected);
    display.ShowPhoto(Photo(QSize(300, 400)));
    QCOMPARE(display.size(), expected);
}

void TestPhotoDisplay::showPhotoFitsInside_data()
{
    QTest::addColumn<QSize>("photo");
    QTest::addColumn<QSize>("fitted");

    // The overlay is 600 x 800.
    QTest::newRow("wider photo: margins above and below") << QSize(400, 200) << QSize(600, 300);
    QTest::newRow("taller photo: margins left and right") << QSize(150, 600) << QSize(200, 800);
    QTest::newRow("same proportions: fills it") << QSize(300, 400) << QSize(600, 800);
    QTest::newRow("smaller than the overlay: enlarged") << QSize(60, 40) << QSize(600, 400);
    QTest::newRow("larger than the overlay: reduced") << QSize(1200, 1200) << QSize(600, 600);
}

// The photo stands centred, whole; where it leaves margins nothing is drawn,
// so the video underneath shows through.
void TestPhotoDisplay::showPhotoFitsInside()
{
    QFETCH(QSize, photo);
    QFETCH(QSize, fitted);

    PhotoDisplay display;
    display.resize(kOverlay);
    // Shown once before, as at every show after the first: no resize pending.
    display.show();
    QVERIFY(QTest::qWaitForWindowExposed(&display));

    display.ShowPhoto(Photo(photo));
    QVERIFY(display.isVisible());
    QCOMPARE(display.size(), kOverlay);
    QCOMPARE(Label(display)->pixmap().size(), fitted);

    const QImage shot = Grab(display);
    QCOMPARE(shot.size(), kOverlay);
    const QRect photoRect(
        QPoint((kOverlay.width() - fitted.width()) / 2, (kOverlay.height() - fitted.height()) / 2),
        fitted);
    const QRect inner = QRect(QPoint(0, 0), kOverlay).adjusted(2, 2, -3, -3);
    const QRect photoInner = photoRect.adjusted(2, 2, -3, -3);
    const QRect photoOuter = photoRect.adjusted(-3, -3, 2, 2);
    const QList<QPoint> samples{
        inner.topLeft(),
        inner.topRight(),
        inner.bottomLeft(),
        inner.bottomRight(),
        inner.center(),
        QPoint(inner.center().x(), inner.top()),
        QPoint(inner.center().x(), inner.bottom()),
        QPoint(inner.left(), inner.center().y()),
        QPoint(inner.right(), inner.center().y()),
        photoInner.topLeft(),
        photoInner.bottomRight(),
        photoOuter.topLeft(),
        photoOuter.bottomRight(),
    };
    int margins = 0;
    for (const QPoint &point : samples) {
        if (!shot.rect().contains(point))
            continue;
        const QRgb pixel = shot.pixel(point);
        if (photoRect.contains(point)) {
            QVERIFY2(pixel == kYellow,
                     qPrintable(QStringLiteral("photo at %1,%2 is %3")
                                    .arg(point.x())
                                    .arg(point.y())
                                    .arg(pixel, 8, 16)));
        } else {
            ++margins;
            QVERIFY2(qAlpha(pixel) == 0,
                     qPrintable(QStringLiteral("margin at %1,%2 is %3")
                                    .arg(point.x())
                                    .arg(point.y())
                                    .arg(pixel, 8, 16)));
        }
    }
    QCOMPARE(margins > 0, fitted != kOverlay);
}

void TestPhotoDisplay::unreadablePhotoShowsNothing_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("earlierPhoto");

    const QString notImage = dir_.filePath(QStringLiteral("notimage.png"));
    QFile file(notImage);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a picture\n");
    file.close();
    const QString missing = dir_.filePath(QStringLiteral("missing.png"));

    QTest::newRow("empty path, first show") << QString() << false;
    QTest::newRow("empty path after a photo") << QString() << true;
    QTest::newRow("missing file, first show") << missing << false;
    QTest::newRow("missing file after a photo") << missing << true;
    QTest::newRow("not an image after a photo") << notImage << true;
}

// Nothing covers the video, and the overlay is still shown.
void TestPhotoDisplay::unreadablePhotoShowsNothing()
{
    QFETCH(QString, path);
    QFETCH(bool, earlierPhoto);

    PhotoDisplay display;
    display.resize(kOverlay);
    if (earlierPhoto) {
        display.ShowPhoto(Photo(QSize(300, 400)));
        QVERIFY(!Label(display)->pixmap().isNull());
        display.hide();
    }

    LogCapture log;
    display.ShowPhoto(path);
    QVERIFY(display.isVisible());
    QVERIFY(Label(display)->pixmap().isNull());
    QVERIFY(Label(display)->text().isEmpty());
    QVERIFY(FullyTransparent(Grab(display)));
    QCOMPARE(OwnLines(log), QStringList{ShowPhotoLine(path)});

    // The earlier photo is gone: a resize brings nothing back.
    display.resize(800, 600);
    QVERIFY(Label(display)->pixmap().isNull());
}

void TestPhotoDisplay::resizeRefitsToWidthSmoothly()
{
    PhotoDisplay display;
    display.resize(kOverlay);
    display.show();
    QVERIFY(QTest::qWaitForWindowExposed(&display));
    display.ShowPhoto(Save(Checker(QSize(30, 40))));
    QCOMPARE(Label(display)->pixmap().size(), kOverlay);
    QVERIFY(!HasBlendedPixels(Label(display)->pixmap().toImage()));

    // Wider than the photo's proportions: fitted to the width it is taller
    // than the overlay, which keeps its size and shows the middle part.
    display.resize(800, 600);
    QCOMPARE(display.size(), QSize(800, 600));
    QPixmap pixmap = Label(display)->pixmap();
    QCOMPARE(pixmap.width(), 800);
    QVERIFY2(qAbs(pixmap.height() - 1067) <= 1, qPrintable(QString::number(pixmap.height())));
    QVERIFY(HasBlendedPixels(pixmap.toImage()));
    QImage shot = Grab(display);
    QCOMPARE(shot.size(), QSize(800, 600));
    for (const QPoint &corner : {QPoint(0, 0), QPoint(799, 0), QPoint(0, 599), QPoint(799, 599)})
        QCOMPARE(qAlpha(shot.pixel(corner)), 255);

    // Narrower: fitted to the width, with margins above and below.
    display.resize(450, 900);
    pixmap = Label(display)->pixmap();
    QCOMPARE(pixmap.size(), QSize(450, 600));
    QVERIFY(HasBlendedPixels(pixmap.toImage()));
    shot = Grab(display);
    QCOMPARE(qAlpha(shot.pixel(225, 10)), 0);
    QCOMPARE(qAlpha(shot.pixel(225, 450)), 255);
    QCOMPARE(qAlpha(shot.pixel(225, 889)), 0);
}

void TestPhotoDisplay::resizeWithoutPhotoLeavesLabel()
{
    PhotoDisplay display;
    const QString text = Label(display)->text();
    QVERIFY(!text.isEmpty());
    // Showing delivers the pending resize from the form's size.
    display.show();
    QVERIFY(QTest::qWaitForWindowExposed(&display));
    display.resize(800, 600);
    QCOMPARE(display.size(), QSize(800, 600));
    QVERIFY(Label(display)->pixmap().isNull());
    QCOMPARE(Label(display)->text(), text);
}

// The main window sizes the overlay while it is hidden; that resize reaches
// the widget only when the first photo shows it, after the inside fit.
void TestPhotoDisplay::firstShowDeliversPendingResize()
{
    PhotoDisplay display;
    display.resize(800, 600);
    const QString path = Photo(QSize(300, 400));

    display.ShowPhoto(path);
    QPixmap pixmap = Label(display)->pixmap();
    QCOMPARE(pixmap.width(), 800);
    QVERIFY2(qAbs(pixmap.height() - 1067) <= 1, qPrintable(QString::number(pixmap.height())));

    // Hidden and shown again without a resize: the inside fit stays.
    display.hide();
    display.ShowPhoto(path);
    QCOMPARE(Label(display)->pixmap().size(), QSize(450, 600));
}

void TestPhotoDisplay::preparedPhotoShowsAsBefore_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("format"); // QImage::Format the file is written from
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("waitUntilReady");

    const int argb = QImage::Format_ARGB32;
    QTest::newRow("12-megapixel JPEG, ready")
        << "jpg" << int(QImage::Format_RGB32) << QSize(4000, 3000) << true;
    QTest::newRow("PNG with transparency, ready") << "png" << argb << QSize(900, 1300) << true;
    QTest::newRow("indexed PNG, ready")
        << "png" << int(QImage::Format_Indexed8) << QSize(640, 480) << true;
    QTest::newRow("16-bit grey PNG, ready")
        << "png" << int(QImage::Format_Grayscale16) << QSize(500, 700) << true;
    QTest::newRow("shown while still being prepared")
        << "png" << argb << QSize(3000, 2000) << false;
}

// A photo prepared off the GUI thread shows exactly what loading it at the
// slide-in showed: the inside fit, and on the first show the width fit of
// the resize that show delivers.
void TestPhotoDisplay::preparedPhotoShowsAsBefore()
{
    QFETCH(QString, suffix);
    QFETCH(int, format);
    QFETCH(QSize, size);
    QFETCH(bool, waitUntilReady);

    // Fine detail and transparency, so that any other scaling or format
    // conversion shows in the pixels.
    QImage source(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(source.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgba((x * 7) & 0xff, (y * 5) & 0xff, ((x ^ y) * 3) & 0xff,
                            format == QImage::Format_ARGB32 ? (x + y) & 0xff : 255);
    }
    const QString path = dir_.filePath(QStringLiteral("detail%1.%2").arg(++files_).arg(suffix));
    QVERIFY(source.convertToFormat(QImage::Format(format)).save(path));

    QPixmap loaded;
    QVERIFY(loaded.load(path));
    const QPixmap fitted = loaded.scaled(kOverlay, Qt::KeepAspectRatio, Qt::FastTransformation);
    const QPixmap widthFitted = loaded.scaledToWidth(kOverlay.width(), Qt::SmoothTransformation);

    PhotoDisplay display;
    display.resize(kOverlay); // hidden: the first show delivers it
    display.PreparePhoto(path);
    if (waitUntilReady)
        QTRY_VERIFY_WITH_TIMEOUT(display.IsPhotoReady(path), 20000);
    display.ShowPhoto(path);
    QCOMPARE(Label(display)->pixmap().toImage(), widthFitted.toImage());

    display.hide();
    display.ShowPhoto(path);
    QCOMPARE(Label(display)->pixmap().toImage(), fitted.toImage());
}

// A camera's 6000 x 6000 photo is more than Qt decodes whole; it is read at
// the overlay's width instead, and shows.
void TestPhotoDisplay::photoTooLargeToDecodeWholeStillShows()
{
    const QString path = Photo(QSize(6000, 6000));
    QVERIFY(!path.isEmpty());
    QVERIFY(QImageReader(path).read().isNull()); // what loading it plainly gave

    PhotoDisplay display;
    display.resize(kOverlay);
    display.PreparePhoto(path);
    QTRY_VERIFY_WITH_TIMEOUT(display.IsPhotoReady(path), 30000);
    display.ShowPhoto(path);
    QVERIFY(display.isVisible());
    QCOMPARE(Label(display)->pixmap().size(), QSize(600, 600));
    QCOMPARE(Label(display)->pixmap().toImage().pixel(300, 300), kYellow);
    display.hide();
    display.ShowPhoto(path);
    QCOMPARE(Label(display)->pixmap().size(), QSize(600, 600));
}

QTEST_MAIN(TestPhotoDisplay)
#include "tst_photodisplay.moc"
