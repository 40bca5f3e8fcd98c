// Base64 (RFC 4648 vectors, OpenSSL's encoder as a peer) and the
// callback-driven TLV parser.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <string>

#include "KyBase64.h"
#include "KyCommon.h"
#include "KyTlv.h"
#include "fmt_test_support.h"

namespace {

using fmt::Bytes;
using fmt::FromHex;
using fmt::ToHex;

// The 64-byte buffer must also hold the terminator, so texts of up to 45 bytes fit (60 characters
// and a zero). The returned length leaves the terminator out.
std::string Encode(const std::string& text)
{
    char out[64];
    uint32_t n = KyBase64Encode(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()),
                                out, sizeof out);
    return std::string(out, n);
}

TEST(KyBase64Encode, Rfc4648Vectors)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) EXPECT_EQ(Encode(v.first), v.second) << v.first;
}

TEST(KyBase64Encode, OutputRoomAndArguments)
{
    const uint8_t ab[] = {'a', 'b'};
    char out[8];
    memset(out, 'x', sizeof out);
    // Two bytes become four characters, and the terminator needs a fifth byte. A room of 5 is
    // therefore just enough, and a room of 4 gives 0 rather than a cut text.
    EXPECT_EQ(KyBase64Encode(ab, 2, out, 5), 4u);
    EXPECT_STREQ(out, "YWI=");
    EXPECT_EQ(KyBase64Encode(ab, 2, out, 4), 0u);
    EXPECT_EQ(KyBase64Encode(ab, 0, out, 8), 0u);
    EXPECT_EQ(KyBase64Encode(nullptr, 2, out, 8), 0u);
    EXPECT_EQ(KyBase64Encode(ab, 2, nullptr, 8), 0u);
}

TEST(KyBase64Encode, AgreesWithOpenSslOnRandomData)
{
    std::mt19937 rng(7);
    // Steps of 7 from 1 give 1, 8, 15 and so on, whose remainders by 3 are 1, 2, 0 in turn, so
    // each padding form is compared. The fixed seed makes a failure repeatable.
    for (uint32_t len = 1; len < 300; len += 7) {
        Bytes data(len);
        for (auto& b : data) b = uint8_t(rng());
        std::string ours(len * 2 + 8, '\0');
        uint32_t n = KyBase64Encode(data.data(), len, &ours[0], uint32_t(ours.size()));
        std::string peer(len * 2 + 8, '\0');
        int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&peer[0]), data.data(), int(len));
        EXPECT_EQ(ours.substr(0, n), peer.substr(0, size_t(m))) << len;
    }
}

TEST(KyBase64EncodeEx, OtherAlphabetAndNoPadding)
{
    const char* urlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // These bits split into 62, 63, 62, 63 and then 63, 32, so the two characters that differ from
    // the standard alphabet both appear. Without padding that is six characters; with it, two
    // equals signs fill the last group.
    const uint8_t data[] = {0xFB, 0xFF, 0xBF, 0xFE};
    char out[16];
    EXPECT_EQ(KyBase64EncodeEx(data, 4, urlSafe, 0, out, sizeof out), 6u);
    EXPECT_STREQ(out, "-_-__g");
    EXPECT_EQ(KyBase64EncodeEx(data, 4, urlSafe, 1, out, sizeof out), 8u);
    EXPECT_STREQ(out, "-_-__g==");
    EXPECT_EQ(KyBase64EncodeEx(data, 4, "ABC", 1, out, sizeof out), 0u);  // not 64 characters
}

// KyTlvNode is packed: read its members by value, never by reference.
KyTlvNode* ChildOf(const KyTlvNode* n) { return n->child; }
KyTlvNode* ParentOf(const KyTlvNode* n) { return n->parent; }
const uint8_t* ValueOf(const KyTlvNode* n) { return n->value; }
uint32_t LengthOf(const KyTlvNode* n) { return n->length; }

// Frees the list when the scope ends, also when an ASSERT leaves the test early.
struct TlvList {
    KyTlvNode* head = nullptr;
    ~TlvList() { KyTlvFreeList(&head); }
};

// Three null callbacks select the built-in ones. The caller owns the parser and releases it with
// KyTlvFreeParser.
KyTlvParser* DefaultParser()
{
    KyTlvParser* p = nullptr;
    EXPECT_EQ(KyTlvCreateParser(nullptr, nullptr, nullptr, &p), KY_OK);
    return p;
}

TEST(KyTlvParse, ConstructedAndSiblings)
{
    KyTlvParser* parser = DefaultParser();
    // Three elements lie side by side: 70 holding a 5A, then 5F20, then 9F1F with its length in
    // the longer form 81 01.
    Bytes data = FromHex("70 03 5A 01 01 5F 20 02 41 42 9F 1F 81 01 07");
    TlvList list;
    ASSERT_EQ(KyTlvParse(parser, data.data(), uint32_t(data.size()), &list.head), KY_OK);
    KyTlvNode* n70 = list.head;
    ASSERT_NE(n70, nullptr);
    EXPECT_EQ(uint32_t(n70->tag), 0x70u);
    // A constructed node carries its content as children and has no value of its own.
    EXPECT_EQ(ValueOf(n70), nullptr);
    KyTlvNode* n5a = ChildOf(n70);
    ASSERT_NE(n5a, nullptr);
    EXPECT_EQ(uint32_t(n5a->tag), 0x5Au);
    EXPECT_EQ(ParentOf(n5a), n70);
    EXPECT_EQ(ToHex(ValueOf(n5a), LengthOf(n5a)), "01");
    KyTlvNode* n5f20 = KyTlvFind(list.head, 0x5F20);
    ASSERT_NE(n5f20, nullptr);
    EXPECT_EQ(ToHex(ValueOf(n5f20), LengthOf(n5f20)), "4142");
    KyTlvNode* n9f1f = KyTlvFind(list.head, 0x9F1F);
    ASSERT_NE(n9f1f, nullptr);
    // Two tag bytes and two length bytes, 81 and 01.
    EXPECT_EQ(int(n9f1f->headerLen), 4);
    EXPECT_EQ(KyTlvFind(list.head, 0x5A), nullptr);  // only along the top list
    EXPECT_EQ(KyTlvFreeParser(&parser), KY_OK);
    EXPECT_EQ(parser, nullptr);
}

TEST(KyTlvParse, MalformedInputs)
{
    KyTlvParser* parser = DefaultParser();
    // 70 n (70 n ( ... )) deeper than the limit, built from the inside out.
    Bytes inner = FromHex("5A 01 01");
    for (uint32_t i = 0; i < KY_TLV_MAX_DEPTH + 2; ++i) {
        Bytes outer = {0x70, uint8_t(inner.size())};
        // Above 127 the length needs the prefix 81. One length byte then reaches 255, which
        // suffices for 106 wrappings starting from 3 bytes; a much larger KY_TLV_MAX_DEPTH would
        // need the next form here.
        if (inner.size() > 127) outer = {0x70, 0x81, uint8_t(inner.size())};
        outer.insert(outer.end(), inner.begin(), inner.end());
        inner = outer;
    }
    const std::pair<const char*, Bytes> cases[] = {
        {"value past the end", FromHex("5A 02 01")},
        {"constructed child past its parent", FromHex("70 03 5A 02 01")},
        {"length field cut", FromHex("5A 82 01")},
        {"one byte", FromHex("5A")},
        {"five length bytes", FromHex("5A 85 00 00 00 00 01 AA")},
        {"nesting past the limit", inner},
    };
    for (const auto& c : cases) {
        TlvList list;
        EXPECT_EQ(KyTlvParse(parser, c.second.data(), uint32_t(c.second.size()), &list.head),
                  KYR_BAD_DATA)
            << c.first;
        // A refused input must leave no partial list, even when its first elements were sound.
        EXPECT_EQ(list.head, nullptr) << c.first;
    }
    TlvList list;
    EXPECT_EQ(KyTlvParse(nullptr, inner.data(), 3, &list.head), KYR_BAD_PARAM);
    EXPECT_EQ(KyTlvParse(parser, nullptr, 3, &list.head), KYR_BAD_PARAM);
    KyTlvFreeParser(&parser);
}

// Returns the header size, or 0 to refuse the data, and reports the value length through node. The
// test for len < 2 comes first so that len - 2 cannot wrap around.
uint32_t FixedTwoByteHeader(const uint8_t* data, uint32_t len, uint32_t* tag, KyTlvNode* node,
                            uint32_t* constructed)
{
    // A card format: one tag byte, one length byte, never constructed.
    if (len < 2 || data[1] > len - 2) return 0;
    *tag = data[0];
    *constructed = 0;
    node->length = data[1];
    return 2;
}

TEST(KyTlvCreateParser, CallbacksAllOrNone)
{
    KyTlvParser* p = nullptr;
    // A set with some callbacks missing is refused instead of being filled up with the built-in
    // ones.
    EXPECT_EQ(KyTlvCreateParser(FixedTwoByteHeader, nullptr, nullptr, &p), KYR_BAD_PARAM);
    EXPECT_EQ(KyTlvCreateParser(nullptr, nullptr, nullptr, nullptr), KYR_BAD_PARAM);
    ASSERT_EQ(KyTlvCreateParser(FixedTwoByteHeader, KyTlvDefaultTagWriter, KyTlvDefaultLengthWriter, &p),
              KY_OK);
    Bytes data = FromHex("70 03 5A 01 01");
    TlvList list;
    ASSERT_EQ(KyTlvParse(p, data.data(), uint32_t(data.size()), &list.head), KY_OK);
    EXPECT_EQ(ChildOf(list.head), nullptr);  // this parser sees no constructed values
    // The same bytes under the default parser give a child 5A; here they stay the plain value of
    // 70.
    EXPECT_EQ(ToHex(ValueOf(list.head), LengthOf(list.head)), "5A0101");
    EXPECT_EQ(KyTlvFreeParser(&p), KY_OK);
    // The first call set p to null, so a second one is reported as a bad parameter and frees
    // nothing twice.
    EXPECT_EQ(KyTlvFreeParser(&p), KYR_BAD_PARAM);
}

TEST(KyTlvWriters, TagAndLengthForms)
{
    uint8_t out[8];
    EXPECT_EQ(KyTlvDefaultTagWriter(0x5F20, out), 2u);
    EXPECT_EQ(ToHex(out, 2), "5F20");
    EXPECT_EQ(KyTlvDefaultTagWriter(0x70, out), 1u);
    const std::pair<uint32_t, const char*> lengths[] = {
        {0x7F, "7F"}, {0x80, "8180"}, {0x1234, "821234"}, {0x123456, "83123456"},
        {0x12345678, "8412345678"},
    };
    for (const auto& l : lengths) {
        uint32_t n = KyTlvDefaultLengthWriter(l.first, out);
        EXPECT_EQ(ToHex(out, n), l.second);
        // A null output only asks for the size, which must equal the number of bytes really
        // written.
        EXPECT_EQ(KyTlvDefaultLengthWriter(l.first, nullptr), n);
    }
}

} // namespace
