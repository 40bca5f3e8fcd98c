// A small INI reader that keeps the groups in the file's order and matches
// group and key names without regard to letter case. Qt's INI reader sorts
// the groups and, on Linux, compares their names case-sensitively.
#pragma once

#include <QString>
#include <QVector>

#include <utility>

struct IniGroup {
    QString name;                              // as first written
    QVector<std::pair<QString, QString>> keys; // in file order, names as first written

    // The value of a key, letters of the name compared without regard to case;
    // a null QString when the key is missing.
    QString value(const QString& key) const;
};

// The groups of the file in the order they first appear; a group written
// twice is one group, and a key written twice keeps its last value. Keys
// before the first group, comments (";", "#") and lines without "=" are
// ignored. Values lose their surrounding blanks and one pair of double quotes.
// Empty when the file cannot be read.
QVector<IniGroup> readIniFile(const QString& path);
QVector<IniGroup> parseIniText(const QString& text);
