// The token factory: the first ATR entry that matches the card and whose
// token connects decides the token.
#include "MiniFactory.h"

#include <string.h>

#include <atomic>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "MiniResult.h"
#include "PivToken/PivToken.h"
#include "TokenBase.h"
#include "XToken/XToken.h"

namespace ViZevuDorera {

namespace {

// How the factory treats each token type: its constructor (none: no token
// class for the type yet), the name in the log, the pause before the
// second connect (0: no second try), and whether a failed construction ends
// the search.
struct TokenKind {
    uint32_t tokenType;
    PFN_NEW_TOKEN create;
    const char* name;
    uint32_t retryDelayMs;
    bool stopWhenNotMade;
};

const TokenKind kTokenKinds[] = {
    {KY_TOKEN_TYPE_XTOKEN, &CxToken::Create, "xToken", 0, false},
    {KY_TOKEN_TYPE_PIV, &CPivToken::Create, "PIV", 200, true},
};

std::atomic<PFN_NEW_TOKEN> g_testConstructors[3];

const TokenKind* KindOf(uint32_t tokenType)
{
    for (const TokenKind& k : kTokenKinds)
        if (k.tokenType == tokenType) return &k;
    return nullptr;
}

PFN_NEW_TOKEN ConstructorOf(const TokenKind& kind)
{
    PFN_NEW_TOKEN test = kind.tokenType < 3 ? g_testConstructors[kind.tokenType].load() : nullptr;
    return test ? test : kind.create;
}

bool Matches(const KyAtrEntry& e, const ReaderInfo* info)
{
    if (e.atrLen == 0 || e.atrLen != info->atrLen || e.atrLen > KY_CFG_ATR_LEN) return false;
    for (uint32_t j = 0; j < e.atrLen; ++j)
        if ((e.mask[j] & info->atr[j]) != e.atr[j]) return false;
    return true;
}

const char kLogName[] = "CMiniFactory::CreateToken";

}  // namespace

void SetTokenConstructorForTest(uint32_t tokenType, PFN_NEW_TOKEN create)
{
    if (tokenType < 3) g_testConstructors[tokenType].store(create);
}

IMiniToken* CMiniFactory::CreateToken(IDevice* device, PFN_MINI_EVENT_CALLBACK callback)
{
    if (!device) return nullptr;
    const char* name = device->GetName();
    const ReaderInfo* info = device->GetReaderInfo();
    ICustCommon* cust = GetCustCommon();
    if (!cust || !name || !info) {
        KY_LOG(KY_LOG_FAILED, "%s: failed to get customer object: %s", kLogName, name ? name : "");
        return nullptr;
    }
    const CustCommonConfig* cfg = cust->GetCommonConfig();
    uint32_t count = cfg->atrCount < KY_CFG_MAX_ATR ? cfg->atrCount : KY_CFG_MAX_ATR;
    for (uint32_t i = 0; i < count; ++i) {
        if (!Matches(cfg->atrs[i], info)) continue;
        const TokenKind* kind = KindOf(cfg->tokenType[i]);
        if (!kind) continue;
        PFN_NEW_TOKEN create = ConstructorOf(*kind);
        CTokenBase* token = create ? create() : nullptr;
        if (!token) {
            KY_LOG(KY_LOG_FAILED, "%s: failed to new %s token object for device: %s", kLogName, kind->name, name);
            if (kind->stopWhenNotMade && create) return nullptr;
            continue;  // a type without a constructor counts as a failed connect
        }
        token->AddRef();
        KyResult r = token->Connect(device, callback);
        if (r != KY_OK && kind->retryDelayMs) {
            Pcsc()->Sleep(kind->retryDelayMs);
            KY_LOG(KY_LOG_FAILED, "%s: failed one time, try again", kLogName);
            r = token->Connect(device, callback);
        }
        if (r == KY_OK) return token;
        token->Release();
        KY_LOG(KY_LOG_FAILED, "%s: failed to connect device(0x%08x) as %s: %s", kLogName, r, kind->name, name);
    }
    return nullptr;
}

}  // namespace ViZevuDorera
