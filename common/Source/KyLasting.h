// Process-wide state that outlives the process's exit steps. A host may call
// a library from its own exit handlers or static destructors, and those can
// run after the library's exit-time destructors of function-local statics;
// state kept here is made on first use and destroyed only when the library
// is unloaded (at dlclose, or at the very end of exit, after every exit
// handler of the host). Explicit finalisation (C_Finalize and the like) gives
// back what the state holds earlier.
#pragma once

#include <new>
#include <utility>

// One lasting object: destroyed by the unload of the library it lives in.
struct KyLastingNode {
    void (*destroy)(KyLastingNode*) = nullptr;
    KyLastingNode* next = nullptr;
};

// Puts a made object on this library's list for its unload, last made first destroyed.
void KyLastingRegister(KyLastingNode* node);

template <typename T>
class KyLasting {
public:
    template <typename... Args>
    explicit KyLasting(Args&&... args)
    {
        new (storage_) T(std::forward<Args>(args)...);
        node_.destroy = [](KyLastingNode* node) { reinterpret_cast<KyLasting*>(node)->get().~T(); };
        KyLastingRegister(&node_);
    }
    KyLasting(const KyLasting&) = delete;
    KyLasting& operator=(const KyLasting&) = delete;
    // No destructor: nothing is registered for the exit's destructor pass.
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    KyLastingNode node_;  // first: the node's address is the object's
    alignas(T) unsigned char storage_[sizeof(T)];
};
