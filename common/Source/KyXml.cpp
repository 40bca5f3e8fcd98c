/*
 * Loads XML from a file or a memory buffer into a TinyXML document and reads names, text,
 * attributes and children from its nodes, reporting through KyResult codes. A loader hands the
 * finished document to the caller, who releases it with KyXmlFree. Nodes and strings returned by
 * the readers belong to that document and are gone once it is freed. The white space setting is
 * shared by the whole process, so it has to be chosen before loading.
 */
#include "KyXml.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <tinyxml.h>

#include "KyCommon.h"

namespace {

// Sizes the zero padding behind the text in KyXmlLoadFromMemory.
constexpr size_t kUtf8LongestSequence = 4;

#define XML_REFUSE(text) KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__, "%s", (text))

// Gives null for a null node and for nodes that are not elements, such as comments, text or the
// document itself.
TiXmlElement* AsElement(TiXmlNode* node) { return node ? node->ToElement() : nullptr; }

// Parses NUL-terminated text into a new document.
KyResult ParseText(const char* text, TiXmlDocument** doc)
{
    TiXmlDocument* d = new (std::nothrow) TiXmlDocument();
    if (!d) return KYR_NO_MEMORY;
    // TinyXML allocates while it builds the tree; running out of memory there becomes a result
    // code, and the partial document is deleted.
    try {
        d->Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
    } catch (const std::bad_alloc&) {
        delete d;
        return KYR_NO_MEMORY;
    }
    // Parse errors are recorded in the document, so the description has to be logged before the
    // delete.
    if (d->Error()) {
        KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__, "KyXmlLoadFromMemory()->%s", d->ErrorDesc());
        delete d;
        return KYR_XML_PARSE;
    }
    *doc = d;
    return KY_OK;
}

} // namespace

KyResult KyXmlSetCondenseWhiteSpace(int32_t mode)
{
    // Only 1 turns condensing on; any other value turns it off. Trees already loaded keep their
    // text as it was parsed.
    TiXmlBase::SetCondenseWhiteSpace(mode == 1);
    return KY_OK;
}

KyResult KyXmlLoadFromFile(const char* path, TiXmlDocument** doc)
{
    if (!path || !doc) {
        XML_REFUSE("KyXmlLoadFromFile()->Invalid parameter!");
        return KYR_BAD_PARAM;
    }
    TiXmlDocument* d = new (std::nothrow) TiXmlDocument(path);
    if (!d) return KYR_NO_MEMORY;
    bool loaded = false;
    try {
        // Reads the path given to the constructor, which the document keeps as its value; the
        // failure log prints it from there.
        loaded = d->LoadFile(TIXML_DEFAULT_ENCODING);
    } catch (const std::bad_alloc&) {
        delete d;
        return KYR_NO_MEMORY;
    }
    if (!loaded) {
        KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__,
              "KyXmlLoadFromFile()->Failed to call TiXmlDocument::LoadFile, Error in %s: %s", d->Value(),
              d->ErrorDesc());
        delete d;
        return KYR_XML_PARSE;
    }
    *doc = d;
    return KY_OK;
}

KyResult KyXmlLoadFromMemory(const void* data, uint32_t len, TiXmlDocument** doc)
{
    if (!data || !doc) {
        XML_REFUSE("KyXmlLoadFromMemory()->Invalid parameter!");
        return KYR_BAD_PARAM;
    }
    // TinyXML steps over a whole UTF-8 sequence from its lead byte without
    // looking for the end, so a lead byte at the end of the text reads up to
    // three bytes past it. The text is always parsed from a copy (also when it
    // ends in NUL) followed by zeros enough for one such step and the sequence
    // read where it lands.
    constexpr size_t kPad = 2 * kUtf8LongestSequence;
    // Example: a lead byte F0 at index len - 1 steps to len + 3, and a sequence read there ends at
    // len + 6, inside the 8 bytes of padding. The sum is made in size_t so that a len near the
    // 32-bit limit does not wrap where size_t is wider.
    char* copy = static_cast<char*>(calloc(size_t(len) + kPad, 1));
    if (!copy) return KYR_NO_MEMORY;
    memcpy(copy, data, len);
    // Parsing stops at the first NUL, so anything after one inside data is ignored. The tree keeps
    // its own strings, which is why the copy can be freed at once.
    KyResult r = ParseText(copy, doc);
    free(copy);
    return r;
}

KyResult KyXmlFree(TiXmlNode* doc)
{
    // Only a whole document is accepted: deleting an inner node here would leave its parent
    // pointing at freed memory. The caller's pointer is not cleared.
    TiXmlDocument* d = doc ? doc->ToDocument() : nullptr;
    if (!d) {
        XML_REFUSE("KyXmlFree()->Invalid parameter!");
        return KYR_BAD_PARAM;
    }
    delete d;
    return KY_OK;
}

KyResult KyXmlGetEncoding(TiXmlNode* doc, int32_t* encoding)
{
    if (!doc || !encoding || !doc->ToDocument()) {
        XML_REFUSE("KyXmlGetEncoding()->Invalid parameter!");
        return KYR_BAD_PARAM;
    }
    // The declaration must be the very first child; a comment ahead of it gives KYR_BAD_DATA.
    TiXmlNode* first = doc->FirstChild();
    if (!first) {
        XML_REFUSE("KyXmlGetEncoding()->The xml document has no children!");
        return KYR_BAD_DATA;
    }
    TiXmlDeclaration* decl = first->ToDeclaration();
    if (!decl) {
        XML_REFUSE("KyXmlGetEncoding()->The xml document has no declaration!");
        return KYR_BAD_DATA;
    }
    const char* name = decl->Encoding();
    if (!name || !*name) {
        XML_REFUSE("KyXmlGetEncoding()->The xml document has no encoding info!");
        return KYR_BAD_DATA;
    }
    // The position in this table is the value returned, utf-8 being 0 and gb2312 being 3, so the
    // order must not change.
    static const char* const kNames[] = {"utf-8", "gbk", "gb18030", "gb2312"};
    *encoding = KY_XML_ENCODING_OTHER;
    for (int32_t i = 0; i < 4; ++i) {
        if (KyStrICmp(name, kNames[i]) == 0) *encoding = i;
    }
    return KY_OK;
}

// Call with nodes null to learn the number of child elements, then again with *count set to the
// array's capacity. Text and comments are not counted.
KyResult KyXmlGetChildren(TiXmlNode* node, TiXmlNode** nodes, uint32_t* count)
{
    if (!node || !count) {
        XML_REFUSE("KyXmlGetChildren()->Invalid parameter!");
        return KYR_BAD_PARAM;
    }
    uint32_t n = 0;
    for (TiXmlElement* e = node->FirstChildElement(); e; e = e->NextSiblingElement()) ++n;
    if (!nodes) {
        *count = n;
        return KY_OK;
    }
    // *count keeps the caller's capacity here, so the needed size has to be asked for with nodes
    // null.
    if (*count < n) return KYR_BUFFER_TOO_SMALL;
    uint32_t i = 0;
    for (TiXmlElement* e = node->FirstChildElement(); e; e = e->NextSiblingElement()) nodes[i++] = e;
    *count = n;
    return KY_OK;
}

// Takes the first child whose value equals name and ignores later ones. With no match *child is
// null and the result is still KY_OK, so callers must test the pointer.
KyResult KyXmlGetSingleChild(TiXmlNode* node, const char* name, TiXmlNode** child)
{
    if (!node || !name || !child) {
        XML_REFUSE("KyXmlGetSingleChild()->Invalid parameter!");
        return KYR_BAD_PARAM;
    }
    *child = node->FirstChild(name);
    return KY_OK;
}

KyResult KyXmlGetClassName(TiXmlNode* node, const char** name)
{
    if (!node || !name) {
        XML_REFUSE("KyXmlGetClassName()->Invalid parameter!");
        return KYR_BAD_PARAM;
    }
    TiXmlElement* e = AsElement(node);
    if (!e) {
        XML_REFUSE("KyXmlGetClassName()->Invalid parameter(Not an element)!");
        return KYR_BAD_PARAM;
    }
    *name = e->Value();
    return KY_OK;
}

// Gives text only when the element's first child is text: <a>hi<b/></a> yields "hi", while
// <a><b/>hi</a> and an empty element yield null with KY_OK.
KyResult KyXmlGetText(TiXmlNode* node, const char** text)
{
    TiXmlElement* e = AsElement(node);
    if (!e || !text) {
        KY_LOG(KY_LOG_REFUSAL, "u4Result = %08X", KYR_BAD_PARAM);
        return KYR_BAD_PARAM;
    }
    *text = e->GetText();
    return KY_OK;
}

// A missing attribute sets *value to null and returns KYR_XML_NO_ATTRIBUTE without logging; one
// that is present but empty returns KY_OK with an empty string.
KyResult KyXmlGetAttribute(TiXmlNode* node, const char* name, const char** value)
{
    if (!node || !name || !value) {
        XML_REFUSE("KyXmlGetAttribute()->Invalid parameter!");
        return KYR_BAD_PARAM;
    }
    TiXmlElement* e = AsElement(node);
    if (!e) {
        XML_REFUSE("KyXmlGetAttribute()->Invalid parameter(Not an element)!");
        return KYR_BAD_PARAM;
    }
    *value = e->Attribute(name);
    return *value ? KY_OK : KYR_XML_NO_ATTRIBUTE;
}
