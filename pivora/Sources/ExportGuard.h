// The one guard at every exported function: it logs entry and result, and
// turns anything thrown inside into a result code, so nothing crosses the C
// interface but a code.
#pragma once
#include <new>

#include "KyCommon.h"
#include "MiniResult.h"

namespace ViZevuDorera {

template <typename Body>
KyResult ExportCall(const char* name, Body&& body) noexcept
{
    KyResult r = KY_ERR_EXCEPTION;
    try {
        KY_LOG(KY_LOG_TRACE, "%s enter", name);
        r = body();
    } catch (const std::bad_alloc&) {
        r = KY_ERR_NO_MEMORY;
    } catch (...) {
        r = KY_ERR_EXCEPTION;
    }
    KyLog(KY_LOG_TRACE, __FILE__, __LINE__, "%s leave, ret = 0x%08X", name, r);
    return r;
}

}  // namespace ViZevuDorera
