// A program of another front end over the simulated key's card: through the
// built library's key exports it generates an RSA key with a self-signed
// certificate in one PIV slot (no PKCS#11 attribute data), or imports a
// PKCS#12 file's key and certificate there, then prints the name of the
// container the slot's key belongs to. Arguments: management key (hex),
// user PIN, slot (hex)[, PKCS#12 file, its password]. Exit code 0 on success.
// With one file and no password, the file's bytes go into a new container of
// the slot as its certificate through the token alone, unchecked, as a build
// before the imports checked certificates stored them.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "KyCommon.h"
#include "MiniApi_i.h"
#include "pivora_qapi.h"

using ViZevuDorera::IMiniToken;

namespace {

constexpr uint32_t kPivTokenType = 2;
IMiniToken* g_token = nullptr;

uint32_t OnEvent(IMiniToken* token, uint32_t event)
{
    // The PIV card's token: the file-system card may be in a reader too.
    if (event == KY_DEVICE_ARRIVED && !g_token && token->GetTokenType() == kPivTokenType) {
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
    if (argc < 4 || argc > 6) return 2;
    const uint8_t slot = uint8_t(strtoul(argv[3], nullptr, 16));
    KyCommonInit();
    uint32_t r = Q_MiniAcquireContext(KY_MINIAPI_VERSION, true, OnEvent);
    if (r == 0) r = Q_MiniDetectChange();
    if (r != 0 || !g_token) return Fail("token", r);
    if ((r = Q_PivAuthPin(KY_PIN_ID_ADMIN, argv[1])) != 0) return Fail("management key", r);
    if ((r = Q_PivAuthPin(KY_PIN_ID_USER, argv[2])) != 0) return Fail("PIN", r);
    if (argc == 6) {
        if ((r = Q_PivImportPfx(slot, argv[4], argv[5], -1, -1)) != 0) return Fail("import", r);
    } else if (argc == 5) {
        std::ifstream in(argv[4], std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        char name[40];
        KyCreateGuidString(name, sizeof name);
        uint8_t index = 0;
        if ((r = g_token->CntCreate(name, &index, slot)) != 0) return Fail("container", r);
        if ((r = g_token->CntWriteCert(index, 1, bytes.data(), uint32_t(bytes.size()))) != 0) return Fail("write", r);
    } else {
        // Key and certificate (type 2), RSA 2048 (algorithm 2), default policies.
        r = Q_PivGenerateKey(slot, 2, 2, "CN=Slot key,O=Norvex", nullptr, nullptr, -1, -1, nullptr);
        if (r != 0) return Fail("generate", r);
    }
    uint8_t list[32];
    uint32_t n = sizeof list;
    if ((r = g_token->CntList(list, &n)) != 0) return Fail("containers", r);
    for (uint32_t i = 0; i < n; ++i) {
        BlkCntInfoTag info{};
        if (g_token->CntGetInfo(list[i], &info) != 0 || info.m_u1KeyId != slot) continue;
        info.m_szName[sizeof info.m_szName - 1] = 0;
        printf("%s\n", info.m_szName);
        Q_SetMiniToken(nullptr);
        KyCommonFinal();
        return 0;
    }
    return Fail("no container of the slot", 0);
}
