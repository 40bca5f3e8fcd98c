// Card set-up the minidriver cannot do itself: the file-system card comes
// blank from the simulated key, and Windows only ever sees it personalised.
// The PIV card is personalised with its factory management key (which makes
// cardcf, cardapps and the container map). Both go through the same library's token manager (its exported
// MiniAcquireContext), as the vendor's own tool would.
#include <dlfcn.h>

#include "MdHost.h"
#include "MiniApi_i.h"

namespace mdtest {

namespace {
using MiniAcquireFn = uint32_t (*)(uint32_t, bool, PFN_MINI_EVENT_CALLBACK, ViZevuDorera::IMiniApi**);
}

namespace {

// Runs op on the token of reader, through the library's own token manager.
template <typename Op>
bool OnToken(const std::string& reader, const std::string& library, std::string* error, Op op)
{
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        if (error) *error = std::string("dlopen: ") + dlerror();
        return false;
    }
    auto acquire = reinterpret_cast<MiniAcquireFn>(dlsym(module, "MiniAcquireContext"));
    ViZevuDorera::IMiniApi* api = nullptr;
    bool done = false;
    if (!acquire || acquire(KY_MINIAPI_VERSION, true, nullptr, &api) != 0 || !api) {
        if (error) *error = "MiniAcquireContext failed";
    } else {
        api->DetectChange();
        ViZevuDorera::IMiniToken* list[KY_TOKEN_MAX] = {};
        uint32_t count = KY_TOKEN_MAX;
        if (api->ListDevice(list, count) == 0) {
            for (uint32_t i = 0; i < count; ++i) {
                if (!done && reader == list[i]->GetDeviceName()) {
                    const uint32_t r = op(list[i]);
                    done = r == 0;
                    if (!done && error) *error = "the token's preparation: " + CodeText(r);
                }
                list[i]->Release();
            }
        }
        if (!done && error && error->empty()) *error = "no token for " + reader;
        api->Release();
    }
    dlclose(module);
    return done;
}

}  // namespace

bool FormatFileSystemCard(const std::string& reader, const std::string& soPin, const std::string& userPin,
                          std::string* error, const std::string& library)
{
    return OnToken(reader, library, error, [&](ViZevuDorera::IMiniToken* token) {
        return token->FormatDev(nullptr, reinterpret_cast<const uint8_t*>(soPin.data()), uint32_t(soPin.size()),
                                reinterpret_cast<const uint8_t*>(userPin.data()), uint32_t(userPin.size()));
    });
}

bool PersonalisePivCard(const std::string& reader, std::string* error, const std::string& library)
{
    return OnToken(reader, library, error,
                   [](ViZevuDorera::IMiniToken* token) { return token->Personalize(nullptr, 0); });
}

}  // namespace mdtest
