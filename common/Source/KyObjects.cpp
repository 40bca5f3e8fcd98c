// Object naming and the private-namespace stand-in.
//
// POSIX has no private object namespaces: the namespace prefix stays part of
// every name (so names match the ones other builds of the library compute),
// and the per-user prefix with owner-only mode keeps other users out.
#include "KyCommon.h"

#include <atomic>

namespace {
std::atomic<int32_t> g_namespaceRefs{0};

KyResult BuildName(int global, const char* kind, const char* name, char* out, uint32_t size)
{
    if (!out || size == 0) return KYR_BAD_PARAM;
    const char* prefix = "Global";
    if (!global && KyOsGetVersion() >= KY_OS_VISTA) {
        KyResult r = KyNamespaceAcquire();  // every namespaced name holds a reference
        if (r != KY_OK) return r;
        prefix = KY_NAMESPACE_NAME;
    }
    // Cut short when it does not fit, as the copy functions do.
    KyStrCopy(out, size, prefix);
    KyStrCat(out, size, kind);
    if (name) KyStrCat(out, size, name);
    return KY_OK;
}
} // namespace

KyResult KyNamespaceAcquire(void)
{
    g_namespaceRefs.fetch_add(1);
    return KY_OK;
}

void KyNamespaceRelease(void)
{
    int32_t current = g_namespaceRefs.load();
    while (current > 0 && !g_namespaceRefs.compare_exchange_weak(current, current - 1)) {
    }
}

KyResult KyBuildShareMemName(int global, const char* name, char* out, uint32_t size)
{
    return BuildName(global, KY_KIND_SHARE_MEMORY, name, out, size);
}

KyResult KyBuildEventName(int global, const char* name, char* out, uint32_t size)
{
    return BuildName(global, KY_KIND_EVENT, name, out, size);
}

KyResult KyBuildMutexName(int global, const char* name, char* out, uint32_t size)
{
    return BuildName(global, KY_KIND_MUTEX, name, out, size);
}
