// Distinguished-name text. Output names come from one table; input accepts the
// table's names (case-sensitive), "E" and "DC" (any case) and "OID.<dotted>".
#include "KyDerName.h"
#include "KyBer.h"
#include "KyCommon.h"
#include "KyDerBuild.h"
#include "KyOid.h"

#include <string.h>
#include <strings.h>

#include <string>

namespace {

// Turns a DER Name into NAME=value text and back, using one attribute table for both directions.
// Reading walks each SET and each attribute in it, and joins the non-empty items with commas.
// Writing splits the text at commas, looks up each name's OID, and appends one single-attribute
// RDN per known name. An OID without a name is written as OID.<dotted>, which the input side also
// accepts.
struct AttrRow {
    uint32_t arc;              // type 2.5.4.<arc>
    // The name used in output; it is accepted on input too.
    const char* written;
    // The aliases are read on input but not written, and are null where a row has none.
    const char* alias1;
    const char* alias2;
};

// Both directions search these rows, so a new row works for reading and writing at once. Names
// must stay unique because the first match wins. Note that SN is the surname here, not the serial
// number.
const AttrRow kAttrRows[] = {
    {3, "CN", "commonName", nullptr},
    {4, "SN", "surname", nullptr},
    {5, "SERIALNUMBER", "serialNumber", nullptr},
    {6, "C", "countryName", nullptr},
    {7, "L", "localityName", nullptr},
    {8, "S", "ST", "stateOrProvinceName"},
    {9, "STREET", "street", "streetAddress"},
    {10, "O", "organizationName", nullptr},
    {11, "OU", "organizationalUnitName", nullptr},
    {12, "T", "title", nullptr},
    {13, "Description", "description", nullptr},
    {14, "searchGuide", nullptr, nullptr},
    {15, "businessCategory", nullptr, nullptr},
    {16, "postalAddress", nullptr, nullptr},
    {17, "PostalCode", "postalCode", nullptr},
    {18, "POBox", "postOfficeBox", nullptr},
    {20, "Phone", "telephoneNumber", nullptr},
    {42, "G", "GN", "givenName"},
    {43, "I", "initials", nullptr},
    {46, "dnQualifier", nullptr, nullptr},
    {54, "dmdName", nullptr, nullptr},
    {65, "pseudonym", nullptr, nullptr},
    {72, "role", nullptr, nullptr},
};

// These two types lie outside the 2.5.4 arc, so they cannot be table rows and are handled by name
// in both lookups.
const char kEmailOid[] = "1.2.840.113549.1.9.1";
const char kDcOid[] = "0.9.2342.19200300.100.1.25";
const char kOidPrefix[] = "OID.";

std::string AttrOid(uint32_t arc) { return "2.5.4." + std::to_string(arc); }

// The name written for a type OID.
std::string WrittenName(const char* oid)
{
    if (strcmp(oid, kEmailOid) == 0) return "E";
    if (strcmp(oid, kDcOid) == 0) return "DC";
    for (const AttrRow& row : kAttrRows) {
        if (AttrOid(row.arc) == oid) return row.written;
    }
    return std::string(kOidPrefix) + oid;
}

// The type OID of an input name; empty when the name is unknown.
std::string TypeOfName(const std::string& name)
{
    for (const AttrRow& row : kAttrRows) {
        // Case matters here: CN is found, cn is not. The aliases are tested for null first because
        // a std::string must not be compared with a null pointer.
        if (name == row.written || (row.alias1 && name == row.alias1) ||
            (row.alias2 && name == row.alias2))
            return AttrOid(row.arc);
    }
    if (strcasecmp(name.c_str(), "E") == 0) return kEmailOid;
    if (strcasecmp(name.c_str(), "DC") == 0) return kDcOid;
    if (name.size() > 4 && strncasecmp(name.c_str(), kOidPrefix, 4) == 0) return name.substr(4);
    return std::string();
}

// NAME=value of one attribute SEQUENCE { type, value }.
KyResult AttributeText(const KyBerNode* attr, std::string& text)
{
    const KyBerNode* type = KyBerChildAt(attr, 0);
    const KyBerNode* value = KyBerChildAt(attr, 1);
    // An attribute has exactly a type and a value; a third child makes it bad data.
    if (attr->tag != 0x30 || !type || !value || value->next) return KYR_BAD_DATA;
    char oid[KY_OID_TEXT_MAX + 1];
    KyResult r = KyDerDecodeOidNode(type, oid, sizeof oid);
    if (r != KY_OK) return r;
    uint32_t size = 0;
    // The first call, without a buffer, asks for the size; the second fills a string of that size.
    r = KyBerGetString(value, KY_BER_TEXT_UTF8, nullptr, &size);
    if (r != KY_OK) return r;
    std::string v(size, '\0');
    r = KyBerGetString(value, KY_BER_TEXT_UTF8, &v[0], &size);
    if (r != KY_OK) return r;
    v.resize(strlen(v.c_str()));
    text.clear();
    // An empty value gives empty text, which KyCertNameToText takes as a sign to skip the
    // attribute.
    if (!v.empty()) text = WrittenName(oid) + "=" + v;
    return KY_OK;
}

// One RDN: SET { SEQUENCE { type OID, value } }.
KyResult NewRdn(const std::string& oid, const std::string& name, const std::string& value,
                KyBerNode** rdn)
{
    KyBerNode* type = nullptr;
    KyBerNode* val = nullptr;
    KyResult r = KyDerNewOid(oid.c_str(), &type);
    if (r != KY_OK) return r;
    // X.520 defines the country as a PrintableString; the other names are written as UTF-8.
    if (name == "C") r = KyDerNewPrintableString(value.c_str(), &val);
    else r = KyDerNewUtf8String(reinterpret_cast<const uint8_t*>(value.data()),
                                uint32_t(value.size()), &val);
    // After this step type is the SEQUENCE and val is NULL; the next step turns type into the SET
    // around it. The cleanup below therefore frees the right nodes whichever step failed.
    if (r == KY_OK) r = KyDerWrap2(0x30, &type, &val);
    if (r == KY_OK) r = KyDerWrap(0x31, &type);
    if (r != KY_OK) {
        KyBerDeleteTree(type);
        KyBerDeleteTree(val);
        return r;
    }
    *rdn = type;
    return KY_OK;
}

std::string TrimSpaces(const std::string& s)
{
    size_t b = s.find_first_not_of(' ');
    // A string of nothing but spaces becomes empty, and an empty name is then unknown to
    // TypeOfName.
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// Builds the Name SEQUENCE from the text.
KyResult BuildName(const std::string& text, KyBerNode* name)
{
    // In "CN=abc, O=de" the first item has its = at 2 and its comma at 6. The next starts at 7,
    // has its = at 9, and its name " O" is trimmed to O.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eq = text.find('=', pos);
        // Trailing text without a = ends the scan without an error, and the items before it are
        // kept.
        if (eq == std::string::npos) break;
        // The search starts after the =, so the value runs to the next comma and may hold further
        // = signs: CN=a=b has the value a=b.
        size_t comma = text.find(',', eq + 1);
        size_t end = comma == std::string::npos ? text.size() : comma;
        // A comma inside NAME means that piece had no "=": stop there.
        if (text.find(',', pos) < eq) break;
        // Spaces around NAME (as after ", ") do not make the name unknown.
        std::string itemName = TrimSpaces(text.substr(pos, eq - pos));
        // Unlike the name, the value is not trimmed; its spaces go into the certificate name.
        std::string value = text.substr(eq + 1, end - eq - 1);
        std::string oid = TypeOfName(itemName);
        // An item with an unknown name is skipped and the rest of the text is still read.
        if (!oid.empty()) {
            KyBerNode* rdn = nullptr;
            KyResult r = NewRdn(oid, itemName, value, &rdn);
            // KyDerAppend frees the RDN if it fails, so the return below leaks nothing.
            if (r == KY_OK) r = KyDerAppend(name, &rdn);
            if (r != KY_OK) return r;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return KY_OK;
}

} // namespace

KyResult KyCertNameToText(const uint8_t* der, uint32_t len, char* out, uint32_t* outLen)
{
    if (!der || len == 0 || !outLen) return KYR_BAD_PARAM;
    KyBerNodePtr tree;
    KyResult r = KyDerDecodeTree(der, len, tree);
    if (r != KY_OK) return r;
    // A Name without an RDN, encoded as 30 00, is refused rather than turned into empty text.
    if (tree->tag != 0x30 || !tree->child) return KYR_BAD_DATA;
    std::string joined;
    for (const KyBerNode* set = tree->child; set; set = set->next) {
        if (set->tag != 0x31 || !set->child) return KYR_BAD_DATA;
        // An RDN with several attributes is flattened into the same comma list, so the text no
        // longer shows which attributes shared a SET.
        for (const KyBerNode* attr = set->child; attr; attr = attr->next) {
            std::string item;
            r = AttributeText(attr, item);
            if (r != KY_OK) {
                KY_LOG_RESULT(r);
                return r;
            }
            // Skipped before the comma is added, so an empty attribute leaves no stray separator.
            if (item.empty()) continue;
            if (!joined.empty()) joined += ",";
            joined += item;
        }
    }
    if (joined.empty()) {
        *outLen = 0;
        return KY_OK;
    }
    // The size handed out counts the NUL, and 0xFFFFFFFF characters plus one would wrap to 0 in 32
    // bits.
    if (joined.size() >= 0xFFFFFFFFu) return KYR_DATA_TOO_LONG;
    return KyCopyStringOut(joined.c_str(), uint32_t(joined.size()), out, outLen);
}

KyResult KyCertNameFromText(const char* text, uint8_t* out, uint32_t* outLen)
{
    if (!text || !outLen) return KYR_BAD_PARAM;
    KyBerNode* raw = nullptr;
    KyResult r = KyDerNewSequence(&raw);
    if (r != KY_OK) return r;
    // The owner frees the SEQUENCE with the RDNs appended so far on each return below.
    KyBerNodePtr name(raw);
    r = BuildName(text, name.get());
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    std::vector<uint8_t> der;
    r = KyDerEncodeToVector(name.get(), der);
    if (r != KY_OK) return r;
    return KyCopyBytesOut(der.data(), uint32_t(der.size()), out, outLen);
}
