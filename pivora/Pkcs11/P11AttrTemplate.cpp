// Attribute templates: the node operations, the known types, the class of a
// template or an application's array, and the flags every caller reads.
#include <string.h>

#include <algorithm>

#include <openssl/crypto.h>

#include "P11Objects.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// Keeps an object's attributes as a list of typed byte strings and answers questions about them.
// An application's array enters through attrTemplateFromArray, which checks each entry's type,
// pointer and length before attrTemplateAdd stores a copy, one node per type. Matching, class
// lookup and the flag helpers then read the list through attrTemplateFind. attrGetClassFromArray
// and attrGetFindClass work on the raw array instead, so class and subtype can be known before a
// template is built.
struct TypeRange {
    CK_ATTRIBUTE_TYPE first, last;
};
// Every type an application may name (vendor-defined types from 0x80000000 too).
const TypeRange kKnownTypes[] = {
    {CKA_CLASS, CKA_PRIVATE},          {CKA_LABEL, CKA_LABEL},
    {CKA_APPLICATION, CKA_VALUE},      {CKA_OBJECT_ID, CKA_OBJECT_ID},
    {CKA_CERTIFICATE_TYPE, CKA_SERIAL_NUMBER},
    {CKA_KEY_TYPE, CKA_DERIVE},        {CKA_START_DATE, CKA_END_DATE},
    {CKA_MODULUS, CKA_COEFFICIENT},    {CKA_PRIME, CKA_BASE},
    {CKA_VALUE_BITS, CKA_ALWAYS_SENSITIVE},
    {CKA_MODIFIABLE, CKA_MODIFIABLE},  {CKA_EC_PARAMS, CKA_EC_POINT},
    {kCkaSm2Any, kCkaSm2Bits},         {CKA_VENDOR_DEFINED, ~CK_ATTRIBUTE_TYPE(0)},
};

const CK_ATTRIBUTE_TYPE kUlongTypes[] = {CKA_CLASS,    CKA_KEY_TYPE,  CKA_CERTIFICATE_TYPE, CKA_MODULUS_BITS,
                                         CKA_VALUE_LEN, CKA_VALUE_BITS, kCkaSm2Bits};

// The first entry of the type decides. A false result with *present false means the type is
// missing; with *present true the entry is there but has the wrong length or a null pointer.
// *value is written only on success.
bool ArrayUlong(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool* present, CK_ULONG* value)
{
    *present = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (array[i].type != type) continue;
        *present = true;
        if (array[i].ulValueLen != sizeof(CK_ULONG) || !array[i].pValue) return false;
        memcpy(value, array[i].pValue, sizeof(CK_ULONG));
        return true;
    }
    return false;
}

}  // namespace

// Null data gives an empty value whatever len says.
AttrNode::AttrNode(CK_ATTRIBUTE_TYPE t, const void* data, size_t len)
    : type(t), value(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + (data ? len : 0))
{
}

bool attrIsKnownType(CK_ATTRIBUTE_TYPE type)
{
    for (const TypeRange& range : kKnownTypes)
        if (type >= range.first && type <= range.last) return true;
    return false;
}

bool attrIsUlongType(CK_ATTRIBUTE_TYPE type)
{
    return std::find(std::begin(kUlongTypes), std::end(kUlongTypes), type) != std::end(kUlongTypes);
}

AttrNode objNewAttribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t len)
{
    return AttrNode(type, value, len);
}

// Stored as a single byte, the size IsBool in P11AttrRules.cpp insists on.
AttrNode BoolAttribute(CK_ATTRIBUTE_TYPE type, bool value)
{
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return AttrNode(type, &b, 1);
}

AttrNode UlongAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return AttrNode(type, &value, sizeof value);
}

// 00 00 01 02 becomes 01 02; a value of zeros alone becomes empty.
void objStripLeadingZeros(AttrNode& node)
{
    auto first = std::find_if(node.value.begin(), node.value.end(), [](uint8_t b) { return b != 0; });
    node.value.erase(node.value.begin(), first);
}

// The size must match exactly, which keeps the copy in bounds. On failure *value is left alone, so
// callers set a default first.
bool ReadUlong(const AttrNode& node, CK_ULONG* value)
{
    if (node.value.size() != sizeof(CK_ULONG)) return false;
    memcpy(value, node.value.data(), sizeof(CK_ULONG));
    return true;
}

// A node of the same type is replaced where it stands and a new type goes to the end.
// attrTemplateCheck walks by index while its checks may add nodes, and relies on existing
// positions not moving.
CK_RV attrTemplateAdd(Template& tmpl, AttrNode node)
{
    for (AttrNode& old : tmpl.nodes) {
        if (old.type != node.type) continue;
        old = std::move(node);
        return CKR_OK;
    }
    tmpl.nodes.push_back(std::move(node));
    return CKR_OK;
}

// A CK_ULONG attribute must come as a CK_ULONG that fits the stored four bytes.
CK_RV attrTemplateFromArray(const CK_ATTRIBUTE* array, CK_ULONG count, Template& tmpl)
{
    // Entries ahead of a refused one stay in tmpl, so on an error the caller must not use it as
    // complete.
    if (count && !array) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = array[i];
        if (!attrIsKnownType(a.type)) return Refuse("attribute type invalid", CKR_ATTRIBUTE_TYPE_INVALID);
        // A null pointer with length 0 passes as an empty value.
        if (a.ulValueLen && !a.pValue) return CKR_ARGUMENTS_BAD;
        if (a.ulValueLen > 0xFFFFFFFFu) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (attrIsUlongType(a.type)) {
            CK_ULONG v = 0;
            // With the null check above, this exact length makes the copy below valid.
            if (a.ulValueLen != sizeof(CK_ULONG)) return Refuse("CK_ULONG length", CKR_ATTRIBUTE_VALUE_INVALID);
            memcpy(&v, a.pValue, sizeof v);
            if (v > 0xFFFFFFFFu) return Refuse("CK_ULONG value", CKR_ATTRIBUTE_VALUE_INVALID);
        }
        attrTemplateAdd(tmpl, AttrNode(a.type, a.pValue, a.ulValueLen));
    }
    return CKR_OK;
}

// node may be null when only presence matters. The pointer handed back points into tmpl.nodes, so
// adding or removing nodes can leave it dangling.
bool attrTemplateFind(const Template& tmpl, CK_ATTRIBUTE_TYPE type, const AttrNode** node)
{
    for (const AttrNode& n : tmpl.nodes) {
        if (n.type != type) continue;
        if (node) *node = &n;
        return true;
    }
    return false;
}

bool attrTemplateMatch(const Template* tmpl, const CK_ATTRIBUTE* search, CK_ULONG count)
{
    // An empty search matches everything, even a null template.
    if (count == 0) return true;
    if (!tmpl || !search) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        const AttrNode* node = nullptr;
        if (!attrTemplateFind(*tmpl, search[i].type, &node)) return false;
        if (node->value.size() != search[i].ulValueLen) return false;
        // Sizes are already equal here, so two empty values match without touching either pointer.
        if (!node->value.empty() && (!search[i].pValue || memcmp(node->value.data(), search[i].pValue, node->value.size())))
            return false;
    }
    return true;
}

// On a shared type the source's value wins; source is left empty.
void attrTemplateMerge(Template& target, Template&& source)
{
    for (AttrNode& node : source.nodes) attrTemplateAdd(target, std::move(node));
    source.nodes.clear();
}

// What remains is the difference from reference: nodes whose type it lacks or whose value differs.
void attrTemplateDropEqual(const Template& reference, Template& tmpl)
{
    auto equal = [&](const AttrNode& n) {
        const AttrNode* ref = nullptr;
        return attrTemplateFind(reference, n.type, &ref) && ref->value == n.value;
    };
    tmpl.nodes.erase(std::remove_if(tmpl.nodes.begin(), tmpl.nodes.end(), equal), tmpl.nodes.end());
}

void attrTemplateRemove(Template& tmpl, CK_ATTRIBUTE_TYPE type)
{
    tmpl.nodes.erase(std::remove_if(tmpl.nodes.begin(), tmpl.nodes.end(),
                                    [&](const AttrNode& n) { return n.type == type; }),
                     tmpl.nodes.end());
}

// Fails only when CKA_CLASS is missing or malformed. A subtype of 0 can mean that none was found,
// but it is also the value of CKK_RSA and CKC_X_509.
bool attrTemplateGetClass(const Template& tmpl, CK_ULONG* cls, CK_ULONG* subtype)
{
    const AttrNode* node = nullptr;
    if (!attrTemplateFind(tmpl, CKA_CLASS, &node) || !ReadUlong(*node, cls)) return false;
    *subtype = 0;
    if (attrTemplateFind(tmpl, CKA_CERTIFICATE_TYPE, &node) || attrTemplateFind(tmpl, CKA_KEY_TYPE, &node))
        ReadUlong(*node, subtype);
    return true;
}

CK_RV attrGetClassFromArray(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG* cls, CK_ULONG* subtype)
{
    bool present = false;
    if (!ArrayUlong(array, count, CKA_CLASS, &present, cls))
        return present ? CKR_ATTRIBUTE_VALUE_INVALID : Refuse("no CKA_CLASS", CKR_TEMPLATE_INCOMPLETE);
    *subtype = 0;
    // A certificate may leave out its type and then gets 0, which is CKC_X_509; a malformed type
    // is still refused.
    if (*cls == CKO_CERTIFICATE) {
        if (!ArrayUlong(array, count, CKA_CERTIFICATE_TYPE, &present, subtype) && present)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        return CKR_OK;
    }
    if (*cls == CKO_DATA) return CKR_OK;
    // Any class other than certificate and data must name a key type.
    if (!ArrayUlong(array, count, CKA_KEY_TYPE, &present, subtype))
        return present ? CKR_ATTRIBUTE_VALUE_INVALID : Refuse("no CKA_KEY_TYPE", CKR_TEMPLATE_INCOMPLETE);
    return CKR_OK;
}

// More lenient than attrGetClassFromArray, as a search need not name a subtype: one that is
// missing or malformed leaves *subtype at 0.
bool attrGetFindClass(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG* cls, CK_ULONG* subtype)
{
    bool present = false;
    if (!array || !ArrayUlong(array, count, CKA_CLASS, &present, cls)) return false;
    *subtype = 0;
    if (!ArrayUlong(array, count, CKA_CERTIFICATE_TYPE, &present, subtype))
        ArrayUlong(array, count, CKA_KEY_TYPE, &present, subtype);
    return true;
}

// A missing or empty attribute counts as false; any nonzero first byte counts as true.
bool IsAttributeTrue(const Template& tmpl, CK_ATTRIBUTE_TYPE type)
{
    const AttrNode* node = nullptr;
    return attrTemplateFind(tmpl, type, &node) && !node->value.empty() && node->value[0] != 0;
}

bool objIsToken(const P11Object& object)
{
    return IsAttributeTrue(object.tmpl, CKA_TOKEN);
}

bool objIsPrivate(const P11Object& object)
{
    return IsAttributeTrue(object.tmpl, CKA_PRIVATE);
}

}  // namespace p11
}  // namespace ViZevuDorera
