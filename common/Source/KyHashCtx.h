// Internal: the layout of a hash context, so that one-shot digests and HMAC
// can keep contexts on the stack.
#pragma once
#include <stdint.h>

// The chaining values of the resumable start live in the low-level contexts.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include "KyHash.h"
#include "tinycrypto/Keccak.h"
#include "tinycrypto/Sm3.h"

struct KyHashAlgRow;

struct KyHashCtx {
    const KyHashAlgRow* alg;
    union {
        MD5_CTX md5;
        SHA_CTX sha1;
        SHA256_CTX sha256;
        SHA512_CTX sha512;
        RIPEMD160_CTX ripemd160;
        tiny::Sm3Ctx sm3;
        tiny::KeccakCtx keccak;
    } u;
};

// Sets up a context in place (the rules of KyHashInit); the context is
// wiped on failure.
KyResult KyHashCtxSetup(KyHashCtx* ctx, const uint8_t* state, uint32_t hashAlgId);
void KyHashCtxWipe(KyHashCtx* ctx);
