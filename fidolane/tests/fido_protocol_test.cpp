// The FIDO building blocks without a device: the device record's layout, the
// settings table, getInfo reading, the PIN/UV protocol against an independent
// OpenSSL peer, and the library's answers to short or refused replies.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <vector>

#include "Manager/DevInfo.h"
#include "Manager/FidoPin.h"
#include "Manager/Fingerprints.h"
#include "Manager/GetInfoReply.h"
#include "Manager/PinProtocol.h"
#include "core/Crypto.h"
#include "fidolane_abi.h"
#include "support/ScriptedDriver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The record shared with the desktop program.
static_assert(offsetof(BlkDevInfoTag, m_u1SupportChannel) == 1, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u2Vid) == 2, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u2Pid) == 4, "layout");
static_assert(offsetof(BlkDevInfoTag, m_szDevName) == 6, "layout");
// In this run each length counter sits right behind the text it measures: 268 follows the name
// that starts at 6, and 304 follows the serial at 272. That leaves 304 - 272 = 32 bytes for the
// serial, the limit the serial test below relies on.
static_assert(offsetof(BlkDevInfoTag, m_u4DevNameLen) == 268, "layout");
static_assert(offsetof(BlkDevInfoTag, m_szDevSn) == 272, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u4DevSnLen) == 304, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u4CosVersion) == 308, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u4DevModel) == 312, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1EnableFido) == 316, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1EnableOTP) == 317, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1EnableCCID) == 318, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1EnableFP) == 319, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1Fido21) == 320, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1FpEnrolled) == 321, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1UseNumeric) == 322, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1EnableNFC) == 323, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1OtpFeature) == 324, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1Aaguid) == 325, "layout");
// The two 16-byte identifiers lie back to back: 325 + 16 = 341 and 341 + 16 = 357. Widening either
// one moves each later field.
static_assert(offsetof(BlkDevInfoTag, m_u1UserId) == 341, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1AutoEnter) == 357, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1HasConfig) == 358, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1LongPress) == 359, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1ForceVerify) == 360, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1PinAlg) == 361, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1PinRetry) == 362, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1PinLen) == 363, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1PinMaxRetry) == 364, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1PinFlag) == 368, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1Locked) == 369, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u1AlwaysUv) == 370, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u4MaxRetry) == 372, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u4LeftRetry) == 376, "layout");
static_assert(offsetof(BlkDevInfoTag, m_u4FidoType) == 380, "layout");
static_assert(offsetof(BlkDevInfoTag, m_fpList) == 388, "layout");
// One count byte plus 30 entries of an index byte and a 33-byte alias gives 1 + 30 * 34 = 1021, so
// a 32-byte name still has room for its terminating zero.
static_assert(sizeof(BlkFpEnumInfoTag) == 1021, "layout");
// 388 + 1021 = 1409, so the fingerprint list is the last member and no padding follows it. A size
// is a multiple of its type's alignment, so this odd total holds only while the record is packed
// to single bytes.
static_assert(sizeof(BlkDevInfoTag) == 1409, "layout");

// A key played by a function: each request in, one reply out.
using ScriptedDriver = ScriptedKeyDriver;

// Joins the parts in the order given. Since each part is a Bytes, braced literals, computed
// coordinates and ciphertext can be mixed in one call; a braced {0x00} is one zero byte, not an
// empty part.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The success status word a smart card puts after its data. The two card carriages carry it at the
// end of each good reply; a CTAPHID CBOR frame has none.
const Bytes kOk = {0x90, 0x00};

// The key's side of PIN protocol one, on OpenSSL through the simulated key's
// wrappers: its key-agreement point and the secret shared with the host.
struct KeySide {
    // A new key pair is made for each KeySide, so the agreement reply and the token reply must
    // come from the same object, or the two ends derive different secrets.
    simkey::crypto::EcKey ecdh = *simkey::crypto::EcKey::generate();
    Bytes pin = {'2', '4', '6', '8'};
    Bytes token = Bytes(32, 0x3C);
    // When not zero, this answers each command except the key agreement, so a test sees the
    // refusal come from the token step itself.
    uint8_t status = 0;      // status of the token reply
    bool shortToken = false;  // a 16-byte token (header 50)
    Bytes keyAgreement;       // the COSE key's CBOR when not the usual one

    // The usual reply is {1: COSE key} with five entries: 01 02 is key type EC2, 03 38 18 is
    // algorithm -25 (-1 - 24), 20 01 is curve P-256, and 21 and 22 (-2 and -3) each bring 32 bytes
    // of x and y. A test that fills keyAgreement replaces the whole CBOR, status byte excluded.
    Bytes KeyAgreementCbor() const
    {
        if (!keyAgreement.empty()) return keyAgreement;
        return Cat({{0xA1, 0x01, 0xA5, 0x01, 0x02, 0x03, 0x38, 0x18, 0x20, 0x01, 0x21, 0x58, 0x20},
                    ecdh.publicX(),
                    {0x22, 0x58, 0x20},
                    ecdh.publicY()});
    }
    // The platform point is at a fixed place of the token request.
    Bytes Shared(const Bytes& c) const
    {
        // 06 A4|A5 01 01 02 sub 03 A5 ...: the COSE map starts at byte 7.
        size_t at = 7;
        // Two entry orders are accepted, told apart by the first key in the map. Both encodings of
        // the key take 78 bytes, so either way it ends at 7 + 78 = 85, and the offsets used after
        // it do not depend on the order.
        Bytes x, y;
        if (c[at + 1] == 0x01) {  // keys 1, 3, -1, -2, -3
            x.assign(c.begin() + at + 11, c.begin() + at + 43);
            y.assign(c.begin() + at + 46, c.begin() + at + 78);
        } else {  // keys -2, -3, -1, 1, 3
            x.assign(c.begin() + at + 4, c.begin() + at + 36);
            y.assign(c.begin() + at + 39, c.begin() + at + 71);
        }
        // PIN protocol one hashes the ECDH result with SHA-256. The 32 bytes serve as the AES-256
        // key here and as the HMAC key in the set-PIN test.
        return simkey::crypto::sha256(*ecdh.agree(x, y));
    }
    // status + CBOR of the reply to one CTAP command.
    Bytes Answer(const Bytes& c) const
    {
        // The key agreement is matched as a whole six-byte command and answered before the status
        // is looked at. Shared() must not run on it, because it holds no platform point.
        if (c == Bytes{0x06, 0xA2, 0x01, 0x01, 0x02, 0x02}) return Cat({{0x00}, KeyAgreementCbor()});
        if (status) return {status};
        Bytes k = Shared(c);
        if (c[5] == 0x06) return TokenReply(k);  // by finger: no PIN to check
        // pinHashEnc follows 06 58 10 or 06 50.
        size_t off = 85 + (c[86] == 0x50 ? 2 : 3);
        Bytes hashEnc(c.begin() + off, c.begin() + off + 16);
        // Protocol one encrypts with an all-zero IV and no padding, so 16 bytes in give 16 bytes
        // out.
        Bytes hash = *simkey::crypto::aes256CbcDecrypt(k, Bytes(16, 0), hashEnc);
        Bytes expected = simkey::crypto::sha256(pin);
        // Only the left 16 bytes of SHA-256(PIN) travel in a token request.
        expected.resize(16);
        // 0x31 is CTAP's PIN-invalid status. A host that derived another shared secret ends here
        // too, since its hash decrypts to noise, so a token reply proves both the PIN and the
        // agreement.
        if (hash != expected) return {0x31};
        return TokenReply(k);
    }
    Bytes TokenReply(const Bytes& k) const
    {
        Bytes t = token;
        if (shortToken) t.resize(16);
        // The token is encrypted after it is cut, so a short token is one whole 16-byte block,
        // which header 50 announces, while a full one is two blocks behind 58 20. With status and
        // map the replies are 20 and 37 bytes long.
        Bytes enc = *simkey::crypto::aes256CbcEncrypt(k, Bytes(16, 0), t);
        Bytes head = shortToken ? Bytes{0x50} : Bytes{0x58, 0x20};
        return Cat({{0x00, 0xA1, 0x02}, head, enc});
    }
};

// The key behind a carriage: unwraps the request, wraps the answer.
std::function<Bytes(const Bytes&)> Serve(CarriageKind kind, const KeySide& side)
{
    // The key side is captured by reference: it must outlive the driver that holds this function,
    // and changes made to it between requests take effect.
    return [kind, &side](const Bytes& req) -> Bytes {
        if (kind == CarriageKind::CtapHid) {
            // A C1 frame has three bytes of its own (the tag and a two-byte length) and then a
            // five-byte APDU header, so the CTAP command starts at byte 8. The length sent back
            // also counts the status word.
            if (req[0] == 0xC1) {  // getKeyAgreement in the vendor tunnel
                Bytes answer = Cat({side.Answer(Bytes(req.begin() + 8, req.end())), kOk});
                Bytes frame{0xC1, uint8_t(answer.size() >> 8), uint8_t(answer.size())};
                return Cat({frame, answer});
            }
            // 0x90 is the CTAPHID CBOR command with its high bit set. The length is big-endian, so
            // a 37-byte answer is framed as 90 00 25, with no status word behind it.
            Bytes answer = side.Answer(Bytes(req.begin() + 3, req.end()));
            return Cat({{0x90, uint8_t(answer.size() >> 8), uint8_t(answer.size())}, answer});
        }
        // On the card carriages the request is a bare APDU, and the command follows its five
        // header bytes.
        return Cat({side.Answer(Bytes(req.begin() + 5, req.end())), kOk});
    };
}

struct TokenCase {
    CarriageKind kind;
    uint8_t permissions;
    bool shortToken;
};

// Each case is one carriage with one permission set and one token length, so framing, request form
// and length handling are tested together.
class PinTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(PinTokenTest, TokenMatchesAnIndependentKeySide)
{
    KeySide side;
    side.shortToken = GetParam().shortToken;
    ScriptedDriver driver;
    driver.key = Serve(GetParam().kind, side);
    Carriage carriage(&driver, nullptr, GetParam().kind);
    uint8_t token[32] = {};
    uint32_t len = sizeof token;
    // The length goes in as the room in the buffer and comes back as the size of the token, 16 or
    // 32, which is why the comparison below uses it.
    ASSERT_EQ(FidoPinToken(carriage, side.pin.data(), 4, GetParam().permissions, true, token, &len), 0u);
    Bytes expected = side.token;
    if (side.shortToken) expected.resize(16);
    EXPECT_EQ(Bytes(token, token + len), expected);
    // One key agreement and one token request. The count is taken before the wrong-PIN call, which
    // sends more requests through the same driver.
    ASSERT_EQ(driver.requests.size(), 2u);

    Bytes wrong = {'1', '1', '1', '1'};
    EXPECT_EQ(FidoPinToken(carriage, wrong.data(), 4, GetParam().permissions, true, token, &len),
              KY_FIDO_ERR_PIN_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Carriages, PinTokenTest,
                         ::testing::Values(TokenCase{CarriageKind::CtapHid, 0, false},
                                           TokenCase{CarriageKind::CtapHid, kPermAuthnrCfg, true},
                                           TokenCase{CarriageKind::VendorTunnel, 0, true},
                                           TokenCase{CarriageKind::VendorTunnel, kPermAuthnrCfg, false},
                                           TokenCase{CarriageKind::NfcBinding, kPermCredMgmt, false}));

// 0x31 and 0x33 are CTAP's invalid PIN and invalid PIN authentication, 0x32 and 0x34 the blocked
// forms of the two. 0x35, no PIN set, has no library code of its own here and passes through. The
// last row turns the mapping off and expects the raw status.
TEST(PinTokenStatus, KeyRefusalsMapToTheLibrarysCodes)
{
    struct Row {
        uint8_t status;
        bool mapped;
        uint32_t result;
    } rows[] = {{0x31, true, KY_FIDO_ERR_PIN_INVALID}, {0x33, true, KY_FIDO_ERR_PIN_INVALID},
                {0x32, true, KY_FIDO_ERR_PIN_BLOCKED}, {0x34, true, KY_FIDO_ERR_PIN_BLOCKED},
                {0x35, true, 0x35},                    {0x31, false, 0x31}};
    for (const Row& row : rows) {
        KeySide side;
        side.status = row.status;
        ScriptedDriver driver;
        driver.key = Serve(CarriageKind::VendorTunnel, side);
        Carriage carriage(&driver, nullptr, CarriageKind::VendorTunnel);
        uint8_t token[32] = {};
        // 77 is no token length, so finding it unchanged shows that the failed call did not write
        // the output length.
        uint32_t len = 77;
        EXPECT_EQ(FidoPinToken(carriage, side.pin.data(), 4, 0, row.mapped, token, &len), row.result)
            << int(row.status);
        EXPECT_EQ(len, 77u) << "nothing handed out";
    }
}

TEST(PinTokenStatus, MalformedRepliesAreRefusedWithoutWritingPastTheToken)
{
    const Bytes replies[] = {
        {0x00, 0xA1, 0x02, 0x58, 0x40},        // a 64-byte token field
        {0x00, 0xA1, 0x02, 0x58, 0x20, 0x01},  // cut short
        {0x00, 0xA2, 0x02, 0x50},              // wrong map
        {0x00},                                // status alone
    };
    for (const Bytes& tokenReply : replies) {
        KeySide side;
        ScriptedDriver driver;
        driver.key = [&](const Bytes& req) {
            Bytes c(req.begin() + 5, req.end());
            // The six-byte command is the key agreement, which is answered properly so that the
            // call gets as far as the malformed token reply.
            if (c.size() == 6) return Cat({side.Answer(c), kOk});
            Bytes r = tokenReply;
            // The noise makes the buffer long enough for the lengths claimed. For 58 40 exactly 64
            // bytes follow, so the refusal must come from the limit on the token size and not from
            // running out of data.
            r.resize(r.size() + 64, 0xAB);  // noise after the field
            // Only the lone status byte is shorter than 4, and it has to stay alone: with noise
            // behind it the case would be a wrong map instead.
            if (tokenReply.size() < 4) r = tokenReply;
            return Cat({r, kOk});
        };
        Carriage carriage(&driver, nullptr, CarriageKind::VendorTunnel);
        uint8_t area[40];
        memset(area, 0xEE, sizeof area);
        // The room offered is 40 bytes, more than a token may fill, so the last 8 bytes act as a
        // guard that must still read EE whatever the reply says.
        uint32_t len = sizeof area;
        uint32_t err = FidoPinToken(carriage, side.pin.data(), 4, 0, true, area, &len);
        // The modulo keeps the index inside replies shorter than five bytes: for the four-byte row
        // it reads byte 0. Only the 58 20 row has 0x20 at byte 4, and with the noise it holds 65
        // bytes, enough for the 32 declared.
        if (tokenReply[4 % tokenReply.size()] == 0x20 && tokenReply.size() == 6) {
            // 58 20 followed by noise decrypts to something: 32 bytes, never more.
            EXPECT_EQ(err, 0u);
        } else {
            EXPECT_EQ(err, KY_FIDO_ERR_RESPONSE);
        }
        for (size_t i = 32; i < sizeof area; ++i) EXPECT_EQ(area[i], 0xEE) << i;
    }
}

// A card's token reply cut two bytes short would be completed by its status
// word: the token must lie before it, never take 90 00 as its last bytes.
TEST(PinTokenStatus, TokenNeverReachesIntoACardsStatusWord)
{
    for (CarriageKind kind : {CarriageKind::VendorTunnel, CarriageKind::NfcBinding}) {
        for (bool shortToken : {false, true}) {
            KeySide side;
            side.shortToken = shortToken;
            ScriptedDriver driver;
            driver.key = [&](const Bytes& req) {
                Bytes answer = Serve(kind, side)(req);
                // The size window picks out the token reply: with the status word it is 22 or 39
                // bytes, while the agreement reply is 83 and passes untouched. The two bytes just
                // before the status word go, so a field declaring 32 bytes has 30 left, and
                // counting 90 00 would make it look complete.
                if (answer.size() > 4 && answer.size() < 60) answer.erase(answer.end() - 4, answer.end() - 2);
                return answer;
            };
            Carriage carriage(&driver, nullptr, kind);
            uint8_t token[32];
            memset(token, 0xEE, sizeof token);
            uint32_t len = sizeof token;
            EXPECT_EQ(FidoPinToken(carriage, side.pin.data(), 4, 0, true, token, &len), KY_FIDO_ERR_RESPONSE)
                << int(kind) << " short " << shortToken;
            // Both outputs must stay as they were: a partly written token or a changed length
            // could be taken for a result by the caller.
            EXPECT_EQ(len, sizeof token);
            for (uint8_t b : token) EXPECT_EQ(b, 0xEE);
        }
    }
}

// The place of the card's error word decides the code. After a zero CTAP status, 6A 82 is reported
// as KY_FIDO_ERR_SW with the word in its low bits; with no status byte in front the result is the
// plain 1, as it is for a CTAP refusal or CBOR that breaks off.
TEST(KeyAgreement, MalformedOrRefusedAgreementStopsBeforeThePin)
{
    struct Row {
        Bytes reply;
        uint32_t result;
    } rows[] = {
        {{0x2F, 0x90, 0x00}, 1u},
        {{0x6A, 0x82}, 1u},
        {{0x00, 0x6A, 0x82}, KY_FIDO_ERR_SW | 0x6A82},
        {{0x00, 0xA1, 0x01, 0xA5, 0x90, 0x00}, 1u},
    };
    for (const Row& row : rows) {
        ScriptedDriver driver;
        // The same reply is given to any request, so a PIN command sent by mistake would be
        // answered and would show up in the count.
        driver.key = [&](const Bytes&) { return row.reply; };
        Carriage carriage(&driver, nullptr, CarriageKind::VendorTunnel);
        Bytes pin = {'1', '2', '3', '4'};
        EXPECT_EQ(FidoSetPinOn(carriage, pin.data(), 4), row.result);
        EXPECT_EQ(driver.requests.size(), 1u) << "no PIN command after a failed agreement";
    }
}

// The key's COSE key is read by its keys: another order, or an entry more,
// still agrees; a key that is not EC2 P-256 with 32-byte coordinates does not.
TEST(KeyAgreement, CoseKeyIsReadByItsKeys)
{
    // One key pair is fixed up front because its coordinates are built into the rows. Each run
    // then rebuilds a key side from the same private scalar; a newly generated pair would not
    // match the point in the CBOR.
    KeySide probe;
    const Bytes x = probe.ecdh.publicX(), y = probe.ecdh.publicY();
    // Map keys -2 and -3, each with the header of a 32-byte string. The refused rows keep the
    // coordinates valid except for the one thing they name, so a P-384 label is refused for its
    // curve value alone.
    const Bytes x32 = {0x21, 0x58, 0x20}, y32 = {0x22, 0x58, 0x20};
    struct Row {
        const char* what;
        Bytes cbor;
        uint32_t result;
    } rows[] = {
        {"reversed order", Cat({{0xA1, 0x01, 0xA5}, y32, y, x32, x, {0x20, 0x01, 0x03, 0x38, 0x18, 0x01, 0x02}}), 0},
        {"an extra entry first", Cat({{0xA2, 0x05, 0x01, 0x01, 0xA5, 0x01, 0x02, 0x20, 0x01, 0x03, 0x38, 0x18}, x32, x,
                                      y32, y}),
         0},
        {"curve P-384", Cat({{0xA1, 0x01, 0xA5, 0x01, 0x02, 0x03, 0x38, 0x18, 0x20, 0x02}, x32, x, y32, y}), 1},
        {"kty OKP", Cat({{0xA1, 0x01, 0xA5, 0x01, 0x01, 0x03, 0x38, 0x18, 0x20, 0x01}, x32, x, y32, y}), 1},
        {"x of 31 bytes", Cat({{0xA1, 0x01, 0xA5, 0x01, 0x02, 0x03, 0x38, 0x18, 0x20, 0x01, 0x21, 0x58, 0x1F},
                               Bytes(x.begin(), x.end() - 1), y32, y}),
         1},
        {"y missing", Cat({{0xA1, 0x01, 0xA4, 0x01, 0x02, 0x03, 0x38, 0x18, 0x20, 0x01}, x32, x}), 1},
    };
    for (CarriageKind kind : {CarriageKind::CtapHid, CarriageKind::VendorTunnel, CarriageKind::NfcBinding}) {
        for (const Row& row : rows) {
            KeySide side;
            side.ecdh = *simkey::crypto::EcKey::fromPrivate(probe.ecdh.privateScalar());
            side.keyAgreement = row.cbor;
            ScriptedDriver driver;
            driver.key = Serve(kind, side);
            Carriage carriage(&driver, nullptr, kind);
            uint8_t token[32] = {};
            uint32_t len = sizeof token;
            EXPECT_EQ(FidoPinToken(carriage, side.pin.data(), 4, 0, true, token, &len), row.result) << row.what;
            // For an accepted key the token itself is compared, since only a host that read x and
            // y correctly can decrypt it. For a refused key the agreement must be the last request
            // sent.
            if (row.result == 0) {
                EXPECT_EQ(Bytes(token, token + len), side.token) << row.what;
            } else {
                EXPECT_EQ(driver.requests.size(), 1u) << row.what << ": no PIN command after a failed agreement";
            }
        }
    }
}

// A token request's refusal as each manager reports it: the FIDO interface
// maps the policy status only for the configuration token and turns other
// refusals of the credential-management token into 1; the card managers hand
// other statuses on as they are.
TEST(PinTokenStatus, EachManagerReportsWhatItsOperationSays)
{
    struct Row {
        CarriageKind kind;
        uint8_t permissions;
        bool mapped;
        uint8_t status;
        uint32_t result;
    } rows[] = {
        {CarriageKind::CtapHid, 0, true, 0x37, 0x37},
        {CarriageKind::CtapHid, 0, true, 0x35, 0x35},
        {CarriageKind::CtapHid, kPermAuthnrCfg, true, 0x37, KY_FIDO_ERR_PIN_POLICY},
        {CarriageKind::CtapHid, kPermAuthnrCfg, true, 0x31, KY_FIDO_ERR_PIN_INVALID},
        {CarriageKind::CtapHid, kPermCredMgmt, true, 0x35, 1},
        {CarriageKind::CtapHid, kPermCredMgmt, true, 0x32, KY_FIDO_ERR_PIN_BLOCKED},
        {CarriageKind::VendorTunnel, kPermAuthnrCfg, true, 0x37, 0x37},
        {CarriageKind::VendorTunnel, kPermCredMgmt, true, 0x35, 0x35},
        {CarriageKind::NfcBinding, kPermAuthnrCfg, false, 0x31, 0x31},
        {CarriageKind::NfcBinding, kPermCredMgmt, true, 0x33, KY_FIDO_ERR_PIN_INVALID},
    };
    // The key side sends its status in place of the token, after a normal key agreement. With 0x35
    // on the FIDO interface this gives 0x35 for permissions 0 but 1 for kPermCredMgmt, while 0x32
    // still maps to the blocked code there.
    for (const Row& row : rows) {
        KeySide side;
        side.status = row.status;
        ScriptedDriver driver;
        driver.key = Serve(row.kind, side);
        Carriage carriage(&driver, nullptr, row.kind);
        uint8_t token[32] = {};
        uint32_t len = 77;
        EXPECT_EQ(FidoPinToken(carriage, side.pin.data(), 4, row.permissions, row.mapped, token, &len), row.result)
            << int(row.kind) << " " << int(row.permissions) << " " << int(row.status);
        EXPECT_EQ(len, 77u);
    }

    // The FIDO interface's configuration token: a reply that is no CBOR frame
    // gives its byte 3, or a bad reply when that byte is 0.
    for (uint8_t byte3 : {uint8_t{0x31}, uint8_t{0x00}}) {
        KeySide side;
        ScriptedDriver driver;
        auto cbor = Serve(CarriageKind::CtapHid, side);
        // The key agreement travels in a C1 frame and is served normally; only the CBOR token
        // request gets the CTAPHID error frame. BF is the error command, 00 01 its length, so byte
        // 3 is the error code.
        driver.key = [&](const Bytes& req) { return req[0] == 0xC1 ? cbor(req) : Bytes{0xBF, 0x00, 0x01, byte3}; };
        Carriage carriage(&driver, nullptr, CarriageKind::CtapHid);
        uint8_t token[32];
        uint32_t len = sizeof token;
        EXPECT_EQ(FidoPinToken(carriage, side.pin.data(), 4, kPermAuthnrCfg, true, token, &len),
                  byte3 ? uint32_t{byte3} : KY_FIDO_ERR_RESPONSE);
    }
}

TEST(SetPinRequest, NewPinBlockAndAuthAreWhatAnIndependentKeyExpects)
{
    KeySide side;
    ScriptedDriver driver;
    Bytes seen;
    driver.key = [&](const Bytes& req) {
        Bytes c(req.begin() + 5, req.end());
        if (c.size() == 6) return Cat({side.Answer(c), kOk});
        seen = c;
        return Cat({{0x00}, kOk});
    };
    Carriage carriage(&driver, nullptr, CarriageKind::VendorTunnel);
    // 63 is the longest PIN that fits: the block is 64 bytes and must keep at least one zero so
    // the key can find the end of the PIN.
    Bytes pin(63, 'q');
    ASSERT_EQ(FidoSetPinOn(carriage, pin.data(), 63), 0u);
    // 85 bytes reach to the end of the platform key, then come 3 bytes of entry header, 16 of
    // authentication, 3 of header and the 64-byte block: 85 + 3 + 16 + 3 + 64 = 171. The fixed
    // offsets below depend on this sum.
    ASSERT_EQ(seen.size(), 171u);
    EXPECT_EQ(Bytes(seen.begin(), seen.begin() + 7), (Bytes{0x06, 0xA5, 0x01, 0x01, 0x02, 0x03, 0x03}));
    Bytes k = side.Shared(seen);
    Bytes auth(seen.begin() + 88, seen.begin() + 104);
    Bytes newPinEnc(seen.begin() + 107, seen.end());
    // The authentication covers the encrypted block, not the plain PIN, and protocol one sends
    // only the left 16 bytes of the HMAC.
    Bytes mac = simkey::crypto::hmacSha256(k, newPinEnc);
    mac.resize(16);
    EXPECT_EQ(auth, mac);
    Bytes block = *simkey::crypto::aes256CbcDecrypt(k, Bytes(16, 0), newPinEnc);
    Bytes expected = pin;
    expected.resize(64, 0);
    EXPECT_EQ(block, expected);

    Bytes tooLong(64, 'q');
    // The driver already holds the two requests of the successful call, so the check compares
    // against that count instead of zero.
    size_t before = driver.requests.size();
    EXPECT_EQ(FidoSetPinOn(carriage, tooLong.data(), 64), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(driver.requests.size(), before) << "refused before anything is sent";
}

// CBOR keeps values up to 23 in the first byte and puts larger ones behind 18: 23 is 17, 24 is 18
// 18 and 63 is 18 3F. The form matters twice, because the same parameter bytes are also part of
// the authenticated message.
TEST(MinPinLengthCommand, LengthsOf24AndMoreUseTheTwoByteForm)
{
    struct Row {
        int len;
        Bytes params;
    } rows[] = {{4, {0xA1, 0x01, 0x04}}, {23, {0xA1, 0x01, 0x17}}, {24, {0xA1, 0x01, 0x18, 0x18}},
                {63, {0xA1, 0x01, 0x18, 0x3F}}};
    Bytes token(32, 0x42);
    for (const Row& row : rows) {
        Bytes c;
        ASSERT_EQ(BuildSetMinPinLength(row.len, nullptr, 0, &c), 0u);
        // Without a token the map has two entries, subcommand 3 and its parameters. A token raises
        // it to four by adding the protocol number and the 16-byte authentication.
        EXPECT_EQ(c, Cat({{0x0D, 0xA2, 0x01, 0x03, 0x02}, row.params}));
        // The same output is used again without being cleared, so the exact comparison also
        // requires the builder to replace what was there.
        ASSERT_EQ(BuildSetMinPinLength(row.len, token.data(), 32, &c), 0u);
        // CTAP defines the message as 32 bytes of FF, the command byte 0D, the subcommand 03 and
        // then the parameters, with the token as the HMAC key.
        Bytes message = Cat({Bytes(32, 0xFF), {0x0D, 0x03}, row.params});
        Bytes mac = simkey::crypto::hmacSha256(token, message);
        mac.resize(16);
        EXPECT_EQ(c, Cat({{0x0D, 0xA4, 0x01, 0x03, 0x02}, row.params, {0x03, 0x01, 0x04, 0x50}, mac}));
    }
    Bytes c;
    EXPECT_EQ(BuildSetMinPinLength(64, nullptr, 0, &c), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(BuildSetMinPinLength(-1, nullptr, 0, &c), KY_FIDO_ERR_PARAM);
}

// Puts a reply in place as if a carriage had received it. The bytes must fit the reply's own
// buffer; the length is set as well, so bytes left by a longer earlier reply fall outside it.
void Fill(Reply* r, const Bytes& bytes)
{
    memcpy(r->Data(), bytes.data(), bytes.size());
    r->SetLength(static_cast<uint32_t>(bytes.size()));
}

TEST(GetInfoReading, MinPinLengthComesFromItsEntryOnly)
{
    // {3: h'0D40...', 0x0D: 24+8} with stray 0D bytes before the entry.
    Bytes aaguid = {0x0D, 0x40, 0x0D, 0x18, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes cbor = Cat({{0xA3, 0x03, 0x50}, aaguid, {0x04, 0xA1, 0x68}, Bytes{'a', 'l', 'w', 'a', 'y', 's', 'U', 'v'},
                      {0xF4, 0x0D, 0x18, 0x20}});
    Reply r;
    Fill(&r, Cat({{0x00}, cbor, kOk}));
    uint32_t v = 0;
    // The 1 is where the CBOR map starts, just behind the status byte. The identifier holds 0D 40
    // and 0D 18 05, so a plain search for byte 0D would stop in there; the real entry is 0D 18 20,
    // which is 32.
    ASSERT_TRUE(ReadMinPinLength(r, 1, &v));
    EXPECT_EQ(v, 32u);
    uint8_t id[16];
    ASSERT_TRUE(FindAaguid(r, 1, id));
    EXPECT_EQ(Bytes(id, id + 16), aaguid);
    // An option listed as false (F4) and an option not listed at all are different answers.
    EXPECT_EQ(FindOption(r, "alwaysUv"), OptionState::Off);
    EXPECT_EQ(FindOption(r, "clientPin"), OptionState::Absent);

    // No entry: only stray bytes.
    Fill(&r, Cat({{0x00, 0xA1, 0x03, 0x50}, aaguid, kOk}));
    EXPECT_FALSE(ReadMinPinLength(r, 1, &v));
    // Lengths that run past the reply.
    Fill(&r, {0x00, 0xA2, 0x03, 0x58, 0xFF, 0x0D, 0x04});
    EXPECT_FALSE(ReadMinPinLength(r, 1, &v));
}

TEST(GetInfoReading, MinimumPinLengthAbove32ReadsAsNone)
{
    struct Row {
        Bytes entry;  // the minPINLength value as the key encodes it
        int expected;
    } rows[] = {
        {{0x04}, 4}, {{0x17}, 23}, {{0x18, 0x18}, 24}, {{0x18, 0x20}, 32}, {{0x18, 0x21}, 0}, {{0x18, 0x3F}, 0},
        {{0x18, 0xFF}, 0},
    };
    for (const Row& row : rows) {
        ScriptedDriver driver;
        // {1: ["FID"], 0x0D: value}
        driver.key = [&](const Bytes&) {
            return Cat({{0x00, 0xA2, 0x01, 0x81, 0x63, 'F', 'I', 'D', 0x0D}, row.entry, kOk});
        };
        Carriage carriage(&driver, nullptr, CarriageKind::VendorTunnel);
        // Starting at -1 tells a written 0 from a value never set. A minimum of 33 or more still
        // counts as a successful read: 18 20 gives 32, while 18 21 gives 0.
        int len = -1;
        ASSERT_EQ(FidoReadMinPinLength(carriage, &len), 0u) << row.expected;
        EXPECT_EQ(len, row.expected) << "value " << int(row.entry.back());
    }
}

// In these rows the channel is the low three bits of the first settings byte inverted: 07 gives 0,
// 00 gives 7 and 02 gives 5. The last byte is not simply copied either: 0x52 becomes 1, while 0x80
// stays 0x80.
TEST(Settings, TableRows)
{
    struct Row {
        Bytes settings;
        uint8_t channel, fido, otp, ccid, fp, fido21, autoEnter, forceVerify;
    } rows[] = {
        {{0x07, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, 0x00, 1, 0, 0, 0, 0, 1, 0},
        {{0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, 0x07, 1, 0, 1, 0, 0, 1, 0},
        {{0x00, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0x52}, 0x07, 1, 1, 0x81, 1, 1, 0, 1},
        {{0x02, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x80}, 0x05, 1, 0, 1, 0, 0, 1, 0x80},
    };
    for (const Row& row : rows) {
        BlkDevInfoTag info;
        // Zeroing the record first makes a field that is left unset read as 0, not as leftover
        // stack contents.
        memset(&info, 0, sizeof info);
        ApplySettings(row.settings.data(), &info, true);
        EXPECT_EQ(info.m_u1SupportChannel, row.channel);
        EXPECT_EQ(info.m_u1EnableFido, row.fido);
        EXPECT_EQ(info.m_u1EnableOTP, row.otp);
        EXPECT_EQ(info.m_u1EnableCCID, row.ccid);
        EXPECT_EQ(info.m_u1EnableFP, row.fp);
        EXPECT_EQ(info.m_u1Fido21, row.fido21);
        EXPECT_EQ(info.m_u1AutoEnter, row.autoEnter);
        EXPECT_EQ(info.m_u1ForceVerify, row.forceVerify);
    }
}

TEST(Settings, SerialLongerThanTheFieldStopsAtItsEnd)
{
    BlkDevInfoTag info;
    memset(&info, 0, sizeof info);
    Bytes reply = {0xD1, 0x40};
    // 64 characters are twice what the field holds. Copying them all would run over the length at
    // 304 and the version at 308, which is why both are checked.
    for (int i = 0; i < 0x40; ++i) reply.push_back(uint8_t('A' + i % 26));
    reply.insert(reply.end(), kOk.begin(), kOk.end());
    Reply r;
    Fill(&r, reply);
    ApplySerial(r, 0, &info);
    EXPECT_EQ(info.m_u4DevSnLen, 32u);
    EXPECT_EQ(info.m_u4CosVersion, 0u) << "nothing written past the field";
    // A length byte that claims more than the reply holds.
    Fill(&r, {0xD1, 0x10, 'A', 'B', 0x90, 0x00});
    ApplySerial(r, 0, &info);
    EXPECT_EQ(info.m_u4DevSnLen, 2u);
}

// A card that waits for the finger answers 91 00 and is asked again with
// 80 11 00 00 00 until the token comes; a cancel in between stops it.
TEST(FingerToken, ReaderPollsWhileTheCardWaitsAndStopsOnCancel)
{
    const Bytes poll = {0x80, 0x11, 0x00, 0x00, 0x00};
    const Bytes stop = {0x80, 0x57, 0x05, 0x00, 0x00};
    for (bool cancelled : {false, true}) {
        KeySide side;
        ScriptedDriver driver;
        int waits = 2;
        Bytes pending;
        std::atomic<uint8_t> cancel{0};
        driver.key = [&](const Bytes& req) -> Bytes {
            if (req == poll || req == stop) {
                // Setting the flag inside the reply puts the cancel at a fixed point of the
                // exchange, with no second thread and no timing to depend on.
                if (req == poll && cancelled) cancel = 1;
                if (req == poll && --waits > 0) return {0x91, 0x00};
                // The stop command is answered with the token as well, so the cancelled run also
                // shows that a token arriving after the cancel is not handed out.
                return Cat({pending, kOk});
            }
            Bytes c(req.begin() + 5, req.end());
            if (c.size() == 6) return Cat({side.Answer(c), kOk});
            // The answer has to be worked out from this request, as the polls carry no platform
            // key. It is kept until a poll may deliver it.
            pending = side.Answer(c);
            return {0x91, 0x00};
        };
        Carriage carriage(&driver, nullptr, CarriageKind::NfcBinding);
        uint8_t token[32] = {};
        uint32_t len = sizeof token;
        uint32_t err = FpUvToken(carriage, token, &len, &cancel);
        if (cancelled) {
            EXPECT_EQ(err, KY_FIDO_ERR_CANCELLED);
            EXPECT_EQ(driver.requests.back(), stop);
            EXPECT_EQ(len, sizeof token);
        } else {
            ASSERT_EQ(err, 0u);
            EXPECT_EQ(Bytes(token, token + len), side.token);
            int polls = 0;
            for (const Bytes& r : driver.requests) polls += r == poll;
            EXPECT_EQ(polls, 2);
            // The request names permission 0x04 in a map of four entries.
            const Bytes& uv = driver.requests[1];
            EXPECT_EQ(Bytes(uv.begin() + 5, uv.begin() + 12), (Bytes{0x06, 0xA4, 0x01, 0x01, 0x02, 0x06, 0x03}));
            EXPECT_EQ(Bytes(uv.end() - 2, uv.end()), (Bytes{0x09, 0x04}));
        }
    }
}

// A refusal of the finger token is never a token.
TEST(FingerToken, RefusalsAreNotSuccess)
{
    struct Row {
        uint8_t status;
        uint32_t result;
    } rows[] = {{0x3F, KY_FIDO_ERR_FP_VERIFY}, {0x3C, KY_FIDO_ERR_FP_VERIFY}, {0x2D, KY_FIDO_ERR_CANCELLED},
                {0x2F, KY_FIDO_ERR_TIMEOUT},   {0x36, KY_FIDO_ERR_RESPONSE}};
    for (const Row& row : rows) {
        KeySide side;
        side.status = row.status;
        ScriptedDriver driver;
        driver.key = Serve(CarriageKind::CtapHid, side);
        Carriage carriage(&driver, nullptr, CarriageKind::CtapHid);
        uint8_t token[32];
        uint32_t len = 99;
        EXPECT_EQ(FpUvToken(carriage, token, &len, nullptr), row.result) << int(row.status);
        EXPECT_EQ(len, 99u);
    }
}

// The first byte is the verdict and the third the extra value, which is handed out on a mismatch
// too. An error word alone, or a single data byte before 90 00, leaves the caller's 77 in place.
TEST(VendorFingerprint, VerifyReportsAMismatchAndTheExtraByte)
{
    struct Row {
        Bytes reply;
        uint32_t result;
        uint32_t extra;
    } rows[] = {{{0x01, 0x00, 0x04, 0x90, 0x00}, KY_FIDO_ERR_FP_VERIFY, 4},
                {{0x00, 0x00, 0x02, 0x90, 0x00}, 0, 2},
                {{0x69, 0x85}, KY_FIDO_ERR_SW | 0x6985, 77},
                {{0x00, 0x90, 0x00}, KY_FIDO_ERR_RESPONSE, 77}};
    for (const Row& row : rows) {
        for (CarriageKind kind : {CarriageKind::VendorTunnel, CarriageKind::CtapHid}) {
            ScriptedDriver driver;
            driver.key = [&](const Bytes&) {
                if (kind == CarriageKind::VendorTunnel) return row.reply;
                return Cat({{0xC1, 0x00, uint8_t(row.reply.size())}, row.reply});
            };
            Carriage carriage(&driver, nullptr, kind);
            uint32_t extra = 77;
            EXPECT_EQ(FpVendorVerify(carriage, &extra), row.result);
            EXPECT_EQ(extra, row.extra);
        }
    }
}

// The count is 4 minus the samples remaining, held at 0. A key that reports 7 or 255 remaining
// would otherwise wrap round to a large unsigned number.
TEST(EnrolProgress, NeverUnderflows)
{
    FpProgress p;
    const uint8_t remaining[] = {4, 3, 1, 0, 7, 255};
    const uint8_t taken[] = {0, 1, 3, 4, 0, 0};
    for (size_t i = 0; i < sizeof remaining; ++i) {
        p.remaining = remaining[i];
        EXPECT_EQ(FpSamplesTaken(p), taken[i]) << int(remaining[i]);
    }
}

TEST(VendorFingerprintList, RecordsNamesAndCapacity)
{
    BlkFpEnumInfoTag list;
    memset(&list, 0, sizeof list);
    // Each record is a length, an index and a name, the length counting the index: 06 is index 1
    // plus the five letters of thumb. A record without a name, or whose name is a single zero
    // byte, gets a name made from its index. The last one claims four bytes and has two.
    Bytes data = {0x06, 0x01, 't', 'h', 'u', 'm', 'b', 0x01, 0x03, 0x02, 0x07, 0x00, 0x04, 0x09, 'x'};
    FpParseVendorList(data.data(), uint32_t(data.size()), &list);
    ASSERT_EQ(list.m_u1Count, 3) << "the cut-off last record is not read";
    EXPECT_EQ(list.m_entries[0].m_u1Index, 1);
    EXPECT_STREQ(list.m_entries[0].m_szAlias, "thumb");
    EXPECT_STREQ(list.m_entries[1].m_szAlias, "Fingerprint03");
    EXPECT_STREQ(list.m_entries[2].m_szAlias, "Fingerprint07");

    // 31 records with 40-byte names: 30 entries, each name cut to 32 bytes.
    Bytes many;
    for (int i = 0; i < 31; ++i) {
        // 41 is one index byte plus 40 name bytes.
        many.push_back(41);
        many.push_back(uint8_t(i));
        many.insert(many.end(), 40, uint8_t('a' + i % 26));
    }
    memset(&list, 0, sizeof list);
    FpParseVendorList(many.data(), uint32_t(many.size()), &list);
    EXPECT_EQ(list.m_u1Count, 30);
    // The last slot is checked because a name running past its alias there would leave the list
    // altogether.
    EXPECT_EQ(strlen(list.m_entries[29].m_szAlias), 32u);
}

} // namespace
