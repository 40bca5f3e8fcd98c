// The customer configuration: documents packed into real KYAR archives and
// read back section by section; a table of documents and what each gives.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "CustImpCommon.h"
#include "CustImpMiniApi.h"
#include "KyArchive/KyArchive.h"
#include "KyCommon.h"
#include "MiniConfig.h"
#include "MiniResult.h"
#include "TestFiles.h"

using namespace ViZevuDorera;

namespace {

// The opening shared by the documents that Document builds: declaration, root and a list of two
// languages with en_US as default. The root stays open until Document closes it.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n"
                     "<langIds default=\"en_US\"><langId>en_US</langId><langId>de_DE</langId></langIds>\n";

// A list of n equal entries under the given key. n = 0 gives an empty list, which WithAtrs uses
// for documents with PIV entries only.
std::string Atr(int n, const char* key, const char* atrHex)
{
    std::string s = std::string("<list name=\"") + key + "\" class=\"binary\">";
    for (int i = 0; i < n; ++i) s += std::string("<binary value=\"") + atrHex + "\"/>";
    return s + "</list>\n";
}

// A mask list has the same markup as an ATR list, so the two helpers differ only in what the call
// site says.
std::string Mask(int n, const char* key, const char* maskHex)
{
    return Atr(n, key, maskHex);
}

// Every key of the three sections, one PIV ATR entry.
std::string FullBody()
{
    // Other tests change this text by searching for exact pieces of it, such as value="0x06" or
    // the whole ATR list. An edit here has to be followed in the Replace calls, and a piece that
    // is searched for must not appear earlier a second time.
    return std::string("<config module=\"common\">\n"
                       "<string name=\"CFG_CUSTOMER_ID\"><en_US>Customer A</en_US></string>\n"
                       "<string name=\"CFG_CSP_NAME\"><en_US>CSP</en_US></string>\n"
                       "<string name=\"CFG_KSP_NAME\"><en_US>KSP</en_US></string>\n"
                       "<string name=\"CFG_MANUFATURER_SHORT_NAME\"><en_US>Maker</en_US></string>\n"
                       "<string name=\"CFG_P11_LIB_DESC\"><en_US>Library</en_US></string>\n"
                       "<string name=\"CFG_P11_SLOT_DESC\"><en_US>Slot</en_US></string>\n"
                       "<string name=\"CFG_DEFAULT_LABEL_NAME\"><en_US>Label</en_US></string>\n") +
           Atr(1, "CFG_PIV_SCARD_ATR", "3B8001") + Mask(1, "CFG_PIV_SCARD_ATR_MASK", "FFFF0F") +
           "</config>\n<config module=\"tokens\">\n"
           "<u1 name=\"CFG_XTOKEN_MIN_PIN_LEN\" value=\"0x04\"/>\n"
           "<u1 name=\"CFG_XTOKEN_MAX_PIN_LEN\" value=\"0x10\"/>\n"
           "<binary name=\"CFG_XTOKEN_DEFAULT_USER_PIN\" value=\"31323334\"/>\n"
           "<binary name=\"CFG_XTOKEN_DEFAULT_SO_PIN\" value=\"3132333435\"/>\n"
           "<u1 name=\"CFG_PIV_MIN_PIN_LEN\" value=\"0x06\"/>\n"
           "<u1 name=\"CFG_PIV_MAX_PIN_LEN\" value=\"0x08\"/>\n"
           "<binary name=\"CFG_PIV_DEFAULT_USER_PIN\" value=\"313233343536\"/>\n"
           "<u1 name=\"CFG_PIV_MIN_PUK_LEN\" value=\"0x08\"/>\n"
           "<u1 name=\"CFG_PIV_MAX_PUK_LEN\" value=\"0x08\"/>\n"
           "<binary name=\"CFG_PIV_DEFAULT_PUK\" value=\"3132333435363738\"/>\n"
           "<u1 name=\"CFG_PIV_MIN_SO_KEY_LEN\" value=\"0x10\"/>\n"
           "<u1 name=\"CFG_PIV_MAX_SO_KEY_LEN\" value=\"0x20\"/>\n"
           "<binary name=\"CFG_PIV_DEFAULT_SO_KEY\" value=\"000102030405060708090A0B0C0D0E0F1011121314151617\"/>\n"
           "<u1 name=\"CFG_PIV_ENABLE_EXTAUTH\" value=\"0x01\"/>\n"
           "<u1 name=\"CFG_PIV_DEFAULT_AUTHALG\" value=\"0x03\"/>\n"
           "</config>\n";
}

// Adds the shared opening and the closing root tag around the config elements.
std::string Document(const std::string& body)
{
    return kHead + body + "</root>\n";
}

// Changes the first hit only. Text that is not found is reported as a test failure, so a case
// whose search text has gone stale cannot pass unnoticed with the unchanged document.
std::string Replace(std::string s, const std::string& from, const std::string& to)
{
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// The result and the content of each section, side by side, so a test can check that a failure in
// one leaves the others alone.
struct Loaded {
    KyResult common, xtoken, piv;
    CustCommonConfig c;
    CustXTokenConfig x;
    CustPivConfig p;
};

Loaded LoadAll(const std::string& archivePath)
{
    // Starts zeroed, and the three loads run whatever the others return.
    Loaded l{};
    l.common = LoadCommonConfig(archivePath.c_str(), &l.c);
    l.xtoken = LoadXTokenConfig(archivePath.c_str(), &l.x);
    l.piv = LoadPivConfig(archivePath.c_str(), &l.p);
    return l;
}

// Looks at the raw bytes, so a leftover in a member that no test names is found as well.
template <typename T>
bool AllZero(const T& v)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
    for (size_t i = 0; i < sizeof v; ++i)
        if (b[i]) return false;
    return true;
}

class ConfigTest : public ::testing::Test {
protected:
    // The assertion keeps the test body from running when the common library does not start. gtest
    // builds a new fixture for each test, so the folder in dir_ is not shared between tests.
    void SetUp() override { ASSERT_EQ(KyCommonInit(), 0u); }
    void TearDown() override { KyCommonFinal(); }
    pivtest::TempDir dir_;
};

// Follows one value of each kind from the XML text to its field: strings, numbers in 0x form,
// binary in hex, and the ATR and mask lists.
TEST_F(ConfigTest, FullDocumentFillsEverySection)
{
    Loaded l = LoadAll(pivtest::MakeArchive(dir_.path(), Document(FullBody())));
    ASSERT_EQ(l.common, 0u);
    ASSERT_EQ(l.xtoken, 0u);
    ASSERT_EQ(l.piv, 0u);
    EXPECT_STREQ(l.c.customerId, "Customer A");
    EXPECT_STREQ(l.c.cspName, "CSP");
    EXPECT_STREQ(l.c.slotDescription, "Slot");
    ASSERT_EQ(l.c.atrCount, 1u);
    // The type comes from the key of the list that held the entry; FullBody has only the PIV list.
    EXPECT_EQ(l.c.tokenType[0], KY_TOKEN_TYPE_PIV);
    uint32_t atrLen = l.c.atrs[0].atrLen;  // packed: copied before gtest takes a reference
    EXPECT_EQ(atrLen, 3u);
    EXPECT_EQ(memcmp(l.c.atrs[0].atr, "\x3B\x80\x01", 3), 0);
    EXPECT_EQ(memcmp(l.c.atrs[0].mask, "\xFF\xFF\x0F", 3), 0);
    EXPECT_EQ(l.x.minPinLen, 4u);
    // Lengths count decoded bytes: the 10 hex digits 3132333435 give 5.
    EXPECT_EQ(l.x.defaultSoPinLen, 5u);
    // One label in the common part of the document serves the xToken section here and the PIV
    // section below.
    EXPECT_STREQ(l.x.defaultLabel, "Label");
    EXPECT_EQ(l.p.maxPinLen, 8u);
    EXPECT_EQ(l.p.defaultUserPinLen, 6u);
    // The hex digits 313233343536 decode to the characters "123456".
    EXPECT_EQ(memcmp(l.p.defaultUserPin, "123456", 6), 0);
    // 48 hex digits, the bytes 00 to 17, make 24.
    EXPECT_EQ(l.p.defaultSoKeyLen, 24u);
    EXPECT_EQ(l.p.defaultAuthAlg, 3);
    EXPECT_EQ(l.p.enableExtAuth, 1);
    EXPECT_STREQ(l.p.defaultLabel, "Label");
    // FullBody has no entry for this library, and its absence gives an empty string without
    // failing the section.
    EXPECT_STREQ(l.p.confirmLibrary, "");
}

// Documents that change one thing, and what each section gives.
struct DocumentCase {
    // Printed through SCOPED_TRACE, so a failing row can be found by its text.
    const char* what;
    std::string document;
    // The expected result of each load; 0 is success.
    KyResult common, xtoken, piv;
};

// pivMasks below 0 means one mask per PIV ATR; another value makes the two lists differ in length.
// The second ATR byte is 00 for xToken and 01 for PIV entries, so a test can tell them apart after
// loading.
std::string WithAtrs(int xtoken, int piv, int pivMasks = -1)
{
    // The searched text is built with the same helpers and arguments as in FullBody, so it matches
    // character for character.
    std::string body = Replace(FullBody(), Atr(1, "CFG_PIV_SCARD_ATR", "3B8001") +
                                               Mask(1, "CFG_PIV_SCARD_ATR_MASK", "FFFF0F"),
                               Atr(xtoken, "CFG_XTOKEN_SCARD_ATR", "3B00") +
                                   Mask(xtoken, "CFG_XTOKEN_SCARD_ATR_MASK", "FF00") +
                                   Atr(piv, "CFG_PIV_SCARD_ATR", "3B01") +
                                   Mask(pivMasks < 0 ? piv : pivMasks, "CFG_PIV_SCARD_ATR_MASK", "FFFF"));
    return Document(body);
}

// Short form for the table: the result of a document that parses as XML but breaks the rules of
// the configuration format.
const KyResult kBad = KY_ERR_BAD_DATA;

std::vector<DocumentCase> Cases()
{
    std::string full = Document(FullBody());
    // One string of 65 characters is too much for the customer id, and only the general section
    // fails by it.
    std::string longId(65, 'x');
    // A format error anywhere fails all three sections, even when the item belongs to one. A
    // missing or oversized item fails only the section that needs it. ATRs of both types share 16
    // places: 2 + 14 fit, 3 + 14 do not. In the 34-byte case ATR and mask both get 68 digits, so
    // their lengths agree and the size itself is what is refused.
    return {
        {"u1 without 0x", Replace(full, "value=\"0x06\"", "value=\"06\""), kBad, kBad, kBad},
        {"u1 of 0x100", Replace(full, "value=\"0x06\"", "value=\"0x100\""), kBad, kBad, kBad},
        {"u1 of bare 0x", Replace(full, "value=\"0x06\"", "value=\"0x\""), kBad, kBad, kBad},
        {"odd binary", Replace(full, "value=\"313233343536\"", "value=\"31323\""), kBad, kBad, kBad},
        {"unknown class", Replace(full, "<u1 name=\"CFG_PIV_MIN_PUK_LEN\"", "<u8 name=\"CFG_PIV_MIN_PUK_LEN\""),
         kBad, kBad, kBad},
        {"item without name", Replace(full, "<u1 name=\"CFG_PIV_MIN_PUK_LEN\"", "<u1 nam=\"CFG_PIV_MIN_PUK_LEN\""),
         kBad, kBad, kBad},
        {"list without class", Replace(full, "class=\"binary\"", ""), kBad, kBad, kBad},
        {"string in an unlisted language",
         Replace(full, "<en_US>CSP</en_US>", "<en_US>CSP</en_US><fr_FR>CSP</fr_FR>"), kBad, kBad, kBad},
        {"empty string", Replace(full, "<en_US>CSP</en_US>", "<en_US></en_US>"), kBad, kBad, kBad},
        {"no declaration", Replace(full, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", ""), kBad, kBad, kBad},
        {"other encoding", Replace(full, "UTF-8", "ISO-8859-1"), kBad, kBad, kBad},
        {"langIds without en_US", Replace(full, "<langId>en_US</langId>", ""), kBad, kBad, kBad},
        {"default language unlisted", Replace(full, "default=\"en_US\"", "default=\"it_IT\""), kBad, kBad, kBad},
        {"foreign element under root",
         Replace(full, "<config module=\"common\">", "<other/><config module=\"common\">"), kBad, kBad, kBad},
        {"config without module", Replace(full, "<config module=\"tokens\">", "<config>"), kBad, kBad, kBad},
        {"malformed XML", Replace(full, "</root>", "<root>"), KYR_XML_PARSE, KYR_XML_PARSE, KYR_XML_PARSE},
        {"missing slot description empties only the general section",
         Replace(full, "<string name=\"CFG_P11_SLOT_DESC\"><en_US>Slot</en_US></string>", ""),
         KY_ERR_NOT_FOUND, 0, 0},
        {"missing PUK empties only the PIV section",
         Replace(full, "<binary name=\"CFG_PIV_DEFAULT_PUK\" value=\"3132333435363738\"/>", ""), 0, 0,
         KY_ERR_NOT_FOUND},
        {"over-long customer id",
         Replace(full, "<en_US>Customer A</en_US>", "<en_US>" + longId + "</en_US>"), KY_ERR_BUFFER_TOO_SMALL, 0, 0},
        {"3 xToken and 14 PIV ATRs fit 16 no more", WithAtrs(3, 14), KY_ERR_BUFFER_TOO_SMALL, 0, 0},
        {"16 ATRs fit", WithAtrs(2, 14), 0, 0, 0},
        {"17 PIV ATRs", WithAtrs(0, 17), KY_ERR_BUFFER_TOO_SMALL, 0, 0},
        {"5 ATRs and 4 masks", WithAtrs(0, 5, 4), KY_ERR_NOT_FOUND, 0, 0},
        {"ATR and mask of different lengths",
         Replace(full, "value=\"FFFF0F\"", "value=\"FFFF\""), KY_ERR_ATR_LENGTH, 0, 0},
        {"ATR of 34 bytes",
         Replace(Replace(full, "value=\"FFFF0F\"", "value=\"" + std::string(68, 'F') + "\""), "value=\"3B8001\"",
                 "value=\"" + std::string(68, '3') + "\""),
         KY_ERR_ATR_LENGTH, 0, 0},
    };
}

TEST_F(ConfigTest, DocumentTable)
{
    // The checks in the loop do not abort, so one failing row does not hide the rows after it.
    for (const DocumentCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        Loaded l = LoadAll(pivtest::MakeArchive(dir_.path(), c.document));
        EXPECT_EQ(l.common, c.common);
        EXPECT_EQ(l.xtoken, c.xtoken);
        EXPECT_EQ(l.piv, c.piv);
        // A failed section must come back entirely zero, so no half-read PIN or key is left in it;
        // a result of 0 skips the check.
        EXPECT_TRUE(!l.common || AllZero(l.c));
        EXPECT_TRUE(!l.xtoken || AllZero(l.x));
        EXPECT_TRUE(!l.piv || AllZero(l.p));
    }
}

TEST_F(ConfigTest, SixteenAtrsKeepTheirOrderAndTypes)
{
    Loaded l = LoadAll(pivtest::MakeArchive(dir_.path(), WithAtrs(2, 14)));
    ASSERT_EQ(l.common, 0u);
    ASSERT_EQ(l.c.atrCount, 16u);
    // The two xToken entries take places 0 and 1, and the PIV entries start at 2.
    EXPECT_EQ(l.c.tokenType[0], KY_TOKEN_TYPE_XTOKEN);
    EXPECT_EQ(l.c.tokenType[1], KY_TOKEN_TYPE_XTOKEN);
    EXPECT_EQ(l.c.tokenType[2], KY_TOKEN_TYPE_PIV);
    // The last xToken entry, 3B00, and below it the first PIV entry, 3B01: the boundary between
    // the lists shows that ATRs and types moved together.
    EXPECT_EQ(l.c.atrs[1].atr[1], 0x00);
    EXPECT_EQ(l.c.atrs[2].atr[1], 0x01);
}

TEST_F(ConfigTest, DamagedOrMissingArchivesLeaveEverySectionEmpty)
{
    std::string damaged = dir_.path() + "/damaged.cfg";
    std::string good = pivtest::MakeArchive(dir_.path(), Document(FullBody()));
    std::string bytes = pivtest::ReadFile(good);
    // XOR with a value other than 0 is sure to change the byte, while the length of the archive
    // stays the same.
    bytes[bytes.size() / 2] ^= 0x5A;
    pivtest::WriteFile(damaged, bytes);
    // Begins with the four letters KYAR but has no archive after them. The third path, absent.cfg,
    // is never created.
    pivtest::WriteFile(dir_.path() + "/junk.cfg", "KYAR not really");
    for (std::string path : {damaged, dir_.path() + "/junk.cfg", dir_.path() + "/absent.cfg"}) {
        SCOPED_TRACE(path);
        Loaded l = LoadAll(path);
        // Only failure is asked for, not a certain code, since the three files are bad in
        // different ways.
        EXPECT_NE(l.common, 0u);
        EXPECT_NE(l.xtoken, 0u);
        EXPECT_NE(l.piv, 0u);
        EXPECT_TRUE(AllZero(l.c));
        EXPECT_TRUE(AllZero(l.p));
    }
}

TEST_F(ConfigTest, ArchiveWithoutTheDocumentIsRefused)
{
    // The archive and the document are sound, but the entry is called Other.xml, so the lookup by
    // name is what fails.
    std::string path = pivtest::MakeArchive(dir_.path(), Document(FullBody()), "Other.xml");
    CustPivConfig p;
    EXPECT_EQ(LoadPivConfig(path.c_str(), &p), KY_ERR_NOT_FOUND);
}

// Parses the text directly, without an archive. The caller owns the result and releases it with
// MiniConfigFree. A failed load is only recorded here, so the callers stop on a null pointer
// themselves.
MiniConfig* LoadDoc(const std::string& xml)
{
    MiniConfig* cfg = nullptr;
    EXPECT_EQ(MiniConfigLoadDocument(xml.data(), uint32_t(xml.size()), &cfg), 0u);
    return cfg;
}

TEST_F(ConfigTest, NumbersByClass)
{
    // The value counts, not the number of digits: C has ten digits with leading zeros and a
    // capital X, and still fits 32 bits.
    MiniConfig* cfg = LoadDoc(Document("<config module=\"m\"><u1 name=\"A\" value=\"0x06\"/>"
                                       "<u2 name=\"B\" value=\"0x100\"/><u4 name=\"C\" value=\"0X00FFFFFFFF\"/>"
                                       "</config>"));
    ASSERT_NE(cfg, nullptr);
    MiniConfigValue v;
    ASSERT_EQ(MiniConfigRead("A", cfg, MCFG_U1, &v, 0), 0u);
    EXPECT_EQ(v.number, 6u);
    ASSERT_EQ(MiniConfigRead("B", cfg, MCFG_U2, &v, 0), 0u);
    // 0x100 is valid for a u2, while the document table shows it refused for a u1.
    EXPECT_EQ(v.number, 256u);
    ASSERT_EQ(MiniConfigRead("C", cfg, MCFG_U4, &v, 0), 0u);
    EXPECT_EQ(v.number, 0xFFFFFFFFu);
    // A hit of another class is a miss, with the value zero-filled.
    EXPECT_EQ(MiniConfigRead("B", cfg, MCFG_U1, &v, 0), KY_ERR_NOT_FOUND);
    // v still held 0xFFFFFFFF from reading C, so the 0 shows that the miss cleared it.
    EXPECT_EQ(v.number, 0u);
    // An unknown class, an empty name and a null configuration are errors of the call, reported
    // apart from an item that is not found.
    EXPECT_EQ(MiniConfigRead("A", cfg, 9, &v, 0), KY_ERR_PARAM);
    EXPECT_EQ(MiniConfigRead("", cfg, MCFG_U1, &v, 0), KY_ERR_PARAM);
    EXPECT_EQ(MiniConfigRead("A", nullptr, MCFG_U1, &v, 0), KY_ERR_PARAM);
    MiniConfigFree(&cfg);
    // MiniConfigFree takes the address of the pointer and sets it to null.
    EXPECT_EQ(cfg, nullptr);
}

TEST_F(ConfigTest, StringsFallBackToTheDefaultLanguage)
{
    // The default is de_DE here, unlike in kHead. S exists only in that language, T in both.
    std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><root>"
                                  "<langIds default=\"de_DE\"><langId>en_US</langId><langId>de_DE</langId></langIds>"
                                  "<config module=\"m\"><string name=\"S\"><de_DE>Grüße</de_DE></string>"
                                  "<string name=\"T\"><en_US>Hello</en_US><de_DE>Hallo</de_DE></string>"
                                  "</config></root>");
    MiniConfig* cfg = LoadDoc(xml);
    ASSERT_NE(cfg, nullptr);
    MiniConfigValue v;
    ASSERT_EQ(MiniConfigRead("S", cfg, MCFG_STRING_ANSI, &v, 0), 0u);
    EXPECT_STREQ(static_cast<const char*>(v.data), "Grüße");
    ASSERT_EQ(MiniConfigRead("S", cfg, MCFG_STRING_WIDE, &v, 0), 0u);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(v.data)), u"Grüße");
    // Counted in bytes without the terminator: 5 UTF-16 units of 2 bytes. The comparison above
    // relies on the terminator being there.
    EXPECT_EQ(v.length, 10u);
    ASSERT_EQ(MiniConfigRead("T", cfg, MCFG_STRING_ANSI, &v, 0), 0u);
    // The en_US text wins although the default is de_DE; the default language serves only when
    // en_US is missing, as in S.
    EXPECT_STREQ(static_cast<const char*>(v.data), "Hello");
    MiniConfigFree(&cfg);
}

TEST_F(ConfigTest, FileValuesReplaceReferences)
{
    // A reference can name a string item (DIR) or another file item (SUB), and a replaced text can
    // hold references of its own.
    MiniConfig* cfg = LoadDoc(Document(
        "<config module=\"m\"><string name=\"DIR\"><en_US>/opt/k</en_US></string>"
        "<file name=\"F\" value=\"$(DIR)/lib/$(SUB)\"/><file name=\"SUB\" value=\"x$(DIR)\"/>"
        "<file name=\"SELF\" value=\"a$(SELF)b$(NONE)\"/><file name=\"LOOP\" value=\"$(LOOP2)\"/>"
        "<file name=\"LOOP2\" value=\"$(LOOP)\"/></config>"));
    ASSERT_NE(cfg, nullptr);
    MiniConfigValue v;
    ASSERT_EQ(MiniConfigRead("F", cfg, MCFG_FILE_ANSI, &v, 0), 0u);
    // $(DIR) gives /opt/k, and $(SUB) gives x$(DIR), which becomes x/opt/k in turn.
    EXPECT_STREQ(static_cast<const char*>(v.data), "/opt/k/lib/x/opt/k");
    ASSERT_EQ(MiniConfigRead("SELF", cfg, MCFG_FILE_ANSI, &v, 0), 0u);
    // A reference to the item itself and one to an unknown name both stay in the text as written.
    EXPECT_STREQ(static_cast<const char*>(v.data), "a$(SELF)b$(NONE)");
    // References that loop end after a bounded number of replacements.
    EXPECT_EQ(MiniConfigRead("LOOP", cfg, MCFG_FILE_WIDE, &v, 0), 0u);
    // The classes are kept apart: a file item is not found when it is asked for as a string.
    EXPECT_EQ(MiniConfigRead("F", cfg, MCFG_STRING_ANSI, &v, 0), KY_ERR_NOT_FOUND);
    MiniConfigFree(&cfg);
}

TEST_F(ConfigTest, ConfirmationLibraryIsOptionalAndABareName)
{
    std::string full = Document(FullBody());
    // A format string: the loop puts each library name in place of %s.
    const std::string item = "<string name=\"CFG_PIV_CONFIRM_LIBRARY\"><en_US>%s</en_US></string>";
    // Just the plain file name is taken over. A name with a path or one too long for the field
    // gives an empty string, and the PIV section loads all the same.
    struct { const char* value; const char* expect; } cases[] = {
        {"libconfirm.so", "libconfirm.so"},
        {"../libconfirm.so", ""},
        {"/tmp/libconfirm.so", ""},
        {"a-name-that-is-far-too-long-for-the-field.so", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        char line[256];
        snprintf(line, sizeof line, item.c_str(), c.value);
        // The item goes in as the last one of the common config, although it is LoadPivConfig that
        // delivers it.
        std::string doc = Replace(full, "</config>\n<config module=\"tokens\">",
                                  std::string(line) + "</config>\n<config module=\"tokens\">");
        Loaded l = LoadAll(pivtest::MakeArchive(dir_.path(), doc));
        ASSERT_EQ(l.piv, 0u);
        EXPECT_STREQ(l.p.confirmLibrary, c.expect);
    }
}

TEST_F(ConfigTest, CustomerTextConversions)
{
    ICustMiniApi* cust = GetCustMiniApi();
    ASSERT_NE(cust, nullptr);
    // Room for 7 characters and the terminator.
    char text[8];
    const uint8_t label[] = {'A', 'B', 'C'};
    EXPECT_EQ(cust->ConvertText(0, label, 3, text, sizeof text), 0u);
    EXPECT_STREQ(text, "ABC");
    EXPECT_EQ(cust->ConvertText(3, label, 3, text, sizeof text), KY_ERR_PARAM);
    EXPECT_EQ(cust->ConvertText(0, label, 3, text, 1), KY_ERR_PARAM);
    EXPECT_EQ(cust->ConvertText(0, label, 8, text, sizeof text), KY_ERR_BUFFER_TOO_SMALL);
    uint8_t data[4];
    // On input the room in data, on return the number of bytes stored.
    uint32_t len = sizeof data;
    EXPECT_EQ(cust->ConvertData(1, "xyz", data, &len), 0u);
    EXPECT_EQ(len, 3u);
    // The fourth byte was not set by the test, so its zero shows that ConvertData filled the rest
    // of the buffer, which the returned length of 3 does not count.
    EXPECT_EQ(memcmp(data, "xyz\0", 4), 0);
    len = 0;
    // No room at all is treated as a wrong parameter.
    EXPECT_EQ(cust->ConvertData(1, "xyz", data, &len), KY_ERR_PARAM);
}

// The build's pivora.cfg carries the simulated key's PIV values.
TEST_F(ConfigTest, BuildConfigurationMatchesTheSimulatedKey)
{
    // The expected values come from the simulated key's own file, so the test compares two files
    // instead of repeating their content.
    std::map<std::string, std::string> conf = pivtest::ReadKeyConf(pivtest::SimkeyConfPath());
    const std::string atrKey = pivtest::SimkeyConfKey("ATR_KEY"), soKey = pivtest::SimkeyConfKey("SO_KEY_KEY");
    const std::string pinKey = pivtest::SimkeyConfKey("PIN_KEY"), pukKey = pivtest::SimkeyConfKey("PUK_KEY");
    // Checked before the entry is used, because operator[] on a missing key would insert an empty
    // string and compare against that.
    ASSERT_TRUE(conf.count(atrKey));
    std::string cfgPath = pivtest::BuildBinDir() + "/pivora.cfg";
    Loaded l = LoadAll(cfgPath);
    ASSERT_EQ(l.common, 0u);
    ASSERT_EQ(l.piv, 0u);
    // The file-system card's entry first, then the PIV card's on the key's
    // reader and on its NFC reader.
    ASSERT_EQ(l.c.atrCount, 3u);
    EXPECT_EQ(l.c.tokenType[0], KY_TOKEN_TYPE_XTOKEN);
    ASSERT_TRUE(conf.count("reader.fs_atr"));
    // The file's hex digits are raised to upper case, so their letter case does not matter in the
    // comparison.
    EXPECT_EQ(pivtest::Hex(l.c.atrs[0].atr, l.c.atrs[0].atrLen), pivtest::Upper(conf["reader.fs_atr"]));
    EXPECT_EQ(l.c.tokenType[1], KY_TOKEN_TYPE_PIV);
    EXPECT_EQ(pivtest::Hex(l.c.atrs[1].atr, l.c.atrs[1].atrLen), pivtest::Upper(conf[atrKey]));
    const std::string nfcAtrKey = pivtest::SimkeyConfKey("NFC_ATR_KEY");
    ASSERT_TRUE(conf.count(nfcAtrKey));
    EXPECT_EQ(l.c.tokenType[2], KY_TOKEN_TYPE_PIV);
    EXPECT_EQ(pivtest::Hex(l.c.atrs[2].atr, l.c.atrs[2].atrLen), pivtest::Upper(conf[nfcAtrKey]));
    // The two PIV entries must differ, or the checks above could not tell one reader's entry from
    // the other's.
    EXPECT_NE(conf[nfcAtrKey], conf[atrKey]);
    EXPECT_EQ(pivtest::Hex(l.p.defaultSoKey, l.p.defaultSoKeyLen),
              pivtest::Upper(conf[soKey]));
    // The bounds here and below are the PIV limits that FullBody uses too: a PIN of 6 to 8 bytes,
    // a PUK of 8 and an SO key of 16 to 32.
    EXPECT_GE(l.p.defaultUserPinLen, 6u);
    EXPECT_LE(l.p.defaultUserPinLen, 8u);
    EXPECT_EQ(l.p.defaultPukLen, 8u);
    EXPECT_GE(l.p.defaultSoKeyLen, 16u);
    EXPECT_LE(l.p.defaultSoKeyLen, 32u);
    // The PIN and the PUK may be missing from the key's file; they are compared only when present.
    if (conf.count(pinKey)) {
        // The string is built with its explicit length, so the comparison does not depend on a
        // terminator after the PIN.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(l.p.defaultUserPin), l.p.defaultUserPinLen), conf[pinKey]);
    }
    if (conf.count(pukKey)) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(l.p.defaultPuk), l.p.defaultPukLen), conf[pukKey]);
    }
}

}  // namespace
