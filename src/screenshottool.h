// Grabs the screen so that the OTP page can read a QR code shown on it. The
// capture may hold an account's seed: it is written to a folder only this
// user can read and removed once decoded.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>

class ScreenShotTool : public QObject
{
    Q_OBJECT
public:
    explicit ScreenShotTool(QObject* parent = nullptr);

    // Saves image as a PNG readable by this user only; the path, or empty.
    QString saveImageToTemp(const QImage& image);

    // The private folder captures go to (created on first use); empty when
    // none can be made.
    static QString captureFolder();
    // Removes path when it is a capture of this program; other files are left.
    static bool discardCapture(const QString& path);

public slots:
    void captureScreen();

signals:
    void screenshotCaptured(QString imagePath, int width, int height);
    void screenshotFailed(QString errorMessage);

private:
    QString grabAndSave(int& width, int& height);
};
