// The secure channel of the file-system applet as pure functions: the
// session context kept in the token's shared block, the key-exchange command
// and answer, the key derivation, and the wrapping of a command and the
// unwrapping of its answer. No I/O; CDevice drives them.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "KyResult.h"

namespace ViZevuDorera {

#pragma pack(push, 1)
// Lives in shared memory: every process holding the card uses one session.
struct SmContext {
    uint8_t established;  // 1 while the keys below are valid
    uint8_t encKey[32];   // AES-256
    uint8_t macKey[32];   // AES-256
    uint8_t keyIndex;     // given by the card
};
#pragma pack(pop)
static_assert(sizeof(SmContext) == 66, "secure-messaging context layout");
static_assert(offsetof(SmContext, encKey) == 1, "secure-messaging context layout");
static_assert(offsetof(SmContext, macKey) == 33, "secure-messaging context layout");
static_assert(offsetof(SmContext, keyIndex) == 65, "secure-messaging context layout");

#define KY_SM_FIELD_LEN        5u    // the two fixed fields of the applet's protocol
#define KY_SM_POINT_LEN        64u   // P-256 X || Y
#define KY_SM_CARD_DATA_MAX    32u
#define KY_SM_EXCHANGE_CMD_LEN 78u
#define KY_SM_WRAP_MAX         6144u  // the largest wrapped command sent

// Forgets the session: not established, keys and index zero.
void SmClear(SmContext* ctx);

// 80 31 00 00 00 00 47, the opening field, 01 11, the host's point.
void SmBuildKeyExchange(const uint8_t openField[KY_SM_FIELD_LEN], const uint8_t hostPoint[KY_SM_POINT_LEN],
                        uint8_t out[KY_SM_EXCHANGE_CMD_LEN]);

struct SmExchangeAnswer {
    uint8_t cardDataLen;
    const uint8_t* cardData;   // inside the answer
    const uint8_t* cardPoint;  // inside the answer
    uint8_t keyIndex;
};
// n ‖ card data (n ≤ 32) ‖ card point ‖ key index, n + 66 bytes exactly;
// anything else is KY_ERR_BAD_DATA.
KyResult SmParseKeyExchange(const uint8_t* answer, uint32_t len, SmExchangeAnswer* parsed);

// Encryption key = SHA-256(00000001 ‖ Z ‖ field ‖ host point ‖ card data ‖
// card point), MAC key the same with counter 2.
KyResult SmDeriveKeys(const uint8_t z[32], const uint8_t derivField[KY_SM_FIELD_LEN],
                      const uint8_t hostPoint[KY_SM_POINT_LEN], const uint8_t* cardData, uint32_t cardDataLen,
                      const uint8_t cardPoint[KY_SM_POINT_LEN], uint8_t encKey[32], uint8_t macKey[32]);

// The whole plain APDU, padded and encrypted, as 80 31 01 00 00 L 00 00 index
// pad ‖ ciphertext ‖ MAC. A wrapped form above *outLen (at most
// KY_SM_WRAP_MAX) gives KY_ERR_BUFFER_TOO_SMALL with the needed length.
KyResult SmWrap(const SmContext& ctx, const uint8_t* apdu, uint32_t apduLen, uint8_t* out, uint32_t* outLen);

// ciphertext ‖ MAC → the answer's data into out, its inner status word as
// the result (0 for 9000, else 0xE0610000 | SW). A bad MAC or a malformed
// plaintext is KY_ERR_BAD_DATA, data beyond *outLen KY_ERR_BUFFER_TOO_SMALL;
// out is untouched on every failure.
KyResult SmUnwrap(const SmContext& ctx, const uint8_t* answer, uint32_t len, uint8_t* out, uint32_t* outLen);

}  // namespace ViZevuDorera
