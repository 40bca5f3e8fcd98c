// The app interface's container exports: the certificate and key of one PIV
// slot, and deleting them.
#include "ExportGuard.h"
#include "MiniApi_i.h"
#include "MiniResult.h"
#include "QapiToken.h"

using namespace ViZevuDorera;

namespace {

// Q_DeletePivCert's type: 1 the key, 2 the certificate, 3 both.
struct DeleteKind {
    int type;
    uint32_t flags;
};

const DeleteKind kDeleteKinds[] = {{1, 0x200}, {2, 0x100}, {3, 0x303}};

bool DeleteFlags(int type, uint32_t* flags)
{
    for (const DeleteKind& k : kDeleteKinds) {
        if (k.type != type) continue;
        *flags = k.flags;
        return true;
    }
    return false;
}

}  // namespace

extern "C" PIVORA_API uint32_t Q_CntGetInfoExt(uint8_t u1Slot, BlkCntCertInfoTag& info)
{
    BlkCntCertInfoTag* out = &info;
    return ExportCall("Q_CntGetInfoExt", [&]() -> KyResult {
        if (!out) return KY_FAIL(KY_ERR_PARAM);
        return QapiSelectedCall([&](IMiniToken* token) { return token->CntGetInfoExt(u1Slot, out); });
    });
}

extern "C" PIVORA_API uint32_t Q_DeletePivCert(uint8_t u1Slot, int type)
{
    return ExportCall("Q_DeletePivCert", [&]() -> KyResult {
        uint32_t flags = 0;
        if (!DeleteFlags(type, &flags)) return KY_FAIL(KY_ERR_PARAM);
        return QapiSelectedCall([&](IMiniToken* token) { return token->CntDeleteExt(u1Slot, flags); });
    });
}
