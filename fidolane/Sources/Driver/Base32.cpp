#include "Base32.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int kPad = -2;
constexpr int kInvalid = -1;

int SymbolValue(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    if (c == '=') return kPad;
    return kInvalid;
}

// Characters of a group that byte k needs: byte k is whole once the group
// holds kNeeded[k] characters.
constexpr int kNeeded[5] = {2, 4, 5, 7, 8};

uint8_t GroupByte(int k, const int* w)
{
    switch (k) {
    case 0: return static_cast<uint8_t>(w[0] << 3 | w[1] >> 2);
    case 1: return static_cast<uint8_t>((w[1] & 3) << 6 | w[2] << 1 | w[3] >> 4);
    case 2: return static_cast<uint8_t>((w[3] & 15) << 4 | w[4] >> 1);
    case 3: return static_cast<uint8_t>((w[4] & 1) << 7 | w[5] << 2 | w[6] >> 3);
    default: return static_cast<uint8_t>((w[6] & 7) << 5 | w[7]);
    }
}

bool IsPadPosition(int i) { return i == 2 || i == 4 || i == 5 || i == 7; }

// Leading characters of a group of g that carry data. *clean is false when
// the group holds a character that is neither data nor valid padding.
int UsableLength(const char* group, int g, bool lastGroupOfEight, int* w, bool* clean)
{
    *clean = true;
    for (int i = 0; i < g; ++i) {
        int v = SymbolValue(group[i]);
        if (v >= 0) {
            w[i] = v;
            continue;
        }
        if (v == kPad && lastGroupOfEight && IsPadPosition(i)) {
            bool allPad = true;
            for (int j = i + 1; j < g; ++j) allPad = allPad && group[j] == '=';
            if (allPad) return i;
        }
        *clean = false;
        return i;
    }
    return g;
}

// A group's data characters form whole bytes only for these lengths.
bool EndsOnByte(int usable) { return usable == 2 || usable == 4 || usable == 5 || usable == 7 || usable == 8; }

} // namespace

void Base32Encode(const uint8_t* in, char* out)
{
    if (!in || !out) return;
    int o = 0;
    uint32_t bits = 0;
    int nbits = 0;
    for (int i = 0; i < 32; ++i) {
        bits = (bits << 8) | in[i];
        nbits += 8;
        while (nbits >= 5) {
            out[o++] = kAlphabet[(bits >> (nbits - 5)) & 31];
            nbits -= 5;
        }
    }
    if (nbits > 0) out[o++] = kAlphabet[(bits << (5 - nbits)) & 31];
    while (o < 56) out[o++] = '=';
    out[o] = '\0';
}

bool Base32Decode(const char* text, uint32_t textLen, uint8_t* out, uint32_t* count)
{
    if (!out || !count) return false;
    uint32_t capacity = *count;
    uint32_t written = 0;
    bool complete = text != nullptr || textLen == 0;
    uint32_t pos = 0;
    while (text && textLen - pos >= 2) {
        uint32_t remaining = textLen - pos;
        int g = remaining >= 8 ? 8 : static_cast<int>(remaining);
        int w[8] = {};
        bool clean = true;
        int usable = UsableLength(text + pos, g, remaining == 8, w, &clean);
        for (int k = 0; k < 5 && kNeeded[k] <= usable; ++k) {
            if (written < capacity) out[written++] = GroupByte(k, w);
            else complete = false;
        }
        if (!clean || !EndsOnByte(usable)) complete = false;
        if (usable < 8) break;  // padding, an unusable character or the tail ends it
        pos += 8;
    }
    if (text && textLen - pos == 1) complete = false;
    out[written] = '\0';
    *count = written;
    return complete;
}
