// The reference-counting base of the middleware's objects that outlive a call.
#pragma once
#include <stdint.h>

#include <atomic>

namespace ViZevuDorera {

class CKyRefer {
public:
    CKyRefer() : m_objectId(++s_lastObjectId) {}
    CKyRefer(const CKyRefer&) = delete;
    CKyRefer& operator=(const CKyRefer&) = delete;
    virtual ~CKyRefer() = default;
    virtual uint32_t AddRef() { return ++m_refCount; }
    // Deletes the object when the count reaches 0.
    virtual uint32_t Release()
    {
        uint32_t left = --m_refCount;
        if (left == 0) delete this;
        return left;
    }
    virtual uint32_t GetObjectId() { return m_objectId; }

private:
    std::atomic<uint32_t> m_refCount{0};
    uint32_t m_objectId;
    static inline std::atomic<uint32_t> s_lastObjectId{0};
};

// Releases the object it holds at the end of the scope.
template <typename T>
class KyRef {
public:
    explicit KyRef(T* p = nullptr) : p_(p) {}
    ~KyRef() { reset(); }
    KyRef(const KyRef&) = delete;
    KyRef& operator=(const KyRef&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T* release() { T* p = p_; p_ = nullptr; return p; }
    void reset(T* p = nullptr) { if (p_) p_->Release(); p_ = p; }

private:
    T* p_;
};

}  // namespace ViZevuDorera
