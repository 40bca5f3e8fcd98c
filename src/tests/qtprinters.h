// Readable Qt values in test failure messages.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <ostream>

// GoogleTest finds these overloads by argument-dependent lookup and prints readable text instead
// of raw bytes.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// The separator carries the inner quotes, so a and b print as ["a", "b"].
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join(QStringLiteral("\", \"")).prepend(QLatin1Char('"')).append(QLatin1Char('"')).toStdString()
        << ']';
}

inline void PrintTo(const QVariant& value, std::ostream* os)
{
    *os << value.typeName() << '(' << value.toString().toStdString() << ')';
}
