/*
 * Captures the primary screen as a PNG in a private temporary folder and signals the file's path
 * and pixel size, or a failure. captureScreen drives the grab, the save and the check of the file;
 * an empty path means failure at each of these steps. The folder is shared by all instances in the
 * process, and discardCapture deletes a single capture from it before the program ends.
 */
#include "screenshottool.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <exception>
#include <memory>

namespace {

// PNG is lossless, so this affects only file size and speed: 100 is the least compressed end of
// Qt's scale.
constexpr int kPngQuality = 100;

// Tries the temporary location, then the application data one, and creates the folder if it is
// missing. Empty when neither is known or the folder cannot be made.
QString baseFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        return {};
    QDir dir(folder);
    if (!dir.exists() && !dir.mkpath(QStringLiteral(".")))
        return {};
    return folder;
}

// Made with mode 0700 on first use and removed with what is left in it when
// the program ends.
QTemporaryDir* privateFolder()
{
    static std::unique_ptr<QTemporaryDir> folder;
    // An attempt that failed earlier is repeated on the next call, so one failure does not rule
    // out later captures.
    if (folder == nullptr || !folder->isValid()) {
        const QString base = baseFolder();
        if (base.isEmpty())
            return nullptr;
        folder = std::make_unique<QTemporaryDir>(base + QStringLiteral("/kelvane-capture-XXXXXX"));
    }
    return folder->isValid() ? folder.get() : nullptr;
}

bool writePrivatePng(const QImage& image, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Narrowed before the first byte goes in.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    const bool saved = image.save(&file, "PNG", kPngQuality);
    file.close();
    // Bytes may still be buffered when save() returns. close() flushes them, so a write error such
    // as a full disk may show only now.
    return saved && file.error() == QFileDevice::NoError;
}

} // namespace

ScreenShotTool::ScreenShotTool(QObject* parent) : QObject(parent)
{
}

QString ScreenShotTool::captureFolder()
{
    QTemporaryDir* folder = privateFolder();
    return folder == nullptr ? QString() : folder->path();
}

bool ScreenShotTool::discardCapture(const QString& path)
{
    const QString folder = captureFolder();
    if (folder.isEmpty() || path.isEmpty())
        return false;
    const QFileInfo info(path);
    // Only files directly in the capture folder may be deleted: "a.png" in it passes, "sub/a.png"
    // below it or a file elsewhere does not.
    if (info.absolutePath() != QDir(folder).absolutePath())
        return false;
    return QFile::remove(info.absoluteFilePath());
}

QString ScreenShotTool::saveImageToTemp(const QImage& image)
{
    const QString folder = captureFolder();
    if (folder.isEmpty() || image.isNull()) {
        qDebug() << "Screenshot not saved: no private folder or no image";
        return {};
    }
    const QString path =
        folder + QStringLiteral("/screenshot_") + QString::number(QDateTime::currentMSecsSinceEpoch()) +
        QStringLiteral(".png");
    if (!writePrivatePng(image, path)) {
        qDebug() << "Saving the screenshot failed:" << path;
        // A failed write can leave part of the picture behind, so the file is removed.
        QFile::remove(path);
        return {};
    }
    qDebug() << "Screenshot saved:" << path;
    const QFileInfo saved(path);
    if (!saved.exists() || saved.size() <= 0) {
        qDebug() << "Screenshot file missing or empty:" << path;
        QFile::remove(path);
        return {};
    }
    qDebug() << "Screenshot size:" << saved.size() << "bytes";
    return path;
}

// Sets width and height only once an image was grabbed; they can therefore be set even though the
// save fails and the path is empty.
QString ScreenShotTool::grabAndSave(int& width, int& height)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return {};
    const QRect geometry = screen->geometry();
    const QImage image =
        screen->grabWindow(0, geometry.x(), geometry.y(), geometry.width(), geometry.height()).toImage();
    if (image.isNull())
        return {};
    qDebug() << "Screen geometry:" << geometry << "image size:" << image.size();
    // Taken from the image, not the geometry: on a screen with a pixel ratio of 2, a geometry of
    // 1920x1080 gives an image of 3840x2160.
    width = image.width();
    height = image.height();
    return saveImageToTemp(image);
}

void ScreenShotTool::captureScreen()
{
    QString path;
    int width = 0;
    int height = 0;
    // An exception is turned into the same empty path as any other failure, so the scene still
    // gets its signal.
    try {
        path = grabAndSave(width, height);
    } catch (const std::exception& error) {
        qDebug() << "Screen capture failed:" << error.what();
        path.clear();
    }
    // The failure signal carries an empty string; the log messages tell more.
    if (path.isEmpty())
        emit screenshotFailed(QString());
    else
        emit screenshotCaptured(path, width, height);
}
