// libpivora.so loaded into the test process and initialised, on the slot of
// the token with a given serial: for peer tests that also call it directly.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "P11PeerFixture.h"

namespace pivtest {

// Template entries: a CK_BBOOL, and a text the caller keeps alive.
inline CK_ATTRIBUTE Bool(CK_ATTRIBUTE_TYPE type, bool value)
{
    // Static, so the pointer stays valid after the return and a template can be built inline. The
    // two values are shared by the whole process, so use these entries only where the module reads
    // the template, not where it writes values back.
    static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    return {type, value ? &yes : &no, 1};
}

inline CK_ATTRIBUTE Text(CK_ATTRIBUTE_TYPE type, const std::string& text)
{
    return {type, const_cast<char*>(text.data()), text.size()};
}

// The module loaded and initialised here, on the slot of one token.
class Provider {
public:
    explicit Provider(const std::string& serial)
    {
        // RTLD_LOCAL keeps the module's C_* names out of the global scope, so calls go through the
        // function list.
        lib_ = dlopen(PeerKey::Module().c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(lib_, nullptr) << dlerror();
        if (!lib_) return;
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
        if (!getList || getList(&f) != CKR_OK) return;
        EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        // The call with a null list only yields the count that sizes the vector; the second call
        // fills it.
        EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> slots(n);
        EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_TOKEN_INFO info;
            if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
            // The serial field is 16 characters padded with blanks and has no terminator: "1234"
            // and 12 blanks become "1234", an all-blank field the empty string.
            std::string s(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
            s.erase(s.find_last_not_of(' ') + 1);
            if (s == serial) {
                // The loop goes on after a match, so of two tokens with one serial the last listed
                // wins, as in PeerKey's slot search.
                slot = slots[i];
                found = true;
            }
        }
        EXPECT_TRUE(found) << serial;
    }
    ~Provider()
    {
        // f points into the library, so finalising has to come before dlclose.
        if (f) f->C_Finalize(nullptr);
        if (lib_) dlclose(lib_);
    }
    CK_SESSION_HANDLE Open()
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV Login(CK_SESSION_HANDLE h, const std::string& pin)
    {
        return f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    }
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> search)
    {
        std::vector<CK_OBJECT_HANDLE> all;
        EXPECT_EQ(f->C_FindObjectsInit(h, search.data(), search.size()), CKR_OK);
        // Handles come in batches until one is empty: 40 objects give 32, 8, then 0. The search
        // must be ended afterwards, or the session refuses the next one.
        CK_OBJECT_HANDLE got[32];
        CK_ULONG n = 0;
        while (f->C_FindObjects(h, got, 32, &n) == CKR_OK && n) all.insert(all.end(), got, got + n);
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        return all;
    }
    // An attribute's bytes; *rv gets the call's result.
    std::vector<uint8_t> Attr(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr)
    {
        std::vector<uint8_t> value(8192);
        CK_ATTRIBUTE a = {type, value.data(), value.size()};
        const CK_RV r = f->C_GetAttributeValue(h, o, &a, 1);
        if (rv) *rv = r;
        // After a failed call the length may be all ones, so it is used only on CKR_OK; otherwise
        // the result is empty.
        value.resize(r == CKR_OK ? a.ulValueLen : 0);
        return value;
    }
    CK_ULONG Ulong(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        // All ones is what the caller gets when the attribute can't be read.
        CK_ULONG v = ~CK_ULONG(0);
        CK_ATTRIBUTE a = {type, &v, sizeof v};
        f->C_GetAttributeValue(h, o, &a, 1);
        return v;
    }
    void DestroyLabelled(CK_SESSION_HANDLE h, const std::string& label)
    {
        // Find has ended its search and returned every handle before the first object is
        // destroyed.
        for (CK_OBJECT_HANDLE o : Find(h, {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}}))
            f->C_DestroyObject(h, o);
    }

    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SLOT_ID slot = 0;
    bool found = false;

private:
    void* lib_ = nullptr;
};

}  // namespace pivtest
