// Bytes that may hold a secret (a PIN, a key, a card's answer): a byte vector
// whose every heap block is wiped before it goes back to the heap, whether it
// is left by growth, a move or copy over it, shrink_to_fit or destruction.
// clear() and a shrinking resize() wipe the bytes they drop at once.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "KyCommon.h"

template <class T>
struct KyWipingAllocator {
    using value_type = T;

    KyWipingAllocator() noexcept = default;
    template <class U>
    KyWipingAllocator(const KyWipingAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept
    {
        KyWipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    static void KyWipe(void* p, size_t n)
    {
        for (uint8_t* at = static_cast<uint8_t*>(p); n;) {
            const uint32_t part = n > 0x80000000u ? 0x80000000u : uint32_t(n);
            KySecureZero(at, part);
            at += part;
            n -= part;
        }
    }
    template <class U>
    bool operator==(const KyWipingAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const KyWipingAllocator<U>&) const noexcept
    {
        return false;
    }
};

class KyWipedBytes : public std::vector<uint8_t, KyWipingAllocator<uint8_t>> {
public:
    using Base = std::vector<uint8_t, KyWipingAllocator<uint8_t>>;
    using Base::Base;
    using Base::operator=;
    // Compared with plain bytes.
    bool operator==(const std::vector<uint8_t>& other) const
    {
        return size() == other.size() && std::equal(begin(), end(), other.begin());
    }
    bool operator!=(const std::vector<uint8_t>& other) const { return !(*this == other); }

    void clear() noexcept
    {
        WipeFrom(0);
        Base::clear();
    }
    void resize(size_type n)
    {
        WipeFrom(n);
        Base::resize(n);
    }
    void resize(size_type n, uint8_t value)
    {
        WipeFrom(n);
        Base::resize(n, value);
    }

private:
    void WipeFrom(size_type n) noexcept
    {
        if (n < size()) KyWipingAllocator<uint8_t>::KyWipe(data() + n, size() - n);
    }
};
