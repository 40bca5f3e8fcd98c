// The block engine of the symmetric family: ECB and CBC over a cipher
// family, PKCS#7 padding, the partial block held between updates and the IV
// carried from one update to the next. Key bytes and the held data are
// wiped when a step ends.
#include <openssl/crypto.h>
#include <string.h>

#include "P11Cipher.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// The cipher context of one step, built from the operation context.
struct Run {
    const CipherFamily* family = nullptr;
    uint32_t mode = kModeEcb;
    bool padded = false;
    uint32_t block = 0;
    KyWipedBytes key;
};

CK_MECHANISM_TYPE MechanismOf(const MechArgs& a)
{
    return a.ctx && a.ctx->active ? a.ctx->mechanism : a.mechanism ? a.mechanism->mechanism : 0;
}

CK_RV Prepare(MechArgs& a, Run& run)
{
    if (!a.ctx || !a.outLen) return CKR_ARGUMENTS_BAD;
    if (!a.key) return CKR_KEY_HANDLE_INVALID;
    const CK_MECHANISM_TYPE m = MechanismOf(a);
    run.family = algGetCipherFamily(m);
    if (!run.family) return CKR_MECHANISM_INVALID;
    run.mode = run.family->mode(m, &run.padded);
    CK_RV rv = run.family->keyCheck(m, a.key->tmpl, a.ctx->param.size());
    if (rv == CKR_OK) rv = run.family->keyBytes(a.key->tmpl, run.key);
    if (rv != CKR_OK) return rv;
    run.block = run.family->blockSize();
    if (a.ctx->param.size() > kMaxCipherIv) return CKR_MECHANISM_PARAM_INVALID;
    if (run.mode == kModeCbc && a.ctx->param.size() != run.block) return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

CK_RV Cipher(const Run& run, bool decrypt, const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out)
{
    if (len == 0) return CKR_OK;
    if (len > 0xFFFFFFFFu) return CKR_DATA_LEN_RANGE;
    uint32_t outLen = uint32_t(len);
    return run.family->cipher(decrypt, uint32_t(run.key.size()), run.mode, run.key.data(), iv, in,
                              uint32_t(len), &outLen, out);
}

// True when the step ends here: a size query, or an output too short.
bool SizeAnswered(MechArgs& a, CK_ULONG need, CK_RV* rv)
{
    if (!a.out) {
        *a.outLen = need;
        *rv = CKR_OK;
        return true;
    }
    if (*a.outLen < need) {
        *a.outLen = need;
        *rv = CKR_BUFFER_TOO_SMALL;
        return true;
    }
    return false;
}

const uint8_t* Iv(const MechArgs& a, const Run& run)
{
    return run.mode == kModeCbc ? a.ctx->param.data() : nullptr;
}

void CarryIv(MechArgs& a, const Run& run, const uint8_t* lastBlock)
{
    if (run.mode == kModeCbc) memcpy(a.ctx->param.data(), lastBlock, run.block);
}

void Hold(MechArgs& a, const uint8_t* bytes, size_t n)
{
    a.ctx->pending.clear();
    a.ctx->pending.assign(bytes, bytes + n);
}

void AddPadding(KyWipedBytes& buf, size_t len, uint32_t block)
{
    const uint8_t n = uint8_t(block - len % block);
    buf.resize(len + n, n);
}

// The length left after PKCS#7 padding, or -1: the last byte must be 1 to the
// block size and every padding byte equal to it. Reads every byte it may use.
long StripPadding(const uint8_t* p, size_t len, uint32_t block)
{
    if (len == 0 || len % block) return -1;
    const uint8_t n = p[len - 1];
    unsigned bad = (n == 0) | (n > block);
    for (uint32_t i = 1; i <= block; ++i) {
        const unsigned inPad = i <= n;
        bad |= inPad & (p[len - i] != n);
    }
    return bad ? -1 : long(len - n);
}

// A decrypted block whose padding does not hold: the ciphertext is bad.
CK_RV PaddingRefused()
{
    KyLog(kLogError, __FILE__, __LINE__, "Error: %d", 41);
    return CKR_ENCRYPTED_DATA_INVALID;
}

// Update of encryption, and of decryption without padding: whole blocks out,
// the rest held. The held bytes and the input are joined first, so an output
// that is the input (or overlaps it) reads nothing already written.
CK_RV UpdateWholeBlocks(MechArgs& a, const Run& run, bool decrypt)
{
    KyWipedBytes& held = a.ctx->pending;
    const size_t total = held.size() + a.inLen;
    const size_t full = total - total % run.block;
    CK_RV rv;
    if (SizeAnswered(a, full, &rv)) return rv;
    KyWipedBytes joined(total);
    if (!held.empty()) memcpy(joined.data(), held.data(), held.size());
    if (a.inLen) memcpy(joined.data() + held.size(), a.in, a.inLen);
    if (full) {
        rv = Cipher(run, decrypt, Iv(a, run), joined.data(), full, a.out);
        if (rv != CKR_OK) return rv;
        CarryIv(a, run, (decrypt ? joined.data() : a.out) + full - run.block);
    }
    Hold(a, joined.data() + full, total - full);
    *a.outLen = full;
    return CKR_OK;
}

// Update of padded decryption: the last block is always held back.
CK_RV UpdateHoldingLastBlock(MechArgs& a, const Run& run)
{
    KyWipedBytes& held = a.ctx->pending;
    const size_t total = held.size() + a.inLen;
    if (total <= run.block) {
        if (a.out && a.inLen) held.insert(held.end(), a.in, a.in + a.inLen);  // a size query holds nothing
        *a.outLen = 0;
        return CKR_OK;
    }
    size_t n = total - total % run.block;
    if (total % run.block == 0) n -= run.block;
    CK_RV rv;
    if (SizeAnswered(a, n, &rv)) return rv;
    KyWipedBytes joined(total);
    if (!held.empty()) memcpy(joined.data(), held.data(), held.size());
    if (a.inLen) memcpy(joined.data() + held.size(), a.in, a.inLen);
    rv = Cipher(run, true, Iv(a, run), joined.data(), n, a.out);
    if (rv != CKR_OK) return rv;
    CarryIv(a, run, joined.data() + n - run.block);
    Hold(a, joined.data() + n, total - n);
    *a.outLen = n;
    return CKR_OK;
}

}  // namespace

CK_RV blockEncrypt(MechArgs& a)
{
    Run run;
    CK_RV rv = Prepare(a, run);
    if (rv != CKR_OK) return rv;
    if (!run.padded) {
        if (a.inLen % run.block) return CKR_DATA_LEN_RANGE;
        if (SizeAnswered(a, a.inLen, &rv)) return rv;
        rv = Cipher(run, false, Iv(a, run), a.in, a.inLen, a.out);
        if (rv == CKR_OK) *a.outLen = a.inLen;
        return rv;
    }
    if (run.mode != kModeCbc) return CKR_MECHANISM_INVALID;
    const CK_ULONG need = run.block * (a.inLen / run.block + 1);
    if (SizeAnswered(a, need, &rv)) return rv;
    KyWipedBytes buf(a.inLen);
    if (a.inLen) memcpy(buf.data(), a.in, a.inLen);
    AddPadding(buf, a.inLen, run.block);
    rv = Cipher(run, false, Iv(a, run), buf.data(), buf.size(), a.out);
    if (rv == CKR_OK) *a.outLen = need;
    return rv;
}

CK_RV blockEncryptUpdate(MechArgs& a)
{
    Run run;
    CK_RV rv = Prepare(a, run);
    return rv == CKR_OK ? UpdateWholeBlocks(a, run, false) : rv;
}

CK_RV blockEncryptFinal(MechArgs& a)
{
    Run run;
    CK_RV rv = Prepare(a, run);
    if (rv != CKR_OK) return rv;
    const KyWipedBytes& held = a.ctx->pending;
    if (!run.padded) {
        if (!held.empty()) return CKR_DATA_LEN_RANGE;
        *a.outLen = 0;
        return CKR_OK;
    }
    if (SizeAnswered(a, run.block, &rv)) return rv;
    KyWipedBytes buf(held.size());
    if (!held.empty()) memcpy(buf.data(), held.data(), held.size());
    AddPadding(buf, held.size(), run.block);
    rv = Cipher(run, false, Iv(a, run), buf.data(), run.block, a.out);
    if (rv == CKR_OK) *a.outLen = run.block;
    return rv;
}

CK_RV blockDecrypt(MechArgs& a)
{
    Run run;
    CK_RV rv = Prepare(a, run);
    if (rv != CKR_OK) return rv;
    if (a.inLen % run.block) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (run.padded && run.mode != kModeCbc) return CKR_MECHANISM_INVALID;
    if (SizeAnswered(a, a.inLen, &rv)) return rv;
    if (!run.padded) {
        rv = Cipher(run, true, Iv(a, run), a.in, a.inLen, a.out);
        if (rv == CKR_OK) *a.outLen = a.inLen;
        return rv;
    }
    KyWipedBytes plain(a.inLen);
    rv = Cipher(run, true, Iv(a, run), a.in, a.inLen, plain.data());
    if (rv != CKR_OK) return rv;
    const long left = StripPadding(plain.data(), a.inLen, run.block);
    if (left < 0) return PaddingRefused();
    if (left) memcpy(a.out, plain.data(), size_t(left));
    *a.outLen = CK_ULONG(left);
    return CKR_OK;
}

CK_RV blockDecryptUpdate(MechArgs& a)
{
    Run run;
    CK_RV rv = Prepare(a, run);
    if (rv != CKR_OK) return rv;
    return run.padded ? UpdateHoldingLastBlock(a, run) : UpdateWholeBlocks(a, run, true);
}

CK_RV blockDecryptFinal(MechArgs& a)
{
    Run run;
    CK_RV rv = Prepare(a, run);
    if (rv != CKR_OK) return rv;
    const KyWipedBytes& held = a.ctx->pending;
    // Ciphertext that ends inside a block has a wrong length, padded or not.
    if (!run.padded) {
        if (!held.empty()) return CKR_ENCRYPTED_DATA_LEN_RANGE;
        *a.outLen = 0;
        return CKR_OK;
    }
    if (held.size() != run.block) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (SizeAnswered(a, run.block, &rv)) return rv;
    KyWipedBytes plain(run.block);
    rv = Cipher(run, true, Iv(a, run), held.data(), run.block, plain.data());
    if (rv != CKR_OK) return rv;
    const long left = StripPadding(plain.data(), run.block, run.block);
    if (left < 0) return PaddingRefused();
    if (left) memcpy(a.out, plain.data(), size_t(left));
    *a.outLen = CK_ULONG(left);
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera
