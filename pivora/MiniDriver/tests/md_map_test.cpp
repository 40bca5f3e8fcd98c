// The minidriver's error map, copy-out rule, key-spec conversions and roles,
// as tables: each row is a line of the minidriver's description.
#include <gtest/gtest.h>

#include <stdio.h>

#include <stdexcept>
#include <vector>

#include "LogLines.h"
#include "MdEntries.h"

namespace kymd::pivora {
namespace {

// For a code that the map must leave alone, both fields hold the same value.
struct MapRow {
    uint32_t code;
    DWORD expected;
};

// For card status words, the low 16 bits of the code hold the word itself: 0xE06163C1 carries
// 63C1. Of the 63Cx words, 63C0 means blocked and the tested x from 1 to F means a wrong PIN,
// while 63D0 lies just past that range and comes back unchanged.
TEST(MdMapResult, MiddlewareCodesAndCardStatusWordsBecomeWindowsCodes)
{
    const MapRow rows[] = {
        {0xE0600002, scard::E_NO_MEMORY},         {0xE0601003, scard::E_NO_MEMORY},
        {0xE060310B, scard::E_NO_MEMORY},         {0xE0600003, scard::E_COMM_DATA_LOST},
        {0xE0600004, scard::E_COMM_DATA_LOST},    {0xE0600005, scard::E_INSUFFICIENT_BUFFER},
        {0xE060300C, scard::E_INSUFFICIENT_BUFFER}, {0xE0600006, scard::W_WRONG_CHV},
        {0xE0600007, scard::E_INVALID_PARAMETER}, {0xE0601004, scard::E_INVALID_PARAMETER},
        {0xE0603004, scard::E_INVALID_PARAMETER}, {0xE0600008, scard::E_FILE_NOT_FOUND},
        {0xE0603107, scard::E_FILE_NOT_FOUND},    {0xE060310A, scard::E_FILE_NOT_FOUND},
        {0xE0600012, 80},                          {0xE0603109, 80},
        {0xE0600013, scard::E_UNSUPPORTED_FEATURE}, {0xE0600014, scard::W_SECURITY_VIOLATION},
        {0xE060001C, scard::E_INVALID_HANDLE},    {0xE0603005, scard::E_INVALID_HANDLE},
        {0xE060001D, 1114},                        {0xE0601000, 1114},
        {0xE0603100, 1114},                        {0xE0602003, scard::W_UNSUPPORTED_CARD},
        {0xE0603001, scard::W_UNSUPPORTED_CARD},  {0xE060300F, scard::W_CHV_BLOCKED},
        {0xE060301A, scard::E_DIR_NOT_FOUND},     {0xE060301B, 145},
        {0xE0603105, scard::E_NO_KEY_CONTAINER},  {0xE0603108, scard::E_WRITE_TOO_MANY},
        // Anything else passes unchanged.
        {0xE0600001, 0xE0600001},                 {0xE0607001, 0xE0607001},
        {0xE06190F0, 0xE06190F0},                 {0x12345678, 0x12345678},
        // The minidriver's own Windows codes pass too.
        {scard::E_INVALID_PARAMETER, scard::E_INVALID_PARAMETER}, {122, 122}, {1306, 1306}, {8, 8},
        // Card status words.
        {0xE06163C0, scard::W_CHV_BLOCKED},       {0xE06163C1, scard::W_WRONG_CHV},
        {0xE06163C2, scard::W_WRONG_CHV},         {0xE06163CF, scard::W_WRONG_CHV},
        {0xE0616982, scard::W_SECURITY_VIOLATION}, {0xE0616983, scard::W_CHV_BLOCKED},
        {0xE0616984, scard::W_WRONG_CHV},         {0xE0616A84, scard::E_INVALID_PARAMETER},
        {0xE0616A88, scard::E_DIR_NOT_FOUND},     {0xE0616A8E, 145},
        {0xE0616A91, scard::E_NO_KEY_CONTAINER},  {0xE0616A92, 80},
        {0xE0616A93, scard::E_FILE_NOT_FOUND},    {0xE0616A80, 0xE0616A80},
        {0xE06163D0, 0xE06163D0},                 {0xE0616A82, 0xE0616A82},
    };
    for (const MapRow& row : rows) {
        // The checks don't stop the loop, so the trace names the code in hex for each row that
        // fails.
        SCOPED_TRACE(::testing::Message() << std::hex << row.code);
        EXPECT_EQ(MDMapResult(row.code), row.expected);
    }
}

// The arguments are the buffer size, the buffer, the value's length, the returned length and the
// value. The calls share one buffer and one length, so their order matters: the refused copy has
// to run while the buffer is still all zeros.
TEST(MdCopyOut, NullLengthShortBufferSizeQueryAndCopy)
{
    const uint8_t value[4] = {1, 2, 3, 4};
    uint8_t out[8] = {};
    DWORD len = 0;
    // A null length pointer is refused even though the 8-byte buffer could hold the 4 bytes.
    EXPECT_EQ(MDCopyOut(8, out, 4, nullptr, value), scard::E_INVALID_PARAMETER);
    // Three bytes can't hold four: the call fails with 122 but still reports the 4 bytes needed,
    // so a caller can allocate and retry.
    EXPECT_EQ(MDCopyOut(3, out, 4, &len, value), 122u);
    EXPECT_EQ(len, 4u);
    // The value starts with 1, so a zero here shows that the short buffer didn't get a partial
    // copy.
    EXPECT_EQ(out[0], 0u);
    // Cleared so that the 4 checked next must come from the size query and not from the failed
    // call before it.
    len = 0;
    // A null buffer of size 0 asks for the length and succeeds, unlike a real buffer that is too
    // short.
    EXPECT_EQ(MDCopyOut(0, nullptr, 4, &len, value), 0u);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(MDCopyOut(8, out, 4, &len, value), 0u);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(memcmp(out, value, 4), 0);
}

// keySpec goes in and tokenKeySpec is what the call leaves in its place. The last two fields count
// only when result is 0.
struct AlgSpecRow {
    DWORD keySpec;
    DWORD bits;
    DWORD result;
    uint32_t tokenKeySpec;
    uint32_t algSpec;
};

// An algorithm spec holds the bit length in its high 16 bits and the key type in its low 16:
// 0x08000001 is 2048 bits of type 1, and 0x02090105 is 521 bits of type 261. Key specs 1 and 2
// need an explicit size, so 0 bits is unsupported there, while 3 to 8 have one fixed size and
// accept 0 for it.
TEST(MdKeyKinds, KeySpecsAndBitsBecomeTheTokensAlgorithmSpecs)
{
    const AlgSpecRow rows[] = {
        {0, 2048, scard::E_INVALID_PARAMETER, 0, 0},
        {1, 1024, 0, 1, 0x04000001},
        {1, 2048, 0, 1, 0x08000001},
        {2, 4096, 0, 2, 0x10000001},
        {1, 3072, scard::E_UNSUPPORTED_FEATURE, 0, 0},
        {2, 0, scard::E_UNSUPPORTED_FEATURE, 0, 0},
        {3, 0, 0, 2, 0x01000103},
        {3, 256, 0, 2, 0x01000103},
        {3, 384, scard::E_UNSUPPORTED_FEATURE, 0, 0},
        {4, 0, 0, 2, 0x01800104},
        {5, 521, 0, 2, 0x02090105},
        {6, 0, 0, 1, 0x01000103},
        {7, 384, 0, 1, 0x01800104},
        {8, 0, 0, 1, 0x02090105},
        {9, 256, scard::E_INVALID_PARAMETER, 0, 0},
    };
    for (const AlgSpecRow& row : rows) {
        SCOPED_TRACE(::testing::Message() << "key spec " << row.keySpec << ", " << row.bits << " bits");
        // The call overwrites its key spec, so it gets a copy: 3 goes in and 2 comes out.
        DWORD keySpec = row.keySpec;
        uint32_t algSpec = 0;
        EXPECT_EQ(MDKeySpecToAlgSpec(row.bits, &keySpec, &algSpec), row.result);
        if (row.result == 0) {
            EXPECT_EQ(keySpec, row.tokenKeySpec);
            EXPECT_EQ(algSpec, row.algSpec);
        }
    }
}

TEST(MdKeyKinds, TheTableGivesTokenKeySpecKeyTypeMagicAndSize)
{
    // Magic and bits are 0 for key specs 1 and 2, whose size the key spec alone doesn't fix.
    struct Row {
        DWORD keySpec;
        uint32_t tokenKeySpec, keyType;
        ULONG magic;
        uint32_t bits;
    };
    const Row rows[] = {
        {1, 1, 1, 0, 0},
        {2, 2, 1, 0, 0},
        {3, 2, 259, 0x31534345, 256},
        {4, 2, 260, 0x33534345, 384},
        {5, 2, 261, 0x35534345, 521},
        {6, 1, 259, 0x314B4345, 256},
        {7, 1, 260, 0x334B4345, 384},
        {8, 1, 261, 0x354B4345, 521},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.keySpec);
        uint32_t spec = 0, type = 0;
        ASSERT_EQ(MDKeySpecToTokenKeySpec(row.keySpec, &spec, &type), 0u);
        EXPECT_EQ(spec, row.tokenKeySpec);
        EXPECT_EQ(type, row.keyType);
        const MDKeySpecRow* r = MDKeySpecRowOf(row.keySpec);
        // Stops the test here on a null row, because the next lines dereference it.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->blobMagic, row.magic);
        EXPECT_EQ(r->u4Bits, row.bits);
        // The reverse lookup must return the very same table entry, so each pair of token key spec
        // and key type has to be unique: (2, 259) leads back to 3 and (1, 259) to 6.
        EXPECT_EQ(MDKeySpecRowOfKey(row.tokenKeySpec, row.keyType), r);
    }
    uint32_t spec = 0, type = 0;
    // 0 and 9 are the nearest values on either side of the valid range 1 to 8.
    EXPECT_EQ(MDKeySpecToTokenKeySpec(0, &spec, &type), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(MDKeySpecToTokenKeySpec(9, &spec, &type), scard::E_INVALID_PARAMETER);
}

// Both lookups give the same identifier for the same hash: 0x800C and "sha256" each yield
// 0x80000003. Names match whatever their case but only as a whole, so "SHA" and "SHA2560" fail,
// and a null name returns false.
TEST(MdKeyKinds, HashIdentifiersAndNames)
{
    const struct {
        ALG_ID alg;
        bool ok;
        uint32_t id;
    } algs[] = {{0x8004, true, 0x80000002}, {0x8008, true, 0x80000007}, {0x800C, true, 0x80000003},
                {0x800D, true, 0x80000004}, {0x800E, true, 0x80000005}, {0x8001, false, 0},
                {0x8003, false, 0},         {0, false, 0}};
    for (const auto& a : algs) {
        uint32_t id = 0;
        EXPECT_EQ(MDCalgToHashAlgId(a.alg, &id), a.ok) << std::hex << a.alg;
        if (a.ok) {
            EXPECT_EQ(id, a.id);
        }
    }
    const struct {
        LPCWSTR name;
        bool ok;
        uint32_t id;
    } names[] = {{u"SHA1", true, 0x80000002},   {u"sha256", true, 0x80000003}, {u"Sha384", true, 0x80000004},
                 {u"SHA512", true, 0x80000005}, {u"MD5", false, 0},            {u"SHA", false, 0},
                 {u"SHA2560", false, 0},        {nullptr, false, 0}};
    for (const auto& n : names) {
        uint32_t id = 0;
        EXPECT_EQ(MDHashNameToHashAlgId(n.name, &id), n.ok);
        if (n.ok) {
            EXPECT_EQ(id, n.id);
        }
    }
}

TEST(MdRoles, RolesBecomeTokenPinIdsAndPinIdSetsArePinSets)
{
    // Indexed by role: roles 1 to 3 give the single bit 1 << role, so role 3 gives 8, and the
    // other roles tested give 0.
    const uint32_t expected[] = {0, 2, 4, 8, 0, 0, 0};
    for (PIN_ID role = 0; role < 7; ++role) EXPECT_EQ(MDRoleToTokenPinId(role), expected[role]) << role;
    EXPECT_EQ(MDAuthStateToPinSet(0x02), CreatePinSet(ROLE_USER));
    EXPECT_EQ(MDAuthStateToPinSet(0x04 | 0x08), CreatePinSet(ROLE_ADMIN) | CreatePinSet(ROLE_PUK));
    // 0xF1 has every bit of the low byte except 0x02, 0x04 and 0x08, so bits that belong to no
    // role add nothing to the set.
    EXPECT_EQ(MDAuthStateToPinSet(0xF1), 0u);
}

// What an exception escaping an entry point's body becomes, and the lines the
// guard logs around it: the middleware code goes through the error map.
struct EscapeRow {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*raise)();
    uint32_t code;   // the middleware code logged as old
    // What the caller of MDCall gets, after the error map. 0xE0600FFF has no entry there, so it
    // stays the same.
    DWORD mapped;
};

TEST(MdCall, AnEscapingExceptionBecomesAMappedCodeAndEndsTheCallInTheLog)
{
    const EscapeRow rows[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, 0xE0600002, scard::E_NO_MEMORY},
        {"a library exception", [] { throw std::runtime_error("escaped"); }, 0xE0600FFF, 0xE0600FFF},
        {"a thrown value", [] { throw 7; }, 0xE0600FFF, 0xE0600FFF},
    };
    pivtest::LogLines log;
    for (const EscapeRow& row : rows) {
        // The return type is spelled out because the body's 0 would otherwise make it int. That
        // return is never reached, since every raise throws.
        EXPECT_EQ(MDCall("CardEscape", [&]() -> uint32_t {
                      row.raise();
                      return 0;
                  }),
                  row.mapped)
            << row.name;
        // Draining after each call leaves the next row with only its own two lines.
        const std::vector<pivtest::LogLine> lines = log.Drain();
        ASSERT_EQ(lines.size(), 2u) << row.name;
        EXPECT_EQ(lines[0].level, 1);
        EXPECT_EQ(lines[0].file, "MdEntries.h");
        EXPECT_EQ(lines[0].message, "MD CardEscape enter");
        char leave[80];
        // The mapped code comes first and the middleware code second; for a thrown value both read
        // 0xE0600FFF.
        snprintf(leave, sizeof leave, "MD CardEscape leave with 0x%08X (old: 0x%08X)", unsigned(row.mapped),
                 unsigned(row.code));
        // A failing call ends at level 3, a successful one at level 1 like the enter line.
        EXPECT_EQ(lines[1].level, 3);
        EXPECT_EQ(lines[1].file, "MdResult.cpp");
        EXPECT_EQ(lines[1].message, leave) << row.name;
    }
    EXPECT_EQ(MDCall("CardFine", [] { return 0u; }), 0u);
    const std::vector<pivtest::LogLine> lines = log.Drain();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, 1);
    // On success the code is printed with two digits and without the old code.
    EXPECT_EQ(lines[1].message, "MD CardFine leave with 0x00");
}

}  // namespace
}  // namespace kymd::pivora
