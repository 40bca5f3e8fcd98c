// Exchanges marked sensitive leave no data bytes in the log ring, on either
// HID framing; the same exchange unmarked does show them (so the check sees).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "support/HidTestKey.h"

namespace {

// Must stay in step with kSecretHex, which spells the same eight bytes as unseparated uppercase
// hex, the form searched for in the log text.
const Bytes kSecret = {0x5E, 0xC2, 0xE7, 0x31, 0x9A, 0x4B, 0x77, 0x12};
const char kSecretHex[] = "5E9D52B8E52D3750";

class SensitiveLogTest : public FakeKeyTest {
protected:
    void SetUp() override
    {
        FakeKeyTest::SetUp();
        ASSERT_EQ(KyCommonInit(), KY_OK);
        ASSERT_EQ(reader_.Open(true), KY_OK);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse, so the reader is closed before KyCommonFinal runs.
        reader_.Close();
        KyCommonFinal();
        FakeKeyTest::TearDown();
    }
    // Log text written since the last call.
    std::string Drain()
    {
        std::string all;
        // Shared by all calls; its message is used only after a successful Read.
        static KyLogRecord rec;
        while (reader_.Read(&rec)) all += std::string(rec.message) + "\n";
        return all;
    }
    bool LogsSecret(DeviceRecord* r, const Bytes& cmd, uint32_t flags)
    {
        // Discards records from connecting and from earlier exchanges; otherwise the hex logged by
        // the unmarked run would be found again in the marked one.
        Drain();
        Bytes reply;
        EXPECT_EQ(Exchange(r, cmd, &reply, 8192, flags), 0u);
        std::string text = Drain();
        // An empty log would also lack the secret, so a marked run must still have logged
        // something.
        EXPECT_FALSE(text.empty());
        return text.find(kSecretHex) != std::string::npos;
    }
    CKyShmLogger reader_;
};

TEST_F(SensitiveLogTest, CtapHidExchange)
{
    // The key echoes, so the secret is in the command and in the reply.
    DeviceRecord* r = Connect(FidoPath(), KY_DEVKIND_FIDO_HID);
    ASSERT_NE(r, nullptr);
    // The last two bytes hold the payload length, 00 08 here, making 11 bytes with the secret.
    Bytes cmd = {0x90, 0x00, static_cast<uint8_t>(kSecret.size())};
    cmd.insert(cmd.end(), kSecret.begin(), kSecret.end());
    EXPECT_TRUE(LogsSecret(r, cmd, 0));
    EXPECT_FALSE(LogsSecret(r, cmd, KY_XMIT_SENSITIVE));
}

TEST_F(SensitiveLogTest, FeatureExchange)
{
    DeviceRecord* r = Connect(VendorPath(), KY_DEVKIND_VENDOR_HID);
    ASSERT_NE(r, nullptr);
    Bytes reply = kSecret;
    reply.insert(reply.end(), {0x90, 0x00});
    // Accepts any command without reading it; the reply handler below supplies the secret from its
    // own captured copy instead of echoing.
    server_.SetFeatureHandlers([](const Bytes&) { return static_cast<int32_t>(SIMKEY_HID_OK); },
                               [reply](Bytes* report) {
                                   (*report)[1] = 0x21;
                                   (*report)[2] = 0x00;
                                   (*report)[3] = static_cast<uint8_t>(reply.size());
                                   // Ten bytes, the secret plus 90 00, fill report[4] to
                                   // report[13]. std::copy does not grow the report, so it must
                                   // already hold 14 bytes.
                                   std::copy(reply.begin(), reply.end(), report->begin() + 4);
                                   return static_cast<int32_t>(SIMKEY_HID_OK);
                               });
    Bytes cmd = {0x80, 0xC5, 0x00, 0x00, static_cast<uint8_t>(kSecret.size())};
    cmd.insert(cmd.end(), kSecret.begin(), kSecret.end());
    EXPECT_TRUE(LogsSecret(r, cmd, 0));
    EXPECT_FALSE(LogsSecret(r, cmd, KY_XMIT_SENSITIVE));
}

} // namespace
