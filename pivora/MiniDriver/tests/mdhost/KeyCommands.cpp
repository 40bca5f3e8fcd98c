// mdhost's key commands: generation in a container, its public key as PEM,
// signing a file (SHA-256) and decrypting a PKCS#1 v1.5 block, so a card can
// be checked with the openssl command line. Commands that use the private
// key read the user PIN from standard input.
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include "MdCommands.h"
#include "MdKeyPeer.h"

namespace mdhost {

namespace {

using namespace kymd;
using mdpeer::Bytes;
using mdtest::DWORD;  // not pcsc-lite's
using mdtest::MdHost;

bool ReadIn(const std::string& path, Bytes* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteOut(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

int LoginFromStdin(MdHost& host)
{
    std::string pin;
    if (!std::getline(std::cin, pin) || pin.empty()) {
        fprintf(stderr, "the user PIN is read from standard input\n");
        return 1;
    }
    DWORD r = host.AuthenticateEx(ROLE_USER, Bytes(pin.begin(), pin.end()));
    std::fill(pin.begin(), pin.end(), '\0');
    return Report("CardAuthenticateEx", r);
}

bool ParseIndex(const std::string& s, BYTE* index)
{
    char* end = nullptr;
    unsigned long v = strtoul(s.c_str(), &end, 0);
    if (!end || *end || v > 0xFF) return false;
    *index = BYTE(v);
    return true;
}

// genkey INDEX KEYSPEC [BITS]: key specs 1 to 8 as the interface numbers them.
int GenKey(MdHost& host, const std::vector<std::string>& args)
{
    BYTE index = 0;
    if (args.size() < 2 || !ParseIndex(args[0], &index)) return 2;
    const DWORD spec = DWORD(strtoul(args[1].c_str(), nullptr, 0));
    const DWORD bits = args.size() > 2 ? DWORD(strtoul(args[2].c_str(), nullptr, 0)) : 0;
    if (LoginFromStdin(host)) return 1;
    return Report("CardCreateContainerEx", host.Call(&CARD_DATA::pfnCardCreateContainerEx, index,
                                                     CARD_CREATE_CONTAINER_KEY_GEN, spec, bits,
                                                     static_cast<PBYTE>(nullptr), PIN_ID(ROLE_USER)));
}

// The container's key (the exchange key first, else the signature key).
mdpeer::Pkey ContainerKey(MdHost& host, BYTE index, bool* exchange)
{
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    if (Report("CardGetContainerInfo", host.Call(&CARD_DATA::pfnCardGetContainerInfo, index, DWORD(0), &info)))
        return nullptr;
    *exchange = info.pbKeyExPublicKey != nullptr;
    mdpeer::Pkey key = *exchange ? mdpeer::PublicBlobToKey(info.pbKeyExPublicKey, info.cbKeyExPublicKey)
                                 : info.pbSigPublicKey ? mdpeer::PublicBlobToKey(info.pbSigPublicKey, info.cbSigPublicKey)
                                                       : nullptr;
    if (info.pbSigPublicKey) host.Free(info.pbSigPublicKey);
    if (info.pbKeyExPublicKey) host.Free(info.pbKeyExPublicKey);
    if (!key) fprintf(stderr, "container %u holds no key this host reads\n", unsigned(index));
    return key;
}

// pubkey INDEX: the container's public key as PEM.
int PubKey(MdHost& host, const std::vector<std::string>& args)
{
    BYTE index = 0;
    if (args.size() != 1 || !ParseIndex(args[0], &index)) return 2;
    bool exchange = false;
    mdpeer::Pkey key = ContainerKey(host, index, &exchange);
    if (!key) return 1;
    fputs(mdpeer::PublicPem(key.get()).c_str(), stdout);
    return 0;
}

// sign INDEX KEYSPEC FILE SIGNATURE: SHA-256 of the file; RSA PKCS#1 v1.5 or
// ECDSA (DER), as `openssl dgst -sha256 -verify` reads them.
int Sign(MdHost& host, const std::vector<std::string>& args)
{
    BYTE index = 0;
    if (args.size() != 4 || !ParseIndex(args[0], &index)) return 2;
    const DWORD spec = DWORD(strtoul(args[1].c_str(), nullptr, 0));
    Bytes data;
    if (!ReadIn(args[2], &data)) {
        fprintf(stderr, "cannot read %s\n", args[2].c_str());
        return 1;
    }
    if (LoginFromStdin(host)) return 1;
    Bytes digest = mdpeer::Digest(EVP_sha256(), data);
    const bool rsa = spec == AT_KEYEXCHANGE || spec == AT_SIGNATURE;
    CARD_SIGNING_INFO info{};
    info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
    info.bContainerIndex = index;
    info.dwKeySpec = spec;
    info.aiHashAlg = rsa ? CALG_SHA_256 : 0;
    info.pbData = digest.data();
    info.cbData = DWORD(digest.size());
    if (Report("CardSignData", host.Call(&CARD_DATA::pfnCardSignData, &info))) return 1;
    Bytes sig(info.pbSignedData, info.pbSignedData + info.cbSignedData);
    host.Free(info.pbSignedData);
    sig = rsa ? mdpeer::Reversed(sig) : mdpeer::RsToDer(sig);
    return WriteOut(args[3], sig) ? 0 : 1;
}

// decrypt INDEX IN OUT: a block made by `openssl pkeyutl -encrypt` (PKCS#1 v1.5).
int Decrypt(MdHost& host, const std::vector<std::string>& args)
{
    BYTE index = 0;
    if (args.size() != 3 || !ParseIndex(args[0], &index)) return 2;
    Bytes data;
    if (!ReadIn(args[1], &data) || data.empty()) {
        fprintf(stderr, "cannot read %s\n", args[1].c_str());
        return 1;
    }
    if (LoginFromStdin(host)) return 1;
    data = mdpeer::Reversed(data);
    CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO;
    info.bContainerIndex = index;
    info.dwKeySpec = AT_KEYEXCHANGE;
    info.pbData = data.data();
    info.cbData = DWORD(data.size());
    info.dwPaddingType = CARD_PADDING_PKCS1;
    if (Report("CardRSADecrypt", host.Call(&CARD_DATA::pfnCardRSADecrypt, &info))) return 1;
    data.resize(info.cbData);
    return WriteOut(args[2], data) ? 0 : 1;
}

MdCommandRegistrar genkey({"genkey", "INDEX KEYSPEC [BITS]", "generate a key in a container (PIN on stdin)", true,
                           GenKey});
MdCommandRegistrar pubkey({"pubkey", "INDEX", "print a container's public key as PEM", true, PubKey});
MdCommandRegistrar sign({"sign", "INDEX KEYSPEC FILE SIG", "sign a file's SHA-256 (PIN on stdin)", true, Sign});
MdCommandRegistrar decrypt({"decrypt", "INDEX IN OUT", "decrypt a PKCS#1 block (PIN on stdin)", true, Decrypt});

}  // namespace

}  // namespace mdhost
