// The customer configuration reader. The document is checked whole at load:
// one malformed item refuses the document, so a section never sees half a
// configuration.
#include "MiniConfig.h"

#include <string.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "KyArchive/KyArchive.h"
#include "KyCommon.h"
#include "KyXml.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

enum class ItemClass { U1, U2, U4, Binary, String, File };

// cls tells which field counts: number for the three integer classes, bytes for Binary, ansi and
// wide for String and File. The values are copies, so the XML tree can be freed after loading.
struct Entry {
    ItemClass cls;
    uint32_t number = 0;
    std::vector<uint8_t> bytes;  // binary value
    std::string ansi;            // string and file values, ANSI code page
    std::u16string wide;         // the same as UTF-16
};

using Key = std::tuple<std::string, std::string, uint32_t>;  // name, language, index

const char kEnUs[] = "en_US";
const uint32_t kMaxReplacements = 64;  // a chain of references ends even when it loops

}  // namespace

// Owns all values that MiniConfigRead hands out. A string is sought in language first and then in
// defaultLanguage. editor stays null when the document came from memory instead of an archive.
struct MiniConfig {
    char magic[4] = {'M', 'C', 'F', 'G'};
    KyCommonArchive::IKyArchiveEditor* editor = nullptr;
    std::string language = kEnUs;
    std::string defaultLanguage;
    std::vector<std::string> languages;
    std::map<Key, Entry> entries;
};

namespace {

const std::vector<TiXmlNode*> Children(TiXmlNode* node)
{
    uint32_t count = 0;
    std::vector<TiXmlNode*> out;
    // With a null array the call only reports the number of children; the second call fills the
    // array. A failure here gives an empty list.
    if (KyXmlGetChildren(node, nullptr, &count) != KY_OK) return out;
    out.resize(count);
    if (count && KyXmlGetChildren(node, out.data(), &count) != KY_OK) out.clear();
    out.resize(count);
    return out;
}

// A name that cannot be read becomes the empty string, so the node is treated like one with an
// unknown name.
std::string NameOf(TiXmlNode* node)
{
    const char* name = nullptr;
    return KyXmlGetClassName(node, &name) == KY_OK && name ? name : "";
}

bool Attribute(TiXmlNode* node, const char* name, std::string* value)
{
    const char* v = nullptr;
    if (KyXmlGetAttribute(node, name, &v) != KY_OK || !v) return false;
    *value = v;
    return true;
}

// Logs the reason and gives the one result for a malformed document, so a check can refuse with a
// single return. The callers pass it up, and MiniConfigLoadDocument deletes the partly filled
// configuration.
KyResult Refuse(const char* what, const std::string& subject)
{
    KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__, "KyConfig.xml refused: %s %s", what, subject.c_str());
    return KY_ERR_BAD_DATA;
}

// "0x" followed by at least one hexadecimal digit, at most max.
bool ParseNumber(const std::string& text, uint32_t max, uint32_t* out)
{
    // The shortest valid text has three characters, such as "0x7". A decimal number without the
    // prefix is refused.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    uint64_t value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        value = value * 16 + uint32_t(digit);
        // Testing after each digit keeps value at or below max before the next step, so 64 bits
        // suffice for a text of any length. With max 0xFF, "0x1FF" runs through 1, 0x1F and 0x1FF
        // and is refused there, while "0x00FF" passes.
        if (value > max) return false;
    }
    *out = uint32_t(value);
    return true;
}

bool ParseBinary(const std::string& text, std::vector<uint8_t>* out)
{
    // An empty attribute is a valid binary value of length 0.
    if (text.empty()) return true;
    // Two digits make one byte, and one byte is spare: "0A1B" gets 3 bytes of room. The vector is
    // cut to the length that the conversion reports.
    uint32_t len = uint32_t(text.size() / 2 + 1);
    out->resize(len);
    if (KyHexToBin(text.c_str(), uint32_t(text.size()), out->data(), &len) != KY_OK) return false;
    out->resize(len);
    return true;
}

// UTF-8 text in both of its kept forms.
bool SetText(Entry* e, const std::string& utf8)
{
    e->ansi.clear();
    e->wide.clear();
    if (utf8.empty()) return true;
    uint32_t ansiLen = 0;
    if (KyConvertCodePage(utf8.c_str(), KY_CP_UTF8, KY_CP_ANSI, nullptr, &ansiLen) != KY_OK) return false;
    // One element more than the reported length, zero from construction, so the assignment from a
    // plain pointer below finds an end.
    std::vector<char> ansi(ansiLen + 1);
    if (KyConvertCodePage(utf8.c_str(), KY_CP_UTF8, KY_CP_ANSI, ansi.data(), &ansiLen) != KY_OK) return false;
    int32_t wideLen = 0;
    if (KyMultiByteToWide(utf8.c_str(), KY_CP_UTF8, nullptr, &wideLen) != KY_OK) return false;
    std::vector<char16_t> wide(size_t(wideLen) + 1);
    if (KyMultiByteToWide(utf8.c_str(), KY_CP_UTF8, wide.data(), &wideLen) != KY_OK) return false;
    // Both forms are set only after both conversions have succeeded, so an entry never has one
    // without the other.
    e->ansi = ansi.data();
    e->wide = wide.data();
    return true;
}

// The match is exact, including case. For an unknown name *cls is left untouched, so callers must
// test the result before they use it.
bool ClassOf(const std::string& name, ItemClass* cls)
{
    static const struct { const char* name; ItemClass cls; } kClasses[] = {
        {"u1", ItemClass::U1}, {"u2", ItemClass::U2}, {"u4", ItemClass::U4},
        {"binary", ItemClass::Binary}, {"string", ItemClass::String}, {"file", ItemClass::File},
    };
    for (const auto& c : kClasses) {
        if (name == c.name) {
            *cls = c.cls;
            return true;
        }
    }
    return false;
}

// Walks the document once and fills cfg_; file values wait in files_ until ResolveFiles. After a
// refusal cfg_ may be partly filled, and its owner has to discard it.
class DocumentReader {
public:
    explicit DocumentReader(MiniConfig* cfg) : cfg_(cfg) {}

    KyResult Read(TiXmlNode* doc);

private:
    KyResult ReadLanguages(TiXmlNode* langIds);
    KyResult ReadItem(TiXmlNode* item);
    KyResult ReadValue(TiXmlNode* node, ItemClass cls, const std::string& name, uint32_t index);
    KyResult ReadStrings(TiXmlNode* node, const std::string& name, uint32_t index);
    void ResolveFiles();
    std::string Expand(const std::string& self, const std::string& text) const;

    MiniConfig* cfg_;
    std::vector<std::pair<std::string, std::string>> files_;  // name, raw value
};

// The document is one root whose first child is langIds, followed by config elements only. langIds
// has to come first because ReadStrings checks each language against the list that ReadLanguages
// fills.
KyResult DocumentReader::Read(TiXmlNode* doc)
{
    int32_t encoding = KY_XML_ENCODING_OTHER;
    if (KyXmlGetEncoding(doc, &encoding) != KY_OK || encoding != KY_XML_ENCODING_UTF8)
        return Refuse("encoding", "not UTF-8");
    std::vector<TiXmlNode*> top = Children(doc);
    if (top.size() != 1 || NameOf(top[0]) != "root") return Refuse("root", "missing");
    std::vector<TiXmlNode*> sections = Children(top[0]);
    if (sections.empty() || NameOf(sections[0]) != "langIds") return Refuse("langIds", "missing");
    KyResult r = ReadLanguages(sections[0]);
    if (r != KY_OK) return r;
    for (size_t i = 1; i < sections.size(); ++i) {
        // The module attribute must be there, but its value is not kept. Item names therefore
        // share one space across the sections, and a later value with the same name, language and
        // index replaces the earlier one.
        std::string module;
        if (NameOf(sections[i]) != "config" || !Attribute(sections[i], "module", &module))
            return Refuse("element", NameOf(sections[i]));
        for (TiXmlNode* item : Children(sections[i])) {
            r = ReadItem(item);
            if (r != KY_OK) return r;
        }
    }
    // File values come last because a reference may name an item that stands further down in the
    // document.
    ResolveFiles();
    return KY_OK;
}

KyResult DocumentReader::ReadLanguages(TiXmlNode* langIds)
{
    if (!Attribute(langIds, "default", &cfg_->defaultLanguage)) return Refuse("langIds", "no default");
    for (TiXmlNode* id : Children(langIds)) {
        // Other elements, and a langId without text, are passed over rather than refused.
        if (NameOf(id) != "langId") continue;
        const char* text = nullptr;
        if (KyXmlGetText(id, &text) == KY_OK && text && *text) cfg_->languages.push_back(text);
    }
    auto listed = [this](const std::string& lang) {
        for (const auto& l : cfg_->languages)
            if (l == lang) return true;
        return false;
    };
    // Lookup tries the current language, which starts as en_US, and then the default one, so both
    // have to be listed.
    if (!listed(cfg_->defaultLanguage) || !listed(kEnUs)) return Refuse("langIds", "without its languages");
    return KY_OK;
}

KyResult DocumentReader::ReadItem(TiXmlNode* item)
{
    std::string name;
    std::string className = NameOf(item);
    if (!Attribute(item, "name", &name) || name.empty()) return Refuse("item without name", className);
    if (className == "list") {
        std::string elementClass;
        ItemClass cls;
        // A list of files is refused: files_ keeps no index, and ResolveFiles stores each value
        // under index 0, where the elements would overwrite each other.
        if (!Attribute(item, "class", &elementClass) || !ClassOf(elementClass, &cls) || cls == ItemClass::File)
            return Refuse("list class of", name);
        uint32_t index = 0;
        for (TiXmlNode* child : Children(item)) {
            // A child of another class is skipped and uses up no index. In a u1 list holding u1,
            // string, u1, the two numbers get indexes 0 and 1.
            if (NameOf(child) != elementClass) continue;
            KyResult r = ReadValue(child, cls, name, index++);
            if (r != KY_OK) return r;
        }
        return KY_OK;
    }
    ItemClass cls;
    if (!ClassOf(className, &cls)) return Refuse("class", className);
    return ReadValue(item, cls, name, 0);
}

KyResult DocumentReader::ReadValue(TiXmlNode* node, ItemClass cls, const std::string& name, uint32_t index)
{
    // A string has one child element per language, while the other classes have a single value
    // attribute.
    if (cls == ItemClass::String) return ReadStrings(node, name, index);
    std::string value;
    if (!Attribute(node, "value", &value)) return Refuse("value missing in", name);
    Entry e;
    e.cls = cls;
    // Indexed by the class itself, so U1, U2 and U4 must remain the first three members of
    // ItemClass, in this order.
    static const uint32_t kMax[] = {0xFF, 0xFFFF, 0xFFFFFFFF};
    switch (cls) {
    case ItemClass::U1:
    case ItemClass::U2:
    case ItemClass::U4:
        if (!ParseNumber(value, kMax[int(cls)], &e.number)) return Refuse("number in", name);
        break;
    case ItemClass::Binary:
        if (!ParseBinary(value, &e.bytes)) return Refuse("binary in", name);
        break;
    default:  // file: references are replaced once the whole document is read
        files_.emplace_back(name, value);
        return KY_OK;
    }
    // Numbers and binary values have no language. They are stored under the empty one, where
    // Lookup seeks them.
    cfg_->entries[Key(name, "", index)] = std::move(e);
    return KY_OK;
}

KyResult DocumentReader::ReadStrings(TiXmlNode* node, const std::string& name, uint32_t index)
{
    for (TiXmlNode* langNode : Children(node)) {
        std::string lang = NameOf(langNode);
        bool listed = false;
        for (const auto& l : cfg_->languages) listed = listed || l == lang;
        const char* text = nullptr;
        // A language missing from langIds, or one without text, refuses the whole document. An
        // item may leave a language out, though; Lookup then falls back to the default language.
        if (!listed || KyXmlGetText(langNode, &text) != KY_OK || !text || !*text)
            return Refuse("string in", name);
        Entry e;
        e.cls = ItemClass::String;
        if (!SetText(&e, text)) return Refuse("text of", name);
        cfg_->entries[Key(name, lang, index)] = std::move(e);
    }
    return KY_OK;
}

// The text an item contributes to a reference, in the default language.
std::string DocumentReader::Expand(const std::string& self, const std::string& text) const
{
    std::string out = text;
    size_t pos = 0;
    uint32_t replaced = 0;
    while ((pos = out.find("$(", pos)) != std::string::npos && replaced < kMaxReplacements) {
        size_t close = out.find(')', pos + 2);
        if (close == std::string::npos) break;
        std::string ref = out.substr(pos + 2, close - pos - 2);
        const std::string* value = nullptr;
        // A reference to the item itself stays as written; replacing it would only put the same
        // reference back until the limit is reached.
        if (ref != self) {
            // Only values stored under the default language with index 0 can be referenced, so
            // numbers and binary values are not found. A stored entry, be it a string or a file
            // already resolved, wins over the raw value of a file still waiting in files_.
            auto hit = cfg_->entries.find(Key(ref, cfg_->defaultLanguage, 0));
            if (hit != cfg_->entries.end()) value = &hit->second.ansi;
            for (const auto& f : files_)
                if (!value && f.first == ref) value = &f.second;
        }
        if (!value) {
            // An unknown reference stays in the text. The search goes on behind its bracket, since
            // it would otherwise find the same place again and never end.
            pos = close + 1;
            continue;
        }
        // pos stays where it is, so references inside the inserted text are replaced too. If base
        // is "D:/app" and bin is "$(base)/bin", then "$(bin)/x" becomes "$(base)/bin/x" and next
        // "D:/app/bin/x", which counts as two replacements.
        out.replace(pos, close - pos + 1, *value);
        ++replaced;
    }
    return out;
}

void DocumentReader::ResolveFiles()
{
    for (const auto& f : files_) {
        Entry e;
        e.cls = ItemClass::File;
        SetText(&e, Expand(f.first, f.second));
        // Files share their keys with strings: a string of the same name in the default language
        // at index 0 is replaced here.
        cfg_->entries[Key(f.first, cfg_->defaultLanguage, 0)] = std::move(e);
    }
}

// The class must match the requested type exactly: a u1 item is not given out as a u2, although
// its value would fit. ANSI and wide types share one class, as an entry holds both forms.
bool ClassGives(ItemClass cls, uint32_t type)
{
    switch (type) {
    case MCFG_U1: return cls == ItemClass::U1;
    case MCFG_U2: return cls == ItemClass::U2;
    case MCFG_U4: return cls == ItemClass::U4;
    case MCFG_BINARY: return cls == ItemClass::Binary;
    case MCFG_STRING_ANSI:
    case MCFG_STRING_WIDE: return cls == ItemClass::String;
    default: return cls == ItemClass::File;
    }
}

const Entry* Lookup(const MiniConfig* cfg, const char* name, uint32_t type, uint32_t index)
{
    std::vector<std::string> languages;
    // The comparisons rely on the order of the type values: numbers and binary first, then the
    // string types, then the file types.
    if (type <= MCFG_BINARY) {
        languages.push_back("");
    } else if (type <= MCFG_STRING_WIDE) {
        languages.push_back(cfg->language);
        if (cfg->defaultLanguage != cfg->language) languages.push_back(cfg->defaultLanguage);
    } else {
        languages.push_back(cfg->defaultLanguage);
    }
    for (const auto& lang : languages) {
        auto hit = cfg->entries.find(Key(name, lang, index));
        // The first language that has the item decides. If its class does not fit the type, the
        // result is null and the next language is not tried.
        if (hit != cfg->entries.end()) return ClassGives(hit->second.cls, type) ? &hit->second : nullptr;
    }
    return nullptr;
}

bool HasMagic(const MiniConfig* cfg)
{
    return cfg && memcmp(cfg->magic, "MCFG", 4) == 0;
}

}  // namespace

// Parses the XML, reads it into a new configuration and frees the tree on success and failure
// alike. *out is written only when the whole document was accepted.
KyResult MiniConfigLoadDocument(const void* xml, uint32_t len, MiniConfig** out)
{
    if (!xml || !out) return KY_ERR_PARAM;
    TiXmlDocument* doc = nullptr;
    KyResult r = KyXmlLoadFromMemory(xml, len, &doc);
    if (r != KY_OK) return KY_FAIL(r);
    MiniConfig* cfg = new (std::nothrow) MiniConfig;
    if (!cfg) {
        KyXmlFree(reinterpret_cast<TiXmlNode*>(doc));
        return KY_FAIL(KY_ERR_NO_MEMORY);
    }
    r = DocumentReader(cfg).Read(reinterpret_cast<TiXmlNode*>(doc));
    KyXmlFree(reinterpret_cast<TiXmlNode*>(doc));
    if (r != KY_OK) {
        delete cfg;
        return KY_FAIL(r);
    }
    *out = cfg;
    return KY_OK;
}

KyResult MiniConfigLoad(const char* path, MiniConfig** out)
{
    if (!path || !out) return KY_FAIL(KY_ERR_PARAM);
    KyCommonArchive::IKyArchiveEditor* editor = KyCommonArchive::KyArchiveEditorCreate();
    if (!editor) return KY_FAIL(KY_ERR_NO_MEMORY);
    // Each step runs only if the one before succeeded, and the first error is the one returned.
    // The document is parsed while the archive is still open, since item.data comes from the
    // editor.
    KyResult r = editor->Open(path, nullptr);
    KyCommonArchive::KyArchiveItem item{};
    if (r == KY_OK) r = editor->GetItem("KyConfig.xml", &item);
    if (r == KY_OK && item.type != KY_ARCHIVE_TYPE_FILE) r = KY_ERR_BAD_DATA;
    if (r == KY_OK) r = MiniConfigLoadDocument(item.data, item.size, out);
    if (r != KY_OK) {
        // On failure the archive is closed here. On success it stays open as part of the
        // configuration until MiniConfigFree closes it.
        editor->Close();
        editor->Release();
        return KY_FAIL(r);
    }
    (*out)->editor = editor;
    return KY_OK;
}

// Gives a view, not a copy: data points into the entry, so it ends with MiniConfigFree and the
// caller must not free it. When the item is missing, *out is all zero.
KyResult MiniConfigRead(const char* name, MiniConfig* cfg, uint32_t type, MiniConfigValue* out, uint32_t index)
{
    if (!HasMagic(cfg) || !name || !*name || type < MCFG_U1 || type > MCFG_FILE_WIDE || !out)
        return KY_ERR_PARAM;
    memset(out, 0, sizeof *out);
    const Entry* e = Lookup(cfg, name, type, index);
    if (!e) {
        KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__, "config item %s[%u] of type %u not found", name, index, type);
        return KY_ERR_NOT_FOUND;
    }
    out->type = type;
    switch (type) {
    case MCFG_U1:
    case MCFG_U2:
    case MCFG_U4: out->number = e->number; break;
    case MCFG_BINARY:
        out->data = e->bytes.data();
        out->length = uint32_t(e->bytes.size());
        break;
    case MCFG_STRING_ANSI:
    case MCFG_FILE_ANSI:
        out->data = e->ansi.c_str();
        out->length = uint32_t(e->ansi.size());
        break;
    default:
        out->data = e->wide.c_str();
        // The length is in bytes and leaves out the terminator: "abc" gives 6.
        out->length = uint32_t(e->wide.size() * sizeof(char16_t));
        break;
    }
    return KY_OK;
}

// Closes the archive if there is one and deletes the entries, which ends every pointer that
// MiniConfigRead gave out. A null pointer is accepted, and the caller's pointer is set to null
// afterwards.
void MiniConfigFree(MiniConfig** cfg)
{
    if (!cfg || !HasMagic(*cfg)) return;
    if ((*cfg)->editor) {
        (*cfg)->editor->Close();
        (*cfg)->editor->Release();
    }
    memset((*cfg)->magic, 0, sizeof (*cfg)->magic);
    delete *cfg;
    *cfg = nullptr;
}

}  // namespace ViZevuDorera
