// PKCS#11 objects of the PIV token against the simulated key over a private
// pcscd: free objects of each pool and container objects through their
// whole life, the pools' limits, the lists' short-array answers, and the
// parsing of object ids. Ids and tags are written from the object-id layout.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "SimkeyPivToken.h"

using namespace ViZevuDorera;
using pivtest::Bytes;

namespace {

const uint32_t kInvalidArg = 0xE0603004u;
const uint32_t kNoDevice = 0xE0603005u;
const uint32_t kNoKeySlot = 0xE0603108u;
const uint32_t kMoreData = 0xE060300Cu;
const uint32_t kNoContainer = 0xE0603105u;

class PivTokenObjTest : public pivtest::SimkeyPivToken {
protected:
    void SetUp() override { Start({}); }

    std::vector<uint32_t> ListFree(bool withPrivate)
    {
        uint32_t ids[32];
        uint32_t n = 32;
        EXPECT_EQ(Token()->Pkcs11ListNonCntObject(withPrivate, ids, &n), 0u);
        return std::vector<uint32_t>(ids, ids + n);
    }
    std::vector<uint32_t> ListCnt(bool withPrivate)
    {
        uint32_t ids[64];
        uint32_t n = 64;
        EXPECT_EQ(Token()->Pkcs11ListCntObject(withPrivate, ids, &n), 0u);
        return std::vector<uint32_t>(ids, ids + n);
    }
    Bytes Read(uint32_t id, uint32_t* result)
    {
        uint32_t len = 0;
        *result = Token()->Pkcs11ReadObject(id, nullptr, &len);
        if (*result != 0) return {};
        Bytes out(len);
        *result = Token()->Pkcs11ReadObject(id, out.data(), &len);
        out.resize(len);
        return out;
    }
    static bool Has(const std::vector<uint32_t>& ids, uint32_t id)
    {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
};

// Each pool: create, list (private pools only when asked), write, read back,
// delete, and the object is gone from the list and the card.
TEST_F(PivTokenObjTest, FreeObjectLifecycleOfEachType)
{
    struct Case {
        uint8_t type;
        uint32_t firstTag;
        bool isPrivate;
    };
    const Case cases[] = {{1, 0x5FFF40, false}, {2, 0x5FFF68, true}, {6, 0x5FFF48, false}, {7, 0x5FFF70, true}};
    UserLogin();
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        uint32_t id = 0;
        ASSERT_EQ(Token()->Pkcs11CreateObject(c.type, 5, &id), 0u);
        EXPECT_EQ(id, uint32_t(c.type) << 24 | c.firstTag);
        EXPECT_TRUE(Has(ListFree(true), id));
        EXPECT_EQ(Has(ListFree(false), id), !c.isPrivate);
        uint32_t r = 1;
        EXPECT_EQ(Read(id, &r), Bytes{});
        EXPECT_EQ(r, 0u) << "a new object exists, empty";

        const Bytes attrs = {0x01, 0x02, 0x03, c.type, 0xAA, 0x55};
        ASSERT_EQ(Token()->Pkcs11WriteObject(id, attrs.data(), uint32_t(attrs.size())), 0u);
        EXPECT_EQ(Read(id, &r), attrs);
        EXPECT_EQ(r, 0u);
        // The card holds it (not only a cache): the object's tag in its 81 wrapper.
        Bytes onCard(64);
        uint32_t len = uint32_t(onCard.size());
        ASSERT_EQ(piv::GetWrappedObject(setup_, c.firstTag, onCard.data(), &len), KY_OK);
        onCard.resize(len);
        EXPECT_EQ(onCard, attrs);

        ASSERT_EQ(Token()->Pkcs11DeleteObject(id), 0u);
        EXPECT_FALSE(Has(ListFree(true), id));
        Read(id, &r);
        EXPECT_NE(r, 0u) << "read after delete";
    }
}

// A pool that is full answers 0xE0603108; the lowest free tag is taken next.
TEST_F(PivTokenObjTest, FullPoolAndLowestFreeTag)
{
    UserLogin();
    uint32_t id = 0;
    ASSERT_EQ(Token()->Pkcs11CreateObject(6, 1, &id), 0u);
    EXPECT_EQ(id, 0x065FFF48u);
    ASSERT_EQ(Token()->Pkcs11CreateObject(6, 1, &id), 0u);
    EXPECT_EQ(id, 0x065FFF49u) << "with only 5FFF48 present";
    ASSERT_EQ(Token()->Pkcs11CreateObject(6, 1, &id), 0u);
    ASSERT_EQ(Token()->Pkcs11CreateObject(6, 1, &id), 0u);
    EXPECT_EQ(id, 0x065FFF4Bu);
    EXPECT_EQ(Token()->Pkcs11CreateObject(6, 1, &id), kNoKeySlot);
    ASSERT_EQ(Token()->Pkcs11DeleteObject(0x065FFF49u), 0u);
    ASSERT_EQ(Token()->Pkcs11CreateObject(6, 1, &id), 0u);
    EXPECT_EQ(id, 0x065FFF49u);
    for (uint8_t type : {uint8_t(0), uint8_t(3), uint8_t(5), uint8_t(8)})
        EXPECT_EQ(Token()->Pkcs11CreateObject(type, 1, &id), kInvalidArg) << int(type);
}

TEST_F(PivTokenObjTest, FreeListAnswersAShortArrayWithTheCount)
{
    UserLogin();
    uint32_t id = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Token()->Pkcs11CreateObject(1, 1, &id), 0u);
    ASSERT_EQ(Token()->Pkcs11DeleteObject(0x015FFF41u), 0u);
    EXPECT_EQ(ListFree(false), (std::vector<uint32_t>{0x015FFF40u, 0x015FFF42u}));
    uint32_t ids[1];
    uint32_t n = 1;
    EXPECT_EQ(Token()->Pkcs11ListNonCntObject(false, ids, &n), kMoreData);
    EXPECT_EQ(n, 2u);
}

// The container objects of a key in 9A with its certificate (the exchange
// key of the container of 9A).
TEST_F(PivTokenObjTest, ContainerObjectLifecycle)
{
    AdminAuth();
    GenKey(0x9A);
    PutCert(0x5FC105, {0x30, 0x03, 0x02, 0x01, 0x0A});
    UserLogin();
    uint8_t index = 0xFF;
    ASSERT_EQ(Token()->GetCntIndexBySlot(0x9A, &index), 0u);
    EXPECT_EQ(Token()->GetCntIndexBySlot(0x9D, &index), kNoContainer);
    ASSERT_EQ(Token()->GetCntIndexBySlot(0x9A, &index), 0u);
    const uint32_t pub = 0x04000100u | index, priv = 0x05000100u | index, cert = 0x03000100u | index;
    EXPECT_EQ(ListCnt(false), (std::vector<uint32_t>{pub, cert}));
    EXPECT_EQ(ListCnt(true), (std::vector<uint32_t>{pub, priv, cert}));
    uint32_t ids[2];
    uint32_t n = 2;
    EXPECT_EQ(Token()->Pkcs11ListCntObject(true, ids, &n), 0xE0600005u);
    EXPECT_EQ(n, 3u);

    for (uint8_t type : {uint8_t(3), uint8_t(4), uint8_t(5)}) {
        SCOPED_TRACE(int(type));
        bool keyPresent = false, objectPresent = true;
        ASSERT_EQ(Token()->Pkcs11CheckCntObject(index, 1, type, &keyPresent, &objectPresent), 0u);
        EXPECT_TRUE(keyPresent);
        EXPECT_FALSE(objectPresent);
        uint32_t id = 0;
        EXPECT_EQ(Token()->Pkcs11CreateObject(index, 1, type, 0, &id), kInvalidArg) << "attribute length 0";
        ASSERT_EQ(Token()->Pkcs11CreateObject(index, 1, type, 8, &id), 0u);
        EXPECT_EQ(id, uint32_t(type) << 24 | 1u << 8 | index);
        ASSERT_EQ(Token()->Pkcs11CheckCntObject(id, &keyPresent, &objectPresent), 0u);
        EXPECT_TRUE(objectPresent);
        const Bytes attrs = {0x11, type, 0x22, 0x33};
        ASSERT_EQ(Token()->Pkcs11WriteObject(id, attrs.data(), uint32_t(attrs.size())), 0u);
        uint32_t r = 1;
        EXPECT_EQ(Read(id, &r), attrs);
        EXPECT_EQ(r, 0u);
        ASSERT_EQ(Token()->Pkcs11DeleteObject(id), 0u);
        ASSERT_EQ(Token()->Pkcs11CheckCntObject(id, &keyPresent, &objectPresent), 0u);
        EXPECT_FALSE(objectPresent);
    }
    // The other key spec of the container holds no key, so no data object either.
    bool keyPresent = true, objectPresent = true;
    EXPECT_EQ(Token()->Pkcs11CheckCntObject(index, 2, 4, &keyPresent, &objectPresent), kNoContainer);
    EXPECT_FALSE(keyPresent);
    // No container at that index.
    EXPECT_EQ(Token()->Pkcs11CheckCntObject(uint8_t(index + 5), 1, 4, &keyPresent, &objectPresent), kNoContainer);
    EXPECT_EQ(Token()->Pkcs11CheckCntObject(32, 1, 4, &keyPresent, &objectPresent), kInvalidArg);
}

TEST_F(PivTokenObjTest, ParseObjectId)
{
    struct Case {
        uint32_t id;
        uint32_t result;
        uint8_t index;
        uint32_t keySpec;
        uint8_t type;
        bool container;
    };
    const Case cases[] = {
        {0x015FFF50u, kNoDevice, 0, 0, 1, false},    // a private-key object is no public data object
        {0x04000201u, 0, 1, 2, 4, true},
        {0x03000117u, 0, 0x17, 1, 3, true},
        {0x05000301u, kNoDevice, 1, 3, 5, false},    // key spec 3
        {0x015FFF47u, 0, 0, 0, 1, false},
        {0x025FFF6Fu, 0, 0, 0, 2, false},
        {0x065FFF4Cu, kNoDevice, 0, 0, 6, false},    // past the pool
        {0x075FFF73u, 0, 0, 0, 7, false},
        {0x005FFF40u, kInvalidArg, 0, 0, 0, false},
        {0x085FFF40u, kInvalidArg, 0, 0, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        uint8_t index = 0xEE, type = 0xEE;
        uint32_t keySpec = 0xEE;
        bool container = true;
        EXPECT_EQ(Token()->Pkcs11ParseObjectId(c.id, &index, &keySpec, &type, &container), c.result);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(keySpec, c.keySpec);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(container, c.container);
    }
}

// Ids outside their pool never reach the card: a data-object id of type 1
// naming a PIV certificate is refused before any command.
TEST_F(PivTokenObjTest, IdsOutsideThePoolsAreRefusedWithoutCardTraffic)
{
    CPivToken* t = Token();
    Sent();
    const Bytes attrs = {1, 2, 3};
    EXPECT_EQ(t->Pkcs11WriteObject(0x015FC105u, attrs.data(), 3), kInvalidArg);
    uint32_t len = 0;
    EXPECT_EQ(t->Pkcs11ReadObject(0x075FFF40u, nullptr, &len), kInvalidArg);
    EXPECT_EQ(t->Pkcs11DeleteObject(0x025FFF00u), kInvalidArg);
    EXPECT_EQ(t->Pkcs11WriteObject(0x015FFF40u, nullptr, 3), kInvalidArg);
    EXPECT_EQ(t->Pkcs11WriteObject(0x015FFF40u, attrs.data(), 0), kInvalidArg);
    EXPECT_EQ(t->Pkcs11ReadObject(0x095FFF40u, nullptr, &len), kInvalidArg);
    for (const std::string& apdu : Sent()) EXPECT_EQ(apdu.find("DB3FFF"), std::string::npos) << apdu;
}

// ---- Answers the token keeps between calls ----

const uint32_t kFileNotFound = 0xE060310Au;
const Bytes kPrivAttrs = {0x11, 0x22, 0x33, 0x44};

std::u16string NameOf(const ContainerRecord& r)
{
    return std::u16string(r.name);
}

ContainerRecord Named(const char* name)
{
    ContainerRecord r{};
    for (size_t i = 0; name[i] && i < 39; ++i) r.name[i] = char16_t(name[i]);
    r.flags = CONTAINER_VALID;
    return r;
}

class PivTokenKeptTest : public PivTokenObjTest {
protected:
    // A key in 9A with its certificate and the private-key object of its
    // container holding attributes; the public-key object is never made.
    void MakeKeyAndObjects()
    {
        AdminAuth();
        GenKey(0x9A);
        PutCert(0x5FC105, {0x30, 0x03, 0x02, 0x01, 0x0A});
        UserLogin();
        ASSERT_EQ(Token()->GetCntIndexBySlot(0x9A, &index_), 0u);
        priv_ = 0x05000100u | index_;
        pub_ = 0x04000100u | index_;
        uint32_t id = 0;
        ASSERT_EQ(Token()->Pkcs11CreateObject(index_, 1, 5, 8, &id), 0u);
        ASSERT_EQ(id, priv_);
        ASSERT_EQ(Token()->Pkcs11WriteObject(priv_, kPrivAttrs.data(), uint32_t(kPrivAttrs.size())), 0u);
    }
    bool Present(uint32_t id)
    {
        bool key = false, present = false;
        EXPECT_EQ(Token()->Pkcs11CheckCntObject(id, &key, &present), 0u);
        return present;
    }
    // What a listing and a signature ask the token about the container.
    void Pass()
    {
        BlkCntInfoTag info{};
        EXPECT_EQ(Token()->CntGetInfo(index_, &info), 0u);
        EXPECT_TRUE(Present(priv_));
        EXPECT_FALSE(Present(pub_));
        uint32_t r = 1;
        EXPECT_EQ(Read(priv_, &r), kPrivAttrs);
        EXPECT_EQ(r, 0u);
        Read(pub_, &r);
        EXPECT_EQ(r, kFileNotFound) << "the object the key's flags name was never made";
        ListFree(true);
    }
    // Runs work on a token of its own in another process (another program
    // using pivora on the same card); its exit code, 0 when all went well.
    int InOtherProcess(const std::function<uint32_t(CPivToken*)>& work)
    {
        pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            int code = 100;
            DriverContext* driver = nullptr;
            IDevice* device = nullptr;
            if (pivtest::OpenReaderDevice(conf_["reader.key_atr"], key_->keyReader(), &driver, &device) == 0) {
                CPivToken* t = new CPivToken;
                t->AddRef();
                uint32_t r = t->Connect(device, nullptr);
                code = r != 0 ? 101 : work(t) != 0 ? 102 : 0;
                t->Release();
                device->Release();
                DriverClose(&driver);
            }
            _exit(code);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
        return WEXITSTATUS(status);
    }
    uint32_t AdminOn(CPivToken* t)
    {
        Bytes k(24);
        uint32_t len = 24;
        const std::string& hex = conf_["secrets.piv_management_key"];
        KyHexToBin(hex.c_str(), uint32_t(hex.size()), k.data(), &len);
        return t->AuthPin(KY_PIN_ID_ADMIN, k.data(), len);
    }
    uint32_t UserOn(CPivToken* t, const std::string& pin)
    {
        return t->AuthPin(KY_PIN_ID_USER, reinterpret_cast<const uint8_t*>(pin.data()), uint32_t(pin.size()));
    }
    // The stored map's record names, read as another program would.
    std::vector<std::u16string> StoredNames()
    {
        Bytes map(PIV_OBJECT_MAX_LEN);
        uint32_t len = uint32_t(map.size());
        EXPECT_EQ(piv::GetWrappedObject(setup_, PIV_CNT_MAP_OBJECT, map.data(), &len), KY_OK);
        std::vector<std::u16string> names;
        for (uint32_t at = 0; at + sizeof(ContainerRecord) <= len; at += sizeof(ContainerRecord)) {
            ContainerRecord r;
            memcpy(&r, map.data() + at, sizeof r);
            names.push_back(NameOf(r));
        }
        return names;
    }
    static bool AnyStartsWith(const std::vector<std::string>& sent, const std::string& prefix)
    {
        for (const std::string& s : sent)
            if (s.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    uint8_t index_ = 0;
    uint32_t priv_ = 0, pub_ = 0;
};

// A second round of the same questions on an unchanged card sends nothing:
// container information with its default-credential refresh, the presence
// of container objects (absent ones too), a private-key object's
// attributes, a read of an object the map names but the card lacks, and
// the free-object list. A change made through the token is read afresh.
TEST_F(PivTokenKeptTest, RepeatedQuestionsAreAnsweredWithoutTheCard)
{
    MakeKeyAndObjects();
    Pass();
    Sent();
    Pass();
    EXPECT_EQ(Sent(), std::vector<std::string>{}) << "the warm round";

    const Bytes changed = {0x55, 0x66};
    ASSERT_EQ(Token()->Pkcs11WriteObject(priv_, changed.data(), uint32_t(changed.size())), 0u);
    Sent();
    uint32_t r = 1;
    EXPECT_EQ(Read(priv_, &r), changed);
    EXPECT_TRUE(AnyStartsWith(Sent(), "00CB3FFF")) << "the written object is read from the card";
    ASSERT_EQ(Token()->DeAuth(KY_PIN_ID_USER), 0u);
    Sent();
    Read(priv_, &r);
    EXPECT_TRUE(AnyStartsWith(Sent(), "00CB3FFF")) << "a logout drops the private object's copy";
}

// What a PKCS#11 listing asks the token: the container objects, the free
// objects, and for each container object its presence, its container's
// information and its certificate or public key. The answers by key
// reference: certificates, and public keys as key blobs.
struct ListingAnswers {
    std::map<uint8_t, Bytes> certs;
    std::map<uint8_t, Bytes> keys;
};

void ListingPass(CPivToken* t, ListingAnswers* out)
{
    uint32_t ids[64];
    uint32_t n = 64;
    ASSERT_EQ(t->Pkcs11ListCntObject(false, ids, &n), 0u);
    uint32_t others[64];
    uint32_t nOthers = 64;
    ASSERT_EQ(t->Pkcs11ListNonCntObject(false, others, &nOthers), 0u);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t index = 0, type = 0;
        uint32_t spec = 0;
        bool container = false;
        ASSERT_EQ(t->Pkcs11ParseObjectId(ids[i], &index, &spec, &type, &container), 0u);
        bool key = false, present = false;
        ASSERT_EQ(t->Pkcs11CheckCntObject(index, spec, type, &key, &present), 0u);
        BlkCntInfoTag info{};
        ASSERT_EQ(t->CntGetInfo(index, &info), 0u);
        if (type == 3) {  // a certificate
            Bytes cert(4096);
            uint32_t len = uint32_t(cert.size());
            ASSERT_EQ(t->CntReadCert(index, spec, cert.data(), &len), 0u);
            cert.resize(len);
            out->certs[info.m_u1KeyId] = cert;
        } else {
            KyKeyBlob pub;
            memset(&pub, 0, sizeof pub);
            ASSERT_EQ(t->CntReadPubKey(index, spec, &pub), 0u);
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&pub);
            out->keys[info.m_u1KeyId] = Bytes(b, b + sizeof pub);
        }
    }
}

// A cold listing (a new shared block) of a card with a key and a
// certificate in each of 9C, 9A, 9D and 9E reads each key's metadata and
// each certificate once, in the container map's load: the container
// questions after it are answered from what the load read, equal to the
// card's own answers. Left on the card: the free-object list's two range
// queries and one presence query per container object.
TEST_F(PivTokenKeptTest, AColdListingReadsEachObjectOnce)
{
    AdminAuth();
    const struct {
        uint8_t slot;
        uint32_t certObject;
    } slots[] = {{0x9A, 0x5FC105}, {0x9C, 0x5FC10A}, {0x9D, 0x5FC10B}, {0x9E, 0x5FC101}};
    for (const auto& s : slots) {
        GenKey(s.slot);
        PutCert(s.certObject, {0x30, 0x03, 0x02, 0x01, s.slot});
    }
    ListingAnswers answers;
    ListingPass(Token(), &answers);
    const std::vector<std::string> expected = {
        // the map load: each slot's metadata and certificate, then the stored map
        "00F7009C00", "00CB3FFF055C035FC10A00", "00F7009A00", "00CB3FFF055C035FC10500",
        "00F7009D00", "00CB3FFF055C035FC10B00", "00F7009E00", "00CB3FFF055C035FC10100",
        "00CB3FFF055C035FFF0400",
        // the free objects: public data and public secret keys
        "00E90000085C035FFF401D0108", "00E90000085C035FFF481D0104",
        // presence of each container's certificate and public-key objects
        "00E90000085C035FFF111D0101", "00E90000085C035FFF291D0101", "00E90000085C035FFF101D0101",
        "00E90000085C035FFF281D0101", "00E90000085C035FFF121D0101", "00E90000085C035FFF2A1D0101",
        "00E90000085C035FFF131D0101", "00E90000085C035FFF2B1D0101"};
    EXPECT_EQ(Sent(), expected);

    ASSERT_EQ(answers.certs.size(), 4u);
    ASSERT_EQ(answers.keys.size(), 4u);
    for (const auto& s : slots) {
        EXPECT_EQ(answers.certs[s.slot], Bytes({0x30, 0x03, 0x02, 0x01, s.slot})) << std::hex << int(s.slot);
        PivKeyMetadata meta;
        ASSERT_EQ(piv::GetKeyMetadata(setup_, s.slot, &meta), KY_OK);
        KyKeyBlob card;
        memset(&card, 0, sizeof card);
        PubKeyRecordToBlob(meta.publicKey, &card);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&card);
        EXPECT_EQ(answers.keys[s.slot], Bytes(b, b + sizeof card)) << std::hex << int(s.slot);
    }
}

// Another program resets the card (its own PC/SC handle): what this process
// kept goes at its next call, so each question reaches the card again and
// gets the reset card's answer (the PIN forgotten).
TEST_F(PivTokenKeptTest, ACardResetByAnotherProgramIsAskedAgain)
{
    MakeKeyAndObjects();
    Pass();
    Sent();
    Pass();
    ASSERT_EQ(Sent(), std::vector<std::string>{}) << "the warm round";
    ASSERT_TRUE(key_->resetCard(key_->keyReader()));
    struct Question {
        const char* what;
        std::function<void()> ask;
        const char* sent;  // what the card must be asked
    };
    const Question questions[] = {
        {"default credentials",
         [&] {
             BlkCntInfoTag info{};
             EXPECT_EQ(Token()->CntGetInfo(index_, &info), 0u);
         },
         "00CBA6D3"},
        {"presence of an absent object", [&] { EXPECT_FALSE(Present(pub_)); }, "00E9"},
        {"presence of a present object", [&] { EXPECT_TRUE(Present(priv_)); }, "00E9"},
        {"a failed read",
         [&] {
             uint32_t r = 0;
             Read(pub_, &r);
             EXPECT_EQ(r, kFileNotFound);
         },
         "00CB3FFF"},
        {"a private key's attributes",
         [&] {
             uint32_t r = 0;
             EXPECT_TRUE(Read(priv_, &r).empty());
             EXPECT_EQ(r, uint32_t(KY_ERR_SECURITY_STATUS)) << "the reset card forgot the PIN";
         },
         "00CB3FFF"},
    };
    for (const Question& q : questions) {
        SCOPED_TRACE(q.what);
        Sent();
        q.ask();
        EXPECT_TRUE(AnyStartsWith(Sent(), q.sent));
    }
    UserLogin();
    Pass();
    Sent();
    Pass();
    EXPECT_EQ(Sent(), std::vector<std::string>{}) << "kept again once read";
}

// The card is taken out and put back while this process holds its block
// (and does not notice: its next answer comes from the cache): another
// process connecting then reads the card afresh rather than the block's copy
// of a card that may have changed elsewhere.
TEST_F(PivTokenKeptTest, ACardTakenOutAndBackIsReadAfreshByTheNextConnect)
{
    AdminAuth();
    GenKey(0x9A);
    const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x0C};
    PutCert(0x5FC105, cert);
    ASSERT_EQ(Token()->GetCntIndexBySlot(0x9A, &index_), 0u);
    auto readCert = [&](CPivToken* t) {
        Bytes out(4096);
        uint32_t len = uint32_t(out.size());
        uint32_t r = t->CntReadCert(index_, 1, out.data(), &len);
        out.resize(r == 0 ? len : 0);
        return out;
    };
    ASSERT_EQ(readCert(Token()), cert);
    ASSERT_EQ(key_->control("remove"), "OK");
    ASSERT_TRUE(key_->waitForCard(key_->keyReader(), false));
    ASSERT_EQ(key_->control("insert"), "OK");
    ASSERT_TRUE(key_->waitForCard(key_->keyReader(), true));
    Sent();
    ASSERT_EQ(readCert(Token()), cert) << "this process holds the block and answers from it";
    ASSERT_EQ(Sent(), std::vector<std::string>{});
    EXPECT_EQ(InOtherProcess([&](CPivToken* t) { return readCert(t) == cert ? 0u : 1u; }), 0);
    EXPECT_TRUE(AnyStartsWith(Sent(), "00CB3FFF055C035FC105")) << "the certificate is read from the card";
}

// Each kind of change made by another process on the card is seen by this
// one at its next call, equal to what a fresh read gives.
TEST_F(PivTokenKeptTest, ChangesOfAnotherProcessAreSeenAtTheNextCall)
{
    MakeKeyAndObjects();
    Pass();
    const std::string pin = Pin();
    const std::string newPin = pin == "24681357" ? "13572468" : "24681357";
    const Bytes otherAttrs = {0x77, 0x88, 0x99};
    const Bytes pubAttrs = {0x41, 0x42};
    const Bytes newCert = {0x30, 0x04, 0x02, 0x02, 0x01, 0x02};
    struct Case {
        const char* what;
        std::function<uint32_t(CPivToken*)> change;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"object write",
         [&](CPivToken* t) {
             uint32_t r = UserOn(t, pin);
             return r ? r : t->Pkcs11WriteObject(priv_, otherAttrs.data(), uint32_t(otherAttrs.size()));
         },
         [&] {
             uint32_t r = 1;
             EXPECT_EQ(Read(priv_, &r), otherAttrs);
         }},
        {"object create",
         [&](CPivToken* t) {
             uint32_t id = 0;
             uint32_t r = UserOn(t, pin);
             if (!r) r = t->Pkcs11CreateObject(index_, 1, 4, 8, &id);
             return r ? r : t->Pkcs11WriteObject(pub_, pubAttrs.data(), uint32_t(pubAttrs.size()));
         },
         [&] {
             EXPECT_TRUE(Present(pub_)) << "an absent answer is not kept past the change";
             uint32_t r = 1;
             EXPECT_EQ(Read(pub_, &r), pubAttrs) << "nor is a failed read";
         }},
        {"certificate write",
         [&](CPivToken* t) {
             uint32_t r = AdminOn(t);
             return r ? r : t->CntWriteCert(index_, 1, newCert.data(), uint32_t(newCert.size()));
         },
         [&] {
             Bytes cert(4096);
             uint32_t len = uint32_t(cert.size());
             EXPECT_EQ(Token()->CntReadCert(index_, 1, cert.data(), &len), 0u);
             cert.resize(len);
             EXPECT_EQ(cert, newCert);
         }},
        // The user's login is this process's too: the other process's
        // logout ends only its own; the PUK's logout reaches the card.
        {"verification state",
         [&](CPivToken* t) { return t->DeAuth(KY_PIN_ID_USER | KY_PIN_ID_PUK); },
         [&] {
             const std::vector<std::string> byOther = Sent();
             EXPECT_FALSE(AnyStartsWith(byOther, "0020FF80")) << "the login held here stays on the card";
             EXPECT_TRUE(AnyStartsWith(byOther, "0020FF81"));
             uint32_t r = 1;
             EXPECT_EQ(Read(priv_, &r), otherAttrs);
             EXPECT_EQ(r, 0u);
             EXPECT_TRUE(AnyStartsWith(Sent(), "00CB3FFF")) << "the private object's copy went with the logout";
         }},
        {"PIN change",
         [&](CPivToken* t) {
             return t->ChangePin(KY_PIN_ID_USER, reinterpret_cast<const uint8_t*>(pin.data()), uint32_t(pin.size()),
                                 reinterpret_cast<const uint8_t*>(newPin.data()), uint32_t(newPin.size()), 0, 0);
         },
         [&] {
             Sent();
             BlkCntInfoTag info{};
             EXPECT_EQ(Token()->CntGetInfo(index_, &info), 0u);
             EXPECT_TRUE(AnyStartsWith(Sent(), "00CBA6D3")) << "the default credentials are asked again";
             EXPECT_EQ(UserOn(Token(), newPin), 0u);
         }},
        {"object delete",
         [&](CPivToken* t) {
             uint32_t r = UserOn(t, newPin);
             return r ? r : t->Pkcs11DeleteObject(priv_);
         },
         [&] {
             EXPECT_FALSE(Present(priv_));
             uint32_t r = 0;
             Read(priv_, &r);
             EXPECT_EQ(r, kFileNotFound);
         }},
        {"key generation",
         [&](CPivToken* t) {
             KyKeyBlob pub;
             uint32_t r = AdminOn(t);
             return r ? r : t->CntGenKeyPair(index_, 1, 0x08000001, &pub);
         },
         [&] {
             KyKeyBlob pub;
             memset(&pub, 0, sizeof pub);
             EXPECT_EQ(Token()->CntReadPubKey(index_, 1, &pub), 0u);
             EXPECT_EQ(pub.keyType, uint32_t(KY_KEYTYPE_RSA)) << "the new RSA key, not the P-256 one";
             BlkCntInfoTag info{};
             EXPECT_EQ(Token()->CntGetInfo(index_, &info), 0u);
             EXPECT_EQ(info.m_exKey.m_u4KeyType, uint32_t(KY_KEYTYPE_RSA));
         }},
        {"PIV reset",
         [&](CPivToken* t) {
             Bytes k(24);
             uint32_t len = 24;
             const std::string& hex = conf_["secrets.piv_management_key"];
             KyHexToBin(hex.c_str(), uint32_t(hex.size()), k.data(), &len);
             return t->FormatDev("reset", k.data(), len, nullptr, 0);
         },
         [&] {
             uint8_t list[24];
             uint32_t n = sizeof list;
             uint32_t r = Token()->CntList(list, &n);
             EXPECT_TRUE(r == 0u && n == 0u) << std::hex << r << " " << n;
             bool key = true, present = true;
             EXPECT_NE(Token()->Pkcs11CheckCntObject(pub_, &key, &present), 0u) << "no container after the reset";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(InOtherProcess(c.change), 0);
        c.check();
    }
}

// Another program (no pivora counters) changes the stored container map
// between two operations: pivora's next map write starts from the card's
// map, so the other program's record stays.
TEST_F(PivTokenKeptTest, AWriteKeepsAnotherProgramsMapChange)
{
    CPivToken* t = Token();
    ASSERT_EQ(AdminOn(t), 0u);
    uint8_t first = 0xFF, second = 0xFF;
    ASSERT_EQ(t->CntCreate("first", &first, 0), 0u);
    ContainerRecord out{};
    ASSERT_EQ(t->GetCntRecord(first, &out), 0u);  // the map is in the shared block
    std::vector<ContainerRecord> records;
    Bytes map(PIV_OBJECT_MAX_LEN);
    uint32_t len = uint32_t(map.size());
    ASSERT_EQ(piv::GetWrappedObject(setup_, PIV_CNT_MAP_OBJECT, map.data(), &len), KY_OK);
    map.resize(len);
    ContainerRecord outside = Named("outside");
    map.insert(map.end(), reinterpret_cast<uint8_t*>(&outside), reinterpret_cast<uint8_t*>(&outside + 1));
    ASSERT_EQ(piv::PutWrappedObject(setup_, PIV_CNT_MAP_OBJECT, map.data(), uint32_t(map.size())), KY_OK);

    ASSERT_EQ(t->CntCreate("second", &second, 0), 0u);
    std::vector<std::u16string> names = StoredNames();
    EXPECT_NE(std::find(names.begin(), names.end(), u"first"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), u"outside"), names.end()) << "the other program's record";
    EXPECT_NE(std::find(names.begin(), names.end(), u"second"), names.end());
}

// Two cards with one serial (the second made from the first by giving it
// another GUID and map, as another card would have): a token of the second
// never answers from the first's shared block, and writes none of it.
TEST_F(PivTokenKeptTest, TwoCardsWithOneSerialKeepTheirOwnMaps)
{
    CPivToken* one = Token();
    ASSERT_EQ(AdminOn(one), 0u);
    uint8_t index = 0xFF;
    ASSERT_EQ(one->CntCreate("card-one", &index, 0), 0u);
    ContainerRecord out{};
    ASSERT_EQ(one->GetCntRecord(0, &out), 0u);
    ASSERT_EQ(NameOf(out), u"card-one");

    AdminAuth();
    const Bytes guid(16, 0x5A);
    ASSERT_EQ(piv::WriteCardGuid(setup_, guid.data(), uint32_t(guid.size())), KY_OK);
    ContainerRecord two = Named("card-two");
    ASSERT_EQ(piv::PutWrappedObject(setup_, PIV_CNT_MAP_OBJECT, reinterpret_cast<uint8_t*>(&two), sizeof two), KY_OK);

    KyRef<CPivToken> other(new CPivToken);
    other->AddRef();
    ASSERT_EQ(other->Connect(device_, nullptr), 0u);
    ASSERT_EQ(other->GetCntRecord(0, &out), 0u);
    EXPECT_EQ(NameOf(out), u"card-two") << "the map of the card in the reader";
    ASSERT_EQ(AdminOn(other.get()), 0u);
    ASSERT_EQ(other->CntCreate("more", &index, 0), 0u);
    std::vector<std::u16string> names = StoredNames();
    EXPECT_EQ(std::find(names.begin(), names.end(), u"card-one"), names.end()) << "nothing of the other card";
    EXPECT_NE(std::find(names.begin(), names.end(), u"card-two"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), u"more"), names.end());
}

// A connect keeps the card's shared file cache while no command of any
// process may have changed the card since it was last formatted or kept;
// after a change the next connect starts it empty.
TEST_F(PivTokenKeptTest, AConnectKeepsTheSharedCacheOnlyWhileTheCardIsUnchanged)
{
    AdminAuth();
    GenKey(0x9A);
    const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x0B};
    PutCert(0x5FC105, cert);
    ASSERT_EQ(Token()->GetCntIndexBySlot(0x9A, &index_), 0u);
    auto readCert = [&](CPivToken* t) {
        Bytes out(4096);
        uint32_t len = uint32_t(out.size());
        EXPECT_EQ(t->CntReadCert(index_, 1, out.data(), &len), 0u);
        out.resize(len);
        return out;
    };
    EXPECT_EQ(readCert(Token()), cert);
    auto connectAndRead = [&]() {
        KyRef<CPivToken> t(new CPivToken);
        t->AddRef();
        EXPECT_EQ(t->Connect(device_, nullptr), 0u);
        Sent();
        EXPECT_EQ(readCert(t.get()), cert);
        return Sent();
    };
    EXPECT_FALSE(AnyStartsWith(connectAndRead(), "00CB3FFF055C035FC105")) << "nothing changed: the kept cache answers";
    ASSERT_EQ(AdminOn(Token()), 0u);
    ASSERT_EQ(Token()->SetProperty(KY_SETPROP_LABEL, "changed", 7, 0), 0u);
    EXPECT_TRUE(AnyStartsWith(connectAndRead(), "00CB3FFF055C035FC105")) << "after a change the cache starts empty";
}


// A token that shows its shared block, to age it as time would.
class PivTokenBlockView : public CPivToken {
public:
    PivTokenShm* Shm() { return reinterpret_cast<PivTokenShm*>(SharedBlock()); }
};

// A block nobody unlocked for more than 3000 ms is rebuilt by the next
// connect; the card never left the reader, so its cached files are kept
// when the stored container map is the one the block read, and dropped when
// another program changed it meanwhile.
TEST_F(PivTokenKeptTest, AnAgedBlockKeepsTheCacheOnlyForAnUnchangedMap)
{
    AdminAuth();
    GenKey(0x9A);
    const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x0C};
    PutCert(0x5FC105, cert);
    ASSERT_EQ(Token()->GetCntIndexBySlot(0x9A, &index_), 0u);
    // The 9A key's container may move when the stored map changes.
    auto readCert = [&](CPivToken* t) {
        Bytes out(4096);
        uint32_t len = uint32_t(out.size());
        uint8_t index = 0xFF;
        EXPECT_EQ(t->GetCntIndexBySlot(0x9A, &index), 0u);
        EXPECT_EQ(t->CntReadCert(index, 1, out.data(), &len), 0u);
        out.resize(len);
        return out;
    };
    EXPECT_EQ(readCert(Token()), cert);
    KyRef<PivTokenBlockView> view(new PivTokenBlockView);
    view->AddRef();
    ASSERT_EQ(view->Connect(device_, nullptr), 0u);
    // The commands of an aged connect, then of the certificate's read.
    auto agedConnectAndRead = [&]() {
        view->Shm()->header.events.accessStamp = KyGetTickCount64() - 4000;
        Sent();
        KyRef<CPivToken> t(new CPivToken);
        t->AddRef();
        EXPECT_EQ(t->Connect(device_, nullptr), 0u);
        const std::vector<std::string> atConnect = Sent();
        EXPECT_EQ(readCert(t.get()), cert);
        return std::make_pair(atConnect, Sent());
    };
    const auto kept = agedConnectAndRead();
    EXPECT_TRUE(AnyStartsWith(kept.first, "00CB3FFF055C035FFF04")) << "the stored map is compared";
    EXPECT_FALSE(AnyStartsWith(kept.second, "00CB3FFF055C035FC105")) << "the kept cache answers";

    Bytes map(PIV_OBJECT_MAX_LEN);
    uint32_t len = uint32_t(map.size());
    if (piv::GetWrappedObject(setup_, PIV_CNT_MAP_OBJECT, map.data(), &len) != KY_OK) len = 0;
    map.resize(len);
    ContainerRecord outside = Named("outside");
    map.insert(map.end(), reinterpret_cast<uint8_t*>(&outside), reinterpret_cast<uint8_t*>(&outside + 1));
    ASSERT_EQ(piv::PutWrappedObject(setup_, PIV_CNT_MAP_OBJECT, map.data(), uint32_t(map.size())), KY_OK);
    const auto changed = agedConnectAndRead();
    EXPECT_TRUE(AnyStartsWith(changed.second, "00CB3FFF055C035FC105")) << "another map: the cache starts empty";
}

// The block outlives its processes: one laid out by a build with another
// layout is formatted afresh by the next connect, however recent, and its
// cached files are read again.
TEST_F(PivTokenKeptTest, ABlockOfAnotherLayoutStartsAfresh)
{
    AdminAuth();
    GenKey(0x9A);
    const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x0D};
    PutCert(0x5FC105, cert);
    KyRef<PivTokenBlockView> view(new PivTokenBlockView);
    view->AddRef();
    ASSERT_EQ(view->Connect(device_, nullptr), 0u);
    auto connectAndRead = [&]() {
        Sent();
        KyRef<CPivToken> t(new CPivToken);
        t->AddRef();
        EXPECT_EQ(t->Connect(device_, nullptr), 0u);
        uint8_t index = 0xFF;
        EXPECT_EQ(t->GetCntIndexBySlot(0x9A, &index), 0u);
        Bytes out(4096);
        uint32_t len = uint32_t(out.size());
        EXPECT_EQ(t->CntReadCert(index, 1, out.data(), &len), 0u);
        out.resize(len);
        EXPECT_EQ(out, cert);
        return Sent();
    };
    connectAndRead();
    EXPECT_FALSE(AnyStartsWith(connectAndRead(), "00CB3FFF055C035FC105")) << "the same layout: the cache answers";
    EXPECT_EQ(view->Shm()->layout, PIV_BLOCK_LAYOUT);
    view->Shm()->layout = PIV_BLOCK_LAYOUT ^ 0x01000000u;
    EXPECT_TRUE(AnyStartsWith(connectAndRead(), "00CB3FFF055C035FC105")) << "another layout: read again";
    EXPECT_EQ(view->Shm()->layout, PIV_BLOCK_LAYOUT);
}

}  // namespace
