// Looks through the test process's own writable memory (heap, thread
// arenas, stacks) for a secret that must be gone. The test never holds the
// secret in plain form: it is kept with every byte inverted and compared
// inverted, so the search itself leaves no copy to find.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace memoryscan {

using Inverted = std::vector<unsigned char>;

inline Inverted invertInPlace(unsigned char* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(~bytes[i]);
    return Inverted(bytes, bytes + size);
}

// The same text as UTF-16LE, as a QString holds it.
inline Inverted asUtf16(const Inverted& inverted)
{
    Inverted wide;
    for (unsigned char c : inverted) {
        wide.push_back(c);
        wide.push_back(0xFF); // an inverted 00
    }
    return wide;
}

// A file's bytes read straight into one buffer and inverted there.
inline Inverted readInverted(const std::string& path)
{
    Inverted out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    unsigned char buffer[16384];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        const Inverted part = invertInPlace(buffer, size_t(n));
        out.insert(out.end(), part.begin(), part.end());
    }
    ::close(fd);
    return out;
}

inline bool chunkHolds(const unsigned char* begin, size_t size, const Inverted& inverted)
{
    const size_t n = inverted.size();
    if (n == 0 || size < n)
        return false;
    const unsigned char first = static_cast<unsigned char>(~inverted[0]);
    for (const unsigned char* p = begin; p + n <= begin + size; ++p) {
        if (*p != first)
            continue;
        size_t i = 1;
        while (i < n && p[i] == static_cast<unsigned char>(~inverted[i]))
            ++i;
        if (i == n)
            return true;
    }
    return false;
}

// Read through /proc/self/mem, so a mapping that another thread drops
// meanwhile ends the read instead of the process. Chunks overlap by the
// secret's length less one, so no occurrence falls between two.
inline bool regionHolds(int mem, unsigned long begin, unsigned long end, const Inverted& inverted)
{
    // The copy is emptied before it is left, or the next search would find
    // the secret in it.
    static unsigned char chunk[1 << 16];
    const size_t overlap = inverted.size() - 1;
    bool found = false;
    for (unsigned long at = begin; at < end && !found;) {
        const size_t want = size_t(std::min<unsigned long>(sizeof chunk, end - at));
        const ssize_t got = ::pread(mem, chunk, want, off_t(at));
        if (got <= 0)
            break;
        found = chunkHolds(chunk, size_t(got), inverted);
        if (size_t(got) <= overlap || at + size_t(got) >= end)
            break;
        at += size_t(got) - overlap;
    }
    volatile unsigned char* wipe = chunk;
    for (size_t i = 0; i < sizeof chunk; ++i)
        wipe[i] = 0;
    return found;
}

// Whether any private writable mapping without a file behind it (the heap,
// malloc's thread arenas, thread stacks) holds the secret.
inline bool processHolds(const Inverted& inverted)
{
    FILE* maps = std::fopen("/proc/self/maps", "r");
    const int mem = ::open("/proc/self/mem", O_RDONLY);
    if (maps == nullptr || mem < 0) {
        if (maps != nullptr)
            std::fclose(maps);
        if (mem >= 0)
            ::close(mem);
        return false;
    }
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long begin = 0, end = 0, inode = 0;
        char perms[8] = {};
        char path[256] = {};
        if (std::sscanf(line, "%lx-%lx %7s %*s %*s %lu %255s", &begin, &end, perms, &inode, path) < 4)
            continue;
        const bool anonymous = inode == 0 && (path[0] == '\0' || path[0] == '[');
        const bool vvar = std::strncmp(path, "[vvar", 5) == 0 || std::strncmp(path, "[vsyscall", 9) == 0;
        if (perms[0] != 'r' || perms[1] != 'w' || !anonymous || vvar)
            continue;
        found = regionHolds(mem, begin, end, inverted);
    }
    std::fclose(maps);
    ::close(mem);
    return found;
}

} // namespace memoryscan
