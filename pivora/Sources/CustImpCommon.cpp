// The three configuration sections. Each key of a section is one row of the
// section's table; a section is filled in a scratch copy and published only
// when every row loaded.
#include "CustImpCommon.h"

#include <dlfcn.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "KyCommon.h"
#include "KyLasting.h"
#include "MiniConfig.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

// Serves the three configuration sections from one process-wide object that loads each on demand.
// A getter of CCustCommon enters its SectionSlot, which asks CustConfigPath for the file and has
// LoadSection fill a zeroed scratch section from the rule tables, plus the ATR lists or the
// confirmation library name where the section has them. A complete scratch is copied into the
// slot; after a failure the slot stays at zeros and the next request tries again. Each slot has
// its own lock, and the test path's lock is taken while that one is held.
const size_t kNoLength = SIZE_MAX;

// One key: its reader type and where its value goes in the section.
struct KeyRule {
    const char* key;
    uint32_t type;
    size_t offset;
    uint32_t size;
    size_t lengthOffset;  // binary values only
};

#define NUMBER(S, key, field) {key, MCFG_U1, offsetof(S, field), sizeof(S::field), kNoLength}
// The length field is found by name, so a binary field needs a sibling with the suffix Len:
// defaultPuk, 32 bytes, pairs with defaultPukLen.
#define BYTES(S, key, field) {key, MCFG_BINARY, offsetof(S, field), sizeof(S::field), offsetof(S, field##Len)}
#define TEXT(S, key, type, field) {key, type, offsetof(S, field), sizeof(S::field), kNoLength}

// Every row in these tables is mandatory: ApplyRules stops at the first key that cannot be read,
// and LoadSection then wipes the section.
const KeyRule kCommonHead[] = {
    TEXT(CustCommonConfig, "CFG_CUSTOMER_ID", MCFG_STRING_WIDE, customerId),
};
const KeyRule kCommonTail[] = {
    TEXT(CustCommonConfig, "CFG_CSP_NAME", MCFG_STRING_ANSI, cspName),
    TEXT(CustCommonConfig, "CFG_KSP_NAME", MCFG_STRING_ANSI, kspName),
    TEXT(CustCommonConfig, "CFG_MANUFATURER_SHORT_NAME", MCFG_STRING_WIDE, manufacturer),
    TEXT(CustCommonConfig, "CFG_P11_LIB_DESC", MCFG_STRING_WIDE, libraryDescription),
    TEXT(CustCommonConfig, "CFG_P11_SLOT_DESC", MCFG_STRING_WIDE, slotDescription),
};
const KeyRule kXToken[] = {
    NUMBER(CustXTokenConfig, "CFG_XTOKEN_MIN_PIN_LEN", minPinLen),
    NUMBER(CustXTokenConfig, "CFG_XTOKEN_MAX_PIN_LEN", maxPinLen),
    BYTES(CustXTokenConfig, "CFG_XTOKEN_DEFAULT_USER_PIN", defaultUserPin),
    BYTES(CustXTokenConfig, "CFG_XTOKEN_DEFAULT_SO_PIN", defaultSoPin),
    TEXT(CustXTokenConfig, "CFG_DEFAULT_LABEL_NAME", MCFG_STRING_WIDE, defaultLabel),
};
const KeyRule kPiv[] = {
    NUMBER(CustPivConfig, "CFG_PIV_MIN_PIN_LEN", minPinLen),
    NUMBER(CustPivConfig, "CFG_PIV_MAX_PIN_LEN", maxPinLen),
    BYTES(CustPivConfig, "CFG_PIV_DEFAULT_USER_PIN", defaultUserPin),
    NUMBER(CustPivConfig, "CFG_PIV_MIN_PUK_LEN", minPukLen),
    NUMBER(CustPivConfig, "CFG_PIV_MAX_PUK_LEN", maxPukLen),
    BYTES(CustPivConfig, "CFG_PIV_DEFAULT_PUK", defaultPuk),
    NUMBER(CustPivConfig, "CFG_PIV_MIN_SO_KEY_LEN", minSoKeyLen),
    NUMBER(CustPivConfig, "CFG_PIV_MAX_SO_KEY_LEN", maxSoKeyLen),
    BYTES(CustPivConfig, "CFG_PIV_DEFAULT_SO_KEY", defaultSoKey),
    TEXT(CustPivConfig, "CFG_DEFAULT_LABEL_NAME", MCFG_STRING_WIDE, defaultLabel),
    NUMBER(CustPivConfig, "CFG_PIV_ENABLE_EXTAUTH", enableExtAuth),
    NUMBER(CustPivConfig, "CFG_PIV_DEFAULT_AUTHALG", defaultAuthAlg),
};

KyResult StoreText(const MiniConfigValue& v, uint32_t type, char* field, uint32_t size)
{
    if (type == MCFG_STRING_ANSI) {
        uint32_t len = size;
        return KyCopyStringOut(static_cast<const char*>(v.data), v.length, field, &len);
    }
    // An empty wide text skips the converter; the field keeps the zeros LoadSection wrote and
    // reads as an empty string.
    if (v.length == 0) return KY_OK;
    int32_t len = int32_t(size);
    return KyWideToMultiByte(static_cast<const char16_t*>(v.data), KY_CP_UTF8, field, &len);
}

KyResult ApplyRule(MiniConfig* cfg, const KeyRule& rule, uint8_t* section)
{
    MiniConfigValue v{};
    KyResult r = MiniConfigRead(rule.key, cfg, rule.type, &v, 0);
    if (r != KY_OK) return r;
    uint8_t* field = section + rule.offset;
    switch (rule.type) {
    case MCFG_U1:
        // NUMBER fields must be one byte or exactly as wide as v.number, because the other branch
        // copies the full width of v.number whatever rule.size says.
        if (rule.size == 1) *field = uint8_t(v.number);
        else memcpy(field, &v.number, sizeof v.number);
        return KY_OK;
    case MCFG_BINARY: {
        uint32_t len = rule.size;
        r = KyCopyBytesOut(v.data, v.length, field, &len);
        if (r == KY_OK) memcpy(section + rule.lengthOffset, &v.length, sizeof v.length);
        return r;
    }
    default:
        return StoreText(v, rule.type, reinterpret_cast<char*>(field), rule.size);
    }
}

template <size_t N>
KyResult ApplyRules(MiniConfig* cfg, const KeyRule (&rules)[N], void* section)
{
    for (const KeyRule& rule : rules) {
        KyResult r = ApplyRule(cfg, rule, static_cast<uint8_t*>(section));
        if (r != KY_OK) return r;
    }
    return KY_OK;
}

// Reads one ATR list and its mask list into the free entries of the table.
KyResult ReadAtrPair(MiniConfig* cfg, const char* atrKey, const char* maskKey, uint32_t tokenType,
                     CustCommonConfig* out)
{
    // ATR and mask number i belong together. The index starts at 0 in each call while atrCount
    // runs on, so the second call appends after the first: with 3 file-system entries, the first
    // PIV entry lands at index 3.
    for (uint32_t i = 0;; ++i) {
        MiniConfigValue atr{}, mask{};
        KyResult ra = MiniConfigRead(atrKey, cfg, MCFG_BINARY, &atr, i);
        KyResult rm = MiniConfigRead(maskKey, cfg, MCFG_BINARY, &mask, i);
        if (ra == KY_ERR_NOT_FOUND && rm == KY_ERR_NOT_FOUND) return KY_OK;
        // When one list ends before the other, this check or the next returns KY_ERR_NOT_FOUND and
        // fails the load, so no ATR is kept without its mask.
        if (ra != KY_OK) return ra;
        if (rm != KY_OK) return rm;
        // The limit of 16 is shared by both token types: 10 entries of one and 7 of the other fail
        // at the seventeenth.
        if (out->atrCount >= KY_CFG_MAX_ATR) return KY_ERR_BUFFER_TOO_SMALL;
        // Equal lengths let atrLen stand for both arrays, and the bound keeps both copies inside
        // their 33 bytes.
        if (atr.length != mask.length || atr.length > KY_CFG_ATR_LEN) return KY_ERR_ATR_LENGTH;
        KyAtrEntry& e = out->atrs[out->atrCount];
        memcpy(e.atr, atr.data, atr.length);
        memcpy(e.mask, mask.data, mask.length);
        e.atrLen = atr.length;
        out->tokenType[out->atrCount++] = tokenType;
    }
}

KyResult ReadCommon(MiniConfig* cfg, CustCommonConfig* out)
{
    KyResult r = ApplyRules(cfg, kCommonHead, out);
    if (r == KY_OK) r = ReadAtrPair(cfg, "CFG_XTOKEN_SCARD_ATR", "CFG_XTOKEN_SCARD_ATR_MASK", KY_TOKEN_TYPE_XTOKEN, out);
    if (r == KY_OK) r = ReadAtrPair(cfg, "CFG_PIV_SCARD_ATR", "CFG_PIV_SCARD_ATR_MASK", KY_TOKEN_TYPE_PIV, out);
    if (r == KY_OK) r = ApplyRules(cfg, kCommonTail, out);
    return r;
}

// The optional name of the confirmation library: a bare file name, so the
// library is only ever looked for where the loader looks, never on a path.
void ReadConfirmLibrary(MiniConfig* cfg, CustPivConfig* out)
{
    MiniConfigValue v{};
    // Any read error leaves confirmLibrary zeroed and does not fail the section, unlike the table
    // rows.
    if (MiniConfigRead("CFG_PIV_CONFIRM_LIBRARY", cfg, MCFG_STRING_ANSI, &v, 0) != KY_OK) return;
    const char* name = static_cast<const char*>(v.data);
    // Two dots are refused anywhere in the name, so lib..so is dropped as well as ../lib.so.
    if (strchr(name, '/') || strchr(name, '\\') || strstr(name, "..")) {
        KY_LOG(KY_LOG_REFUSAL, "CFG_PIV_CONFIRM_LIBRARY is not a bare file name; ignored");
        return;
    }
    uint32_t len = sizeof out->confirmLibrary;
    if (KyCopyStringOut(name, v.length, out->confirmLibrary, &len) != KY_OK)
        memset(out->confirmLibrary, 0, sizeof out->confirmLibrary);
}

KyResult ReadXToken(MiniConfig* cfg, CustXTokenConfig* out)
{
    return ApplyRules(cfg, kXToken, out);
}

KyResult ReadPiv(MiniConfig* cfg, CustPivConfig* out)
{
    KyResult r = ApplyRules(cfg, kPiv, out);
    if (r == KY_OK) ReadConfirmLibrary(cfg, out);
    return r;
}

template <typename Section>
KyResult LoadSection(const char* path, Section* out, KyResult (*read)(MiniConfig*, Section*))
{
    memset(out, 0, sizeof *out);
    MiniConfig* cfg = nullptr;
    KyResult r = MiniConfigLoad(path, &cfg);
    if (r == KY_OK) r = read(cfg, out);
    MiniConfigFree(&cfg);
    if (r != KY_OK) {
        // A failed read may already have stored some PINs or keys; wiping also gives the caller
        // zeros instead of a half-filled section.
        KySecureZero(out, sizeof *out);
        return KY_FAIL(r);
    }
    return KY_OK;
}

bool FileExists(const char* path)
{
    return access(path, F_OK) == 0;
}

// A section published once: readers get the same address throughout, zeros
// until the first successful load.
template <typename Section>
class SectionSlot {
public:
    ~SectionSlot() { KySecureZero(&value_, sizeof value_); }  // default credentials
    const Section* Get(KyResult (*load)(const char*, Section*), bool logPath)
    {
        // Held across the whole load, so simultaneous first callers wait for one load instead of
        // each reading the file.
        std::lock_guard<std::mutex> hold(lock_);
        if (loaded_) return &value_;
        char path[260];
        if (CustConfigPath(path, sizeof path) != KY_OK) return &value_;
        if (logPath) KY_LOG(KY_LOG_FAILED, "pszFilePath=%s", path);
        Section* scratch = new (std::nothrow) Section;
        if (!scratch) return &value_;
        if (load(path, scratch) == KY_OK) {
            value_ = *scratch;
            loaded_ = true;
        }
        // The heap copy still holds the default PINs and keys after a successful load, so it is
        // cleared before the memory goes back.
        KySecureZero(scratch, sizeof *scratch);
        delete scratch;
        return &value_;
    }

private:
    std::mutex lock_;
    bool loaded_ = false;
    Section value_{};
};

class CCustCommon : public ICustCommon {
public:
    const CustCommonConfig* GetCommonConfig() override { return common_.Get(LoadCommonConfig, true); }
    const CustXTokenConfig* GetXTokenConfig() override { return xtoken_.Get(LoadXTokenConfig, false); }
    const CustPivConfig* GetPivConfig() override { return piv_.Get(LoadPivConfig, false); }

private:
    SectionSlot<CustCommonConfig> common_;
    SectionSlot<CustXTokenConfig> xtoken_;
    SectionSlot<CustPivConfig> piv_;
};

std::mutex g_custLock;  // makes and deletes the customer singletons
CCustCommon* g_custCommon = nullptr;
std::mutex g_testPathLock;
// Never destroyed: a host may still call in from its exit handlers.
std::string& TestPath()
{
    static KyLasting<std::string> path;
    return path.get();
}

}  // namespace

std::mutex& CustSingletonLock()
{
    return g_custLock;
}

KyResult LoadCommonConfig(const char* path, CustCommonConfig* out)
{
    return LoadSection(path, out, ReadCommon);
}

KyResult LoadXTokenConfig(const char* path, CustXTokenConfig* out)
{
    return LoadSection(path, out, ReadXToken);
}

KyResult LoadPivConfig(const char* path, CustPivConfig* out)
{
    return LoadSection(path, out, ReadPiv);
}

void SetCustConfigPathForTest(const char* path)
{
    std::lock_guard<std::mutex> hold(g_testPathLock);
    TestPath() = path ? path : "";
}

KyResult CustConfigPath(char* out, uint32_t size)
{
    {
        std::lock_guard<std::mutex> hold(g_testPathLock);
        const std::string& testPath = TestPath();
        // Copied while the lock is held, since setting a new test path could free the characters
        // c_str points to. Nothing here checks that the file exists.
        if (!testPath.empty()) return KyCopyStringOut(testPath.c_str(), uint32_t(testPath.size()), out, &size);
    }
    char dir[260] = {};
    KyResult r = KyGetModuleDir(dir);
    // No separator is added here, so dir must already end in one: /opt/app/ gives
    // /opt/app/pivora.cfg.
    if (r == KY_OK && !KySprintf(out, size, "%s%s.cfg", dir, "pivora")) r = KY_ERR_BUFFER_TOO_SMALL;
    if (r == KY_OK && FileExists(out)) return KY_OK;
    // The address of this very function makes dladdr name the module that contains it. For
    // /usr/lib/libx.so the last slash is at index 8, so eight characters are printed and alt
    // becomes /usr/lib/pivora.cfg.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CustConfigPath), &info) && info.dli_fname) {
        const char* slash = strrchr(info.dli_fname, '/');
        char alt[260];
        if (slash && KySprintf(alt, sizeof alt, "%.*s/%s.cfg", int(slash - info.dli_fname), info.dli_fname, "pivora") &&
            FileExists(alt))
            return KyCopyStringOut(alt, KyStrLen(alt), out, &size);
    }
    // With neither file present, out keeps the path in the executable's folder and r may be KY_OK,
    // so success does not prove that the file exists.
    return r;
}

ICustCommon* GetCustCommon()
{
    std::lock_guard<std::mutex> hold(g_custLock);
    if (!g_custCommon) g_custCommon = new (std::nothrow) CCustCommon;
    return g_custCommon;
}

void DeleteCustCommon()
{
    std::lock_guard<std::mutex> hold(g_custLock);
    // Section pointers handed out earlier point into this object and are dead from here on; the
    // next GetCustCommon starts with unloaded sections.
    delete g_custCommon;
    g_custCommon = nullptr;
}

}  // namespace ViZevuDorera
