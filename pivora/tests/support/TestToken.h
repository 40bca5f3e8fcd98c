// The test token type: a token over CTokenBase that the tests put into the
// factory's table for the PIV type, until the PIV token lands. It keeps its
// shared block under the card's reader name and counts changes as a token
// class does (a label change, file writes, a PIN change...).
#pragma once

#include <atomic>
#include <string>

#include "TokenBase.h"

namespace pivtest {

class TestToken : public ViZevuDorera::CTokenBase {
public:
    static ViZevuDorera::CTokenBase* Make();
    static std::atomic<int> connectFailures;  // the next n connects fail
    static std::atomic<int> connects;

    KyResult Connect(ViZevuDorera::IDevice* device, PFN_MINI_EVENT_CALLBACK callback) override;
    uint32_t GetTokenType() override { return 2; }
    // Raises the event bits as a completed change would (with the token lock).
    KyResult Raise(uint32_t bits);
    uint8_t* Block() const { return SharedBlock(); }
    bool ContentKept() const { return BlockContentKept(); }
    // The serial the block is named by; by default the reader name.
    static std::string serial;
    // The block names the card itself, as the PIV token's does for a card
    // with a GUID: one block on every reader, kept through a rebuild for age.
    static bool oneCardBlock;
};

// Puts TestToken into the factory for the PIV type for the life of the object.
class TestTokenType {
public:
    TestTokenType();
    ~TestTokenType();
};

}  // namespace pivtest
