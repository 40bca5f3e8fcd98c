// A thin reader over TinyXML (the v1 API): documents, their children,
// element names, texts and attributes. Texts belong to the document and live
// until KyXmlFree.
#pragma once
#include <stdint.h>
#include "KyResult.h"

class TiXmlDocument;
class TiXmlNode;

// Encodings that KyXmlGetEncoding names.
#define KY_XML_ENCODING_OTHER   (-1)
#define KY_XML_ENCODING_UTF8    0
#define KY_XML_ENCODING_GBK     1
#define KY_XML_ENCODING_GB18030 2
#define KY_XML_ENCODING_GB2312  3

// White-space condensing is TinyXML's global setting: on for mode 1, off otherwise.
KyResult KyXmlSetCondenseWhiteSpace(int32_t mode);
KyResult KyXmlLoadFromFile(const char* path, TiXmlDocument** doc);
KyResult KyXmlLoadFromMemory(const void* data, uint32_t len, TiXmlDocument** doc);
KyResult KyXmlFree(TiXmlNode* doc);
KyResult KyXmlGetEncoding(TiXmlNode* doc, int32_t* encoding);
// Child elements in document order; nodes NULL asks the count; a short array
// is 0xE0600005 with the count left as it was.
KyResult KyXmlGetChildren(TiXmlNode* node, TiXmlNode** nodes, uint32_t* count);
// The first child whose value is name, or NULL (result 0) when there is none.
KyResult KyXmlGetSingleChild(TiXmlNode* node, const char* name, TiXmlNode** child);
KyResult KyXmlGetClassName(TiXmlNode* node, const char** name);
KyResult KyXmlGetText(TiXmlNode* node, const char** text);
// NULL and 0xE0607003 when the element has no such attribute.
KyResult KyXmlGetAttribute(TiXmlNode* node, const char* name, const char** value);
