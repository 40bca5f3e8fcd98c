// What the file-system applet keeps across power cycles (applications with
// their PINs, directories, files and key containers), and its state-file form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "../core/Bytes.h"
#include "../core/Cbor.h"

namespace simkey {

struct FsPin {
    Bytes value;  // 24 bytes: the 3DES key a VERIFY cryptogram is made with
    uint8_t limit = 0;
    uint8_t remaining = 0;
    bool toBeChanged = false;
};

struct FsFile {
    bool directory = false;
    uint32_t access = 0;  // access condition
    Bytes data;
};

// One key of a container; either half may be absent.
struct FsKeyPair {
    Bytes privateKey;  // PKCS#8 DER
    Bytes publicKey;   // SubjectPublicKeyInfo DER
};

struct FsContainer {
    uint16_t handle = 0;
    FsKeyPair keys[2];  // by the card's key spec: 0 signature, 1 exchange
};

struct FsApplication {
    uint16_t handle = 0;
    FsPin pins[2];  // 0 security officer, 1 user
    std::map<std::string, FsFile> files;            // by path; directories end in "/"
    std::map<std::string, FsContainer> containers;  // by name
};

struct FsState {
    std::map<std::string, FsApplication> applications;  // by name
    uint16_t nextHandle = 1;
    Bytes label;  // at most 32 bytes
};

CborValue fsStateToCbor(const FsState& s);
// An absent entry (files of older keys) gives the empty card.
std::optional<FsState> fsStateFromCbor(const CborValue* v);

}  // namespace simkey
