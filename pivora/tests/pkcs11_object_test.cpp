// The object entry points on the frame's test token: session-object handles
// seen from every session of a slot, finds and their paging, object sizes,
// withheld attributes, private objects named from public sessions, token
// data objects stored with four-byte CK_ULONGs, broken stored data, setting,
// copying and destroying.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "P11Fixture.h"
#include "P11Objects.h"

using namespace ViZevuDorera::p11;
using namespace pivtest;

namespace {

// Runs the C_ entry points against the fixture's simulated card and compares return codes, handles
// and bytes. Attrs builds the templates, which Create and FindAll hand to the library; Record, Cat
// and Plant go the other way and put raw stored bytes on the card without the library. In these
// tests a session object's handle counts up from 0x80000001, while a card object's handle is the
// id it has in Script().objects, such as 0x015FFF40. That is why a planted object can be named at
// once, with no find before it.
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
// A read-only session is one without CKF_RW_SESSION; CKF_SERIAL_SESSION has to be set in both
// kinds.
constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
using Bytes = std::vector<uint8_t>;

// An attribute array that owns its values.
class Attrs {
public:
    Attrs& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { return Add(type, &v, sizeof v); }
    Attrs& Bool(CK_ATTRIBUTE_TYPE type, bool v)
    {
        // CK_BBOOL is one byte, so the length passed below is 1 and a C++ bool turns into exactly
        // 0 or 1.
        const CK_BBOOL b = v;
        return Add(type, &b, 1);
    }
    Attrs& Text(CK_ATTRIBUTE_TYPE type, const std::string& s) { return Add(type, s.data(), s.size()); }
    // Copies the bytes, so the locals of Ulong and Bool may end as soon as they return. The n
    // bytes are kept as given: Text stores no terminating zero.
    Attrs& Add(CK_ATTRIBUTE_TYPE type, const void* p, size_t n)
    {
        values_.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        types_.push_back(type);
        return *this;
    }
    // Builds the pointers afresh on each call, because Attrs is passed and copied by value and a
    // copied array_ would still point into the source's buffers. The result lasts until the next
    // data() call or the end of this object, and an entry added later appears only after another
    // call.
    CK_ATTRIBUTE* data()
    {
        array_.clear();
        for (size_t i = 0; i < types_.size(); ++i) array_.push_back({types_[i], values_[i].data(), values_[i].size()});
        return array_.data();
    }
    // Counts types_, not array_, so it is right whichever of data() and size() the compiler
    // evaluates first in an argument list.
    CK_ULONG size() const { return types_.size(); }

private:
    std::vector<CK_ATTRIBUTE_TYPE> types_;
    std::vector<Bytes> values_;
    std::vector<CK_ATTRIBUTE> array_;
};

// A data object that is public and held by the session unless told otherwise. The result can be
// extended by chaining, as with CKA_VALUE or CKA_MODIFIABLE below.
Attrs Data(const std::string& label, bool token = false, bool priv = false)
{
    Attrs a;
    a.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, label).Bool(CKA_TOKEN, token).Bool(CKA_PRIVATE, priv);
    return a;
}

// One attribute as the card stores it: type and length as four little-endian bytes each, then the
// value. CKA_LABEL (3) with {1, 2, 3, 4} gives 03 00 00 00, 04 00 00 00, 01 02 03 04. Only the low
// length byte is filled in, so a value may have at most 255 bytes.
Bytes Record(uint32_t type, const Bytes& value)
{
    Bytes r = {uint8_t(type), uint8_t(type >> 8), uint8_t(type >> 16), uint8_t(type >> 24), uint8_t(value.size()),
               0, 0, 0};
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

// A stored object is its records back to back, with no count in front and no separator, so joining
// them is enough.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Writes past C_CreateObject and its checks, which lets a test store contradictory attributes or a
// damaged record. An object already under this id is replaced.
void Plant(uint32_t id, const Bytes& blob)
{
    std::lock_guard<std::mutex> hold(Script().lock);
    Script().objects[id] = blob;
}

class P11Objects : public P11Test {
protected:
    void SetUp() override
    {
        P11Test::SetUp();
        AddCard("Key 00 00");
        // A fatal failure here makes gtest skip the test body, so no test runs against a library
        // that did not start.
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    // Takes the attributes by value because data() is not const and callers pass temporaries. The
    // handle is written to out even when the call fails, and it starts at 0.
    CK_RV Create(CK_SESSION_HANDLE h, Attrs a, CK_OBJECT_HANDLE* out = nullptr)
    {
        CK_OBJECT_HANDLE handle = 0;
        CK_RV rv = C_CreateObject(h, a.data(), a.size(), &handle);
        if (out) *out = handle;
        return rv;
    }
    // Reads pages of three until one comes back empty: five matches arrive as 3, 2, 0. An empty
    // search is passed as a null template with count 0, which matches every object the session may
    // see. Failures are reported with EXPECT because gtest's ASSERT macros work only in functions
    // returning void. The find is closed at the end, so the session can start another.
    std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE h, Attrs search = Attrs())
    {
        EXPECT_EQ(C_FindObjectsInit(h, search.size() ? search.data() : nullptr, search.size()), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> all;
        CK_OBJECT_HANDLE page[3];
        CK_ULONG n = 0;
        do {
            EXPECT_EQ(C_FindObjects(h, page, 3, &n), CKR_OK);
            all.insert(all.end(), page, page + n);
        } while (n);
        EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
        return all;
    }
};

TEST_F(P11Objects, SessionObjectHandlesAreSeenFromEverySessionOfTheSlot)
{
    const CK_SESSION_HANDLE a = Open(1, kRW), b = Open(1, kRW);
    CK_OBJECT_HANDLE first = 0, second = 0, third = 0;
    ASSERT_EQ(Create(a, Data("one"), &first), CKR_OK);
    ASSERT_EQ(Create(a, Data("two"), &second), CKR_OK);
    EXPECT_EQ(first, 0x80000001u);
    EXPECT_EQ(second, 0x80000002u);
    // Ids are unique within the slot, whichever session creates.
    ASSERT_EQ(Create(b, Data("three"), &third), CKR_OK);
    EXPECT_EQ(third, 0x80000003u);
    EXPECT_EQ(FindAll(b), (std::vector<CK_OBJECT_HANDLE>{first, second, third}));

    char label[8] = {};
    CK_ATTRIBUTE get = {CKA_LABEL, label, sizeof label};
    ASSERT_EQ(C_GetAttributeValue(b, second, &get, 1), CKR_OK);
    // The value comes without a terminating zero; its end is known only from the length the call
    // wrote back.
    EXPECT_EQ(std::string(label, get.ulValueLen), "two");

    // Destroyed from another session: gone from the one that held it.
    ASSERT_EQ(C_DestroyObject(b, first), CKR_OK);
    EXPECT_EQ(C_GetAttributeValue(a, first, &get, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(FindAll(a), (std::vector<CK_OBJECT_HANDLE>{second, third}));
    // Closing a session ends its objects.
    ASSERT_EQ(C_CloseSession(a), CKR_OK);
    EXPECT_EQ(FindAll(b), (std::vector<CK_OBJECT_HANDLE>{third}));
}

TEST_F(P11Objects, FindsPageAndMatch)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    for (const char* label : {"a", "b", "a", "c", "a"}) ASSERT_EQ(Create(h, Data(label)), CKR_OK);
    ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    // The refused second start leaves the first find running, and the pages below are read from
    // it.
    EXPECT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OPERATION_ACTIVE);
    CK_OBJECT_HANDLE page[2];
    std::vector<CK_ULONG> counts;
    for (int i = 0; i < 4; ++i) {
        // Starts at a count no page can have, so a call that leaves it unwritten shows up in the
        // list.
        CK_ULONG n = 99;
        ASSERT_EQ(C_FindObjects(h, page, 2, &n), CKR_OK);
        counts.push_back(n);
    }
    // Five objects in pages of two. Running out is CKR_OK with a count of 0, and the find stays
    // open until C_FindObjectsFinal.
    EXPECT_EQ(counts, (std::vector<CK_ULONG>{2, 2, 1, 0}));
    ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjects(h, page, 2, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);  // the find has ended

    Attrs search;
    search.Text(CKA_LABEL, "a");
    // The label "a" was given to the first, third and fifth object, and matches come back in the
    // order of creation.
    EXPECT_EQ(FindAll(h, search), (std::vector<CK_OBJECT_HANDLE>{0x80000001, 0x80000003, 0x80000005}));
    Attrs none;
    none.Ulong(CKA_CLASS, CKO_CERTIFICATE);
    EXPECT_TRUE(FindAll(h, none).empty());
    // A find blocks login and logout until it ends.
    ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    EXPECT_EQ(Login(h, CKU_USER, "123456"), CKR_FUNCTION_FAILED);
}

TEST_F(P11Objects, SizeIsTwelvePerAttributePlusItsValue)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    Plant(0x015FFF40, Cat({Record(CKA_CLASS, {0, 0, 0, 0}), Record(CKA_LABEL, {1, 2, 3, 4}), Record(CKA_TOKEN, {1}),
                           Record(CKA_APPLICATION, Bytes(10, 7))}));
    CK_ULONG size = 0;
    ASSERT_EQ(C_GetObjectSize(h, 0x015FFF40, &size), CKR_OK);
    // With an eight-byte CK_ULONG this is 48 + 8 + 4 + 1 + 10 = 71, although the class takes only
    // four bytes on the card.
    EXPECT_EQ(size, 4 * 12u + sizeof(CK_ULONG) + 4 + 1 + 10);  // the class as the caller holds it
    EXPECT_EQ(C_GetObjectSize(h, 0x80000009, &size), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(P11Objects, GetAttributeValueFillsWhatItCanAndSaysWhy)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    ASSERT_EQ(Login(h, CKU_USER, "123456"), CKR_OK);
    const Bytes key(16, 0x5A);
    Attrs secret;
    secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Add(CKA_VALUE, key.data(), key.size());
    secret.Bool(CKA_SENSITIVE, true).Text(CKA_LABEL, "aes");
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(Create(h, secret, &handle), CKR_OK);

    uint8_t value[32], label[8], small[1];
    // One entry for each outcome: a withheld value, a label that fits, a type that may be absent
    // without an error, an absent attribute, a buffer too small, and a length query with a null
    // pointer. Entries 0, 3 and 4 fail, each with its own code, so entry 4 decides the result; the
    // success of entry 5 does not clear it.
    CK_ATTRIBUTE get[] = {{CKA_VALUE, value, sizeof value},
                          {CKA_LABEL, label, sizeof label},
                          {kCkaQuietAbsent, nullptr, 5},
                          {CKA_MODULUS, nullptr, 0},
                          {CKA_LABEL, small, sizeof small},
                          {CKA_KEY_TYPE, nullptr, 0}};
    // The last failure met is the result; every other entry is still filled.
    EXPECT_EQ(C_GetAttributeValue(h, handle, get, 6), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(get[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    ASSERT_EQ(get[1].ulValueLen, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 3), "aes");
    // The entry went in with length 5, so the 0 was written by the call. The two-entry call below
    // returns CKR_OK with this type in it, which shows that its absence is no failure.
    EXPECT_EQ(get[2].ulValueLen, 0u);
    EXPECT_EQ(get[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(get[4].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(get[5].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(C_GetAttributeValue(h, handle, get + 1, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(C_GetAttributeValue(h, handle, get + 1, 2), CKR_OK);
    // The first call overwrote this length with CK_UNAVAILABLE_INFORMATION, so the buffer's real
    // size must be set again before the entry is reused.
    get[0].ulValueLen = sizeof value;
    EXPECT_EQ(C_GetAttributeValue(h, handle, get, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(get[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(get[1].ulValueLen, 3u);

    // A key stored without CKA_SENSITIVE counts as sensitive.
    Plant(0x075FFF70, Cat({Record(CKA_CLASS, {4, 0, 0, 0}), Record(CKA_KEY_TYPE, {0x1F, 0, 0, 0}),
                           Record(CKA_PRIVATE, {1}), Record(CKA_VALUE, key)}));
    CK_ATTRIBUTE stored[] = {{CKA_VALUE, value, sizeof value}, {CKA_KEY_TYPE, nullptr, 0}};
    EXPECT_EQ(C_GetAttributeValue(h, 0x075FFF70, stored, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(stored[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(stored[1].ulValueLen, sizeof(CK_ULONG));  // widened from the card's four bytes
}

TEST_F(P11Objects, PrivateObjectsNeedAUserSession)
{
    const CK_SESSION_HANDLE pub = Open(1, kRW);
    // A private object on the card, and one whose attributes say private in a public file.
    Plant(0x025FFF68, Cat({Record(CKA_CLASS, {0, 0, 0, 0}), Record(CKA_PRIVATE, {1}), Record(CKA_LABEL, {'p'})}));
    Plant(0x015FFF41, Cat({Record(CKA_CLASS, {0, 0, 0, 0}), Record(CKA_PRIVATE, {1}), Record(CKA_LABEL, {'q'})}));
    Plant(0x015FFF40, Cat({Record(CKA_CLASS, {0, 0, 0, 0}), Record(CKA_PRIVATE, {0}), Record(CKA_LABEL, {'r'})}));
    // Both private objects are left out silently: a find reports no error for what it may not
    // show, unlike the calls by handle below.
    EXPECT_EQ(FindAll(pub), (std::vector<CK_OBJECT_HANDLE>{0x015FFF40}));
    char label[4];
    CK_ATTRIBUTE get = {CKA_LABEL, label, sizeof label};
    CK_ULONG size = 0;
    CK_OBJECT_HANDLE copy = 0;
    Attrs relabel;
    relabel.Text(CKA_LABEL, "x");
    // The casts give both elements the same type, which a braced list in a range-for needs.
    for (CK_OBJECT_HANDLE h : {CK_OBJECT_HANDLE(0x025FFF68), CK_OBJECT_HANDLE(0x015FFF41)}) {
        EXPECT_EQ(C_GetAttributeValue(pub, h, &get, 1), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(C_GetObjectSize(pub, h, &size), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(C_SetAttributeValue(pub, h, relabel.data(), relabel.size()), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(C_CopyObject(pub, h, relabel.data(), relabel.size(), &copy), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(C_DestroyObject(pub, h), CKR_USER_NOT_LOGGED_IN);
    }
    EXPECT_EQ(Create(pub, Data("s", false, true)), CKR_USER_NOT_LOGGED_IN);

    ASSERT_EQ(Login(pub, CKU_USER, "123456"), CKR_OK);
    // All three planted objects are still there, so the refused destroys above removed nothing.
    EXPECT_EQ(FindAll(pub).size(), 3u);
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(Create(pub, Data("s", false, true), &secret), CKR_OK);
    ASSERT_EQ(Create(pub, Data("t", false, false)), CKR_OK);
    // Logging out ends the private session objects of the slot.
    ASSERT_EQ(C_Logout(pub), CKR_OK);
    EXPECT_EQ(C_GetAttributeValue(pub, secret, &get, 1), CKR_OBJECT_HANDLE_INVALID);
    // The object "t" has number 2: "s" took number 1, and the create refused before login used up
    // none. Session objects are listed before card objects, and 0x015FFF41 is hidden again after
    // logout.
    EXPECT_EQ(FindAll(pub), (std::vector<CK_OBJECT_HANDLE>{0x80000002, 0x015FFF40}));
}

TEST_F(P11Objects, TokenDataObjectsAreStoredWithFourByteUlongs)
{
    const CK_SESSION_HANDLE rw = Open(1, kRW);
    CK_OBJECT_HANDLE handle = 0;
    Attrs data = Data("card", true);
    data.Text(CKA_VALUE, "hello");
    ASSERT_EQ(Create(rw, data, &handle), CKR_OK);
    EXPECT_EQ(handle, 0x015FFF40u);
    Bytes stored;
    {
        std::lock_guard<std::mutex> hold(Script().lock);
        // Copied out so that the lock is released before the next C_ call.
        stored = Script().objects[0x015FFF40];
    }
    Template tmpl;
    ASSERT_EQ(objParseBlob(stored.data(), stored.size(), tmpl), CKR_OK);
    // The search covers the length field too. A class stored as an eight-byte value would carry
    // length 8 and not match, even though its first four value bytes are the same.
    const Bytes classRecord = Record(CKA_CLASS, {0, 0, 0, 0});
    EXPECT_NE(std::search(stored.begin(), stored.end(), classRecord.begin(), classRecord.end()), stored.end());
    uint8_t value[8];
    CK_ATTRIBUTE get = {CKA_VALUE, value, sizeof value};
    ASSERT_EQ(C_GetAttributeValue(rw, handle, &get, 1), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), get.ulValueLen), "hello");

    // Changed on the card at once; refused whole when one attribute is refused.
    Attrs relabel;
    relabel.Text(CKA_LABEL, "renamed");
    ASSERT_EQ(C_SetAttributeValue(rw, handle, relabel.data(), relabel.size()), CKR_OK);
    Attrs bad;
    // The acceptable label comes first on purpose: a call that applied attributes one by one would
    // have stored "lost" before reaching CKA_TOKEN. The find for "renamed" below shows it did not.
    bad.Text(CKA_LABEL, "lost").Bool(CKA_TOKEN, false);
    EXPECT_EQ(C_SetAttributeValue(rw, handle, bad.data(), bad.size()), CKR_ATTRIBUTE_READ_ONLY);
    Attrs search;
    search.Text(CKA_LABEL, "renamed");
    EXPECT_EQ(FindAll(rw, search), (std::vector<CK_OBJECT_HANDLE>{handle}));

    // The session states that may not store on the token.
    const CK_SESSION_HANDLE ro = Open(1, kRO);
    EXPECT_EQ(Create(ro, Data("ro", true)), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(Create(rw, Data("private", true, true)), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(C_DestroyObject(ro, handle), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(Login(rw, CKU_USER, "123456"), CKR_OK);
    // Repeated after the login to show that a read-only session stays refused for its own kind,
    // not for want of a user.
    EXPECT_EQ(Create(ro, Data("ro", true)), CKR_SESSION_READ_ONLY);
    CK_OBJECT_HANDLE priv = 0;
    ASSERT_EQ(Create(rw, Data("private", true, true), &priv), CKR_OK);
    EXPECT_EQ(priv, 0x025FFF68u);
    ASSERT_EQ(C_DestroyObject(rw, handle), CKR_OK);
    ASSERT_EQ(C_DestroyObject(rw, priv), CKR_OK);
    // Taken only after the last C_ call of the test.
    std::lock_guard<std::mutex> hold(Script().lock);
    EXPECT_TRUE(Script().objects.empty());
}

TEST_F(P11Objects, BrokenStoredDataIsSkippedByFindsAndRefusedByName)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    Bytes broken = Record(CKA_LABEL, {'a', 'b', 'c'});
    // Byte 4 is the low byte of the length. The blob is 8 + 3 = 11 bytes long, while the record
    // now claims 8 + 9 = 17.
    broken[4] = 9;  // claims more than remains
    Plant(0x015FFF40, broken);
    Plant(0x015FFF41, Cat({Record(CKA_CLASS, {0, 0, 0, 0}), Record(CKA_LABEL, {'o', 'k'})}));
    EXPECT_EQ(FindAll(h), (std::vector<CK_OBJECT_HANDLE>{0x015FFF41}));
    CK_ULONG size = 0;
    EXPECT_EQ(C_GetObjectSize(h, 0x015FFF40, &size), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(P11Objects, SetCopyAndTheRulesOfTheirKinds)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    ASSERT_EQ(Login(h, CKU_USER, "123456"), CKR_OK);
    const Bytes key(16, 1);
    Attrs secret;
    secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Add(CKA_VALUE, key.data(), key.size());
    CK_OBJECT_HANDLE aes = 0;
    ASSERT_EQ(Create(h, secret, &aes), CKR_OK);
    // The cases run in order on one key, so an accepted change is still in force for the next.
    // Sensitive may only be switched on and extractable only off. Class and token are refused even
    // when the value given is the one the object already has.
    const struct {
        const char* what;
        Attrs set;
        CK_RV expected;
    } cases[] = {
        {"sensitive false", Attrs().Bool(CKA_SENSITIVE, false), CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive true", Attrs().Bool(CKA_SENSITIVE, true), CKR_OK},
        {"extractable true", Attrs().Bool(CKA_EXTRACTABLE, true), CKR_ATTRIBUTE_READ_ONLY},
        {"extractable false", Attrs().Bool(CKA_EXTRACTABLE, false), CKR_OK},
        {"class", Attrs().Ulong(CKA_CLASS, CKO_SECRET_KEY), CKR_ATTRIBUTE_READ_ONLY},
        {"token", Attrs().Bool(CKA_TOKEN, false), CKR_ATTRIBUTE_READ_ONLY},
        {"private", Attrs().Bool(CKA_PRIVATE, true), CKR_ATTRIBUTE_READ_ONLY},
        {"label", Attrs().Text(CKA_LABEL, "k"), CKR_OK},
        {"usage", Attrs().Bool(CKA_ENCRYPT, false), CKR_OK},
        {"unknown type", Attrs().Bool(CKA_ALWAYS_AUTHENTICATE, false), CKR_ATTRIBUTE_TYPE_INVALID},
    };
    // Copies each case because the array is const and data() is not; data() then points into the
    // copy's own values.
    for (auto c : cases) EXPECT_EQ(C_SetAttributeValue(h, aes, c.set.data(), c.set.size()), c.expected) << c.what;
    // Starts as CK_TRUE so that an unwritten value fails the test. Switching extractable off above
    // does not make a key brought in by C_CreateObject count as never extractable.
    CK_BBOOL never = CK_TRUE;
    CK_ATTRIBUTE get = {CKA_NEVER_EXTRACTABLE, &never, 1};
    ASSERT_EQ(C_GetAttributeValue(h, aes, &get, 1), CKR_OK);
    EXPECT_EQ(never, CK_FALSE);

    CK_OBJECT_HANDLE fixed = 0;
    ASSERT_EQ(Create(h, Data("fixed").Bool(CKA_MODIFIABLE, false), &fixed), CKR_OK);
    Attrs relabel;
    relabel.Text(CKA_LABEL, "moved");
    EXPECT_EQ(C_SetAttributeValue(h, fixed, relabel.data(), relabel.size()), CKR_ATTRIBUTE_READ_ONLY);

    // A private key stays private: made that way and copied that way.
    const uint8_t params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    Attrs ec;
    // CKA_PRIVATE is left out here, and the create below accepts that; only an explicit false is
    // refused.
    ec.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Add(CKA_EC_PARAMS, params, sizeof params);
    Attrs ecPublic = ec;
    ecPublic.Bool(CKA_PRIVATE, false);
    EXPECT_EQ(Create(h, ecPublic), CKR_TEMPLATE_INCONSISTENT);
    CK_OBJECT_HANDLE ecKey = 0, copy = 0;
    ASSERT_EQ(Create(h, ec, &ecKey), CKR_OK);
    Attrs makePublic;
    makePublic.Bool(CKA_PRIVATE, false);
    EXPECT_EQ(C_CopyObject(h, ecKey, makePublic.data(), makePublic.size(), &copy), CKR_TEMPLATE_INCONSISTENT);
    Attrs copyLabel;
    // A copy may name CKA_TOKEN, which C_SetAttributeValue refuses in the cases above, since here
    // it describes a new object.
    copyLabel.Text(CKA_LABEL, "copy").Bool(CKA_TOKEN, false);
    ASSERT_EQ(C_CopyObject(h, ecKey, copyLabel.data(), copyLabel.size(), &copy), CKR_OK);
    EXPECT_NE(copy, ecKey);
    Attrs search;
    search.Text(CKA_LABEL, "copy").Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    // Both attributes must match. The source key was created without a label, so only the copy is
    // found.
    EXPECT_EQ(FindAll(h, search), (std::vector<CK_OBJECT_HANDLE>{copy}));
    Attrs changeType;
    changeType.Ulong(CKA_KEY_TYPE, CKK_RSA);
    EXPECT_EQ(C_CopyObject(h, ecKey, changeType.data(), changeType.size(), &copy), CKR_ATTRIBUTE_READ_ONLY);
}

TEST_F(P11Objects, BadArguments)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    Attrs a = Data("x");
    CK_OBJECT_HANDLE o = 0;
    CK_ULONG n = 0;
    CK_ATTRIBUTE get = {CKA_LABEL, nullptr, 0};
    // The calls are made while this array is being initialised, in the order written, and the loop
    // only compares the results. No create succeeds, so 0x80000001 names nothing; "size null"
    // still expects CKR_ARGUMENTS_BAD, so the null pointer is reported ahead of the unknown
    // handle. Likewise "find null out" has no find running and is still an argument error.
    const struct {
        const char* what;
        CK_RV rv;
        CK_RV expected;
    } cases[] = {
        {"create null template", C_CreateObject(h, nullptr, 1, &o), CKR_ARGUMENTS_BAD},
        {"create count 0", C_CreateObject(h, a.data(), 0, &o), CKR_ARGUMENTS_BAD},
        {"create null handle", C_CreateObject(h, a.data(), a.size(), nullptr), CKR_ARGUMENTS_BAD},
        {"create session 0", C_CreateObject(0, a.data(), a.size(), &o), CKR_ARGUMENTS_BAD},
        {"destroy handle 0", C_DestroyObject(h, 0), CKR_OBJECT_HANDLE_INVALID},
        {"size null", C_GetObjectSize(h, 0x80000001, nullptr), CKR_ARGUMENTS_BAD},
        {"get unknown", C_GetAttributeValue(h, 0x80000001, &get, 1), CKR_OBJECT_HANDLE_INVALID},
        {"get above 32 bits", C_GetAttributeValue(h, 0x180000001ull, &get, 1), CKR_OBJECT_HANDLE_INVALID},
        {"find session 0", C_FindObjectsInit(0, nullptr, 0), CKR_ARGUMENTS_BAD},
        {"find null out", C_FindObjects(h, nullptr, 1, &n), CKR_ARGUMENTS_BAD},
        {"final session 0", C_FindObjectsFinal(0), CKR_ARGUMENTS_BAD},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rv, c.expected) << c.what;
}

}  // namespace
