// Credential listing and removal by every device manager, against
// credentials made through libfido2 (an independent client) on the simulated
// key, and checked back through libfido2.
#include <fido.h>
#include <fido/credman.h>
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Fido2Io.h"
#include "SimkeyFixture.h"
#include "fidolane_abi.h"
#include "support/DeviceWays.h"

namespace {

using Bytes = std::vector<uint8_t>;

using keytest::Way;

// Makes discoverable credentials through libfido2 and checks that the library lists and removes
// the same ones, once for each way of connecting. Both clients use the same simulated key: the
// library through the handle h_, libfido2 through connections that it opens and closes for each
// operation. SetUp sets the PIN first, since creating, listing and removing credentials all use it
// here.
const char kPin[] = "481516";
// The digits without the terminating zero; sizeof kPin would give 7.
constexpr uint32_t kPinLen = 6;

// Keeps what was sent to the key together with the credential id it returned, for comparison with
// the listing.
struct Made {
    std::string rp;
    std::string user;
    Bytes userId;
    Bytes credentialId;
};

// Takes exactly m_u4Len bytes and does not look for a terminator, so a wrong length shows up as a
// wrong text.
std::string Text(const BlkDataTag& d) { return std::string(reinterpret_cast<const char*>(d.m_u1Data), d.m_u4Len); }
Bytes Data(const BlkDataTag& d) { return Bytes(d.m_u1Data, d.m_u1Data + d.m_u4Len); }

class FidoCredentialTest : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override
    {
        fido_init(0);
        // A fatal assertion inside a helper only leaves that helper. This wrapper makes SetUp stop
        // as well, so nothing below runs with a null handle.
        ASSERT_NO_FATAL_FAILURE(keytest::StartAndConnect(GetParam(), key_, &h_));
        ASSERT_EQ(KyFidoSetPin(h_, reinterpret_cast<const uint8_t*>(kPin), kPinLen), 0u);
        list_.reset(new BlkEnumCredentialsTag);
        memset(list_.get(), 0, sizeof *list_);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when h_ may still be null. The handle is closed
        // while the simulated key is still there.
        if (h_) KyFidoDisconnect(h_);
        key_.reset();
    }

    // Opens a second connection to the key's HID socket, separate from h_. The caller has to close
    // and free the device.
    fido_dev_t* OpenFido2()
    {
        fido_dev_t* dev = fido_dev_new();
        EXPECT_EQ(fido_dev_set_io_functions(dev, &simkey::test::kSimkeyIo), FIDO_OK);
        EXPECT_EQ(fido_dev_open(dev, key_->hidSocket().c_str()), FIDO_OK);
        return dev;
    }

    // A discoverable credential made by libfido2.
    Made MakeCredential(const std::string& rp, const std::string& user)
    {
        // The content of the hash is arbitrary, because no signature is verified here; only the
        // length of 32 matters.
        static const unsigned char cdh[32] = {7, 7, 7};
        // The user id is made from the lengths of the two names. An authenticator replaces a
        // discoverable credential that has the same relying party and user id, so users of one
        // relying party need names of different lengths: those for alpha.example have 3, 30 and 2
        // bytes.
        Made made{rp, user, Bytes{'i', 'd', '-', uint8_t(user.size()), uint8_t(rp.size())}, {}};
        fido_dev_t* dev = OpenFido2();
        fido_cred_t* cred = fido_cred_new();
        fido_cred_set_type(cred, COSE_ES256);
        fido_cred_set_clientdata_hash(cred, cdh, sizeof cdh);
        fido_cred_set_rp(cred, rp.c_str(), nullptr);
        fido_cred_set_user(cred, made.userId.data(), made.userId.size(), user.c_str(), (user + "!").c_str(),
                           nullptr);
        // Credential management lists discoverable credentials only, so without this option the
        // listing would not show it.
        fido_cred_set_rk(cred, FIDO_OPT_TRUE);
        EXPECT_EQ(fido_dev_make_cred(dev, cred, kPin), FIDO_OK);
        // Copied before fido_cred_free, which releases the memory the pointer refers to.
        made.credentialId.assign(fido_cred_id_ptr(cred), fido_cred_id_ptr(cred) + fido_cred_id_len(cred));
        fido_cred_free(&cred);
        fido_dev_close(dev);
        fido_dev_free(&dev);
        return made;
    }

    // The credential ids of one relying party as libfido2 lists them.
    std::set<Bytes> Fido2Ids(const std::string& rp)
    {
        std::set<Bytes> ids;
        fido_dev_t* dev = OpenFido2();
        fido_credman_rk_t* rk = fido_credman_rk_new();
        // A failed query gives an empty set without an error of its own; a caller that expects
        // certain ids sees it as a mismatch.
        if (fido_credman_get_dev_rk(dev, rp.c_str(), rk, kPin) == FIDO_OK) {
            for (size_t i = 0; i < fido_credman_rk_count(rk); ++i) {
                const fido_cred_t* c = fido_credman_rk(rk, i);
                ids.insert(Bytes(fido_cred_id_ptr(c), fido_cred_id_ptr(c) + fido_cred_id_len(c)));
            }
        }
        fido_credman_rk_free(&rk);
        fido_dev_close(dev);
        fido_dev_free(&dev);
        return ids;
    }

    uint32_t Enumerate(const char* pin = kPin)
    {
        return KyFidoEnumCredential(h_, reinterpret_cast<const uint8_t*>(pin), uint32_t(strlen(pin)), list_.get());
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::unique_ptr<BlkEnumCredentialsTag> list_;
    void* h_ = nullptr;
};

TEST_P(FidoCredentialTest, EmptyKeyListsNothingAndReportsItsRoom)
{
    // A start value other than zero shows that the count is really written on an empty key.
    list_->m_u4Existing = 99;
    ASSERT_EQ(Enumerate(), 0u);
    EXPECT_EQ(list_->m_u4Existing, 0u);
    EXPECT_EQ(list_->m_u4Remaining, 50u);

    // Fills the record with a pattern, so the check after the refused PIN can tell an untouched
    // count from one set to zero.
    memset(list_.get(), 0xA5, sizeof *list_);
    EXPECT_EQ(Enumerate("000000"), KY_FIDO_ERR_PIN_INVALID);
    EXPECT_EQ(list_->m_u4Existing, 0xA5A5A5A5u) << "nothing written";
}

TEST_P(FidoCredentialTest, CredentialsMadeByLibfido2AreListedAndRemoved)
{
    std::vector<Made> made = {
        MakeCredential("alpha.example", "ann"),
        MakeCredential("alpha.example", "a-user-name-of-thirty-bytes..."),
        MakeCredential("alpha.example", "al"),
        MakeCredential("beta.example", "bob"),
    };
    ASSERT_EQ(Enumerate(), 0u);
    ASSERT_EQ(list_->m_u4Existing, 4u);
    // The four new credentials are taken off the 50 places an empty key reports.
    EXPECT_EQ(list_->m_u4Remaining, 46u);
    // Looked up by credential id, so the test does not depend on the order of the listing. The
    // pointers lead into *list_ and would show other data after another Enumerate.
    std::map<Bytes, const BlkCredentialTag*> listed;
    for (uint32_t i = 0; i < list_->m_u4Existing; ++i)
        listed[Data(list_->m_credentials[i].m_credentialId)] = &list_->m_credentials[i];
    for (const Made& m : made) {
        auto it = listed.find(m.credentialId);
        ASSERT_NE(it, listed.end()) << m.user;
        const BlkCredentialTag& c = *it->second;
        EXPECT_EQ(Text(c.m_rpId), m.rp);
        EXPECT_EQ(Text(c.m_userName), m.user);
        EXPECT_EQ(Text(c.m_userDisplayName), m.user + "!");
        EXPECT_EQ(Data(c.m_userId), m.userId);
        EXPECT_EQ(c.m_userIcon.m_u4Len, 0u);
    }
    // The relying parties come one after the other.
    EXPECT_EQ(Text(list_->m_credentials[0].m_rpId), Text(list_->m_credentials[2].m_rpId));

    // Removes the second of three credentials of one relying party, so the check below shows that
    // its neighbours on both sides stay.
    const Bytes& gone = made[1].credentialId;
    ASSERT_EQ(KyFidoRemoveCredential(h_, reinterpret_cast<const uint8_t*>(kPin), kPinLen, gone.data(),
                                     uint32_t(gone.size())),
              0u);
    // Asks libfido2 and not the library's own listing, so a removal that only the library believes
    // in would be noticed.
    std::set<Bytes> left = Fido2Ids("alpha.example");
    EXPECT_EQ(left, (std::set<Bytes>{made[0].credentialId, made[2].credentialId}));
    EXPECT_EQ(KyFidoRemoveCredential(h_, reinterpret_cast<const uint8_t*>(kPin), kPinLen, gone.data(),
                                     uint32_t(gone.size())),
              1u)
        << "no longer held";
    // An id of 256 bytes and a null id give the parameter error, unlike the well-formed but
    // unknown id above, which gives 1.
    Bytes tooLong(256, 1);
    EXPECT_EQ(KyFidoRemoveCredential(h_, reinterpret_cast<const uint8_t*>(kPin), kPinLen, tooLong.data(), 256),
              KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyFidoRemoveCredential(h_, reinterpret_cast<const uint8_t*>(kPin), kPinLen, nullptr, 16),
              KY_FIDO_ERR_PARAM);
}

INSTANTIATE_TEST_SUITE_P(Managers, FidoCredentialTest,
                         ::testing::Values(Way::VendorHid, Way::FidoHid, Way::KeyCcid, Way::NfcReader),
                         keytest::BareWayName);

} // namespace
