// Wiping of PINs, passwords and tokens before their memory is let go.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// Overwrites through a volatile pointer so the stores are not optimised out.
inline void wipeMemory(void* data, size_t size)
{
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}

inline void wipeBytes(std::vector<unsigned char>& bytes)
{
    wipeMemory(bytes.data(), bytes.size());
    bytes.clear();
}

inline void wipeText(QString& text)
{
    // A shared copy belongs to someone else still; only a sole owner wipes.
    if (text.isDetached())
        wipeMemory(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

// Owns a byte copy of a secret and wipes it when it goes.
class SecretBytes
{
public:
    explicit SecretBytes(QByteArray bytes) : m_bytes(std::move(bytes)) { m_bytes.detach(); }
    ~SecretBytes() { wipeMemory(m_bytes.data(), size_t(m_bytes.size())); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    QByteArray& bytes() { return m_bytes; }
    const QByteArray& bytes() const { return m_bytes; }
    const char* text() const { return m_bytes.constData(); }

private:
    QByteArray m_bytes;
};
