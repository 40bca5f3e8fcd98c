/*
 * Parses INI text line by line into groups that keep the file's order. A header line selects the
 * current group, creating it if needed, and later key lines are stored there; lookups and merging
 * ignore letter case.
 */
#include "inifile.h"

#include <QFile>

namespace {

// A configuration file of a few lines; anything larger is not one.
constexpr qint64 kMaxIniSize = 1 << 20;

QString unquoted(const QString& value)
{
    // The size test keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        return value.mid(1, value.size() - 2);
    return value;
}

IniGroup& groupNamed(QVector<IniGroup>& groups, const QString& name)
{
    for (IniGroup& group : groups) {
        if (group.name.compare(name, Qt::CaseInsensitive) == 0)
            return group;
    }
    // The reference lasts until the next append, which may move the groups.
    groups.append(IniGroup{name, {}});
    return groups.last();
}

void setKey(IniGroup& group, const QString& key, const QString& value)
{
    for (auto& entry : group.keys) {
        if (entry.first.compare(key, Qt::CaseInsensitive) == 0) {
            entry.second = value;
            return;
        }
    }
    group.keys.append({key, value});
}

} // namespace

QString IniGroup::value(const QString& key) const
{
    for (const auto& entry : keys) {
        if (entry.first.compare(key, Qt::CaseInsensitive) == 0)
            return entry.second;
    }
    return QString();
}

QVector<IniGroup> parseIniText(const QString& text)
{
    QVector<IniGroup> groups;
    IniGroup* current = nullptr;
    for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // Taken afresh at each header, since adding a group may have moved the one it pointed
            // to.
            current = &groupNamed(groups, line.mid(1, line.size() - 2).trimmed());
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        // Position 0 is refused as well: "=x" has no key.
        if (current == nullptr || equals <= 0)
            continue;
        // Splits at the first "=", so "a = b=c" stores "b=c". Trimming comes before unquoting,
        // which preserves blanks inside the quotes.
        setKey(*current, line.left(equals).trimmed(), unquoted(line.mid(equals + 1).trimmed()));
    }
    return groups;
}

QVector<IniGroup> readIniFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.read(kMaxIniSize);
    return parseIniText(QString::fromUtf8(bytes));
}
