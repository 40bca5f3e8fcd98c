// The XML reader over TinyXML.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "KyCommon.h"
#include "KyXml.h"

namespace {

// Shared input whose shape the tests count on: config holds a comment, then u4, then string, in
// that order, and the first child of langIds is an element rather than text.
const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<root>\n"
    "  <langIds default=\"en_US\"><langId>en_US</langId></langIds>\n"
    "  <config module=\"general\">\n"
    "    <!-- a comment is no element -->\n"
    "    <u4 name=\"CFG_XTOKEN_MIN_PIN_LEN\" value=\"0x04\"/>\n"
    "    <string name=\"CFG_CSP_NAME\"><en_US>Provider</en_US></string>\n"
    "  </config>\n"
    "</root>\n";

// Checks the result of each free as well. unique_ptr skips its deleter for a null pointer, so a
// Doc left empty never reaches KyXmlFree, which refuses null.
struct DocFree {
    void operator()(TiXmlDocument* d) const { EXPECT_EQ(KyXmlFree(d), KY_OK); }
};
using Doc = std::unique_ptr<TiXmlDocument, DocFree>;

// Passes the length without the ending NUL. A failed load is recorded but does not stop the
// calling test.
Doc Load(const std::string& text)
{
    TiXmlDocument* d = nullptr;
    EXPECT_EQ(KyXmlLoadFromMemory(text.data(), uint32_t(text.size()), &d), KY_OK) << text;
    return Doc(d);
}

// A missing child is not an error: the call still gives KY_OK and the result is null. The node
// belongs to its document, so it must not be used after the Doc is gone.
TiXmlNode* Child(TiXmlNode* node, const char* name)
{
    TiXmlNode* child = nullptr;
    EXPECT_EQ(KyXmlGetSingleChild(node, name, &child), KY_OK);
    return child;
}

TEST(XmlReader, MemoryWithAndWithoutTheEndingNul)
{
    std::string text = kConfig;
    TiXmlDocument* d = nullptr;
    ASSERT_EQ(KyXmlLoadFromMemory(text.data(), uint32_t(text.size()), &d), KY_OK);
    KyXmlFree(d);
    // size() leaves out the terminator, so the added 1 makes the NUL part of the input.
    ASSERT_EQ(KyXmlLoadFromMemory(text.c_str(), uint32_t(text.size() + 1), &d), KY_OK);
    const char* name = nullptr;
    ASSERT_EQ(KyXmlGetClassName(d->RootElement(), &name), KY_OK);
    EXPECT_STREQ(name, "root");
    KyXmlFree(d);
    // Only the given bytes are read: a document cut short does not parse.
    EXPECT_EQ(KyXmlLoadFromMemory(text.data(), 60, &d), KYR_XML_PARSE);
}

TEST(XmlReader, RefusalsOfLoading)
{
    TiXmlDocument* d = nullptr;
    EXPECT_EQ(KyXmlLoadFromMemory(nullptr, 3, &d), KYR_BAD_PARAM);
    EXPECT_EQ(KyXmlLoadFromMemory("<a/>", 4, nullptr), KYR_BAD_PARAM);
    // The empty string is a valid pointer with length 0, so it counts as a parse failure and not
    // as a bad parameter.
    for (const char* bad : {"<a><b></a>", "not xml at all <", "<a attr=\"x></a>", ""}) {
        EXPECT_EQ(KyXmlLoadFromMemory(bad, uint32_t(strlen(bad)), &d), KYR_XML_PARSE) << bad;
    }
    EXPECT_EQ(KyXmlLoadFromFile(nullptr, &d), KYR_BAD_PARAM);
    EXPECT_EQ(KyXmlLoadFromFile("/nonexistent/KyConfig.xml", &d), KYR_XML_PARSE);
    EXPECT_EQ(KyXmlFree(nullptr), KYR_BAD_PARAM);
}

TEST(XmlReader, FromFile)
{
    // A writable array, because mkstemp fills in the XXXXXX in place.
    char path[] = "/tmp/ky-xml-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kConfig, strlen(kConfig)), ssize_t(strlen(kConfig)));
    close(fd);
    TiXmlDocument* d = nullptr;
    EXPECT_EQ(KyXmlLoadFromFile(path, &d), KY_OK);
    // Starts at a value other than the expected one, so a call that wrote nothing would be
    // noticed.
    int32_t encoding = -5;
    EXPECT_EQ(KyXmlGetEncoding(d, &encoding), KY_OK);
    EXPECT_EQ(encoding, KY_XML_ENCODING_UTF8);
    KyXmlFree(d);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded again.
    std::ofstream(path, std::ios::trunc) << "<broken>";
    EXPECT_EQ(KyXmlLoadFromFile(path, &d), KYR_XML_PARSE);
    unlink(path);
}

TEST(XmlReader, EncodingFromTheDeclaration)
{
    struct Case {
        const char* text;
        KyResult result;
        int32_t encoding;
    };
    // Names match in either case. A declared but unlisted encoding is a success with -1, while a
    // declaration that is absent, not the first node or without an encoding is bad data.
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", KY_OK, 0},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", KY_OK, 0},
        {"<?xml version=\"1.0\" encoding=\"GBK\"?><a/>", KY_OK, 1},
        {"<?xml version=\"1.0\" encoding=\"gb18030\"?><a/>", KY_OK, 2},
        {"<?xml version=\"1.0\" encoding=\"Gb2312\"?><a/>", KY_OK, 3},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", KY_OK, -1},
        {"<a/>", KYR_BAD_DATA, 99},
        {"<!-- first --><?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", KYR_BAD_DATA, 99},
        {"<?xml version=\"1.0\"?><a/>", KYR_BAD_DATA, 99},
    };
    for (const Case& c : cases) {
        Doc d = Load(c.text);
        ASSERT_TRUE(d) << c.text;
        // No successful row expects 99, so finding it afterwards shows that a refused call left
        // the output alone.
        int32_t encoding = 99;
        EXPECT_EQ(KyXmlGetEncoding(d.get(), &encoding), c.result) << c.text;
        EXPECT_EQ(encoding, c.encoding) << c.text;
    }
    TiXmlDocument empty;
    int32_t encoding = 0;
    EXPECT_EQ(KyXmlGetEncoding(&empty, &encoding), KYR_BAD_DATA);
    Doc d = Load(kConfig);
    // The root element is a node but not a document, and only a document is accepted here.
    EXPECT_EQ(KyXmlGetEncoding(d->RootElement(), &encoding), KYR_BAD_PARAM);
    EXPECT_EQ(KyXmlGetEncoding(d.get(), nullptr), KYR_BAD_PARAM);
}

TEST(XmlReader, ChildrenAreElementsInOrder)
{
    Doc d = Load(kConfig);
    TiXmlNode* config = Child(d->RootElement(), "config");
    ASSERT_NE(config, nullptr);
    uint32_t count = 0;
    // Without an array the call only reports how many child elements there are.
    ASSERT_EQ(KyXmlGetChildren(config, nullptr, &count), KY_OK);
    EXPECT_EQ(count, 2u);  // two elements and a comment
    std::vector<TiXmlNode*> nodes(3, nullptr);
    // On input count is the capacity. Room for 1 of the 2 elements is refused, and count keeps the
    // 1 instead of reporting the number needed.
    count = 1;
    EXPECT_EQ(KyXmlGetChildren(config, nodes.data(), &count), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    count = 3;
    ASSERT_EQ(KyXmlGetChildren(config, nodes.data(), &count), KY_OK);
    EXPECT_EQ(count, 2u);
    const char* name = nullptr;
    ASSERT_EQ(KyXmlGetClassName(nodes[0], &name), KY_OK);
    EXPECT_STREQ(name, "u4");
    ASSERT_EQ(KyXmlGetClassName(nodes[1], &name), KY_OK);
    EXPECT_STREQ(name, "string");
    // The third slot still holds its initial null: nothing is written beyond the count returned.
    EXPECT_EQ(nodes[2], nullptr);
    EXPECT_EQ(KyXmlGetChildren(nullptr, nodes.data(), &count), KYR_BAD_PARAM);
    EXPECT_EQ(KyXmlGetChildren(config, nodes.data(), nullptr), KYR_BAD_PARAM);
}

TEST(XmlReader, SingleChildTextAndAttributes)
{
    Doc d = Load(kConfig);
    TiXmlNode* root = Child(d.get(), "root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Child(root, "missing"), nullptr);
    TiXmlNode* langIds = Child(root, "langIds");
    const char* value = nullptr;
    ASSERT_EQ(KyXmlGetAttribute(langIds, "default", &value), KY_OK);
    EXPECT_STREQ(value, "en_US");
    EXPECT_EQ(KyXmlGetAttribute(langIds, "absent", &value), KYR_XML_NO_ATTRIBUTE);
    // value held "en_US" from the lookup before, so a failed lookup clears the output.
    EXPECT_EQ(value, nullptr);
    const char* text = "unchanged";
    ASSERT_EQ(KyXmlGetText(Child(langIds, "langId"), &text), KY_OK);
    EXPECT_STREQ(text, "en_US");
    ASSERT_EQ(KyXmlGetText(langIds, &text), KY_OK);  // its first child is an element
    EXPECT_EQ(text, nullptr);

    // TinyXML's own FirstChild does return comments, unlike KyXmlGetChildren, which makes it the
    // way to get a node that is not an element.
    TiXmlNode* comment = Child(root, "config")->FirstChild();
    ASSERT_NE(comment->ToComment(), nullptr);
    EXPECT_EQ(KyXmlGetClassName(comment, &text), KYR_BAD_PARAM);
    EXPECT_EQ(KyXmlGetText(comment, &text), KYR_BAD_PARAM);
    EXPECT_EQ(KyXmlGetAttribute(comment, "x", &value), KYR_BAD_PARAM);
    EXPECT_EQ(KyXmlGetSingleChild(nullptr, "x", &comment), KYR_BAD_PARAM);
    EXPECT_EQ(KyXmlGetSingleChild(root, nullptr, &comment), KYR_BAD_PARAM);
    EXPECT_EQ(KyXmlGetAttribute(root, nullptr, &value), KYR_BAD_PARAM);
    EXPECT_EQ(KyXmlFree(root), KYR_BAD_PARAM);  // not a document: nothing is freed
}

// The setting is applied while text is parsed, so each case sets it before loading its document.
// It belongs to the library and not to one document.
TEST(XmlReader, WhiteSpaceCondensingIsGlobal)
{
    const char text[] = "<a>x    y</a>";
    const char* value = nullptr;
    ASSERT_EQ(KyXmlSetCondenseWhiteSpace(0), KY_OK);
    {
        Doc d = Load(text);
        ASSERT_EQ(KyXmlGetText(d->RootElement(), &value), KY_OK);
        EXPECT_STREQ(value, "x    y");
    }
    ASSERT_EQ(KyXmlSetCondenseWhiteSpace(1), KY_OK);
    {
        Doc d = Load(text);
        ASSERT_EQ(KyXmlGetText(d->RootElement(), &value), KY_OK);
        EXPECT_STREQ(value, "x y");
    }
    ASSERT_EQ(KyXmlSetCondenseWhiteSpace(7), KY_OK);  // anything but 1 turns it off
    Doc d = Load(text);
    ASSERT_EQ(KyXmlGetText(d->RootElement(), &value), KY_OK);
    EXPECT_STREQ(value, "x    y");
    // Without this, tests that run later in the same process would parse with condensing off.
    KyXmlSetCondenseWhiteSpace(1);  // TinyXML's default
}

// Input that ends on an unreadable page, so a read past its end faults.
class AgainstGuardPage {
public:
    // Maps two pages, closes the second to all access and copies the bytes so that they end where
    // it begins. With 4096-byte pages, 10 bytes start at offset 4086 and a read at offset 4096
    // faults. The input must fit in one page.
    explicit AgainstGuardPage(const std::string& bytes)
    {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base_ = static_cast<uint8_t*>(p);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
        data_ = base_ + page_ - bytes.size();
        memcpy(data_, bytes.data(), bytes.size());
    }
    ~AgainstGuardPage() { munmap(base_, 2 * page_); }
    const uint8_t* data() const { return data_; }

private:
    size_t page_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

// A lone UTF-8 lead byte at the end makes TinyXML step over the end of the
// text: the reader must parse a copy with room behind it, also when the
// input already ends in NUL.
TEST(XmlReader, LeadByteAtTheEndReadsNothingPastTheInput)
{
    // The length is given explicitly: 9 characters of markup plus the byte 0xC2, which announces a
    // two-byte character whose second byte never comes.
    const std::string input("<?xml><t>\xC2", 10);
    // The second input is 11 bytes long. A step of two from the lead byte at index 9 lands on
    // index 11, past the NUL at index 10, so that terminator alone would not stop the parser.
    for (const std::string& bytes : {input, input + std::string(1, '\0')}) {
        AgainstGuardPage guarded(bytes);
        TiXmlDocument* d = nullptr;
        EXPECT_EQ(KyXmlLoadFromMemory(guarded.data(), uint32_t(bytes.size()), &d), KYR_XML_PARSE) << bytes.size();
        EXPECT_EQ(d, nullptr);
    }
}

} // namespace
