// Fingerprints in CTAP mode by every device manager against the simulated
// key, with libfido2's bio enumeration as the independent reader.
#include <fido.h>
#include <fido/bio.h>
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Fido2Io.h"
#include "SimkeyFixture.h"
#include "fidolane_abi.h"
#include "support/DeviceWays.h"

namespace {

using Bytes = std::vector<uint8_t>;

using keytest::Way;

// Enrols, names, lists, verifies and deletes fingerprints through the library and compares the
// result with what libfido2 reads from the same simulated key. The operations in CTAP mode take
// token_, which RefreshToken obtains with the PIN and which has to be fetched again once another
// token has replaced it. Tests steer the key through control(), which switches CTAP 2.1, automatic
// touches and the finger presented. Progress, cancelling and buffer sizes are tested on the FIDO
// interface alone, in fixtures derived from the general one.
const char kPin[] = "271828";

// Every test starts with a new key that has a PIN, CTAP 2.1 confirmed and a valid token. The
// fixtures derived from this one rely on the same state.
class FidoFingerprintTest : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override
    {
        fido_init(0);
        ASSERT_NO_FATAL_FAILURE(keytest::StartAndConnect(GetParam(), key_, &h_));
        ASSERT_EQ(KyFidoSetPin(h_, Pin(), 6), 0u);
        BlkDevInfoTag info;
        memset(&info, 0, sizeof info);
        ASSERT_EQ(KyFidoGetDevInfo(h_, &info), 0u);  // reads the key's CTAP 2.1 flag
        ASSERT_EQ(info.m_u1Fido21, 1);
        RefreshToken();
    }
    void RefreshToken()
    {
        uint8_t buf[32];
        // The length goes in as the buffer's capacity and comes back as the token's length, which
        // then limits the copy.
        uint32_t len = sizeof buf;
        ASSERT_EQ(KyFidoVerifyPin(h_, Pin(), 6, buf, &len), 0u);
        token_.assign(buf, buf + len);
    }
    void TearDown() override
    {
        if (h_) KyFidoDisconnect(h_);
        key_.reset();
    }
    static const uint8_t* Pin() { return reinterpret_cast<const uint8_t*>(kPin); }

    // The name passed here does not end up on the template; the tests name fingerprints with
    // KyFidoFpRename. The call blocks until all samples are taken, so with automatic touches off
    // it needs a finger from elsewhere.
    uint32_t Enroll() { return KyFidoFpEnroll(h_, 0, "ignored", token_.data(), uint32_t(token_.size())); }
    uint32_t List(BlkFpEnumInfoTag* list)
    {
        memset(list, 0, sizeof *list);
        return KyFidoFpEnum(h_, list, token_.data(), uint32_t(token_.size()));
    }

    // Template id (second byte) to name, as libfido2 reads them.
    std::map<uint8_t, std::string> Fido2Templates()
    {
        // Keyed by the second byte of the two-byte template id, because that is the value the
        // library reports as a one-byte index. Ids of another length are left out, and a template
        // without a name gets an empty string. Reading the templates uses the PIN, so token_ has
        // to be refreshed before it is used again.
        std::map<uint8_t, std::string> out;
        fido_dev_t* dev = fido_dev_new();
        EXPECT_EQ(fido_dev_set_io_functions(dev, &simkey::test::kSimkeyIo), FIDO_OK);
        EXPECT_EQ(fido_dev_open(dev, key_->hidSocket().c_str()), FIDO_OK);
        fido_bio_template_array_t* ta = fido_bio_template_array_new();
        if (fido_bio_dev_get_template_array(dev, ta, kPin) == FIDO_OK) {
            for (size_t i = 0; i < fido_bio_template_array_count(ta); ++i) {
                const fido_bio_template_t* t = fido_bio_template(ta, i);
                const char* name = fido_bio_template_name(t);
                if (fido_bio_template_id_len(t) == 2)
                    out[fido_bio_template_id_ptr(t)[1]] = name ? name : "";
            }
        }
        fido_bio_template_array_free(&ta);
        fido_dev_close(dev);
        fido_dev_free(&dev);
        return out;
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    void* h_ = nullptr;
    Bytes token_;
};

TEST_P(FidoFingerprintTest, EnrolListRenameVerifyAndDelete)
{
    BlkFpEnumInfoTag list;
    ASSERT_EQ(List(&list), 0u);
    EXPECT_EQ(list.m_u1Count, 0) << "an empty sensor lists nothing";

    ASSERT_EQ(Enroll(), 0u);
    uint8_t state = 0;
    ASSERT_EQ(KyFidoFpGetEnrollState(h_, &state), 0u);
    EXPECT_EQ(state, 4) << "all samples taken";
    ASSERT_EQ(Enroll(), 0u);

    ASSERT_EQ(List(&list), 0u);
    ASSERT_EQ(list.m_u1Count, 2);
    // The key assigns the indexes, so they are taken from the listing and not assumed.
    uint8_t first = list.m_entries[0].m_u1Index;
    uint8_t second = list.m_entries[1].m_u1Index;
    EXPECT_NE(first, second);

    // Longer than the 16 bytes of the key's own rename command, so it also shows that CTAP mode
    // has the wider limit.
    const std::string longName = "a name of twenty-six bytes";
    ASSERT_EQ(KyFidoFpRename(h_, first, "thumb", token_.data(), uint32_t(token_.size())), 0u);
    ASSERT_EQ(KyFidoFpRename(h_, second, longName.c_str(), token_.data(), uint32_t(token_.size())), 0u);
    // An empty name and one of 33 bytes are refused as bad parameters, while the unknown index
    // 0x7E below gives 1, a different kind of failure.
    EXPECT_EQ(KyFidoFpRename(h_, second, "", token_.data(), uint32_t(token_.size())), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyFidoFpRename(h_, second, std::string(33, 'x').c_str(), token_.data(), uint32_t(token_.size())),
              KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyFidoFpRename(h_, 0x7E, "nobody", token_.data(), uint32_t(token_.size())), 1u);

    ASSERT_EQ(List(&list), 0u);
    ASSERT_EQ(list.m_u1Count, 2);
    // A map, so the comparison does not depend on the order in which the templates are listed.
    std::map<uint8_t, std::string> ours = {{list.m_entries[0].m_u1Index, list.m_entries[0].m_szAlias},
                                           {list.m_entries[1].m_u1Index, list.m_entries[1].m_szAlias}};
    EXPECT_EQ(ours, (std::map<uint8_t, std::string>{{first, "thumb"}, {second, longName}}));
    EXPECT_EQ(Fido2Templates(), ours) << "libfido2 sees what this library enrolled and named";

    uint8_t uv[32] = {};
    uint32_t uvLen = sizeof uv;
    ASSERT_EQ(KyFidoFpVerify(h_, uv, &uvLen, nullptr), 0u);
    EXPECT_EQ(uvLen, 32u);
    // In CTAP mode only the number of tries is filled in. The value 77 in the other two shows that
    // they are left alone; the key's own command further down sets all three.
    uint32_t a = 77, b = 0;
    int c = 77;
    ASSERT_EQ(KyFidoFpGetInfo(h_, &a, &b, &c), 0u);
    EXPECT_EQ(b, 5u) << "fingerprint tries left";
    EXPECT_EQ(a, 77u);
    EXPECT_EQ(c, 77);

    // Without CTAP 2.1 the device information carries the key's own list.
    ASSERT_EQ(key_->control("fido21 off"), "OK");
    BlkDevInfoTag info;
    memset(&info, 0, sizeof info);
    // The library learns of the CTAP 2.1 flag through this call, so it must follow each switch of
    // the flag. Without it the calls below would still go by the old mode.
    ASSERT_EQ(KyFidoGetDevInfo(h_, &info), 0u);
    // The reader's manager has no access to the key's own commands, so from here on the test takes
    // a separate path for it.
    if (GetParam() == Way::NfcReader) {
        EXPECT_EQ(info.m_fpList.m_u1Count, 0) << "the reader's manager does not read it";
    } else {
        EXPECT_EQ(info.m_u1FpEnrolled, 1);
        ASSERT_EQ(info.m_fpList.m_u1Count, 2);
        std::map<uint8_t, std::string> vendor = {
            {info.m_fpList.m_entries[0].m_u1Index, info.m_fpList.m_entries[0].m_szAlias},
            {info.m_fpList.m_entries[1].m_u1Index, info.m_fpList.m_entries[1].m_szAlias}};
        // Both modes must report the same indexes and names, so a fingerprint named in CTAP mode
        // keeps its name in the key's own list.
        EXPECT_EQ(vendor, ours);
    }
    if (GetParam() != Way::NfcReader) {
        // The key's own commands: sensor information, rename, list, delete.
        uint32_t a = 0, b = 0;
        int c = 0;
        ASSERT_EQ(KyFidoFpGetInfo(h_, &a, &b, &c), 0u);
        EXPECT_EQ(a, 10u);
        EXPECT_EQ(b, 5u);
        EXPECT_EQ(c, 1);
        EXPECT_EQ(KyFidoFpRename(h_, second, std::string(17, 'v').c_str(), nullptr, 0), KY_FIDO_ERR_PARAM)
            << "the vendor form holds 16 bytes";
        // Exactly 16 bytes, the longest name this form accepts, after 17 were refused. No token is
        // passed for a rename in this mode.
        ASSERT_EQ(KyFidoFpRename(h_, second, "sixteen-byte-nam", nullptr, 0), 0u);
        // The key answers this command with a status word, which is returned combined with
        // KY_FIDO_ERR_SW. In CTAP mode the same unknown index gave 1.
        EXPECT_EQ(KyFidoFpRename(h_, 0x7E, "nobody", nullptr, 0), KY_FIDO_ERR_SW | 0x6A83);
        BlkFpEnumInfoTag vendorList;
        ASSERT_EQ(List(&vendorList), 0u);
        ASSERT_EQ(vendorList.m_u1Count, 2);
        // Reading through libfido2 and verifying a finger have replaced the earlier token, and the
        // deletion below is given one in this mode too.
        RefreshToken();
        ASSERT_EQ(KyFidoFpDelete(h_, second, token_.data(), uint32_t(token_.size())), 0u);
        ASSERT_EQ(List(&vendorList), 0u);
        ASSERT_EQ(vendorList.m_u1Count, 1);
        EXPECT_EQ(vendorList.m_entries[0].m_u1Index, first);
    } else {
        BlkFpEnumInfoTag vendorList;
        EXPECT_EQ(List(&vendorList), KY_FIDO_ERR_NOT_SUPPORTED) << "the reader speaks CTAP mode only";
        // The refused deletion leaves the second fingerprint on the key, so on this path it is
        // removed later, after CTAP 2.1 is back on.
        ASSERT_EQ(KyFidoFpDelete(h_, second, token_.data(), uint32_t(token_.size())), KY_FIDO_ERR_NOT_SUPPORTED);
    }
    ASSERT_EQ(key_->control("fido21 on"), "OK");
    memset(&info, 0, sizeof info);
    // Brings the library back to CTAP mode after the switch, as the deletions below expect.
    ASSERT_EQ(KyFidoGetDevInfo(h_, &info), 0u);

    // libfido2's PIN use and the finger's token replaced ours: ask again.
    RefreshToken();
    // For the other ways the second fingerprint was already deleted with the key's own command,
    // and deleting it again would fail.
    if (GetParam() == Way::NfcReader) {
        ASSERT_EQ(KyFidoFpDelete(h_, second, token_.data(), uint32_t(token_.size())), 0u);
    }
    ASSERT_EQ(KyFidoFpDelete(h_, first, token_.data(), uint32_t(token_.size())), 0u);
    // The second deletion of the same index shows that the first one took effect on the key.
    EXPECT_EQ(KyFidoFpDelete(h_, first, token_.data(), uint32_t(token_.size())), 1u) << "already gone";
    EXPECT_TRUE(Fido2Templates().empty());
}

TEST_P(FidoFingerprintTest, WrongFingerAndForgedTokenAreRefused)
{
    // Enrolled while automatic touches are still on; after the next line the enrolment would wait
    // for a finger.
    ASSERT_EQ(Enroll(), 0u);
    ASSERT_EQ(key_->control("autotouch off"), "OK");
    ASSERT_EQ(key_->control("finger mismatch"), "OK");
    uint8_t uv[32];
    // Set to the full capacity, so the refusal below can only come from the finger and the
    // unchanged value shows that no length was written.
    uint32_t uvLen = sizeof uv;
    EXPECT_EQ(KyFidoFpVerify(h_, uv, &uvLen, nullptr), KY_FIDO_ERR_FP_VERIFY);
    EXPECT_EQ(uvLen, sizeof uv) << "a refusal writes nothing";
    // It has the length of a real token, so only its content is wrong and the refusal comes from
    // the key. A null token, tried last, is a parameter error instead.
    Bytes forged(32, 0x11);
    BlkFpEnumInfoTag list;
    memset(&list, 0, sizeof list);
    EXPECT_EQ(KyFidoFpEnum(h_, &list, forged.data(), 32), 0x33u) << "the key's status";
    EXPECT_EQ(KyFidoFpEnroll(h_, 0, nullptr, nullptr, 0), KY_FIDO_ERR_PARAM);
}

INSTANTIATE_TEST_SUITE_P(Managers, FidoFingerprintTest,
                         ::testing::Values(Way::VendorHid, Way::FidoHid, Way::KeyCcid, Way::NfcReader),
                         keytest::BareWayName);

// Progress and cancel from a second thread, on the FIDO interface.
class FidoFingerprintCancelTest : public FidoFingerprintTest {};

TEST_P(FidoFingerprintCancelTest, EnrolmentShowsProgressAndStopsWhenCancelled)
{
    // Must come before the worker starts, otherwise the simulated key would supply all samples and
    // there would be nothing left to cancel.
    ASSERT_EQ(key_->control("autotouch off"), "OK");
    // Written by the worker and read only after join(), so it needs no lock.
    uint32_t result = 0xFFFFFFFF;
    std::thread worker([&] { result = Enroll(); });
    // One finger: the enrolment moves to its second sample and waits.
    ASSERT_EQ(key_->control("finger match"), "OK");
    uint8_t state = 0;
    // Polls while the worker is still inside Enroll on the same handle, so the state query must
    // not wait for that exchange to end. 400 rounds of 25 ms allow about 10 seconds for the first
    // sample.
    for (int i = 0; i < 400 && state < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_EQ(KyFidoFpGetEnrollState(h_, &state), 0u);
    }
    EXPECT_EQ(state, 1);
    // Has to come before join(): the worker is waiting for a finger that never comes, so without
    // the cancel it would not return.
    EXPECT_EQ(KyFidoFpCancel(h_, 2), 0u);
    worker.join();
    // The channel ends the exchange that waits for the second finger.
    EXPECT_EQ(result, KY_FIDO_ERR_HID_CANCELLED);
    // The last enrolment of this test runs on this thread and would otherwise wait for a touch.
    ASSERT_EQ(key_->control("autotouch on"), "OK");
    BlkFpEnumInfoTag list;
    ASSERT_EQ(List(&list), 0u);
    EXPECT_EQ(list.m_u1Count, 0) << "the cancelled enrolment left nothing";
    // The flag was acted on or is dropped when the next enrolment starts.
    EXPECT_EQ(Enroll(), 0u);
}

INSTANTIATE_TEST_SUITE_P(FidoInterface, FidoFingerprintCancelTest, ::testing::Values(Way::FidoHid),
                         keytest::BareWayName);

// Tokens obtained by fingerprint on the FIDO interface, into the caller's buffer.
class FidoFpTokenTest : public FidoFingerprintTest {};

TEST_P(FidoFpTokenTest, ACapacityOneByteShortWritesNothing)
{
    // Both exports need a finger that matches, so one is enrolled first.
    ASSERT_EQ(Enroll(), 0u);
    // Lambdas without captures convert to plain function pointers, which gives the two exports one
    // signature although KyFidoFpVerify takes a fourth argument.
    struct Export {
        const char* what;
        uint32_t (*call)(void* h, uint8_t* token, uint32_t* len);
    } exports[] = {
        {"KyFidoVerifyFpWithPermission",
         [](void* h, uint8_t* t, uint32_t* n) { return KyFidoVerifyFpWithPermission(h, t, n); }},
        {"KyFidoFpVerify", [](void* h, uint8_t* t, uint32_t* n) { return KyFidoFpVerify(h, t, n, nullptr); }},
    };
    for (const Export& e : exports) {
        uint8_t buf[32];
        // The pattern shows any byte written by the refused call, including a partial token.
        memset(buf, 0xEE, sizeof buf);
        uint32_t len = 31;
        EXPECT_EQ(e.call(h_, buf, &len), KY_FIDO_ERR_BUFFER_TOO_SMALL) << e.what;
        // The length stays at 31, so a caller does not learn the needed size from this error and
        // has to know the 32 bytes beforehand.
        EXPECT_EQ(len, 31u) << e.what;
        EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(32, 0xEE)) << e.what;
        // The same handle and buffer are used again, which shows that the refusal does not get in
        // the way of a correct second call.
        len = 32;
        EXPECT_EQ(e.call(h_, buf, &len), 0u) << e.what;
        EXPECT_EQ(len, 32u) << e.what;
        EXPECT_NE(Bytes(buf, buf + sizeof buf), Bytes(32, 0xEE)) << e.what;
    }
}

INSTANTIATE_TEST_SUITE_P(FidoInterface, FidoFpTokenTest, ::testing::Values(Way::FidoHid), keytest::BareWayName);

} // namespace
