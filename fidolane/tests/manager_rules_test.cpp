// The per-kind rules of the device managers, against a scripted key: which
// slots each kind serves (the others answer 2 without a single exchange) and
// how an external reader selects its applets.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Driver/DeviceRecord.h"
#include "Manager/FidoDevManager.h"
#include "Manager/GmDevManager.h"
#include "Manager/ReaderDevManager.h"
#include "support/ScriptedDriver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The whole request as the driver must see it: a SELECT by name (A4 with P1 04), the length 8,
// then the eight bytes of the FIDO applet's identifier. The tests compare with ==, so a manager
// that added a trailing length byte would no longer match.
const Bytes kSelectFido = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
const Bytes kSelectOtp = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x00, 0x00, 0x01, 0x4F, 0x74, 0x70, 0x01};

// The vendor HID interface and the key's own card share GmDevManager and differ just in the kind
// passed on. The driver is borrowed: the tests keep it on the stack, declared before the manager,
// so that it outlives the manager.
std::unique_ptr<IDevManager> ManagerOf(KyDevKind kind, ISODriver* driver)
{
    switch (kind) {
    case KY_DEVKIND_FIDO_HID: return std::make_unique<FidoDevManager>(driver);
    case KY_DEVKIND_READER: return std::make_unique<ReaderDevManager>(driver);
    default: return std::make_unique<GmDevManager>(driver, kind);
    }
}

// One row of the table: the name goes into failure messages, and the call hides the slot's own
// arguments, so that the test can run rows of different signatures in one loop.
struct SlotCall {
    const char* name;
    // The second argument is the device handle; the test passes the address of a DeviceRecord.
    std::function<uint32_t(IDevManager&, void*)> call;
    std::vector<KyDevKind> servedBy;  // from the operations' own tables of who answers 2
};

const KyDevKind kVendorHid = KY_DEVKIND_VENDOR_HID, kFidoHid = KY_DEVKIND_FIDO_HID, kOwnCard = KY_DEVKIND_KEY_CCID,
                kReader = KY_DEVKIND_READER;

// Builds the table. A new slot needs a row with the kinds that serve it; a kind left out of
// servedBy is thereby required to refuse.
std::vector<SlotCall> OptionalSlots()
{
    // These are static so that the lambdas can name them without a capture and still point at live
    // storage after the function returns. They keep their values between calls, so a row may find
    // what an earlier row wrote; no check reads them.
    static uint8_t token[32] = {1};
    static uint8_t out[32];
    static uint32_t outLen = sizeof out;
    static int n;
    static uint8_t byte;
    return {
        {"FidoSetUv", [](IDevManager& m, void* h) { return m.FidoSetUv(h); }, {kFidoHid, kReader}},
        {"FidoSetUvState", [](IDevManager& m, void* h) { return m.FidoSetUvState(h, token, 32); },
         {kFidoHid, kOwnCard, kReader}},
        {"FidoSetMinPinLen", [](IDevManager& m, void* h) { return m.FidoSetMinPinLen(h, 6, token, 32); },
         {kFidoHid, kOwnCard, kReader}},
        {"FidoGetMinPinLen", [](IDevManager& m, void* h) { return m.FidoGetMinPinLen(h, &n); },
         {kFidoHid, kOwnCard, kReader}},
        {"FidoSetComplexPin", [](IDevManager& m, void* h) { return m.FidoSetComplexPin(h, 1); },
         {kVendorHid, kFidoHid, kOwnCard}},
        {"FidoVerifyFpWithPermission",
         [](IDevManager& m, void* h) { return m.FidoVerifyFpWithPermission(h, out, &outLen); }, {kFidoHid}},
        {"FidoSetting", [](IDevManager& m, void* h) { return m.FidoSetting(h, 0x07); },
         {kVendorHid, kFidoHid, kOwnCard}},
        {"FidoEnableAutoEnter", [](IDevManager& m, void* h) { return m.FidoEnableAutoEnter(h, 1); },
         {kVendorHid, kFidoHid, kOwnCard}},
        {"FidoSetNumeric", [](IDevManager& m, void* h) { return m.FidoSetNumeric(h, 1); },
         {kVendorHid, kFidoHid, kOwnCard}},
        {"FidoConfig", [](IDevManager& m, void* h) { return m.FidoConfig(h, 1, -1, -1); },
         {kVendorHid, kFidoHid, kOwnCard}},
        {"OTPSetFpVerifyState", [](IDevManager& m, void* h) { return m.OTPSetFpVerifyState(h, token, 32, 1); },
         {kVendorHid, kFidoHid, kOwnCard}},
        {"OTPCheckExpire", [](IDevManager& m, void* h) { return m.OTPCheckExpire(h, &n); },
         {kVendorHid, kFidoHid, kOwnCard}},
        // Before the key reports CTAP 2.1 a reader has no fingerprint commands.
        {"FidoFpEnum", [](IDevManager& m, void* h) {
             // Static storage starts the list zeroed. The call passes no token, which is enough to
             // see whether the kind sends anything.
             static BlkFpEnumInfoTag list;
             return m.FidoFpEnum(h, &list, nullptr, 0);
         },
         {kVendorHid, kFidoHid, kOwnCard}},
        {"FidoFpGetInfo", [](IDevManager& m, void* h) {
             // Places for the answers, which are thrown away: the test looks at the result and at
             // the requests sent.
             uint32_t a, b;
             int c;
             return m.FidoFpGetInfo(h, &a, &b, &c);
         },
         {kVendorHid, kFidoHid, kOwnCard}},
        {"FidoFpVerify", [](IDevManager& m, void* h) { return m.FidoFpVerify(h, out, &outLen, nullptr); },
         {kVendorHid, kFidoHid, kOwnCard}},
        {"GetAppletState", [](IDevManager& m, void* h) { return m.GetAppletState(h, &byte, &byte); },
         {kOwnCard, kReader}},
    };
}

// Runs each slot on each of the four kinds. FidoSetUv, for example, lists the FIDO interface and
// the reader, so on those it must send something, while on the vendor interface and the own card
// it must answer 2 and send nothing.
TEST(ManagerRules, UnservedSlotsAnswerNotSupportedWithoutAnExchange)
{
    for (KyDevKind kind : {kVendorHid, kFidoHid, kOwnCard, kReader}) {
        for (const SlotCall& slot : OptionalSlots()) {
            // A new driver and record for each pair: requests left from an earlier pair would
            // satisfy the served check and break the unserved one.
            ScriptedKeyDriver driver;
            DeviceRecord record;
            auto manager = ManagerOf(kind, &driver);
            const uint32_t r = slot.call(*manager, &record);
            const bool served =
                std::find(slot.servedBy.begin(), slot.servedBy.end(), kind) != slot.servedBy.end();
            // Serving a slot here means that a request went out. The result is not checked, so a
            // passing row does not show that the operation succeeds.
            if (served) {
                EXPECT_FALSE(driver.requests.empty()) << slot.name << " on kind " << kind;
            } else {
                // Both checks are needed: a manager that first asked the key and then gave up
                // could return the same code.
                EXPECT_EQ(r, KY_FIDO_ERR_NOT_SUPPORTED) << slot.name << " on kind " << kind;
                EXPECT_TRUE(driver.requests.empty()) << slot.name << " on kind " << kind;
            }
        }
    }
}

// A reader may hold another applet: a fingerprint operation selects the FIDO
// applet and stops when the card refuses it (after the one retry).
TEST(ManagerRules, ReaderFingerprintStopsOnARefusedSelection)
{
    ScriptedKeyDriver driver;
    // Refuses every request with status 6A82 and no data, so the selection can never succeed.
    driver.key = [](const Bytes&) { return Bytes{0x6A, 0x82}; };
    DeviceRecord record;
    ReaderDevManager manager(&driver);
    // The caller gets the card's own status word, combined with the error base, and not a general
    // failure code.
    EXPECT_EQ(manager.FidoFpEnrollWithNoToken(&record), KY_FIDO_ERR_SW | 0x6A82);
    // Exactly two requests, the selection and its one retry, prove that no enrollment command
    // followed. The assertion also guards the two index reads below.
    ASSERT_EQ(driver.requests.size(), 2u);
    EXPECT_EQ(driver.requests[0], kSelectFido);
    EXPECT_EQ(driver.requests[1], kSelectFido);
}

// The OTP selection over a reader is sent once more when refused, then the
// command goes to the applet.
TEST(ManagerRules, ReaderRetriesARefusedOtpSelectionOnce)
{
    ScriptedKeyDriver driver;
    int selections = 0;
    driver.key = [&](const Bytes& apdu) {
        // The order of the two conditions matters: the counter moves just for OTP selections, so
        // the first of them is refused and the second falls through to 9000, as does any other
        // command.
        if (apdu == kSelectOtp && selections++ == 0) return Bytes{0x6A, 0x82};
        return Bytes{0x90, 0x00};
    };
    DeviceRecord record;
    ReaderDevManager manager(&driver);
    EXPECT_EQ(manager.OTPLock(&record), 0u);
    // A lower bound, since locking may take more than one exchange after the selection; what
    // counts is the order of the first three.
    ASSERT_GE(driver.requests.size(), 3u);
    EXPECT_EQ(driver.requests[0], kSelectOtp);
    EXPECT_EQ(driver.requests[1], kSelectOtp);
    EXPECT_NE(driver.requests[2], kSelectOtp);

    // The key's own card selects once and goes on, whatever the answer.
    ScriptedKeyDriver own;
    // Here the selection is refused each time and the rest succeeds, so OTPLock can return 0 only
    // by ignoring the refusal.
    own.key = [](const Bytes& apdu) { return apdu == kSelectOtp ? Bytes{0x6A, 0x82} : Bytes{0x90, 0x00}; };
    GmDevManager card(&own, KY_DEVKIND_KEY_CCID);
    EXPECT_EQ(card.OTPLock(&record), 0u);
    ASSERT_GE(own.requests.size(), 2u);
    EXPECT_EQ(own.requests[0], kSelectOtp);
    // The second request is already another command, so the own card does not repeat the selection
    // as the reader does.
    EXPECT_NE(own.requests[1], kSelectOtp);
}

}  // namespace
