// Writes the played-key harnesses' seeds: every operation a harness may pick,
// after reading the device information, on each device kind, against the
// tests' played key (the key of the request-byte tables). Its replies are
// recorded in the harnesses' input form.
//   fido_key_seeds <seed root>
#include <stdio.h>

#include <string>
#include <vector>

#include "FidoKeyOperations.h"
#include "KyEcc.h"
#include "support/PlayedKey.h"

namespace {

using namespace fidokey;
using Bytes = std::vector<uint8_t>;

// The played key, each reply kept as the harness reads it: a two-byte length
// and the bytes, a CTAPHID frame without its length.
class RecordingKey : public played::PlayedKey {
public:
    explicit RecordingKey(KyDevKind kind) : PlayedKey(kind), kind_(kind) {}

    Bytes replies;

    uint32_t Transmit(DeviceRecord* record, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen,
                      uint32_t flags) override
    {
        const uint32_t r = PlayedKey::Transmit(record, cmd, cmdLen, resp, respLen, flags);
        if (r) return r;
        Bytes reply(resp, resp + *respLen);
        if (kind_ == KY_DEVKIND_FIDO_HID && reply.size() >= 3) reply.erase(reply.begin() + 1, reply.begin() + 3);
        replies.push_back(uint8_t(reply.size() >> 8));
        replies.push_back(uint8_t(reply.size()));
        replies.insert(replies.end(), reply.begin(), reply.end());
        return 0;
    }

private:
    KyDevKind kind_;
};

struct Harness {
    const char* name;
    Group group;
};

const char* const kKindNames[] = {"", "vendor-hid", "fido-hid", "key-ccid", "reader"};

// One seed: the head (device kind and fido type, operation count, picks)
// and the replies the played key gave.
bool WriteSeed(const std::string& path, KyDevKind kind, bool vendorForm, const std::vector<uint8_t>& picks,
               const std::vector<const Operation*>& choices)
{
    RecordingKey key(kind);
    key.fido21 = !vendorForm;
    key.fidoType = vendorForm ? 2 : 1;
    DeviceRecord record;
    auto manager = ManagerOf(kind, &key);
    for (uint8_t pick : picks) choices[pick]->run({*manager, &record});

    Bytes seed{uint8_t((kind - 1) | key.fidoType << 2), uint8_t(picks.size() - 1)};
    seed.insert(seed.end(), picks.begin(), picks.end());
    seed.insert(seed.end(), key.replies.begin(), key.replies.end());
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(seed.data(), 1, seed.size(), f) == seed.size();
    return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || KyEccCurveTableInit() != KY_OK) {
        fprintf(stderr, "usage: fido_key_seeds <seed root>\n");
        return 2;
    }
    const std::string root = argv[1];
    const Harness harnesses[] = {{"fido_key", AllGroups},          {"fido_devinfo", InfoGroup},
                                 {"fido_pin", PinGroup},           {"fido_credentials", CredentialGroup},
                                 {"fido_fingerprints", FingerprintGroup}, {"fido_otp", OtpGroup}};
    for (const Harness& h : harnesses) {
        const std::vector<const Operation*> choices = Choices(h.group);
        for (KyDevKind kind = 1; kind <= 4; ++kind) {
            for (uint8_t pick = 0; pick < choices.size(); ++pick) {
                for (bool vendor : {false, true}) {
                    // The vendor forms differ only for fingerprints.
                    if (vendor && choices[pick]->group != FingerprintGroup) continue;
                    const std::string path = root + "/" + h.name + "/" + kKindNames[kind] + "-" +
                                             std::to_string(pick) + (vendor ? "-vendor" : "");
                    if (!WriteSeed(path, kind, vendor, {0, pick}, choices)) {
                        perror(path.c_str());
                        return 1;
                    }
                }
            }
        }
    }
    return 0;
}
