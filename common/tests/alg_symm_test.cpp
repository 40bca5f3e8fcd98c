// Symmetric ciphers: published known answers per cipher, random-length
// cross-checks of ECB and CBC against OpenSSL's EVP ciphers, the retail MAC
// against a computation from OpenSSL's DES, and the argument rules.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string.h>

#include "KySymm.h"
#include "alg_test_util.h"
#include "tinycrypto/Rc2.h"
#include "tinycrypto/Sm4.h"

using namespace algtest;

namespace {

// Chooses the entry points Crypt calls: Ecb the pair without an IV argument, Cbc the pair with
// one. RC4 goes through both, so the value names the call and not always real chaining.
enum class Mode { Ecb, Cbc };

// Runs one call with an output buffer exactly as long as the input, since these ciphers add no
// padding. The checks are EXPECTs because gtest's ASSERT macros need a void function. The buffer
// is returned even after a failure, so the caller's comparison still runs.
Bytes Crypt(uint32_t id, Mode mode, bool decrypt, const Bytes& key, const Bytes* iv, const Bytes& in,
          KyResult want = KY_OK) {
    Bytes out(in.size());
    uint32_t outLen = (uint32_t)out.size();
    KyResult r;
    if (mode == Mode::Ecb) {
        r = decrypt ? KySymmDecrypt(id, key.data(), in.data(), (uint32_t)in.size(), out.data(), &outLen)
                    : KySymmEncrypt(id, key.data(), in.data(), (uint32_t)in.size(), out.data(), &outLen);
    } else {
        // A missing IV is passed on as a null pointer, not replaced by zeros here, so the callee's
        // own handling of null is what gets tested.
        const uint8_t* ivp = iv ? iv->data() : nullptr;
        r = decrypt ? KySymmDecryptIv(id, key.data(), ivp, in.data(), (uint32_t)in.size(), out.data(), &outLen)
                    : KySymmEncryptIv(id, key.data(), ivp, in.data(), (uint32_t)in.size(), out.data(), &outLen);
    }
    EXPECT_EQ(r, want);
    // A refused call may set outLen to the size it needs, so the length is compared only on
    // success.
    if (r == KY_OK) {
        EXPECT_EQ(outLen, in.size());
    }
    return out;
}

// One known answer, with all data in hex. Spaces inside the strings only separate blocks for
// reading.
struct CipherVector {
    uint32_t id;
    Mode mode;
    const char* key;
    const char* iv;   // "" for ECB
    const char* plain;
    const char* cipher;
};

// Encrypts, decrypts, and does both again in place.
void CheckVectors(const std::vector<CipherVector>& vectors) {
    int n = 0;
    for (const CipherVector& v : vectors) {
        // The number is the row's position in the table counted from 1, so a trace of 3 means the
        // third entry.
        SCOPED_TRACE(++n);
        const Bytes key = Hex(v.key), iv = Hex(v.iv), plain = Hex(v.plain), cipher = Hex(v.cipher);
        // An ECB row has no IV to pass, and Crypt would ignore one in that mode anyway.
        const Bytes* ivp = v.mode == Mode::Cbc ? &iv : nullptr;
        EXPECT_EQ(ToHex(Crypt(v.id, v.mode, false, key, ivp, plain)), ToHex(cipher));
        EXPECT_EQ(ToHex(Crypt(v.id, v.mode, true, key, ivp, cipher)), ToHex(plain));
        // buf is input and output at once, so a cipher that writes a block before it has finished
        // reading it, or loses the previous ciphertext block in CBC decryption, fails here though
        // the separate-buffer calls above passed.
        Bytes buf = plain;
        uint32_t len = (uint32_t)buf.size();
        if (v.mode == Mode::Ecb) {
            // len goes in by value as the input length and by address as the output capacity. A
            // failed ASSERT leaves CheckVectors and skips the remaining rows, but the calling test
            // continues after it.
            ASSERT_EQ(KySymmEncrypt(v.id, key.data(), buf.data(), len, buf.data(), &len), KY_OK);
        } else {
            ASSERT_EQ(KySymmEncryptIv(v.id, key.data(), iv.data(), buf.data(), len, buf.data(), &len), KY_OK);
        }
        EXPECT_EQ(ToHex(buf), ToHex(cipher)) << "in place";
        // Decryption starts from the ciphertext the previous step left in buf, with len as that
        // call wrote it back.
        if (v.mode == Mode::Ecb) {
            ASSERT_EQ(KySymmDecrypt(v.id, key.data(), buf.data(), len, buf.data(), &len), KY_OK);
        } else {
            ASSERT_EQ(KySymmDecryptIv(v.id, key.data(), iv.data(), buf.data(), len, buf.data(), &len), KY_OK);
        }
        EXPECT_EQ(ToHex(buf), ToHex(plain)) << "in place";
    }
}

// Four 16-byte blocks, 64 bytes in all, so the CBC rows depend on chaining beyond the first block
// and the IV.
const char kSp800Plain[] =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char kSp800Iv[] = "000102030405060708090a0b0c0d0e0f";
const char kAes128Key[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kAes192Key[] = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char kAes256Key[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

TEST(KySymmKnownAnswers, AesFips197AndSp800_38a) {
    // The single-block rows check key schedule and rounds for each key size. The four-block rows
    // add the loop over blocks and, in CBC, the chaining, so which rows fail tells where to look.
    CheckVectors({
        // FIPS 197, appendix C
        {KY_SYMM_AES128, Mode::Ecb, "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {KY_SYMM_AES192, Mode::Ecb, "000102030405060708090a0b0c0d0e0f1011121314151617", "",
         "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {KY_SYMM_AES256, Mode::Ecb, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        // SP 800-38A F.1.1, F.1.3, F.1.5 (ECB) and F.2.1, F.2.3, F.2.5 (CBC)
        {KY_SYMM_AES128, Mode::Ecb, kAes128Key, "", kSp800Plain,
         "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
        {KY_SYMM_AES192, Mode::Ecb, kAes192Key, "", kSp800Plain,
         "bd334f1d6e45f25ff712a214571fa5cc 974104846d0ad3ad7734ecb3ecee4eef"
         "ef7afd2270e2e60adce0ba2face6444e 9a4b41ba738d6c72fb16691603c18e0e"},
        {KY_SYMM_AES256, Mode::Ecb, kAes256Key, "", kSp800Plain,
         "f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870"
         "b6ed21b99ca6f4f9f153e7b1beafed1d 23304b7a39f9f3ff067d8d8f9e24ecc7"},
        {KY_SYMM_AES128, Mode::Cbc, kAes128Key, kSp800Iv, kSp800Plain,
         "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
        {KY_SYMM_AES192, Mode::Cbc, kAes192Key, kSp800Iv, kSp800Plain,
         "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
        {KY_SYMM_AES256, Mode::Cbc, kAes256Key, kSp800Iv, kSp800Plain,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    });
}

TEST(KySymmKnownAnswers, DesFips81AndTripleDesSp800_67) {
    // "Now is the time for all " under key 0123456789abcdef (FIPS 81, appendix B and C)
    const char* nowIsTheTime = "4e6f772069732074 68652074696d6520 666f7220616c6c20";
    // The 24-byte text gives three DES blocks. The triple DES key is three different 8-byte keys
    // in a row, so using them in the wrong order changes the result; equal parts would hide that.
    CheckVectors({
        {KY_SYMM_DES, Mode::Ecb, "133457799bbcdff1", "", "0123456789abcdef", "85e813540f0ab405"},
        {KY_SYMM_DES, Mode::Ecb, "0123456789abcdef", "", nowIsTheTime,
         "3fa40e8a984d4815 6a271787ab8883f9 893d51ec4b563b53"},
        {KY_SYMM_DES, Mode::Cbc, "0123456789abcdef", "1234567890abcdef", nowIsTheTime,
         "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6"},
        // SP 800-67 example: "The qufck brown fox jump"
        {KY_SYMM_3DES_3KEY, Mode::Ecb, "0123456789abcdef 23456789abcdef01 456789abcdef0123", "",
         "5468652071756663 6b2062726f776e20 666f78206a756d70", "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900"},
    });
}

TEST(KySymmKnownAnswers, Sm4GbT32907) {
    // The same 16 bytes serve as key and as plaintext.
    const char* keyAndPlain = "0123456789abcdeffedcba9876543210";
    CheckVectors({{KY_SYMM_SM4, Mode::Ecb, keyAndPlain, "", keyAndPlain, "681edf34d206965e86b3e94f536e4246"}});
    // Example 2: the same block encrypted a million times with the same key.
    tiny::Sm4Key key;
    const Bytes k = Hex(keyAndPlain);
    // The direction is fixed when the key is set, because Sm4CryptBlock takes no such argument;
    // false gives the encrypting schedule.
    tiny::Sm4SetKey(&key, k.data(), false);
    Bytes block = k;
    // Each output is the next input, in place. Calling the core directly means the key is set once
    // and not a million times.
    for (int i = 0; i < 1000000; ++i) tiny::Sm4CryptBlock(&key, block.data(), block.data());
    EXPECT_EQ(ToHex(block), "595298c7c6fd271f0402f804c33d3f66");
}

// Key length and effective bits are separate in RC2: the key \"88\" is one byte long but is used
// with 64 effective bits.
struct Rc2Vector {
    const char* key;
    uint32_t effectiveBits;
    const char* plain;
    const char* cipher;
};

// All eight RFC 2268 vectors against the core; those whose effective bits
// are eight times the key length also through the cipher ids.
TEST(KySymmKnownAnswers, Rc2Rfc2268) {
    // The 16-byte key appears with 64 and with 128 effective bits and has a different answer for
    // each, so a core that ignores the bit count fails. The counts 63 and 129 are not multiples of
    // eight and reach the masking of a partial byte.
    const Rc2Vector vectors[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
        {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
         "5b78d3a43dfff1f1"},
    };
    for (const Rc2Vector& v : vectors) {
        SCOPED_TRACE(v.key);
        const Bytes key = Hex(v.key), plain = Hex(v.plain), cipher = Hex(v.cipher);
        tiny::Rc2Key k;
        // One key schedule serves both directions, unlike the SM4 core, where the direction
        // belongs to the key.
        tiny::Rc2SetKey(&k, key.data(), (uint32_t)key.size(), v.effectiveBits);
        uint8_t out[8], back[8];
        tiny::Rc2EncryptBlock(&k, plain.data(), out);
        // Decrypts the core's own output, not the published ciphertext, so the second check below
        // is a round trip and can pass even when the first fails.
        tiny::Rc2DecryptBlock(&k, out, back);
        EXPECT_EQ(ToHex(out, 8), ToHex(cipher));
        EXPECT_EQ(ToHex(back, 8), ToHex(plain));
    }
    // The cipher ids fix both key length and effective bits, so only the 8-byte keys with 64 bits
    // and the 16-byte key with 128 bits can be expressed through them.
    CheckVectors({
        {KY_SYMM_RC2_64, Mode::Ecb, "ffffffffffffffff", "", "ffffffffffffffff", "278b27e42e2f0d49"},
        {KY_SYMM_RC2_64, Mode::Ecb, "3000000000000000", "", "1000000000000001", "30649edf9be7d2c2"},
        {KY_SYMM_RC2_128, Mode::Ecb, "88bca90e90875a7f0f79c384627bafb2", "", "0000000000000000",
         "2269552ab0f85ca6"},
    });
}

// RFC 6229, 128-bit key 0102...10: key stream at offsets 0, 16 and 240.
TEST(KySymmKnownAnswers, Rc4Rfc6229) {
    const Bytes key = Hex("0102030405060708090a0b0c0d0e0f10");
    // RC4 XORs its key stream into the data, so zero input returns the key stream itself. 256
    // bytes are just enough for the 16 bytes checked at offset 240.
    const Bytes zeros(256, 0);
    const Bytes stream = Crypt(KY_SYMM_RC4, Mode::Ecb, false, key, nullptr, zeros);
    EXPECT_EQ(ToHex(stream.data(), 32), "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c");
    EXPECT_EQ(ToHex(stream.data() + 240, 16), "065902e4b620f6cc36c8589f66432f2b");
    // Every call starts a fresh key stream; a CBC entry with no IV is the same.
    EXPECT_EQ(ToHex(Crypt(KY_SYMM_RC4, Mode::Ecb, false, key, nullptr, zeros)), ToHex(stream));
    // The IV has to be null here: RC4 with an IV is refused with KYR_SYMM_RC4_IV, as the argument
    // tests check.
    EXPECT_EQ(ToHex(Crypt(KY_SYMM_RC4, Mode::Cbc, false, key, nullptr, zeros)), ToHex(stream));
    // Decryption is the same XOR, so feeding the key stream back in gives zeros.
    EXPECT_EQ(ToHex(Crypt(KY_SYMM_RC4, Mode::Cbc, true, key, nullptr, stream)), ToHex(zeros));
}

// Maps one of our ids to OpenSSL's cipher names. A zero effectiveBits means EvpRun sends no RC2
// control at all.
struct EvpCipher {
    uint32_t id;
    const char* ecb;
    const char* cbc;          // NULL: no CBC form
    uint32_t effectiveBits;   // RC2 only
};

// Runs one whole message through EVP without padding, so for block ciphers the input must be a
// multiple of the block size or the final step fails. Single DES, RC2 and RC4 live in OpenSSL's
// legacy provider, which the calling tests load first. A cipher that can't be fetched records a
// failure and gives an empty result.
Bytes EvpRun(const char* name, uint32_t effectiveBits, bool decrypt, const Bytes& key, const Bytes& iv,
             const Bytes& in) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(cipher, nullptr) << name;
    if (!cipher) return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int len = 0, tail = 0;
    // This first init sets only cipher and direction. Key length and RC2 effective bits must be
    // known before the key is expanded, so the key and IV follow in a second init, where -1 keeps
    // the direction.
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, decrypt ? 0 : 1), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, (int)key.size()), 1);
    if (effectiveBits) {
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, (int)effectiveBits, nullptr), 1);
    }
    EXPECT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1), 1);
    // With padding on, encryption would append a full extra block to whole-block input and the
    // lengths would no longer match ours.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &len, in.data(), (int)in.size()), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + len, &tail), 1);
    out.resize(len + tail);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

TEST(KySymmCrossCheck, MatchesOpenSslAtRandomLengths) {
    ASSERT_TRUE(LoadLegacyProvider());
    // The three RC2 ids share OpenSSL's names and differ only in key length and effective bits.
    // Two-key triple DES is DES-EDE, which takes a 16-byte key.
    const EvpCipher ciphers[] = {
        {KY_SYMM_DES, "DES-ECB", "DES-CBC", 0},
        {KY_SYMM_3DES_2KEY, "DES-EDE-ECB", "DES-EDE-CBC", 0},
        {KY_SYMM_3DES_3KEY, "DES-EDE3-ECB", "DES-EDE3-CBC", 0},
        {KY_SYMM_AES128, "AES-128-ECB", "AES-128-CBC", 0},
        {KY_SYMM_AES192, "AES-192-ECB", "AES-192-CBC", 0},
        {KY_SYMM_AES256, "AES-256-ECB", "AES-256-CBC", 0},
        {KY_SYMM_SM4, "SM4-ECB", "SM4-CBC", 0},
        {KY_SYMM_RC2_128, "RC2-ECB", "RC2-CBC", 128},
        {KY_SYMM_RC2_64, "RC2-ECB", "RC2-CBC", 64},
        {KY_SYMM_RC2_40, "RC2-ECB", "RC2-CBC", 40},
        {KY_SYMM_RC4, "RC4", nullptr, 0},
    };
    Random rnd(2024);
    for (const EvpCipher& c : ciphers) {
        SCOPED_TRACE(c.ecb);
        uint32_t block = 0, keyLen = 0;
        // Sizes come from the library, so the random key, IV and data fit each id. RC4 reports a
        // block of 1, which makes its lengths arbitrary byte counts.
        ASSERT_EQ(KySymmGetInfo(c.id, &block, &keyLen), KY_OK);
        for (int i = 0; i < 40; ++i) {
            const Bytes key = rnd.Data(keyLen);
            const Bytes iv = rnd.Data(block);
            // The first 20 rounds use a few blocks, the other 20 up to a few hundred, to cover
            // both short input and long runs. The 1 + keeps the length above zero, since empty
            // input is refused.
            const Bytes plain = rnd.Data(block * (1 + rnd.Below(i < 20 ? 4 : 300)));
            const Bytes ecb = EvpRun(c.ecb, c.effectiveBits, false, key, {}, plain);
            ASSERT_EQ(ToHex(Crypt(c.id, Mode::Ecb, false, key, nullptr, plain)), ToHex(ecb)) << plain.size();
            ASSERT_EQ(ToHex(Crypt(c.id, Mode::Ecb, true, key, nullptr, ecb)), ToHex(plain));
            if (!c.cbc) continue;
            const Bytes cbc = EvpRun(c.cbc, c.effectiveBits, false, key, iv, plain);
            // Kept from before the two CBC calls, so an IV overwritten by the chaining shows up in
            // the comparison below.
            const Bytes ivCopy = iv;
            ASSERT_EQ(ToHex(Crypt(c.id, Mode::Cbc, false, key, &iv, plain)), ToHex(cbc)) << plain.size();
            ASSERT_EQ(ToHex(Crypt(c.id, Mode::Cbc, true, key, &iv, cbc)), ToHex(plain));
            ASSERT_EQ(iv, ivCopy) << "the caller's IV is not updated";
        }
    }
}

TEST(KySymmModes, NullIvIsZeroIvAndTwoKeyIsK1K2K1) {
    Random rnd(3);
    // 48 bytes are three AES blocks and also six DES blocks, so one plaintext serves both halves
    // of the test.
    const Bytes key = rnd.Data(16), plain = rnd.Data(48), zeroIv(16, 0);
    EXPECT_EQ(ToHex(Crypt(KY_SYMM_AES128, Mode::Cbc, false, key, nullptr, plain)),
              ToHex(Crypt(KY_SYMM_AES128, Mode::Cbc, false, key, &zeroIv, plain)));
    const Bytes k1k2 = rnd.Data(16);
    // Appending the first 8 of the 16 key bytes gives the 24-byte key K1, K2, K1, under which
    // three-key triple DES must equal the two-key form.
    const Bytes k1k2k1 = Cat(k1k2, Bytes(k1k2.begin(), k1k2.begin() + 8));
    const Bytes iv = rnd.Data(8);
    EXPECT_EQ(ToHex(Crypt(KY_SYMM_3DES_2KEY, Mode::Cbc, false, k1k2, &iv, plain)),
              ToHex(Crypt(KY_SYMM_3DES_3KEY, Mode::Cbc, false, k1k2k1, &iv, plain)));
}

// The retail MAC rebuilt from OpenSSL: DES-CBC under K1 over the leading
// whole blocks, ISO 9797-1 method 2 on the rest, triple DES on the last block.
Bytes ReferenceRetailMac(const Bytes& key, const Bytes& iv, const Bytes& data) {
    // r is the number of bytes after the last whole block, 0 to 7. For 20 bytes of data r is 4:
    // the first 16 go through DES-CBC and bytes 16 to 19 into the final block. For 16 bytes r is 0
    // and the final block is padding alone.
    const size_t r = data.size() % 8;
    Bytes chain = iv;
    // With fewer than 8 bytes there is no leading block, and the chain value stays the IV.
    if (data.size() - r) {
        const Bytes k1(key.begin(), key.begin() + 8);
        const Bytes lead(data.begin(), data.end() - r);
        const Bytes cbc = EvpRun("DES-CBC", 0, false, k1, iv, lead);
        // Only the last ciphertext block matters, as it is the chaining value for the final block.
        chain.assign(cbc.end() - 8, cbc.end());
    }
    // XORs the padded final block straight into the chain value. The 0x80 marker goes right after
    // the data, and the zero bytes behind it need no XOR. As r is at most 7, chain[r] stays inside
    // the block.
    for (size_t i = 0; i < r; ++i) chain[i] ^= data[data.size() - r + i];
    chain[r] ^= 0x80;
    // The CBC XOR has already been done above, so ECB on this one block completes the chain.
    const Bytes last = EvpRun(key.size() == 16 ? "DES-EDE-ECB" : "DES-EDE3-ECB", 0, false, key, {}, chain);
    return Bytes(last.begin(), last.begin() + 4);
}

TEST(KyCalcMac, RetailMacMatchesReferenceAtRandomLengths) {
    ASSERT_TRUE(LoadLegacyProvider());
    Random rnd(99);
    for (uint32_t id : {KY_SYMM_3DES_2KEY, KY_SYMM_3DES_3KEY}) {
        uint32_t keyLen = 0;
        // The block size may be left out by passing null.
        ASSERT_EQ(KySymmGetInfo(id, nullptr, &keyLen), KY_OK);
        for (int i = 0; i < 40; ++i) {
            const Bytes key = rnd.Data(keyLen), iv = rnd.Data(8);
            // Covers messages shorter than a block, whole blocks and partial tails. Length zero is
            // left out because KyCalcMac refuses it.
            const Bytes data = rnd.Data(1 + rnd.Below(100));
            uint8_t mac[4];
            uint32_t macLen = 4;
            ASSERT_EQ(KyCalcMac(id, key.data(), iv.data(), data.data(), (uint32_t)data.size(), mac, &macLen), KY_OK);
            EXPECT_EQ(macLen, 4u);
            ASSERT_EQ(ToHex(mac, 4), ToHex(ReferenceRetailMac(key, iv, data))) << data.size();
        }
    }
}

// For the other block ciphers the whole padded message runs through CBC.
TEST(KyCalcMac, PlainCbcMacForAesAndSm4) {
    Random rnd(7);
    // Single DES belongs here: the retail construction applies only to the two triple DES ids.
    for (uint32_t id : {KY_SYMM_AES128, KY_SYMM_AES256, KY_SYMM_SM4, KY_SYMM_DES}) {
        uint32_t block = 0, keyLen = 0;
        ASSERT_EQ(KySymmGetInfo(id, &block, &keyLen), KY_OK);
        // Lengths around the padding boundary. For a 16-byte block they are 1, 15, 16, 17 and 48:
        // at 15 the marker just fills the block, at 16 and 48 a whole block of padding is added.
        for (uint32_t len : {1u, block - 1, block, block + 1, 3 * block}) {
            const Bytes key = rnd.Data(keyLen), iv = rnd.Data(block), data = rnd.Data(len);
            Bytes padded = data;
            padded.push_back(0x80);
            while (padded.size() % block) padded.push_back(0);
            // The expected value comes from our own CBC, so this checks the padding and truncation
            // of the MAC; the cipher itself is compared with published answers and OpenSSL in
            // other tests.
            const Bytes cbc = Crypt(id, Mode::Cbc, false, key, &iv, padded);
            uint8_t mac[4];
            uint32_t macLen = 4;
            ASSERT_EQ(KyCalcMac(id, key.data(), iv.data(), data.data(), len, mac, &macLen), KY_OK);
            // The MAC is the first 4 bytes of the last ciphertext block, not the last 4 bytes of
            // the output.
            EXPECT_EQ(ToHex(mac, 4), ToHex(cbc.data() + cbc.size() - block, 4)) << id << " " << len;
        }
    }
}

TEST(KyCalcMac, Refusals) {
    const Bytes key(24, 1), iv(16, 0), data(16, 2);
    uint8_t mac[4];
    // One byte less than the MAC needs. The refusal also writes the required size, 4, back into
    // len.
    uint32_t len = 3;
    EXPECT_EQ(KyCalcMac(KY_SYMM_3DES_2KEY, key.data(), iv.data(), data.data(), 16, mac, &len), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    len = 4;
    EXPECT_EQ(KyCalcMac(0x40u, key.data(), iv.data(), data.data(), 16, mac, &len), KYR_BAD_PARAM);
    // Unlike the CBC calls, which take a null IV as zeros, the MAC requires one.
    EXPECT_EQ(KyCalcMac(KY_SYMM_AES128, key.data(), nullptr, data.data(), 16, mac, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyCalcMac(KY_SYMM_AES128, key.data(), iv.data(), data.data(), 0, mac, &len), KYR_BAD_PARAM);
    // A reserved id is known but has no cipher behind it, so it gets a different code from the
    // unknown id 0x40 above.
    EXPECT_EQ(KyCalcMac(KY_SYMM_RESERVED_256, key.data(), iv.data(), data.data(), 16, mac, &len),
              KYR_ALG_UNAVAILABLE);
    EXPECT_EQ(KyCalcMac(KY_SYMM_RC4, key.data(), iv.data(), data.data(), 16, mac, &len), KYR_SYMM_RC4_IV);
}

TEST(KySymmArguments, CommonPath) {
    const Bytes key(32, 7), in(32, 1);
    // The 0xCC fill makes any write to the output visible in the loops below.
    Bytes out(32, 0xCC);
    uint32_t len = 32;
    // 15 bytes is one short of an AES block. A length that is not a multiple of the block is
    // reported as KYR_DATA_TOO_LONG, while zero length is KYR_BAD_PARAM.
    EXPECT_EQ(KySymmEncrypt(KY_SYMM_AES128, key.data(), in.data(), 15, out.data(), &len), KYR_DATA_TOO_LONG);
    EXPECT_EQ(KySymmEncrypt(KY_SYMM_AES128, key.data(), in.data(), 0, out.data(), &len), KYR_BAD_PARAM);
    EXPECT_EQ(KySymmEncrypt(KY_SYMM_AES128, nullptr, in.data(), 16, out.data(), &len), KYR_BAD_PARAM);
    EXPECT_EQ(KySymmEncrypt(KY_SYMM_AES128, key.data(), nullptr, 16, out.data(), &len), KYR_BAD_PARAM);
    EXPECT_EQ(KySymmEncrypt(KY_SYMM_AES128, key.data(), in.data(), 16, out.data(), nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(KySymmEncrypt(0x3u, key.data(), in.data(), 16, out.data(), &len), KYR_BAD_PARAM);
    // A null output asks for the size: the call succeeds despite a capacity of 0 and sets len to
    // 32.
    len = 0;
    EXPECT_EQ(KySymmEncrypt(KY_SYMM_AES128, key.data(), in.data(), 32, nullptr, &len), KY_OK);
    EXPECT_EQ(len, 32u);
    // A real buffer with too little room is refused as a whole: no first block is written, and len
    // receives the full 32.
    len = 16;
    EXPECT_EQ(KySymmDecryptIv(KY_SYMM_AES128, key.data(), nullptr, in.data(), 32, out.data(), &len),
              KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    for (uint8_t b : out) ASSERT_EQ(b, 0xCC) << "the output is untouched on failure";
    // Ids with sizes and no core.
    len = 32;
    EXPECT_EQ(KySymmEncrypt(KY_SYMM_RESERVED_256, key.data(), in.data(), 32, out.data(), &len), KYR_ALG_UNAVAILABLE);
    EXPECT_EQ(KySymmDecryptIv(KY_SYMM_RESERVED_512, key.data(), nullptr, in.data(), 32, out.data(), &len),
              KYR_ALG_UNAVAILABLE);
    // This id has sizes like the reserved ones but gives KYR_BAD_PARAM, not KYR_ALG_UNAVAILABLE,
    // so callers can't treat the two cases alike.
    EXPECT_EQ(KySymmEncrypt(KY_SYMM_SIZES_ONLY, key.data(), in.data(), 32, out.data(), &len), KYR_BAD_PARAM);
    const Bytes iv(16, 0);
    EXPECT_EQ(KySymmEncryptIv(KY_SYMM_RC4, key.data(), iv.data(), in.data(), 32, out.data(), &len), KYR_SYMM_RC4_IV);
    for (uint8_t b : out) ASSERT_EQ(b, 0xCC);
}

TEST(KySymmArguments, SizesOfEveryId) {
    struct Row {
        uint32_t id, block, key;
    };
    // Sizes are in bytes, so AES-192 has a 24-byte key. A block of 1 means no length restriction
    // from blocks.
    const Row rows[] = {{KY_SYMM_DES, 8, 8},          {KY_SYMM_3DES_2KEY, 8, 16},   {KY_SYMM_3DES_3KEY, 8, 24},
                        {KY_SYMM_AES128, 16, 16},     {KY_SYMM_AES192, 16, 24},     {KY_SYMM_AES256, 16, 32},
                        {KY_SYMM_RESERVED_256, 16, 16}, {KY_SYMM_RESERVED_512, 16, 16}, {KY_SYMM_SM4, 16, 16},
                        {KY_SYMM_RC4, 1, 16},         {KY_SYMM_SIZES_ONLY, 1, 5},   {KY_SYMM_RC2_128, 8, 16},
                        {KY_SYMM_RC2_64, 8, 8},       {KY_SYMM_RC2_40, 8, 5}};
    for (const Row& row : rows) {
        uint32_t block = 0, key = 0;
        EXPECT_EQ(KySymmGetInfo(row.id, &block, &key), KY_OK);
        EXPECT_EQ(block, row.block) << row.id;
        EXPECT_EQ(key, row.key) << row.id;
    }
    // Starting from 9 shows that an unknown id clears both sizes and doesn't leave them as they
    // were.
    uint32_t block = 9, key = 9;
    EXPECT_EQ(KySymmGetInfo(0x10000u, &block, &key), KYR_BAD_PARAM);
    EXPECT_EQ(block, 0u);
    EXPECT_EQ(key, 0u);
}

}  // namespace
