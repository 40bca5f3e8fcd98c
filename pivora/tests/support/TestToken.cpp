// The test token type.
#include "TestToken.h"

#include "MiniFactory.h"

namespace pivtest {

using namespace ViZevuDorera;

// Provides a token whose Connect can be told to fail, and registers it for token type 2 while a
// TestTokenType is constructed. Tests steer it through static members, which keep their values
// from one test to the next until set again.
std::atomic<int> TestToken::connectFailures{0};
std::atomic<int> TestToken::connects{0};
std::string TestToken::serial;
bool TestToken::oneCardBlock = false;

CTokenBase* TestToken::Make()
{
    return new TestToken;
}

KyResult TestToken::Connect(IDevice* device, PFN_MINI_EVENT_CALLBACK callback)
{
    // Counts failed attempts too, as it comes before the failure check.
    ++connects;
    if (connectFailures > 0) {
        --connectFailures;
        return 0xE0616A82;
    }
    static const TokenShmSpec kSpec = {"MDPivToken_%08x_%s", "pivtest::TestToken::Connect",
                                       uint32_t(offsetof(PivTokenShm, fileCache)), false, false};
    // Changes go into a copy, so clearing oneCardBlock later brings back the plain layout.
    TokenShmSpec spec = kSpec;
    if (oneCardBlock) {
        spec.anyReader = true;
        spec.readerTable = uint32_t(offsetof(PivTokenShm, readers));
        spec.keptFrom = uint32_t(offsetof(PivTokenShm, containerMap));
    }
    return ConnectShared(device, callback, serial.empty() ? device->GetName() : serial.c_str(), spec);
}

KyResult TestToken::Raise(uint32_t bits)
{
    bool locked = false;
    KyResult r = LockEx(&locked, true, 0xFFFFFFFF);
    if (r != 0) return r;
    // The event bits are set while the lock is held.
    SetEvent(bits);
    Unlock(locked);
    return 0;
}

TestTokenType::TestTokenType()
{
    SetTokenConstructorForTest(2, TestToken::Make);
}

TestTokenType::~TestTokenType()
{
    SetTokenConstructorForTest(2, nullptr);
}

}  // namespace pivtest
