// Makes a discoverable credential on the simulated key through libfido2, an
// independent FIDO client, over the key's HID socket.
#pragma once

#include <string>

#include <fido.h>

#include "Fido2Io.h"

namespace kytest {

// The passkey this makes: rp "example.org", user id 01 AB 00 FF, user
// "alice" shown as "Alice".
constexpr const char* kPasskeyRpId = "example.org";

// Sets pin on the key, then makes the passkey with it; an empty text, or
// what failed.
inline std::string makePasskeyWithLibfido2(const std::string& hidSocket, const char* pin)
{
    fido_init(0);
    fido_dev_t* dev = fido_dev_new();
    std::string error;
    bool opened = false;
    if (fido_dev_set_io_functions(dev, &simkey::test::kSimkeyIo) != FIDO_OK)
        error = "libfido2 takes no custom I/O";
    else if (!(opened = fido_dev_open(dev, hidSocket.c_str()) == FIDO_OK))
        error = "the key's HID socket does not open";
    else if (fido_dev_set_pin(dev, pin, nullptr) != FIDO_OK)
        error = "the PIN was not set";
    if (error.empty()) {
        static const unsigned char clientDataHash[32] = {7};
        static const unsigned char userId[] = {0x01, 0xAB, 0x00, 0xFF};
        fido_cred_t* cred = fido_cred_new();
        fido_cred_set_type(cred, COSE_ES256);
        fido_cred_set_clientdata_hash(cred, clientDataHash, sizeof(clientDataHash));
        fido_cred_set_rp(cred, kPasskeyRpId, "Example");
        fido_cred_set_user(cred, userId, sizeof(userId), "alice", "Alice", nullptr);
        fido_cred_set_rk(cred, FIDO_OPT_TRUE);
        if (fido_dev_make_cred(dev, cred, pin) != FIDO_OK)
            error = "the credential was not made";
        fido_cred_free(&cred);
    }
    if (opened)
        fido_dev_close(dev);
    fido_dev_free(&dev);
    return error;
}

} // namespace kytest
