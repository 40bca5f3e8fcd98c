// A program of another front end over the simulated key's card: it writes
// the card's "cardapps" file as a minidriver's card set-up does, so hosts
// that look for an initialised token find one. Arguments: management key
// (hex), user PIN. Exit code 0 on success.
#include <stdio.h>

#include "KyCommon.h"
#include "MiniApi_i.h"
#include "pivora_qapi.h"

using ViZevuDorera::IMiniToken;

namespace {

IMiniToken* g_token = nullptr;

uint32_t OnEvent(IMiniToken* token, uint32_t event)
{
    if (event == KY_DEVICE_ARRIVED && !g_token) {
        g_token = token;
        Q_SetMiniToken(token);
    }
    return 0;
}

int Fail(const char* step, uint32_t r)
{
    fprintf(stderr, "%s: %08X\n", step, unsigned(r));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    static const uint8_t kCardApps[8] = {'m', 's', 'c', 'p', 0, 0, 0, 0};
    KyCommonInit();
    uint32_t r = Q_MiniAcquireContext(KY_MINIAPI_VERSION, true, OnEvent);
    if (r == 0) r = Q_MiniDetectChange();
    if (r != 0 || !g_token) return Fail("token", r);
    if ((r = Q_PivAuthPin(KY_PIN_ID_ADMIN, argv[1])) != 0) return Fail("management key", r);
    if ((r = Q_PivAuthPin(KY_PIN_ID_USER, argv[2])) != 0) return Fail("PIN", r);
    uint32_t size = 0, access = 0;
    if (g_token->MDGetFileInfo(nullptr, "cardapps", &size, &access) != 0 &&
        (r = g_token->MDCreateFile(nullptr, "cardapps", sizeof kCardApps, 1)) != 0)
        return Fail("create", r);
    if ((r = g_token->MDWriteFile(nullptr, "cardapps", kCardApps, sizeof kCardApps)) != 0) return Fail("write", r);
    Q_SetMiniToken(nullptr);
    KyCommonFinal();
    return 0;
}
