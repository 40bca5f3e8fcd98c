// Public keys in PIV card answers: the contents of 7F49 read directly and the
// answers of GENERATE and of the key metadata through the command layer. The
// first byte picks the algorithm; an accepted key fills exactly its size.
#include <string.h>

#include "FuzzCheck.h"
#include "PivFuzzCard.h"
#include "PivToken/PivCos.h"

using namespace ViZevuDorera;

namespace {

const uint8_t kAlgs[] = {0x05, 0x06, 0x07, 0x16, 0x11, 0x14, 0x00};

void CheckRecord(const PivPubKeyRecord& record, uint8_t alg)
{
    KY_FUZZ_CHECK(record.alg == alg);
    KY_FUZZ_CHECK(record.keyBytes <= sizeof record.key);
    KY_FUZZ_CHECK(record.keyBytes == (record.keyType == 1 ? record.keyLen : 2 * record.keyLen));
    KyKeyBlob blob;
    PubKeyRecordToBlob(record, &blob);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t alg = kAlgs[data[0] % sizeof kAlgs];
    PivPubKeyRecord record;
    if (PivParsePublicKey(alg, data + 1, uint32_t(size - 1), &record) == KY_OK) CheckRecord(record, alg);

    // The same bytes as the card's answers: generation, then metadata.
    PivFuzzCard* card = new PivFuzzCard(data + 1, size - 1);
    card->AddRef();
    CPivCos cos;
    cos.SetDevice(card);
    if (piv::GenerateKey(cos, 0x9A, alg, &record) == KY_OK) CheckRecord(record, alg);
    PivKeyMetadata meta;
    if (piv::GetKeyMetadata(cos, 0x9C, &meta) == KY_OK) CheckRecord(meta.publicKey, meta.alg);
    cos.SetDevice(nullptr);
    card->Release();
    return 0;
}
