// The guard at every exported function: it logs entry and result around the
// common guard, which turns anything thrown inside into a result code, so
// nothing crosses the C interface but a code.
#pragma once
#include "KyCommon.h"
#include "KyGuard.h"
#include "MiniResult.h"

namespace ViZevuDorera {

template <typename Body>
KyResult ExportCall(const char* name, Body&& body) noexcept
{
    const KyResult r = KyGuardWith<KyResult>({KY_ERR_NO_MEMORY, KY_ERR_EXCEPTION}, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "%s enter", name);
        return body();
    });
    KyLog(KY_LOG_TRACE, __FILE__, __LINE__, "%s leave, ret = 0x%08X", name, r);
    return r;
}

}  // namespace ViZevuDorera
