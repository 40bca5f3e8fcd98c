// Picks the program's translation from the user's UI languages.
#pragma once

#include <QString>
#include <QStringList>
#include <QTranslator>

// Tries "./i18n/Keystead_<locale>" for each UI language in order and installs
// the first that loads; returns that file's name, or an empty string when
// none loaded.
QString installTranslation(QTranslator& translator, const QStringList& uiLanguages);
