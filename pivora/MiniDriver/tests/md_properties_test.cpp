// Card properties, key sizes and PIN information through the host harness,
// on both of the simulated key's cards. Expected answers are the interface's
// values as the minidriver's own description gives them.
#include <string.h>

#include "MdCardFixture.h"  // TripleDesAnswer, FromHex
#include "MdFixture.h"

namespace mdtest {
namespace {

using namespace kymd;

// Asks the minidriver for card properties, key sizes, PIN records and capabilities through the
// host's function table, and compares the raw bytes or the failure code with tables of expected
// answers. Most tables hold one column per card, and Piv() picks the column at run time, so the
// same test body serves both tokens. Small builders turn numbers and names into the byte layout
// the interface returns, which lets one vector comparison check size, field order and values
// together. Open() comes first in every test, since the calls need an acquired card context. Later
// tests also check writes, missing arguments and how card status words become host error codes.
class MdPropertiesTest : public MdTokenTest {};

// Lowest byte first, as a DWORD lies in memory on the platform: Dw(0x0F) gives 0F 00 00 00.
std::vector<uint8_t> Dw(DWORD v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Joins DWORDs without padding, which matches a record made only of DWORD fields: Dws({1, 1, 1})
// is the 12 bytes of a CARD_CAPABILITIES with version 1 and both flags set.
std::vector<uint8_t> Dws(std::initializer_list<DWORD> values)
{
    std::vector<uint8_t> out;
    for (DWORD v : values) {
        std::vector<uint8_t> b = Dw(v);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// A UTF-16LE multi-string: each name with its NUL, then the empty name.
std::vector<uint8_t> WideList(std::initializer_list<const char*> names)
{
    std::vector<uint8_t> out;
    for (const char* n : names) {
        // A zero high byte is the right UTF-16LE form only for ASCII names, which is what the
        // callers pass.
        for (const char* p = n; *p; ++p) out.insert(out.end(), {uint8_t(*p), 0});
        out.insert(out.end(), {0, 0});
    }
    // This extra NUL ends the whole list. For "ChainingModeCBC" the size is 15 characters, its NUL
    // and this one, 17 units or 34 bytes.
    out.insert(out.end(), {0, 0});
    return out;
}

// One answer: the bytes, or a failure code.
struct Expect {
    // Zero means success. For a failure the bytes stay empty, so comparing both fields also checks
    // that a refused call hands back no data.
    DWORD code;
    std::vector<uint8_t> bytes;
};
Expect Ok(std::vector<uint8_t> b) { return {0, std::move(b)}; }
Expect Fails(DWORD code) { return {code, {}}; }

// One row asks for one property with one flags value. The meaning of the flags depends on the
// property: a role for the PIN properties, a key spec for key sizes, an operation for algorithms
// and paddings.
struct PropertyCase {
    LPCWSTR name;
    DWORD flags;
    Expect piv;
    Expect fs;
};

std::string Hex(const std::vector<uint8_t>& b)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    // High nibble first, so 0xC3 becomes "C3". Digits are upper case, and text compared with this
    // must be too.
    for (uint8_t x : b) s += {kDigits[x >> 4], kDigits[x & 15]};
    return s;
}

std::string Upper(std::string s)
{
    // The cast matters because toupper is undefined for negative values other than EOF, and char
    // may be signed.
    for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Keeps the low byte of each UTF-16 unit, enough for the ASCII property names shown in traces.
std::string Name(LPCWSTR w)
{
    std::string s;
    for (; *w; ++w) s += char(*w);
    return s;
}

TEST_P(MdPropertiesTest, EachPropertyAnswersAsTheTableSays)
{
    // PIN lists are sets with one bit per role: 0x0F is roles 0 to 3 and 0x07 is roles 0 to 2,
    // which is why strength verification for role 3 succeeds only on the PIV card. The last rows
    // pin down two rules: names are compared with case, and a nonzero flags value on an unknown
    // name is refused as a bad parameter before the name is called unsupported.
    const PropertyCase cases[] = {
        {CP_CARD_READ_ONLY, 0, Ok(Dw(0)), Ok(Dw(0))},
        {CP_CARD_READ_ONLY, 1, Fails(scard::E_INVALID_PARAMETER), Fails(scard::E_INVALID_PARAMETER)},
        {CP_CARD_CACHE_MODE, 0, Ok(Dw(2)), Ok(Dw(2))},
        {CP_SUPPORTS_WIN_X509_ENROLLMENT, 0, Ok(Dw(1)), Ok(Dw(1))},
        {CP_CARD_LIST_PINS, 0, Ok(Dw(0x0F)), Ok(Dw(0x07))},
        {CP_CARD_PIN_STRENGTH_VERIFY, 1, Ok(Dw(1)), Ok(Dw(1))},
        {CP_CARD_PIN_STRENGTH_VERIFY, 2, Ok(Dw(1)), Ok(Dw(1))},
        {CP_CARD_PIN_STRENGTH_VERIFY, 3, Ok(Dw(1)), Fails(scard::E_INVALID_PARAMETER)},
        {CP_CARD_PIN_STRENGTH_VERIFY, 0, Fails(scard::E_INVALID_PARAMETER), Fails(scard::E_INVALID_PARAMETER)},
        {CP_CARD_PIN_STRENGTH_VERIFY, 4, Fails(scard::E_INVALID_PARAMETER), Fails(scard::E_INVALID_PARAMETER)},
        {CP_CARD_PIN_STRENGTH_CHANGE, 1, Fails(scard::E_UNSUPPORTED_FEATURE), Fails(scard::E_UNSUPPORTED_FEATURE)},
        {CP_CARD_PIN_STRENGTH_UNBLOCK, 1, Fails(scard::E_UNSUPPORTED_FEATURE), Fails(scard::E_UNSUPPORTED_FEATURE)},
        {CP_CARD_AUTHENTICATED_STATE, 0, Ok(Dw(0)), Ok(Dw(0))},
        {CP_CARD_CAPABILITIES, 0, Ok(Dws({1, 1, 1})), Ok(Dws({1, 1, 1}))},
        {CP_KEY_IMPORT_SUPPORT, 0, Ok(Dw(0x0F)), Ok(Dw(0x0F))},
        {CP_ENUM_ALGORITHMS, 1, Ok(WideList({"3DES_112", "3DES", "AES"})), Ok(WideList({"3DES_112", "3DES", "AES"}))},
        {CP_ENUM_ALGORITHMS, 2, Ok(WideList({"3DES_112", "3DES", "AES"})), Ok(WideList({"3DES_112", "3DES", "AES"}))},
        {CP_ENUM_ALGORITHMS, 4, Fails(scard::E_INVALID_PARAMETER), Fails(scard::E_INVALID_PARAMETER)},
        {CP_PADDING_SCHEMES, 2, Ok(Dw(0x0E)), Ok(Dw(0x0E))},
        {CP_PADDING_SCHEMES, 1, Ok(Dw(1)), Ok(Dw(1))},
        {CP_CHAINING_MODES, 0, Ok(WideList({"ChainingModeCBC"})), Ok(WideList({"ChainingModeCBC"}))},
        {CP_CHAINING_MODES, 1, Fails(scard::E_INVALID_PARAMETER), Fails(scard::E_INVALID_PARAMETER)},
        {CP_PARENT_WINDOW, 0, Fails(scard::E_UNSUPPORTED_FEATURE), Fails(scard::E_UNSUPPORTED_FEATURE)},
        {CP_PIN_CONTEXT_STRING, 0, Fails(scard::E_UNSUPPORTED_FEATURE), Fails(scard::E_UNSUPPORTED_FEATURE)},
        {u"card identifier", 0, Fails(scard::E_UNSUPPORTED_FEATURE), Fails(scard::E_UNSUPPORTED_FEATURE)},
        {u"No Such Property", 0, Fails(scard::E_UNSUPPORTED_FEATURE), Fails(scard::E_UNSUPPORTED_FEATURE)},
        {u"No Such Property", 1, Fails(scard::E_INVALID_PARAMETER), Fails(scard::E_INVALID_PARAMETER)},
    };
    ASSERT_TRUE(Open());
    for (const PropertyCase& c : cases) {
        SCOPED_TRACE(Name(c.name) + " flags " + std::to_string(c.flags));
        const Expect& e = Piv() ? c.piv : c.fs;
        // A new vector for each row, so bytes from an earlier answer can't be taken for this
        // one's.
        std::vector<uint8_t> out;
        EXPECT_EQ(CodeText(host().GetProperty(c.name, &out, c.flags)), CodeText(e.code));
        EXPECT_EQ(out, e.bytes);
    }
    // The two multi-strings are counted with their final empty name.
    std::vector<uint8_t> out;
    // The three algorithm names take 9, 5 and 4 units with their NULs; the final empty name makes
    // 19 units, or 38 bytes.
    ASSERT_EQ(host().GetProperty(CP_ENUM_ALGORITHMS, &out, 1), 0u);
    EXPECT_EQ(out.size(), 38u);
    ASSERT_EQ(host().GetProperty(CP_CHAINING_MODES, &out), 0u);
    EXPECT_EQ(out.size(), 34u);
}

TEST_P(MdPropertiesTest, SerialNumberAndFreeSpaceComeFromTheCard)
{
    ASSERT_TRUE(Open());
    std::vector<uint8_t> out;
    ASSERT_EQ(host().GetProperty(CP_CARD_SERIAL_NO, &out), 0u);
    const std::string serial = Conf(Piv() ? "piv.serial" : "xtoken.serial");
    // An empty configured serial would reduce the expected answer to a lone NUL and make the
    // comparison say little, so the test stops here.
    ASSERT_FALSE(serial.empty());
    std::vector<uint8_t> expected(serial.begin(), serial.end());
    // The property's length counts the terminating NUL, and the serial is single-byte text, unlike
    // the UTF-16 lists.
    expected.push_back(0);
    EXPECT_EQ(out, expected);

    ASSERT_EQ(host().GetProperty(CP_CARD_FREE_SPACE, &out), 0u);
    CARD_FREE_SPACE_INFO space;
    // The size is asserted before the copy, because memcpy reads the full record from the vector.
    ASSERT_EQ(out.size(), sizeof space);
    memcpy(&space, out.data(), sizeof space);
    EXPECT_EQ(space.dwVersion, 1u);
    EXPECT_GT(space.dwMaxKeyContainers, 0u);
    EXPECT_LE(space.dwKeyContainersAvailable, space.dwMaxKeyContainers);
    // The same record as CardQueryFreeSpace, where that entry exists.
    CARD_FREE_SPACE_INFO queried = {1, 0, 0, 0};
    const DWORD r = host().Call(&CARD_DATA::pfnCardQueryFreeSpace, DWORD(0), &queried);
    // The function table may lack this entry, and kNoEntry tells that apart from an error the
    // minidriver returned. When the entry exists, its record must equal the property byte for
    // byte.
    if (r != MdHost::kNoEntry) {
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(memcmp(&queried, &space, sizeof space), 0);
    }
}

// Follows the identifier through its whole life: read it, ask with too small a buffer, try to
// write it without rights, write it as administrator, then read it from a second context. The
// order matters, as the refused write must come before the administrator logs in on this context.
TEST_P(MdPropertiesTest, CardIdentifierIsSixteenBytesAndAShortBufferIsTold)
{
    ASSERT_TRUE(Open());
    std::vector<uint8_t> id;
    ASSERT_EQ(host().GetProperty(CP_CARD_GUID, &id), 0u);
    EXPECT_EQ(id.size(), 16u);
    // The PIV card's identifier is its CHUID's GUID.
    if (Piv()) {
        EXPECT_EQ(Hex(id), Upper(Conf("piv.guid")));
    }
    std::vector<uint8_t> small(8);
    DWORD len = 0;
    // Called through the table directly to control the buffer size: 8 bytes are offered, and the
    // length must come back as the 16 that are needed.
    EXPECT_EQ(host().Call(&CARD_DATA::pfnCardGetProperty, CP_CARD_GUID, small.data(), DWORD(8), &len, DWORD(0)),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, 16u);

    // Both cards let only the administrator write the identifier: the card's
    // refusal comes back through the error map, and the identifier stays.
    std::vector<uint8_t> fresh(16);
    // Sixteen distinct bytes, C0 to CF, so a shortened or reordered write would show in the
    // comparison.
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = uint8_t(0xC0 + i);
    EXPECT_EQ(CodeText(host().SetProperty(CP_CARD_GUID, fresh)), CodeText(scard::W_SECURITY_VIOLATION));
    std::vector<uint8_t> after;
    ASSERT_EQ(host().GetProperty(CP_CARD_GUID, &after), 0u);
    EXPECT_EQ(after, id);

    // The administrator answers the card's challenge (3DES, the PIV card's
    // management key, or the file-system card's key made from its SO PIN).
    std::vector<uint8_t> adminKey;
    if (Piv()) {
        adminKey = FromHex(Conf("secrets.piv_management_key"));
    } else {
        unsigned char digest[32];
        unsigned int len = 0;
        EVP_Digest(kFsSoPin.data(), kFsSoPin.size(), digest, &len, EVP_sha256(), nullptr);
        // A three-key 3DES key has 24 bytes, so the first 24 of the 32 bytes of the SO PIN's
        // SHA-256 digest are used.
        adminKey.assign(digest, digest + 24);
    }
    PBYTE challenge = nullptr;
    DWORD challengeLen = 0;
    ASSERT_EQ(host().Call(&CARD_DATA::pfnCardGetChallengeEx, PIN_ID(ROLE_ADMIN), &challenge, &challengeLen, DWORD(0)),
              0u);
    // The challenge is copied into a vector here, because the buffer the minidriver allocated goes
    // back through the host's Free on the next line.
    std::vector<uint8_t> answer = TripleDesAnswer(adminKey, std::vector<uint8_t>(challenge, challenge + challengeLen));
    host().Free(challenge);
    // The login must be on the same context as the challenge it answers. After it, the same
    // SetProperty call that was refused above succeeds.
    ASSERT_EQ(host().AuthenticateEx(ROLE_ADMIN, answer), 0u);
    ASSERT_EQ(host().SetProperty(CP_CARD_GUID, fresh), 0u);
    ASSERT_EQ(host().GetProperty(CP_CARD_GUID, &after), 0u);
    EXPECT_EQ(after, fresh);
    id = fresh;

    // A second context on the same card reads the same identifier.
    MdHost other;
    std::string error;
    ASSERT_TRUE(other.Load(&error)) << error;
    ASSERT_TRUE(other.Connect(Reader(), &error)) << error;
    other.Fill();
    ASSERT_EQ(other.Acquire(), 0u);
    std::vector<uint8_t> seen;
    EXPECT_EQ(other.GetProperty(CP_CARD_GUID, &seen), 0u);
    EXPECT_EQ(seen, id);
    EXPECT_EQ(other.Delete(), 0u);
}

// {minimum, default, maximum, increment} or a failure, per key spec.
struct SizesCase {
    DWORD keySpec;
    Expect piv;
    Expect fs;
};

TEST_P(MdPropertiesTest, KeySizesPerKeySpecAsTheTokenReportsThem)
{
    // The leading 1 is the record version; minimum, default, maximum and increment follow. The two
    // RSA rows differ only in the maximum, 2048 against 4096 bits.
    const Expect rsaPiv = Ok(Dws({1, 1024, 2048, 2048, 1024}));
    const Expect rsaFs = Ok(Dws({1, 1024, 2048, 4096, 1024}));
    const Expect p256 = Ok(Dws({1, 256, 256, 256, 1}));
    const Expect p384 = Ok(Dws({1, 384, 384, 384, 1}));
    const Expect p521 = Ok(Dws({1, 521, 521, 521, 1}));
    const Expect unsupported = Fails(scard::E_UNSUPPORTED_FEATURE);
    const Expect refused = Fails(scard::E_INVALID_PARAMETER);
    // Specs 1 to 8 are the defined ones, so 0 and 9 test the values just outside the range and are
    // bad parameters. A curve the card lacks, P-521 on PIV, is a known spec and gets the
    // unsupported code instead.
    const SizesCase cases[] = {
        {0, refused, refused},
        {AT_KEYEXCHANGE, rsaPiv, rsaFs},
        {AT_SIGNATURE, rsaPiv, rsaFs},
        {AT_ECDSA_P256, p256, p256},
        {AT_ECDSA_P384, p384, p384},
        {AT_ECDSA_P521, unsupported, p521},
        {AT_ECDHE_P256, p256, p256},
        {AT_ECDHE_P384, p384, p384},
        {AT_ECDHE_P521, unsupported, p521},
        {9, refused, refused},
    };
    ASSERT_TRUE(Open());
    for (const SizesCase& c : cases) {
        SCOPED_TRACE("key spec " + std::to_string(c.keySpec));
        const Expect& e = Piv() ? c.piv : c.fs;
        std::vector<uint8_t> out;
        // GetProperty takes the key spec in its flags argument, while CardQueryKeySizes below has
        // a parameter of its own for it and wants flags of 0.
        EXPECT_EQ(CodeText(host().GetProperty(CP_CARD_KEYSIZES, &out, c.keySpec)), CodeText(e.code));
        EXPECT_EQ(out, e.bytes);
        // CardQueryKeySizes fills the same record and leaves its version as the host set it.
        CARD_KEY_SIZES sizes = {};
        EXPECT_EQ(CodeText(host().Call(&CARD_DATA::pfnCardQueryKeySizes, c.keySpec, DWORD(0), &sizes)),
                  CodeText(e.code));
        if (e.code == 0) {
            std::vector<uint8_t> bytes(sizeof sizes);
            // The record went in with version 0, which the call accepts, so the version is set to
            // the property's 1 before the bytes are compared.
            sizes.dwVersion = 1;
            memcpy(bytes.data(), &sizes, sizeof sizes);
            EXPECT_EQ(bytes, e.bytes);
        }
    }
    // Version 2 is newer than the minidriver knows and gets its own error code. Nonzero flags and
    // a null record are plain bad parameters.
    CARD_KEY_SIZES sizes = {2, 0, 0, 0, 0};
    EXPECT_EQ(host().Call(&CARD_DATA::pfnCardQueryKeySizes, AT_SIGNATURE, DWORD(0), &sizes), ERROR_REVISION_MISMATCH);
    sizes.dwVersion = 1;
    EXPECT_EQ(host().Call(&CARD_DATA::pfnCardQueryKeySizes, AT_SIGNATURE, DWORD(1), &sizes),
              scard::E_INVALID_PARAMETER);
    EXPECT_EQ(host().Call(&CARD_DATA::pfnCardQueryKeySizes, AT_SIGNATURE, DWORD(0),
                          static_cast<CARD_KEY_SIZES*>(nullptr)),
              scard::E_INVALID_PARAMETER);
}

// The role travels in the flags argument of the property call, and each card has its own answer
// for it.
struct PinInfoCase {
    PIN_ID role;
    Expect piv;
    Expect fs;
};

// PIN_INFO: version 6, type, purpose, change and unblock sets, cache policy {6, normal, 0}, flags 0.
Expect PinInfo(DWORD type, DWORD purpose, DWORD change, DWORD unblock)
{
    // Nine DWORDs, 36 bytes, the size of PIN_INFO. The three values 6, 0, 0 are the nested cache
    // policy, which carries a version of its own.
    return Ok(Dws({6, type, purpose, change, unblock, 6, 0, 0, 0}));
}

TEST_P(MdPropertiesTest, PinInformationPerTokenAndRole)
{
    const Expect refused = Fails(scard::E_INVALID_PARAMETER);
    // Change and unblock sets hold the bit 1 << role of whoever may act. The user PIN's change set
    // 0x02 is the user; its unblock set is 0x0C (administrator or PUK) on the PIV card and 0x04
    // (administrator) on the file-system card, which has no PUK role and so refuses that row.
    const PinInfoCase cases[] = {
        {ROLE_EVERYONE, refused, refused},
        {ROLE_USER, PinInfo(AlphaNumericPinType, PrimaryCardPin, 0x02, 0x0C),
         PinInfo(AlphaNumericPinType, PrimaryCardPin, 0x02, 0x04)},
        {ROLE_ADMIN, PinInfo(ChallengeResponsePinType, AdministratorPin, 0x04, 0),
         PinInfo(ChallengeResponsePinType, UnblockOnlyPin, 0x04, 0)},
        {ROLE_PUK, PinInfo(AlphaNumericPinType, UnblockOnlyPin, 0x08, 0), refused},
        {4, refused, refused},
    };
    ASSERT_TRUE(Open());
    for (const PinInfoCase& c : cases) {
        SCOPED_TRACE("role " + std::to_string(c.role));
        const Expect& e = Piv() ? c.piv : c.fs;
        std::vector<uint8_t> out;
        EXPECT_EQ(CodeText(host().GetProperty(CP_CARD_PIN_INFO, &out, c.role)), CodeText(e.code));
        EXPECT_EQ(out, e.bytes);
        // Stops the test on a partial record: an answer is a whole PIN_INFO or nothing.
        ASSERT_EQ(out.size() == 0 || out.size() == sizeof(PIN_INFO), true);
    }
    // The token is let go after a PIN_INFO answer; the next call takes a new one.
    DWORD pins = 0;
    EXPECT_EQ(host().GetDword(CP_CARD_LIST_PINS, &pins), 0u);
    EXPECT_EQ(pins, Piv() ? 0x0Fu : 0x07u);
}

// Holds a single expected code, as both cards must refuse each of these writes in the same way.
struct SetCase {
    LPCWSTR name;
    std::vector<uint8_t> data;
    DWORD flags;
    DWORD expected;
};

TEST_P(MdPropertiesTest, SetPropertyRefusesWhatCannotBeSet)
{
    const std::vector<uint8_t> window(sizeof(HWND), 0x11);
    // Pairs of rows show the order of the checks: data of the wrong size is a bad parameter even
    // for a property that can't be set. Cache mode with 4 bytes is unsupported, but with 3 bytes
    // it is invalid; a PIN_INFO one byte short fails likewise. A parent window must have the size
    // of an HWND, so a 4-byte value is refused where handles have 8 bytes.
    const SetCase cases[] = {
        {CP_CARD_CACHE_MODE, Dw(2), 0, scard::E_UNSUPPORTED_FEATURE},
        {CP_CARD_CACHE_MODE, {2, 0, 0}, 0, scard::E_INVALID_PARAMETER},
        {CP_SUPPORTS_WIN_X509_ENROLLMENT, Dw(1), 0, scard::E_UNSUPPORTED_FEATURE},
        {CP_SUPPORTS_WIN_X509_ENROLLMENT, {}, 0, scard::E_INVALID_PARAMETER},
        {CP_CARD_PIN_INFO, std::vector<uint8_t>(sizeof(PIN_INFO)), 1, scard::E_UNSUPPORTED_FEATURE},
        {CP_CARD_PIN_INFO, std::vector<uint8_t>(sizeof(PIN_INFO) - 1), 1, scard::E_INVALID_PARAMETER},
        // Neither card confirms by finger here, so no window is wanted.
        {CP_PARENT_WINDOW, window, 0, scard::E_UNSUPPORTED_FEATURE},
        {CP_PARENT_WINDOW, Dw(0x1234), 0, scard::E_INVALID_PARAMETER},
        {CP_PARENT_WINDOW, {}, 0, scard::E_INVALID_PARAMETER},
        {CP_CARD_GUID, {}, 0, scard::E_INVALID_PARAMETER},
        {CP_CARD_READ_ONLY, Dw(1), 0, scard::E_UNSUPPORTED_FEATURE},
        {CP_CARD_READ_ONLY, Dw(1), 1, scard::E_INVALID_PARAMETER},
        {CP_CARD_KEYSIZES, Dw(1), 1, scard::E_UNSUPPORTED_FEATURE},
        {u"No Such Property", Dw(1), 0, scard::E_UNSUPPORTED_FEATURE},
    };
    ASSERT_TRUE(Open());
    for (const SetCase& c : cases) {
        SCOPED_TRACE(Name(c.name) + " with " + std::to_string(c.data.size()) + " bytes");
        EXPECT_EQ(CodeText(host().SetProperty(c.name, c.data, c.flags)), CodeText(c.expected));
    }
}

// Calls with a missing record or output: refused before any APDU.
TEST_P(MdPropertiesTest, MissingRecordsAndOutputsAreRefusedWithoutTouchingTheCard)
{
    ASSERT_TRUE(Open());
    // The calls below go straight through the function table, so that the card record itself can
    // be passed as null.
    CARD_DATA& d = host().Data();
    std::vector<uint8_t> buf(64);
    DWORD len = 0;
    // Sent() gives the APDUs since it was last called. This call drops those from opening the
    // card, so the check further down counts only the refused calls.
    Sent();
    EXPECT_EQ(d.pfnCardGetProperty(nullptr, CP_CARD_LIST_PINS, buf.data(), 64, &len, 0), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(d.pfnCardGetProperty(&d, nullptr, buf.data(), 64, &len, 0), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(d.pfnCardGetProperty(&d, CP_CARD_LIST_PINS, nullptr, 64, &len, 0), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(d.pfnCardGetProperty(&d, CP_CARD_LIST_PINS, buf.data(), 0, &len, 0), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(d.pfnCardGetProperty(&d, CP_CARD_LIST_PINS, buf.data(), 64, nullptr, 0), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(d.pfnCardSetProperty(nullptr, CP_CARD_GUID, buf.data(), 16, 0), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(d.pfnCardSetProperty(&d, nullptr, buf.data(), 16, 0), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(d.pfnCardQueryCapabilities(nullptr, nullptr), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(d.pfnCardQueryCapabilities(&d, nullptr), scard::E_INVALID_PARAMETER);
    CARD_KEY_SIZES sizes = {1, 0, 0, 0, 0};
    EXPECT_EQ(d.pfnCardQueryKeySizes(nullptr, AT_SIGNATURE, 0, &sizes), scard::E_INVALID_PARAMETER);
    // A table whose record is gone.
    void* record = d.pvVendorSpecific;
    d.pvVendorSpecific = nullptr;
    EXPECT_EQ(d.pfnCardGetProperty(&d, CP_CARD_LIST_PINS, buf.data(), 64, &len, 0), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(d.pfnCardSetProperty(&d, CP_CARD_GUID, buf.data(), 16, 0), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(d.pfnCardQueryKeySizes(&d, AT_SIGNATURE, 0, &sizes), scard::E_INVALID_PARAMETER);
    d.pvVendorSpecific = record;
    EXPECT_EQ(Sent(), std::vector<std::string>{});

    // Capabilities: a newer record version is refused, the current one filled.
    CARD_CAPABILITIES caps = {2, 0, 0};
    EXPECT_EQ(d.pfnCardQueryCapabilities(&d, &caps), ERROR_REVISION_MISMATCH);
    // The version is set again to 1 before the second call, since the caller's version decides
    // whether the record gets filled.
    caps = {1, 0, 0};
    EXPECT_EQ(d.pfnCardQueryCapabilities(&d, &caps), 0u);
    EXPECT_EQ(caps.fCertificateCompression, 1);
    EXPECT_EQ(caps.fKeyGen, 1);
}

// The card's status word, forced on the one APDU that "Card Serial Number"
// sends, reaches the host through the error map. The PIV token reads some
// refusals itself (6A80 as a bad parameter, 6A8x as a missing object), so its
// column names only the words it passes on.
TEST_P(MdPropertiesTest, CardStatusWordsReachTheHostThroughTheErrorMap)
{
    // A marker for the table, not a result to compare: rows carrying it are skipped on the PIV
    // card.
    constexpr DWORD kOwn = 1;  // the PIV token answers this word itself
    struct Row {
        const char* sw;
        DWORD expected;
        DWORD piv;
    };
    // In 63Cx the last digit is the number of tries left, so 63C0 means blocked while 63C2 and
    // 63CF mean a wrong PIN. Words with no host code of their own keep their value in the low half
    // of the result: 6A80 becomes 0xE0616A80 and 6F00 becomes 0xE0616F00.
    const Row rows[] = {
        {"63C0", scard::W_CHV_BLOCKED, scard::W_CHV_BLOCKED},
        {"63C2", scard::W_WRONG_CHV, scard::W_WRONG_CHV},
        {"63CF", scard::W_WRONG_CHV, scard::W_WRONG_CHV},
        {"6982", scard::W_SECURITY_VIOLATION, scard::W_SECURITY_VIOLATION},
        {"6983", scard::W_CHV_BLOCKED, kOwn},
        {"6984", scard::W_WRONG_CHV, kOwn},
        {"6A84", scard::E_INVALID_PARAMETER, kOwn},
        {"6A88", scard::E_DIR_NOT_FOUND, kOwn},
        {"6A8E", ERROR_DIR_NOT_EMPTY, kOwn},
        {"6A91", scard::E_NO_KEY_CONTAINER, kOwn},
        {"6A92", ERROR_FILE_EXISTS, kOwn},
        {"6A93", scard::E_FILE_NOT_FOUND, kOwn},
        {"6A80", 0xE0616A80, kOwn},
        {"6F00", 0xE0616F00, 0xE0616F00},
    };
    ASSERT_TRUE(Open());
    std::vector<uint8_t> serial;
    // The normal answer is kept to compare with the one read after all the forced failures.
    ASSERT_EQ(host().GetProperty(CP_CARD_SERIAL_NO, &serial), 0u);
    for (const Row& row : rows) {
        const DWORD expected = Piv() ? row.piv : row.expected;
        if (expected == kOwn) continue;
        SCOPED_TRACE(row.sw);
        Sent();
        // The trailing 1 limits the forced word to one APDU, so each row starts with a card that
        // answers normally.
        ASSERT_EQ(key().control(std::string("force-sw ") + row.sw + " 1").substr(0, 2), "OK");
        std::vector<uint8_t> out;
        EXPECT_EQ(CodeText(host().GetProperty(CP_CARD_SERIAL_NO, &out)), CodeText(expected));
        // One APDU shows that the serial was asked of the card again, not taken from the earlier
        // read, and that the failure was not retried.
        EXPECT_EQ(Sent().size(), 1u);
    }
    // The card answers normally again.
    std::vector<uint8_t> again;
    EXPECT_EQ(host().GetProperty(CP_CARD_SERIAL_NO, &again), 0u);
    // The same serial as before shows that no forced failure left a stale answer or a broken
    // context behind.
    EXPECT_EQ(again, serial);
}

// Runs each test once per token kind, with TokenName making the suffix that tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Tokens, MdPropertiesTest, kBothTokens, TokenName);

}  // namespace
}  // namespace mdtest
