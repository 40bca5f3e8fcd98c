// The screen capture on a real X display (the test runs under a virtual
// framebuffer): a QR code shown in a window is grabbed into a private file,
// read back by an independent decoder, handed to qrDecode and then gone.
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QtTest/QTest>

#include <sys/stat.h>

#include <zbar.h>

#include "fakedevicemanager.h"
#include "screenshottool.h"

using namespace zbar; // the C interface, which the C++ header puts in this namespace

namespace {

// This is the text encoded in otpauth-qr.png. The picture and the constant must be changed
// together.
const char* const kOtpauth =
    "otpauth://totp/Example:alice@example.org?secret=JBFHX9CSUMMI2IFV&issuer=Example&digits=6&period=30";

// A white full-screen window with the QR code in its middle.
class QrWindow : public QRasterWindow
{
public:
    explicit QrWindow(QImage code) : m_code(std::move(code)) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The white fill covers the whole window, which gives the code the blank margin that
        // decoders need and keeps the rest of the screen out of the picture.
        painter.fillRect(QRect(QPoint(0, 0), size()), Qt::white);
        // The same space is left on both sides: a code 200 pixels wide in a window of 1280 starts
        // at (1280 - 200) / 2 = 540.
        const QPoint corner((width() - m_code.width()) / 2, (height() - m_code.height()) / 2);
        painter.drawImage(corner, m_code);
    }

private:
    QImage m_code;
};

// Every QR text in the image file, by a decoder independent of the program's.
QStringList decodeWithZbar(const QString& path)
{
    // A missing or unreadable file makes a null image, which stays null when converted. The result
    // is then an empty list, the same as for a picture without a code.
    const QImage grey = QImage(path).convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull())
        return {};
    // QImage pads each row to a multiple of four bytes, while the decoder expects rows without
    // gaps. Each row is therefore copied by its width alone: at 1366 pixels a row takes 1368 bytes
    // and the last two are left out.
    QByteArray pixels;
    for (int y = 0; y < grey.height(); ++y)
        pixels.append(reinterpret_cast<const char*>(grey.constScanLine(y)), grey.width());

    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, unsigned(grey.width()), unsigned(grey.height()));
    // The null handler tells zbar not to free the data. The pixels stay owned by the byte array,
    // which must live until the image is destroyed below.
    zbar_image_set_data(image, pixels.constData(), unsigned(pixels.size()), nullptr);
    QStringList texts;
    // The scan returns the number of symbols, 0 for none and a negative value on an error, so the
    // last two both leave the list empty. The texts are copied into QString before the image that
    // owns the symbols is destroyed.
    if (zbar_scan_image(scanner, image) > 0) {
        for (const zbar_symbol_t* symbol = zbar_image_first_symbol(image); symbol != nullptr;
             symbol = zbar_symbol_next(symbol))
            texts << QString::fromUtf8(zbar_symbol_get_data(symbol));
    }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return texts;
}

int modeOf(const QString& path)
{
    struct stat info {};
    // The mask drops the file type and keeps the permission and special bits: 0100600 becomes
    // 0600. A file that cannot be examined gives -1, which equals no mode.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

QString testDataFile(const char* name)
{
    return QStringLiteral(KY_APP_TEST_DATA_DIR "/") + QLatin1String(name);
}

} // namespace

class ScreenShotTest : public FakeDeviceManagerTest
{
};

TEST_F(ScreenShotTest, QrCodeOnScreenIsCapturedPrivatelyDecodedAndRemoved)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "runs on an X display (xvfb-run)";
    const QImage code(testDataFile("otpauth-qr.png"));
    ASSERT_FALSE(code.isNull());
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);

    // Doubling the size gives each module of the code more pixels, which makes it easier to read
    // back from the screen.
    QrWindow window(code.scaled(code.size() * 2));
    window.setGeometry(screen->geometry());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    ScreenShotTool tool;
    QSignalSpy captured(&tool, &ScreenShotTool::screenshotCaptured);
    QSignalSpy failed(&tool, &ScreenShotTool::screenshotFailed);
    // The first frame may reach the screen a little after the exposure.
    QString path;
    QStringList texts;
    // Up to 100 attempts with 50 ms before each allow at least five seconds for the frame to
    // appear. The loop ends at the first capture that decodes, and the file of the attempt before
    // is removed so that only the last one remains.
    for (int attempt = 0; attempt < 100 && texts.isEmpty(); ++attempt) {
        if (!path.isEmpty())
            QFile::remove(path);
        QTest::qWait(50);
        // Clearing the spy makes the count of 1 and first() below refer to this attempt's capture.
        captured.clear();
        tool.captureScreen();
        ASSERT_EQ(failed.count(), 0);
        ASSERT_EQ(captured.count(), 1);
        path = captured.first().at(0).toString();
        texts = decodeWithZbar(path);
    }
    // The comparison is with a list of one entry, so a second code found on the screen would fail
    // as well.
    EXPECT_EQ(texts, QStringList(QString::fromUtf8(kOtpauth)));
    EXPECT_EQ(captured.first().at(1).toInt(), screen->geometry().width());
    EXPECT_EQ(captured.first().at(2).toInt(), screen->geometry().height());

    const QFileInfo file(path);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^screenshot_\\d{13,}\\.png$")).match(file.fileName()).hasMatch())
        << file.fileName().toStdString();
    EXPECT_EQ(file.absolutePath(), ScreenShotTool::captureFolder());
    // The folder is closed to other users as well as the file, so that they cannot even list the
    // captures.
    EXPECT_EQ(modeOf(file.absolutePath()), 0700) << "the capture holds a seed";
    EXPECT_EQ(modeOf(path), 0600);

    plugInKey();
    ASSERT_TRUE(initialize());
    // The fake's answer ends in an extra "&" that the picture does not contain. Finding it in the
    // result shows that the text came from the library call and was passed on unchanged.
    fake.setOutput("KyQRDecode", std::string(kOtpauth) + "&");
    EXPECT_EQ(manager->qrDecode(path), QString::fromUtf8(kOtpauth) + QLatin1Char('&'));
    EXPECT_EQ(fake.lastQrFileMode(), 0600);
    EXPECT_FALSE(QFile::exists(path)) << "the capture is removed once decoded";
}

TEST_F(ScreenShotTest, ImageIsSavedPrivatelyAndANullImageLeavesNoFile)
{
    ScreenShotTool tool;
    EXPECT_TRUE(tool.saveImageToTemp(QImage()).isEmpty());

    const QImage code(testDataFile("otpauth-qr.png"));
    const QString path = tool.saveImageToTemp(code);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(modeOf(path), 0600);
    // A PNG may be loaded in another pixel format than the one it was saved from, so both sides
    // are brought to one format before the pixels are compared.
    EXPECT_EQ(QImage(path).convertToFormat(QImage::Format_Grayscale8),
              code.convertToFormat(QImage::Format_Grayscale8));
    EXPECT_TRUE(ScreenShotTool::discardCapture(path));
    EXPECT_FALSE(QFile::exists(path));
}
