/*
 * Looks up translation files relative to the working directory, not the executable's.
 */
#include "translation.h"

#include <QCoreApplication>
#include <QLocale>

QString installTranslation(QTranslator& translator, const QStringList& uiLanguages)
{
    for (const QString& language : uiLanguages) {
        const QString file = QStringLiteral("./i18n/") + QStringLiteral("Keystead_") + QLocale(language).name();
        if (translator.load(file)) {
            // Qt keeps only the pointer, so the caller's translator must outlive its use.
            QCoreApplication::installTranslator(&translator);
            return file;
        }
    }
    return {};
}
