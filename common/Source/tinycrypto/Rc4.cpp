// RC4: the standard key scheduling and output generator.
#include "Rc4.h"

namespace tiny {

// Shuffles a 256-byte table under a key, then keeps swapping its entries to draw key stream that
// is XORed into the buffer in place. Rc4SetKey comes first and needs a nonzero keyLen.
void Rc4SetKey(Rc4State* state, const uint8_t* key, uint32_t keyLen) {
    for (int n = 0; n < 256; ++n) state->s[n] = (uint8_t)n;
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        j = (uint8_t)(j + state->s[n] + key[n % keyLen]);
        const uint8_t t = state->s[n];
        state->s[n] = state->s[j];
        state->s[j] = t;
    }
    state->i = 0;
    state->j = 0;
}

void Rc4Crypt(Rc4State* state, uint8_t* buf, uint32_t len) {
    uint8_t i = state->i, j = state->j;
    uint8_t* s = state->s;
    for (uint32_t n = 0; n < len; ++n) {
        i = (uint8_t)(i + 1);
        j = (uint8_t)(j + s[i]);
        const uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
        buf[n] ^= s[(uint8_t)(s[i] + s[j])];
    }
    // Saving both indices lets the next call continue the stream.
    state->i = i;
    state->j = j;
}

}  // namespace tiny
