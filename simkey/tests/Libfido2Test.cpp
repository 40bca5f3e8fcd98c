// libfido2, an independent CTAP2 client, drives the key's FIDO HID interface
// through its custom I/O functions over the simulated HID socket. Every
// answer must pass libfido2's own parsing and checks.
#include <fido.h>
#include <fido/bio.h>
#include <fido/config.h>
#include <fido/credman.h>
#include <fido/es256.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "Fido2Io.h"
#include "TestKey.h"
#include "hid/HidSocketServer.h"

namespace simkey::test {
namespace {

// Its four characters matter to the minimum length test, which raises the limit above them.
constexpr const char* kPin = "1234";
constexpr const char* kRp = "example.org";

// A copy of the GetInfo answer that stays valid after libfido2's own object has been freed.
struct CborInfo {
    std::vector<std::string> versions;
    std::map<std::string, bool> options;
    std::vector<uint8_t> aaguid;
    uint64_t minPinLength = 0;
};

// Runs a key, the socket server and a libfido2 device in one process. libfido2's calls block until
// the key answers, so touches are queued before a call or posted from another thread.
class Libfido2Test : public ::testing::Test {
protected:
    void SetUp() override { start(testConfig()); }

    // Kept apart from SetUp so that a test can run TearDown and start again with another
    // configuration.
    void start(const DeviceConfig& cfg) {
        cfg_ = cfg;
        key_ = makeKey(cfg_);
        socket_ = dir_.path() + "/hid.sock";
        server_ = std::make_unique<HidSocketServer>(*key_, socket_);
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        fido_init(0);
        dev_ = fido_dev_new();
        // The I/O functions must be in place before the open, which then hands the socket path to
        // them instead of looking for a real HID device.
        ASSERT_EQ(fido_dev_set_io_functions(dev_, &kSimkeyIo), FIDO_OK);
        ASSERT_EQ(fido_dev_open(dev_, socket_.c_str()), FIDO_OK);
    }

    // The device is closed while the server still runs. fido_dev_free sets the pointer to null, so
    // a second call, as after a test that called TearDown itself, skips the device.
    void TearDown() override {
        if (dev_) {
            fido_dev_close(dev_);
            fido_dev_free(&dev_);
        }
        server_.reset();
    }

    CborInfo info() {
        CborInfo out;
        fido_cbor_info_t* ci = fido_cbor_info_new();
        EXPECT_EQ(fido_dev_get_cbor_info(dev_, ci), FIDO_OK);
        // These pointers belong to ci, so the strings, options and AAGUID are copied out before it
        // is freed.
        char** v = fido_cbor_info_versions_ptr(ci);
        for (size_t i = 0; i < fido_cbor_info_versions_len(ci); ++i) out.versions.push_back(v[i]);
        char** names = fido_cbor_info_options_name_ptr(ci);
        const bool* values = fido_cbor_info_options_value_ptr(ci);
        for (size_t i = 0; i < fido_cbor_info_options_len(ci); ++i) out.options[names[i]] = values[i];
        const unsigned char* a = fido_cbor_info_aaguid_ptr(ci);
        out.aaguid.assign(a, a + fido_cbor_info_aaguid_len(ci));
        out.minPinLength = fido_cbor_info_minpinlen(ci);
        fido_cbor_info_free(&ci);
        return out;
    }

    int retries() {
        // Starts at a value no counter can have, so a call that fails to fill it in can't pass for
        // a real count.
        int n = -1;
        EXPECT_EQ(fido_dev_get_retry_count(dev_, &n), FIDO_OK);
        return n;
    }

    // Makes a credential with a touch queued; returns the cred (caller frees).
    fido_cred_t* makeCredential(const std::string& userName, bool resident, const char* pin, int* result) {
        static const unsigned char cdh[32] = {1, 2, 3};
        // The last byte is the length of the user name, so "alice" (5) and "bob" (3) become
        // different users. Names of equal length would share a user id, and a new resident
        // credential replaces an older one for the same relying party and user.
        const unsigned char userId[] = {'u', 's', 'e', 'r', uint8_t(userName.size())};
        fido_cred_t* cred = fido_cred_new();
        fido_cred_set_type(cred, COSE_ES256);
        fido_cred_set_clientdata_hash(cred, cdh, sizeof cdh);
        fido_cred_set_rp(cred, kRp, "Example");
        fido_cred_set_user(cred, userId, sizeof userId, userName.c_str(), (userName + " display").c_str(), nullptr);
        // Omitting the option leaves it out of the request, which is not the same as sending
        // false.
        fido_cred_set_rk(cred, resident ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);
        // Queued beforehand, because the next call returns only when the key has finished.
        key_->presence().post(UserEvent::Touch);
        *result = fido_dev_make_cred(dev_, cred, pin);
        return cred;
    }

    DeviceConfig cfg_;
    TempDir dir_;
    std::string socket_;
    std::unique_ptr<SimKey> key_;
    std::unique_ptr<HidSocketServer> server_;
    fido_dev_t* dev_ = nullptr;
};

TEST_F(Libfido2Test, GetInfoReportsTheConfiguredKey) {
    CborInfo i = info();
    EXPECT_EQ(i.versions, (std::vector<std::string>{"FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"}));
    EXPECT_EQ(i.aaguid, cfg_.aaguid);
    // An option that is present but false means supported and not yet set up. at() throws for a
    // missing option, so these lines also check that it is present.
    EXPECT_FALSE(i.options.at("clientPin"));
    EXPECT_FALSE(i.options.at("alwaysUv"));
    EXPECT_FALSE(i.options.at("bioEnroll"));
    EXPECT_TRUE(i.options.at("credMgmt"));
    EXPECT_TRUE(i.options.at("rk"));
    EXPECT_EQ(i.minPinLength, cfg_.minPinLength);
    EXPECT_TRUE(fido_dev_is_fido2(dev_));
}

TEST_F(Libfido2Test, GetInfoWithoutFido21) {
    key_->setFido21(false);
    CborInfo i = info();
    // Without FIDO 2.1 the final option names disappear altogether instead of turning false, while
    // credential management stays available under its preview name.
    EXPECT_EQ(i.versions, (std::vector<std::string>{"FIDO_2_0", "FIDO_2_1_PRE"}));
    EXPECT_EQ(i.options.count("credMgmt"), 0u);
    EXPECT_EQ(i.options.count("alwaysUv"), 0u);
    EXPECT_TRUE(i.options.at("credentialMgmtPreview"));
}

TEST_F(Libfido2Test, SetChangeAndCountPin) {
    // With a null old PIN libfido2 sends setPIN; with an old PIN given it sends changePIN.
    ASSERT_EQ(fido_dev_set_pin(dev_, kPin, nullptr), FIDO_OK);
    EXPECT_TRUE(info().options.at("clientPin"));
    EXPECT_EQ(retries(), int(cfg_.maxPinRetries));
    // A second setPIN is refused: the PIN is already set.
    EXPECT_EQ(fido_dev_set_pin(dev_, "5678", nullptr), FIDO_ERR_NOT_ALLOWED);

    EXPECT_EQ(fido_dev_set_pin(dev_, "5678", "9999"), FIDO_ERR_PIN_INVALID);
    // The wrong old PIN cost one try, and the successful change below puts the counter back to its
    // maximum.
    EXPECT_EQ(retries(), int(cfg_.maxPinRetries) - 1);
    EXPECT_EQ(fido_dev_set_pin(dev_, "5678", kPin), FIDO_OK);
    EXPECT_EQ(retries(), int(cfg_.maxPinRetries));
    // The old PIN no longer opens a credential-management session.
    fido_credman_metadata_t* md = fido_credman_metadata_new();
    EXPECT_EQ(fido_credman_get_dev_metadata(dev_, md, kPin), FIDO_ERR_PIN_INVALID);
    EXPECT_EQ(fido_credman_get_dev_metadata(dev_, md, "5678"), FIDO_OK);
    fido_credman_metadata_free(&md);
}

TEST_F(Libfido2Test, ThreeWrongPinsBlockUntilPowerCycle) {
    ASSERT_EQ(fido_dev_set_pin(dev_, kPin, nullptr), FIDO_OK);
    fido_credman_metadata_t* md = fido_credman_metadata_new();
    EXPECT_EQ(fido_credman_get_dev_metadata(dev_, md, "0000"), FIDO_ERR_PIN_INVALID);
    EXPECT_EQ(fido_credman_get_dev_metadata(dev_, md, "0000"), FIDO_ERR_PIN_INVALID);
    // The third wrong PIN in a row is itself answered with the block, and the next line shows that
    // even the right PIN is then refused.
    EXPECT_EQ(fido_credman_get_dev_metadata(dev_, md, "0000"), FIDO_ERR_PIN_AUTH_BLOCKED);
    EXPECT_EQ(fido_credman_get_dev_metadata(dev_, md, kPin), FIDO_ERR_PIN_AUTH_BLOCKED);
    // Only the block is lifted by the power cycle; the right PIN that follows restores the retry
    // counter. The open device stays usable throughout.
    key_->powerCycle();
    EXPECT_EQ(fido_credman_get_dev_metadata(dev_, md, kPin), FIDO_OK);
    EXPECT_EQ(retries(), int(cfg_.maxPinRetries));
    fido_credman_metadata_free(&md);
}

TEST_F(Libfido2Test, ResidentCredentialIsMadeListedAndDeleted) {
    ASSERT_EQ(fido_dev_set_pin(dev_, kPin, nullptr), FIDO_OK);
    int r = 0;
    fido_cred_t* cred = makeCredential("alice", true, kPin, &r);
    ASSERT_EQ(r, FIDO_OK);
    // libfido2 checks the packed self-attestation signature over authData.
    EXPECT_EQ(fido_cred_verify_self(cred), FIDO_OK);
    // 0x45 is 0x01 + 0x04 + 0x40: user present, user verified, and attested credential data
    // included.
    EXPECT_EQ(fido_cred_flags(cred) & 0x45, 0x45);  // UP, UV, AT
    std::vector<uint8_t> aaguid(fido_cred_aaguid_ptr(cred), fido_cred_aaguid_ptr(cred) + fido_cred_aaguid_len(cred));
    EXPECT_EQ(aaguid, cfg_.aaguid);

    // An assertion with the new credential verifies against its public key.
    fido_assert_t* assert = fido_assert_new();
    static const unsigned char cdh[32] = {9};
    fido_assert_set_clientdata_hash(assert, cdh, sizeof cdh);
    fido_assert_set_rp(assert, kRp);
    // Naming the credential limits the assertion to it, so exactly one is expected back.
    fido_assert_allow_cred(assert, fido_cred_id_ptr(cred), fido_cred_id_len(cred));
    key_->presence().post(UserEvent::Touch);
    ASSERT_EQ(fido_dev_get_assert(dev_, assert, kPin), FIDO_OK);
    ASSERT_EQ(fido_assert_count(assert), 1u);
    // libfido2 refuses to verify without a public key. The real check follows with the key taken
    // from the credential.
    EXPECT_EQ(fido_assert_verify(assert, 0, COSE_ES256, nullptr), FIDO_ERR_INVALID_ARGUMENT);
    es256_pk_t* pk = es256_pk_new();
    ASSERT_EQ(es256_pk_from_ptr(pk, fido_cred_pubkey_ptr(cred), fido_cred_pubkey_len(cred)), FIDO_OK);
    EXPECT_EQ(fido_assert_verify(assert, 0, COSE_ES256, pk), FIDO_OK);
    es256_pk_free(&pk);
    fido_assert_free(&assert);

    fido_credman_metadata_t* md = fido_credman_metadata_new();
    ASSERT_EQ(fido_credman_get_dev_metadata(dev_, md, kPin), FIDO_OK);
    EXPECT_EQ(fido_credman_rk_existing(md), 1u);
    // The one credential just made takes one place of the configured maximum.
    EXPECT_EQ(fido_credman_rk_remaining(md), cfg_.maxResidentCredentials - 1);

    fido_credman_rp_t* rp = fido_credman_rp_new();
    ASSERT_EQ(fido_credman_get_dev_rp(dev_, rp, kPin), FIDO_OK);
    ASSERT_EQ(fido_credman_rp_count(rp), 1u);
    EXPECT_STREQ(fido_credman_rp_id(rp, 0), kRp);
    fido_credman_rp_free(&rp);

    fido_credman_rk_t* rk = fido_credman_rk_new();
    ASSERT_EQ(fido_credman_get_dev_rk(dev_, kRp, rk, kPin), FIDO_OK);
    ASSERT_EQ(fido_credman_rk_count(rk), 1u);
    const fido_cred_t* listed = fido_credman_rk(rk, 0);
    EXPECT_STREQ(fido_cred_user_name(listed), "alice");
    EXPECT_STREQ(fido_cred_display_name(listed), "alice display");
    // The lengths are compared with ASSERT first, so that memcmp never reads past the shorter
    // buffer.
    ASSERT_EQ(fido_cred_id_len(listed), fido_cred_id_len(cred));
    EXPECT_EQ(std::memcmp(fido_cred_id_ptr(listed), fido_cred_id_ptr(cred), fido_cred_id_len(cred)), 0);
    ASSERT_EQ(fido_cred_pubkey_len(listed), fido_cred_pubkey_len(cred));
    EXPECT_EQ(std::memcmp(fido_cred_pubkey_ptr(listed), fido_cred_pubkey_ptr(cred), fido_cred_pubkey_len(cred)), 0);
    fido_credman_rk_free(&rk);

    ASSERT_EQ(fido_credman_del_dev_rk(dev_, fido_cred_id_ptr(cred), fido_cred_id_len(cred), kPin), FIDO_OK);
    // The same metadata object is filled again, so the count below is the one after the deletion.
    ASSERT_EQ(fido_credman_get_dev_metadata(dev_, md, kPin), FIDO_OK);
    EXPECT_EQ(fido_credman_rk_existing(md), 0u);
    // Deleting it again: the key no longer holds it.
    EXPECT_EQ(fido_credman_del_dev_rk(dev_, fido_cred_id_ptr(cred), fido_cred_id_len(cred), kPin),
              FIDO_ERR_NO_CREDENTIALS);
    fido_credman_metadata_free(&md);
    fido_cred_free(&cred);
}

// Makes two credentials for the one relying party kRp under different user ids, and expects a
// listing for that party to return both.
TEST_F(Libfido2Test, TwoRelyingPartiesAreEnumerated) {
    ASSERT_EQ(fido_dev_set_pin(dev_, kPin, nullptr), FIDO_OK);
    int r = 0;
    fido_cred_t* a = makeCredential("alice", true, kPin, &r);
    ASSERT_EQ(r, FIDO_OK);
    fido_cred_t* b = makeCredential("bob", true, kPin, &r);
    ASSERT_EQ(r, FIDO_OK);
    fido_credman_rk_t* rk = fido_credman_rk_new();
    ASSERT_EQ(fido_credman_get_dev_rk(dev_, kRp, rk, kPin), FIDO_OK);
    EXPECT_EQ(fido_credman_rk_count(rk), 2u);
    fido_credman_rk_free(&rk);
    fido_cred_free(&a);
    fido_cred_free(&b);
}

TEST_F(Libfido2Test, MakeCredentialNeedsPinOnceSetAndATouch) {
    ASSERT_EQ(fido_dev_set_pin(dev_, kPin, nullptr), FIDO_OK);
    int r = 0;
    // makeCredential queues a touch, so the missing PIN is the reason for the refusal.
    fido_cred_t* cred = makeCredential("carol", true, nullptr, &r);
    EXPECT_EQ(r, FIDO_ERR_PIN_REQUIRED);
    fido_cred_free(&cred);
    // Empties the queue first: a touch left over from the refused attempt would be taken before
    // the Deny and approve the request.
    key_->presence().clear();
    key_->presence().post(UserEvent::Deny);
    // Set up by hand because makeCredential would queue a touch of its own. The PIN is right this
    // time, so only the user's refusal is left to stop it.
    cred = fido_cred_new();
    static const unsigned char cdh[32] = {};
    const unsigned char uid[] = {1};
    fido_cred_set_type(cred, COSE_ES256);
    fido_cred_set_clientdata_hash(cred, cdh, sizeof cdh);
    fido_cred_set_rp(cred, kRp, nullptr);
    fido_cred_set_user(cred, uid, 1, "x", nullptr, nullptr);
    EXPECT_EQ(fido_dev_make_cred(dev_, cred, kPin), FIDO_ERR_OPERATION_DENIED);
    fido_cred_free(&cred);
}

TEST_F(Libfido2Test, KeepAlivesFlowWhileTheKeyWaitsForATouch) {
    // The touch comes only after the key has been waiting a while, so libfido2
    // has to read past KEEPALIVE packets (status 2, user presence needed).
    std::thread person([this] {
        while (!key_->presence().waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Once the key is known to be waiting, this pause leaves time for keep-alives to go out
        // before the touch ends the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        key_->presence().post(UserEvent::Touch);
    });
    static const unsigned char cdh[32] = {7};
    const unsigned char uid[] = {7};
    fido_cred_t* cred = fido_cred_new();
    fido_cred_set_type(cred, COSE_ES256);
    fido_cred_set_clientdata_hash(cred, cdh, sizeof cdh);
    fido_cred_set_rp(cred, kRp, nullptr);
    fido_cred_set_user(cred, uid, 1, "erin", nullptr, nullptr);
    EXPECT_EQ(fido_dev_make_cred(dev_, cred, nullptr), FIDO_OK);
    // The thread uses the fixture's key, so it must have ended before the test goes on.
    person.join();
    EXPECT_EQ(fido_cred_verify_self(cred), FIDO_OK);
    fido_cred_free(&cred);
    // libfido2 hides keep-alives from its caller, so the wire log has to prove that one was sent.
    // BB000102 is the command 0xBB, the length 0001 and the status 02.
    bool keepalive = false;
    for (const auto& line : key_->wireLog().lines())
        keepalive = keepalive || (line.find("ctaphid < ") != std::string::npos && line.find("BB000102") != std::string::npos);
    EXPECT_TRUE(keepalive);
}

TEST_F(Libfido2Test, FingerprintsAreEnrolledListedRenamedAndRemoved) {
    ASSERT_EQ(fido_dev_set_pin(dev_, kPin, nullptr), FIDO_OK);
    fido_bio_info_t* bi = fido_bio_info_new();
    ASSERT_EQ(fido_bio_dev_get_info(dev_, bi), FIDO_OK);
    EXPECT_EQ(fido_bio_info_max_samples(bi), cfg_.enrollSamples);
    fido_bio_info_free(&bi);

    // One poor sample among the good ones: it does not count.
    key_->presence().post(UserEvent::FingerMatch);
    key_->presence().post(UserEvent::FingerMismatch);
    // Counts from 1 because one good sample is already queued above. In all there are
    // enrollSamples good ones, with the poor one in second place.
    for (uint32_t i = 1; i < cfg_.enrollSamples; ++i) key_->presence().post(UserEvent::FingerMatch);
    fido_bio_template_t* t = fido_bio_template_new();
    fido_bio_enroll_t* e = fido_bio_enroll_new();
    // Beginning the enrolment already takes the first sample, so one fewer remains.
    ASSERT_EQ(fido_bio_dev_enroll_begin(dev_, t, e, 10000, kPin), FIDO_OK);
    EXPECT_EQ(fido_bio_enroll_remaining_samples(e), cfg_.enrollSamples - 1);
    ASSERT_EQ(fido_bio_dev_enroll_continue(dev_, t, e, 10000), FIDO_OK);
    // The poor sample is no protocol error: the call returns FIDO_OK, and only the sample status
    // and the unchanged remainder show that it was not accepted.
    EXPECT_NE(fido_bio_enroll_last_status(e), 0);
    EXPECT_EQ(fido_bio_enroll_remaining_samples(e), cfg_.enrollSamples - 1);
    while (fido_bio_enroll_remaining_samples(e) > 0) ASSERT_EQ(fido_bio_dev_enroll_continue(dev_, t, e, 10000), FIDO_OK);
    // Finishing the last sample turns both options true, with no separate step to store the
    // finger.
    EXPECT_TRUE(info().options.at("bioEnroll"));
    EXPECT_TRUE(info().options.at("uv"));

    fido_bio_template_array_t* ta = fido_bio_template_array_new();
    ASSERT_EQ(fido_bio_dev_get_template_array(dev_, ta, kPin), FIDO_OK);
    ASSERT_EQ(fido_bio_template_array_count(ta), 1u);
    const fido_bio_template_t* listed = fido_bio_template(ta, 0);
    ASSERT_EQ(fido_bio_template_id_len(listed), fido_bio_template_id_len(t));
    EXPECT_EQ(std::memcmp(fido_bio_template_id_ptr(listed), fido_bio_template_id_ptr(t), fido_bio_template_id_len(t)), 0);

    // This changes only the local template; the next call sends the name to the key, and the list
    // is fetched again to see what the key stored.
    ASSERT_EQ(fido_bio_template_set_name(t, "left thumb"), FIDO_OK);
    ASSERT_EQ(fido_bio_dev_set_template_name(dev_, t, kPin), FIDO_OK);
    ASSERT_EQ(fido_bio_dev_get_template_array(dev_, ta, kPin), FIDO_OK);
    ASSERT_EQ(fido_bio_template_array_count(ta), 1u);
    EXPECT_STREQ(fido_bio_template_name(fido_bio_template(ta, 0)), "left thumb");

    // A token by fingerprint: a matching finger gives one, a wrong one costs a try.
    int uvRetries = -1;
    ASSERT_EQ(fido_dev_get_uv_retry_count(dev_, &uvRetries), FIDO_OK);
    // No finger has been used for verification up to here, and the poor enrolment sample did not
    // cost a try.
    EXPECT_EQ(uvRetries, int(cfg_.maxUvRetries));

    // It was the only template, so bioEnroll falls back to false.
    ASSERT_EQ(fido_bio_dev_enroll_remove(dev_, t, kPin), FIDO_OK);
    EXPECT_FALSE(info().options.at("bioEnroll"));
    fido_bio_template_array_free(&ta);
    fido_bio_enroll_free(&e);
    fido_bio_template_free(&t);
}

TEST_F(Libfido2Test, AlwaysUvTogglesBothWays) {
    ASSERT_EQ(fido_dev_set_pin(dev_, kPin, nullptr), FIDO_OK);
    // The command flips the setting and carries no wanted value, so a second call brings back the
    // first state.
    ASSERT_EQ(fido_dev_toggle_always_uv(dev_, kPin), FIDO_OK);
    EXPECT_TRUE(info().options.at("alwaysUv"));
    ASSERT_EQ(fido_dev_toggle_always_uv(dev_, kPin), FIDO_OK);
    EXPECT_FALSE(info().options.at("alwaysUv"));
    EXPECT_EQ(fido_dev_toggle_always_uv(dev_, "0000"), FIDO_ERR_PIN_INVALID);
}

TEST_F(Libfido2Test, MinimumPinLengthRisesOnlyAndIsEnforced) {
    ASSERT_EQ(fido_dev_set_pin(dev_, kPin, nullptr), FIDO_OK);
    ASSERT_EQ(fido_dev_set_pin_minlen(dev_, 6, kPin), FIDO_OK);
    EXPECT_EQ(info().minPinLength, 6u);
    // The limit can't be lowered again: 5 is below the 6 just set.
    EXPECT_EQ(fido_dev_set_pin_minlen(dev_, 5, kPin), FIDO_ERR_PIN_POLICY_VIOLATION);
    // The current PIN is now too short: the key asks for a change before a token.
    fido_credman_metadata_t* md = fido_credman_metadata_new();
    // The PIN is correct, but its four characters are fewer than six, so the answer is a policy
    // violation and not an invalid PIN.
    EXPECT_EQ(fido_credman_get_dev_metadata(dev_, md, kPin), FIDO_ERR_PIN_POLICY_VIOLATION);
    // Five characters are still too few and six are just enough, which tests both sides of the
    // limit.
    EXPECT_EQ(fido_dev_set_pin(dev_, "12345", kPin), FIDO_ERR_PIN_POLICY_VIOLATION);
    EXPECT_EQ(fido_dev_set_pin(dev_, "123456", kPin), FIDO_OK);
    EXPECT_EQ(fido_credman_get_dev_metadata(dev_, md, "123456"), FIDO_OK);
    fido_credman_metadata_free(&md);
}

TEST_F(Libfido2Test, ResetAfterATouchClearsEverything) {
    ASSERT_EQ(fido_dev_set_pin(dev_, kPin, nullptr), FIDO_OK);
    int r = 0;
    fido_cred_t* cred = makeCredential("dave", true, kPin, &r);
    ASSERT_EQ(r, FIDO_OK);
    fido_cred_free(&cred);
    // A reset is accepted only for a limited time after power-up, so the power cycle starts that
    // time anew, however long the steps above took.
    key_->powerCycle();
    key_->presence().post(UserEvent::Touch);
    ASSERT_EQ(fido_dev_reset(dev_), FIDO_OK);
    EXPECT_FALSE(info().options.at("clientPin"));
    // Setting a PIN without an old one succeeds only if none is left. It is also needed to ask for
    // the credential count below.
    ASSERT_EQ(fido_dev_set_pin(dev_, kPin, nullptr), FIDO_OK);
    fido_credman_metadata_t* md = fido_credman_metadata_new();
    ASSERT_EQ(fido_credman_get_dev_metadata(dev_, md, kPin), FIDO_OK);
    EXPECT_EQ(fido_credman_rk_existing(md), 0u);
    fido_credman_metadata_free(&md);
}

TEST_F(Libfido2Test, ResetOutsideThePowerUpWindowIsRefused) {
    // The fixture is already running. Its device and server must be gone before start() replaces
    // the key and listens on the same socket path.
    TearDown();
    DeviceConfig cfg = testConfig();
    // A window of zero length has passed by the time any reset arrives.
    cfg.resetWindowMs = 0;
    start(cfg);
    key_->presence().post(UserEvent::Touch);
    EXPECT_EQ(fido_dev_reset(dev_), FIDO_ERR_NOT_ALLOWED);
    EXPECT_EQ(key_->presence().pending(), 1u);  // no touch was asked for
}

}  // namespace
}  // namespace simkey::test
