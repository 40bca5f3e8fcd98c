// The PIV token's minidriver files and containers against the simulated
// key's PIV applet over a private pcscd. Cards are prepared through the
// command layer (or OpenSC's piv-tool) before the token connects; expected
// bytes come from the record layouts, not from the key.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "MiniResult.h"
#include "PivCard.h"
#include "PivToken/PivToken.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"
#include "pivora_qapi.h"
#include "WireLog.h"

using namespace ViZevuDorera;

namespace {

using Bytes = std::vector<uint8_t>;

// One container as the minidriver lays it out: an 80-byte UTF-16 name, the flags at byte 80, then
// the signature and exchange key sizes in bits as little-endian words at 82 and 84. Three
// containers therefore make a file of 3 * 86 = 258 bytes.
const uint32_t kCmapRecord = 86;

// The status stays -1 when the command could not be started or did not end by a normal exit, so
// comparing it with 0 covers those cases too.
struct ToolRun {
    int status = -1;
    std::string out;
};

ToolRun Shell(const std::string& command)
{
    ToolRun r;
    // The pipe is read to its end before pclose waits for the child; waiting first could hang on a
    // child that is blocked writing to a full pipe.
    if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

// Stops at the first zero unit or after n units, so a name field filled to its last unit is not
// read past its end. Each unit is cut to one byte, which is enough for the ASCII names used here.
std::string Ascii(const char16_t* wide, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n && wide[i]; ++i) s.push_back(char(wide[i]));
    return s;
}

// A stored container-map record (the unit of object 5FFF04).
ContainerRecord StoredRecord(const char* name, uint8_t flags, uint8_t keyRef)
{
    ContainerRecord r = {};
    // The record starts zeroed and at most 39 characters are copied, so whatever the name does not
    // fill stays zero.
    for (size_t i = 0; name[i] && i < 39; ++i) r.name[i] = char16_t(name[i]);
    r.flags = flags;
    r.keyRef = keyRef;
    return r;
}

// Two ways lead to one card: setup_ sends PIV commands directly, while token_ is the object under
// test. Both use device_, so an authentication made through setup_ also holds for the token's
// commands until the card is reset. Tests that expect a refusal for want of a login therefore call
// resetCard after the preparation.
class PivTokenMdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        // The simulated key comes first because everything after it depends on its directory, its
        // reader name and its configuration files.
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        // A smart-card cache of this test's own: list files outlive the process.
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        savedRuntime_ = runtime ? runtime : "";
        // Set before KyCommonInit, and inherited by the programs Shell starts, so a second process
        // in a test works with the same cache directory as this one.
        setenv("XDG_RUNTIME_DIR", key_->dir().c_str(), 1);
        KyCommonInit();
        DeleteCustCommon();
        config_ = pivtest::BuildBinDir() + "/pivora.cfg";
        SetCustConfigPathForTest(config_.c_str());
        conf_ = pivtest::ReadKeyConf(key_->configPath());
        // map::insert keeps an entry that is already there, so where both files have a name, the
        // value from configPath() wins over the one from keyConfigPath().
        for (const auto& kv : pivtest::ReadKeyConf(key_->keyConfigPath())) conf_.insert(kv);
        ASSERT_EQ(pivtest::OpenReaderDevice(conf_["reader.key_atr"], key_->keyReader(), &driver_, &device_), 0u);
        setup_.SetDevice(device_);
        // Without this SELECT the preparation commands sent through setup_ would not reach the PIV
        // applet.
        ASSERT_EQ(piv::Select(setup_), KY_OK);
    }
    // Runs even when an ASSERT in SetUp failed, hence the null checks. The order goes from user to
    // used: the app interface lets go of the token, the token goes, then the device, the driver,
    // and last the simulated key behind them all.
    void TearDown() override
    {
        Q_SetMiniToken(nullptr);
        token_.reset();
        setup_.SetDevice(nullptr);
        if (device_) device_->Release();
        if (driver_) DriverClose(&driver_);
        SetCustConfigPathForTest(nullptr);
        DeleteCustCommon();
        KyCommonFinal();
        // An XDG_RUNTIME_DIR that was unset and one that was empty are both saved as an empty
        // string, and both end up unset here.
        if (savedRuntime_.empty()) unsetenv("XDG_RUNTIME_DIR");
        else setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
        key_.reset();
    }

    // The token over the card as the preparation left it.
    CPivToken* Token()
    {
        // Created on first use and then kept for the whole test, so the card has to be prepared
        // before the first call. What setup_ writes later looks to the token like the work of
        // another program.
        if (!token_.get()) {
            CPivToken* t = new CPivToken;
            t->AddRef();
            token_.reset(t);
            EXPECT_EQ(t->Connect(device_, nullptr), 0u);
            // Drops the commands that Connect sent, so the first Sent() of a test shows just what
            // the test itself caused.
            key_->control("log-clear");
        }
        return token_.get();
    }

    // ---- Card preparation through the command layer ----
    void AdminAuth()
    {
        // The configured key is hex text, and the buffer holds 24 bytes, that is 48 digits. The
        // card remembers the authentication, so the token may afterwards write objects without a
        // PIN, as the cmapfile test does.
        Bytes k(24);
        uint32_t len = 24;
        std::string hex = conf_["secrets.piv_management_key"];
        ASSERT_EQ(KyHexToBin(hex.c_str(), uint32_t(hex.size()), k.data(), &len), 0u);
        ASSERT_EQ(piv::AuthManagementKeyOneStep(setup_, k.data(), len, 0x03), KY_OK);
    }
    void GenKey(uint8_t slot)
    {
        // Algorithm 0x11 is P-256, which is why the tests expect key sizes of 256 bits or 32
        // bytes. The returned public key is not needed and is dropped.
        PivPubKeyRecord record;
        ASSERT_EQ(piv::GenerateKey(setup_, slot, 0x11, &record), KY_OK);
    }
    void PutCert(uint32_t object, const Bytes& der)
    {
        // The caller pairs object and slot: in these tests 5FC105 belongs to 9A, 5FC10A to 9C and
        // 5FC10D to the retired slot 82.
        ASSERT_EQ(setup_.WriteCertObject(der.data(), uint32_t(der.size()), object), KY_OK);
    }
    void StoreMap(const std::vector<ContainerRecord>& records)
    {
        // The records go out as one run of raw bytes and replace the whole map object, so the list
        // passed in must be complete.
        ASSERT_EQ(piv::PutWrappedObject(setup_, PIV_CNT_MAP_OBJECT, reinterpret_cast<const uint8_t*>(records.data()),
                                        uint32_t(records.size() * sizeof(ContainerRecord))),
                  KY_OK);
    }
    bool CardHasKey(uint8_t slot)
    {
        // Asks the card itself and not the token, so a stale token cache cannot hide a key that is
        // left or gone. Any error counts as no key.
        PivKeyMetadata meta;
        return piv::GetKeyMetadata(setup_, slot, &meta) == KY_OK;
    }
    void UserLogin()
    {
        std::string pin = conf_["piv.pin"];
        // Goes through Token(), so it connects the token if no one has yet; card preparation
        // belongs before it.
        ASSERT_EQ(Token()->AuthPin(KY_PIN_ID_USER, reinterpret_cast<const uint8_t*>(pin.data()), uint32_t(pin.size())),
                  0u);
    }

    // The command APDUs the key received since the last look, as hex.
    std::vector<std::string> Sent() { return pivtest::TakeSentApdus(*key_); }
    static size_t CountWith(const std::vector<std::string>& sent, const std::string& part)
    {
        size_t n = 0;
        // Counts commands, not occurrences: a command that holds the part twice adds one. The
        // match may lie anywhere in the hex text, so parts should be long enough not to turn up by
        // chance.
        for (const std::string& s : sent) n += s.find(part) != std::string::npos;
        return n;
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::map<std::string, std::string> conf_;
    std::string config_;
    std::string savedRuntime_;
    DriverContext* driver_ = nullptr;
    // The fixture holds a reference of its own, which TearDown releases after the token and setup_
    // have let go of the device.
    IDevice* device_ = nullptr;
    CPivVFile setup_;
    KyRef<CPivToken> token_;
};

// Tiny DER sequences stand in for certificates, as these tests only compare bytes. The two differ
// in length, 5 against 6 bytes, so a size alone shows when the slots were mixed up.
const Bytes kCertA = {0x30, 0x03, 0x02, 0x01, 0x0A};
const Bytes kCertC = {0x30, 0x04, 0x02, 0x02, 0x01, 0x0C};

TEST_F(PivTokenMdTest, CmapFileIsTheContainerMap)
{
    AdminAuth();
    for (uint8_t slot : {0x9A, 0x9C, 0x9D}) GenKey(slot);
    CPivToken* t = Token();

    uint8_t data[25 * kCmapRecord];
    // 200 bytes are too few for three records: the call must fail and still report the 258 it
    // needs. The next call passes exactly that size, which checks that a buffer without a byte to
    // spare is accepted.
    uint32_t len = 200;
    EXPECT_EQ(t->MDReadFile("mscp", "cmapfile", data, &len), 0xE060300Cu);
    EXPECT_EQ(len, 258u);
    len = 258;
    ASSERT_EQ(t->MDReadFile("mscp", "cmapfile", data, &len), 0u);
    ASSERT_EQ(len, 258u);
    // The card's keys in the map's order 9C, 9A, 9D; the first is the default
    // container; each holds a P-256 exchange key and no certificate.
    const char* slots[] = {"9C", "9A", "9D"};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint8_t* rec = data + i * kCmapRecord;
        char16_t name[40];
        // Copied out because rec points into a byte array, which need not be aligned for char16_t.
        memcpy(name, rec, sizeof name);
        std::string text = Ascii(name, 40);
        ASSERT_EQ(text.size(), 36u) << text;
        EXPECT_EQ(text.substr(0, 14), "88D89BA2-C6B5-");
        // The last twelve characters carry the slot and its certificate object. With no
        // certificate the rest is zeros, as in 9C0000000000; with one it reads like 9A01005FC105.
        EXPECT_EQ(text.substr(24), std::string(slots[i]) + "0000000000");
        // Bit 1 marks a valid container and bit 2 the default one, so the first record has 3 and
        // the others 1.
        EXPECT_EQ(rec[80], i == 0 ? 0x03 : 0x01) << i;
        EXPECT_EQ(rec[82] | rec[83] << 8, 0) << i;
        EXPECT_EQ(rec[84] | rec[85] << 8, 256) << i;
    }
    uint32_t size = 0, access = 0;
    ASSERT_EQ(t->MDGetFileInfo("mscp", "cmapfile", &size, &access), 0u);
    EXPECT_EQ(size, 258u);
    EXPECT_EQ(access, 1u);

    // 100 is not a multiple of 86, and 25 records are more than the map takes. The array has room
    // for 25, so the second call does not read beyond it.
    EXPECT_EQ(t->MDWriteFile("mscp", "cmapfile", data, 100), 0xE060310Bu);
    EXPECT_EQ(t->MDWriteFile("mscp", "cmapfile", data, 25 * kCmapRecord), 0xE060310Bu);
    EXPECT_EQ(t->MDCreateFile("mscp", "cmapfile", 0, 1), 0xE0600012u);
    // The file exists here too, yet the answer is the one for a bad parameter: the access value 3
    // is refused before the name is looked up.
    EXPECT_EQ(t->MDCreateFile("mscp", "cmapfile", 0, 3), 0xE0603004u);

    // The minidriver renames the second container: its 86 bytes change, its keys stay.
    Sent();
    uint8_t renamed[kCmapRecord * 2];
    // Two of the three records are sent back, 172 bytes; the first is unchanged and the second
    // gets its new name below.
    memcpy(renamed, data, sizeof renamed);
    const char16_t newName[] = u"ABCDEFGH-0000-0000-0000-000000000000";
    // Copies 37 units, 36 characters and the terminator, which is 74 of the 80 name bytes. The
    // flags and key sizes behind the name stay as they were read.
    memcpy(renamed + kCmapRecord, newName, sizeof newName);
    ASSERT_EQ(t->MDWriteFile("mscp", "cmapfile", renamed, sizeof renamed), 0u);
    // Reading and writing an object both name it as 5C 03 and its number, so a count of one also
    // means that the map was not read again for the write.
    EXPECT_EQ(CountWith(Sent(), "5C035FFF04"), 1u) << "the map is stored once";
    bool found = false;
    uint8_t index = 0xFF;
    ASSERT_EQ(t->CntFind("ABCDEFGH-0000-0000-0000-000000000000", &found, &index), 0u);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 1u);
    alignas(8) BlkCntCertInfoTag info;
    // This call goes by the key's slot, not by the container index, and must find the new name
    // under 9A.
    ASSERT_EQ(t->CntGetInfoExt(0x9A, &info), 0u);
    EXPECT_STREQ(info.m_szCntName, "ABCDEFGH-0000-0000-0000-000000000000");
    EXPECT_EQ(info.m_u4CertLen, 0u);
    EXPECT_EQ(info.m_u4CertLen2, 0u);
    // Private and public half are 1 and 2 added up; a bound certificate would add 4 and make it 7.
    EXPECT_EQ(info.m_u4KeyFlags, 3u);
    EXPECT_EQ(info.m_u4AlgId, 259u);
    EXPECT_EQ(info.m_u4KeyLen, 32u);
    EXPECT_EQ(info.m_u1KeyId2, 0x9A);
}

// Deletion steps on one container whose signature key (9C, both halves)
// comes from the stored map; each row says what is left afterwards.
TEST_F(PivTokenMdTest, ContainersCreateInfoDelete)
{
    AdminAuth();
    GenKey(0x9C);
    // The record's own key reference is 0 and the slot stands in the signature descriptor alone,
    // so the checks below show that the token finds 9C from there.
    ContainerRecord stored = StoredRecord("Signer", CONTAINER_VALID | CONTAINER_DEFAULT, 0);
    stored.sigKeySize = 256;
    stored.sigKey.keyRef = 0x9C;
    stored.sigKey.alg = 0x11;
    stored.sigKey.flags = KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY;
    StoreMap({stored});
    ASSERT_TRUE(key_->resetCard(key_->keyReader())) << "the card forgets the preparation's authentication";
    CPivToken* t = Token();

    uint8_t index = 0xFF;
    EXPECT_EQ(t->CntCreate("Alpha", &index, 0), 0xE0600014u) << "the card refuses to store the map";
    EXPECT_EQ(t->CntDelete(0, 0x303), 0xE0600014u) << "nobody logged in";
    EXPECT_TRUE(CardHasKey(0x9C));
    UserLogin();
    // The same name now succeeds with index 1, so the refused attempt above left no Alpha behind
    // in the token's copy of the map.
    ASSERT_EQ(t->CntCreate("Alpha", &index, 0), 0u);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(t->CntCreate("Alpha", &index, 0), 0xE0600012u);
    uint8_t again = 0xFF;
    // The key reference decides before the name does: slot 9C already belongs to container 0, so
    // that index comes back and no container called Other is made, as the list below confirms.
    ASSERT_EQ(t->CntCreate("Other", &again, 0x9C), 0u) << "a key reference already in the map";
    EXPECT_EQ(again, 0u);
    uint8_t list[24];
    // In and out value: the room in the list on the way in, the number of indexes on return.
    uint32_t n = sizeof list;
    ASSERT_EQ(t->CntList(list, &n), 0u);
    EXPECT_EQ(Bytes(list, list + n), (Bytes{0, 1}));

    alignas(8) BlkCntInfoTag info;
    // The filler makes sure that the zeros expected below were written by the call and were not
    // there before.
    memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(t->CntGetInfo(1, &info), 0u);
    EXPECT_STREQ(info.m_szName, "Alpha");
    EXPECT_EQ(info.m_u1KeyId, 0u);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&info.m_sigKey), reinterpret_cast<uint8_t*>(&info) + sizeof info),
              Bytes(40, 0));
    ASSERT_EQ(t->CntGetInfo(0, &info), 0u);
    EXPECT_STREQ(info.m_szName, "Signer");
    EXPECT_EQ(info.m_u1KeyId, 0x9C);
    EXPECT_EQ(info.m_sigKey.m_u4Flags, 3u);
    EXPECT_EQ(info.m_sigKey.m_u4KeyType, 259u);
    EXPECT_EQ(info.m_sigKey.m_u4KeyLen, 32u);
    EXPECT_EQ(info.m_sigKey.m_u1KeyId, 0x9C);
    EXPECT_EQ(info.m_exKey.m_u4Flags, 0u);
    EXPECT_EQ(t->CntGetInfo(24, &info), 0xE0603105u);
    // The second argument picks the kind of key: 2 finds the signature key of container 0, while
    // 1, the exchange key, finds none. Container 1 has no key at all, so 0 fails there as well.
    EXPECT_EQ(t->MDCntCheckKey(0, 2), 0u);
    EXPECT_EQ(t->MDCntCheckKey(0, 1), 0xE0603105u);
    EXPECT_EQ(t->MDCntCheckKey(1, 0), 0xE0603105u);

    // Flags that select nothing to delete are an error, not a silent success. The log is then
    // emptied so that the first step counts its own commands only.
    EXPECT_EQ(t->CntDelete(1, 0), 0xE0603105u);
    Sent();

    struct Step {
        uint8_t index;
        uint32_t flags;
        uint32_t sigFlags;     // descriptor flags left (CntGetInfo), or ~0u: the container is gone
        bool cardKeyLeft;      // 9C still on the card
        size_t keyDeletes;     // 00 FE 00 9C commands sent
    };
    // Each row starts from what the row before it left, so the order matters. The signature key
    // goes from flags 3 to 2 when the public half is dropped and to 0 with the private half, and
    // only then is the card's key deleted.
    const Step steps[] = {
        {1, 0x303, ~0u, true, 0},   // an empty container goes whole
        {0, 0x1202, 2u, true, 0},   // the public half: the card keeps the key
        {0, 0x2202, 0u, false, 1},  // the private half: now the card's key goes
    };
    for (const Step& s : steps) {
        // A failure message shows the flags in decimal: 771 for 0x303, 4610 for 0x1202 and 8706
        // for 0x2202.
        SCOPED_TRACE(s.flags);
        ASSERT_EQ(t->CntDelete(s.index, s.flags), 0u);
        EXPECT_EQ(CountWith(Sent(), "00FE009C"), s.keyDeletes);
        KyResult r = t->CntGetInfo(s.index, &info);
        if (s.sigFlags == ~0u) {
            EXPECT_EQ(r, 0xE0603105u);
        } else {
            ASSERT_EQ(r, 0u);
            EXPECT_EQ(info.m_sigKey.m_u4Flags, s.sigFlags);
            EXPECT_EQ(info.m_sigKey.m_u1KeyId, s.sigFlags ? 0x9C : 0);
        }
        EXPECT_EQ(CardHasKey(0x9C), s.cardKeyLeft);
        Sent();
    }
    // Starts as true so that the expected false has to come from the call.
    bool found = true;
    ASSERT_EQ(t->CntFind("Alpha", &found, &index), 0u);
    EXPECT_FALSE(found);
    EXPECT_EQ(t->MDCntCheckKey(0, 0), 0xE0603105u) << "no key left in the container";
}

TEST_F(PivTokenMdTest, CertificateFileBindsTheKeysCertificateOnce)
{
    AdminAuth();
    GenKey(0x9A);
    CPivToken* t = Token();
    EXPECT_EQ(t->MDCreateFile("mscp", "kxc00", 0, 3), 0xE0603004u);
    // Container 0 has a key, so creating its certificate file binds the certificate object of slot
    // 9A to the container. A second creation finds it bound and is refused.
    ASSERT_EQ(t->MDCreateFile("mscp", "kxc00", 0, 1), 0u);
    EXPECT_EQ(t->MDCreateFile("mscp", "kxc00", 0, 1), 0xE0600012u);
    alignas(8) ContainerRecord record;
    ASSERT_EQ(t->GetCntRecord(0, &record), 0u);
    EXPECT_EQ(record.exKey.flags, KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY | KEYINFO_CERT_OBJECT);
    EXPECT_EQ(record.exKey.certObject, 0x5FC105u);

    // No list file was made for it; a certificate file of a container
    // without key is a list file.
    UserLogin();
    // There is no container 5, so this is an ordinary file of the requested four bytes, which read
    // as zeros.
    ASSERT_EQ(t->MDCreateFile("mscp", "kxc05", 4, 1), 0u);
    uint8_t data[8];
    uint32_t len = sizeof data;
    ASSERT_EQ(t->MDReadFile("mscp", "kxc05", data, &len), 0u);
    EXPECT_EQ(Bytes(data, data + len), Bytes(4, 0));
    char names[256];
    len = sizeof names;
    ASSERT_EQ(t->MDEnumFiles("mscp", names, &len), 0u);
    // The length is given because the text holds zero bytes: 6 + 9 + 6 for the three names with
    // their terminators, and one more to end the list.
    EXPECT_EQ(std::string(names, len), std::string("kxc05\0cmapfile\0kxc00\0\0", 22));
}

TEST_F(PivTokenMdTest, EnumFilesListsListFilesThenTheTokensNames)
{
    AdminAuth();
    GenKey(0x9A);
    GenKey(0x9C);
    PutCert(0x5FC105, kCertA);
    PutCert(0x5FC10A, kCertC);
    const uint8_t roots[] = {1, 2, 3};
    // With root certificates on the card, msroots has to appear in the listing.
    ASSERT_EQ(setup_.WriteRoots(PIV_ROOTS_FIRST_OBJECT, PIV_ROOTS_MAX_OBJECTS, roots, sizeof roots), KY_OK);
    CPivToken* t = Token();
    UserLogin();
    ASSERT_EQ(t->MDCreateFile("mscp", "extra", 4, 1), 0u);

    // 6 + 9 + 6 + 6 + 8 bytes for the names and one closing zero make 36. A buffer of 10 must be
    // refused with that size reported.
    const std::string want("extra\0cmapfile\0kxc00\0kxc01\0msroots\0\0", 36);
    char names[256];
    uint32_t len = 10;
    EXPECT_EQ(t->MDEnumFiles("mscp", names, &len), 0xE060300Cu);
    EXPECT_EQ(len, uint32_t(want.size()));
    len = sizeof names;
    ASSERT_EQ(t->MDEnumFiles("mscp", names, &len), 0u);
    EXPECT_EQ(std::string(names, len), want);

    // The certificate files read as the slots' certificates.
    uint8_t cert[64];
    len = sizeof cert;
    // The number in the file name is the container index, not the order of creation. The map puts
    // 9C before 9A, so kxc01 is the certificate of 9A and kxc00 that of 9C.
    ASSERT_EQ(t->MDReadFile("mscp", "kxc01", cert, &len), 0u);
    EXPECT_EQ(Bytes(cert, cert + len), kCertA);
    uint32_t size = 0;
    ASSERT_EQ(t->MDGetFileInfo("mscp", "kxc00", &size, nullptr), 0u);
    EXPECT_EQ(size, kCertC.size());
}

TEST_F(PivTokenMdTest, CardcfCountersAndRefusals)
{
    AdminAuth();
    // Byte 1 is a one-byte counter; bytes 2-3 and 4-5 are little-endian words. Raising all three
    // turns FF into 00, FFFF into 0000 and 0001 into 0002.
    const uint8_t cardcf[6] = {0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x00};
    ASSERT_EQ(piv::PutWrappedObject(setup_, 0x5FFF03, cardcf, sizeof cardcf), KY_OK);
    CPivToken* t = Token();
    UserLogin();
    ASSERT_EQ(t->UpdateCardcf(true, true, true), 0u);
    uint8_t back[16];
    uint32_t len = sizeof back;
    ASSERT_EQ(piv::GetWrappedObject(setup_, 0x5FFF03, back, &len), KY_OK);
    EXPECT_EQ(Bytes(back, back + len), (Bytes{0x00, 0x00, 0x00, 0x00, 0x02, 0x00})) << "the counters wrap";
    // Raises the last word alone, from 2 to 3, and must leave the two counters that wrapped at
    // zero.
    ASSERT_EQ(t->UpdateCardcf(false, false, true), 0u);
    len = sizeof back;
    ASSERT_EQ(piv::GetWrappedObject(setup_, 0x5FFF03, back, &len), KY_OK);
    EXPECT_EQ(Bytes(back, back + len), (Bytes{0x00, 0x00, 0x00, 0x00, 0x03, 0x00}));

    EXPECT_EQ(t->MDReadFile("mscp", nullptr, back, &len), 0xE0603004u);
    EXPECT_EQ(t->MDReadFile("mscp", "cmapfile", nullptr, &len), 0xE0603004u);
    EXPECT_EQ(t->MDEnumFiles("mscp", nullptr, &len), 0xE0603004u);
    EXPECT_EQ(t->CntCreate(nullptr, back, 0), 0xE0603004u);
    EXPECT_EQ(t->MDCntDeleteKeyPair(24), 0xE0603105u);
}

// Another program raises the counters on the card after this token cached
// them: the next update counts on from the card's value, so neither
// program's cache takes the other's change for its own.
TEST_F(PivTokenMdTest, CardcfCountsOnFromTheCardsValue)
{
    AdminAuth();
    const uint8_t start[6] = {0x00, 0x10, 0x20, 0x00, 0x30, 0x00};
    ASSERT_EQ(piv::PutWrappedObject(setup_, 0x5FFF03, start, sizeof start), KY_OK);
    CPivToken* t = Token();
    UserLogin();
    uint8_t back[16];
    uint32_t len = sizeof back;
    ASSERT_EQ(t->MDReadFile(nullptr, "cardcf", back, &len), 0u);  // now cached
    ASSERT_EQ(Bytes(back, back + len), Bytes(start, start + 6));
    const uint8_t raised[6] = {0x00, 0x11, 0x25, 0x00, 0x34, 0x00};
    // Written through setup_, past the token, whose cached copy still holds 10, 20 and 30.
    ASSERT_EQ(piv::PutWrappedObject(setup_, 0x5FFF03, raised, sizeof raised), KY_OK);
    ASSERT_EQ(t->UpdateCardcf(true, true, true), 0u);
    len = sizeof back;
    ASSERT_EQ(piv::GetWrappedObject(setup_, 0x5FFF03, back, &len), KY_OK);
    // Counting from the cached values would give 11, 21 and 31; counting from the card's 11, 25
    // and 34 gives 12, 26 and 35 (all hex).
    EXPECT_EQ(Bytes(back, back + len), (Bytes{0x00, 0x12, 0x26, 0x00, 0x35, 0x00}));
}

TEST_F(PivTokenMdTest, UpdateCardcfWithoutCardcfSucceeds)
{
    // Nothing was prepared on this card, so there are no counters to raise, and that must not fail
    // the operation that asked for it.
    CPivToken* t = Token();
    EXPECT_EQ(t->UpdateCardcf(true, false, false), 0u);
}

// Keys and certificates go by the minidriver's and the app interface's ways;
// a retired slot is answered from the card; deleting "cmapfile" takes every
// container with it.
TEST_F(PivTokenMdTest, KeysCertificatesAndTheWholeMapGo)
{
    AdminAuth();
    // In the map's order 9C, 9A and 9D become containers 0, 1 and 2, and the indexes below rely on
    // that. The retired slot 82 gets none.
    for (uint8_t slot : {0x9A, 0x9C, 0x9D, 0x82}) GenKey(slot);
    const Bytes certR = {0x30, 0x05, 0x02, 0x03, 0x01, 0x00, 0x82};
    PutCert(0x5FC105, kCertA);
    PutCert(0x5FC10A, kCertC);
    PutCert(0x5FC10D, certR);
    ASSERT_TRUE(key_->resetCard(key_->keyReader())) << "the card forgets the preparation's authentication";
    CPivToken* t = Token();

    alignas(8) BlkCntCertInfoTag info;
    memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(t->CntGetInfoExt(0x82, &info), 0u);
    EXPECT_EQ(info.m_u1KeyId, 0x82);
    ASSERT_EQ(info.m_u4CertLen, certR.size());
    EXPECT_EQ(Bytes(info.m_u1Cert, info.m_u1Cert + certR.size()), certR);
    // The space behind the certificate must be zeroed, not left with the 0xAA filler from above.
    EXPECT_EQ(Bytes(info.m_u1Cert + certR.size(), info.m_u1Cert + sizeof info.m_u1Cert),
              Bytes(sizeof info.m_u1Cert - certR.size(), 0));
    EXPECT_EQ(std::string(info.m_szCntName).substr(24), "8201005FC10D");
    EXPECT_EQ(info.m_u4KeyFlags, 7u);
    EXPECT_EQ(info.m_u4CertLen2, certR.size());
    EXPECT_EQ(info.m_u1KeyId2, 0x82);
    EXPECT_EQ(t->CntGetInfoExt(0x83, &info), 0xE0603105u) << "an empty retired slot";

    // The minidriver deletes the key pair of container 2 (9D): the record stays.
    EXPECT_EQ(t->MDCntDeleteKeyPair(2), 0xE0600014u);
    UserLogin();
    ASSERT_EQ(t->MDCntDeleteKeyPair(2), 0u);
    EXPECT_FALSE(CardHasKey(0x9D));
    alignas(8) BlkCntInfoTag cnt;
    // The index still answers after its key is gone, so the containers behind it would keep their
    // numbers.
    ASSERT_EQ(t->CntGetInfo(2, &cnt), 0u);
    EXPECT_EQ(cnt.m_exKey.m_u4Flags, 0u);
    EXPECT_EQ(t->MDCntCheckKey(2, 0), 0xE0603105u);

    // The app interface deletes the key of 9A and keeps its certificate.
    ASSERT_EQ(Q_SetMiniToken(t), 0u);
    ASSERT_EQ(Q_DeletePivCert(0x9A, 1), 0u);
    EXPECT_FALSE(CardHasKey(0x9A));
    // The container of 9A outlives its key because a certificate is left in it; the key flags drop
    // to 0 while the certificate length stays.
    ASSERT_EQ(Q_CntGetInfoExt(0x9A, info), 0u);
    EXPECT_EQ(info.m_u4CertLen, kCertA.size());
    EXPECT_EQ(info.m_u4KeyFlags, 0u);

    // The certificate file of container 0 (9C) is its certificate object.
    ASSERT_EQ(t->MDDeleteFile("mscp", "kxc00"), 0u);
    uint32_t size = 0;
    EXPECT_EQ(t->MDGetFileInfo("mscp", "kxc00", &size, nullptr), 0xE060310Au) << "a key without certificate";
    uint8_t object[64];
    uint32_t len = sizeof object;
    // Read past the token: the object can still be read but is empty, which is how a deleted
    // certificate looks on the card.
    ASSERT_EQ(setup_.ReadCertObject(0x5FC10A, object, &len), KY_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(CardHasKey(0x9C));

    // Container 0 still had its key, so this one call has to delete a key on the card as well as
    // the records.
    ASSERT_EQ(t->MDDeleteFile("mscp", "cmapfile"), 0u);
    EXPECT_FALSE(CardHasKey(0x9C));
    uint8_t list[24];
    uint32_t n = sizeof list;
    ASSERT_EQ(t->CntList(list, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(CardHasKey(0x82)) << "a retired slot has no container";
}

TEST_F(PivTokenMdTest, DeletingTheDirectoryDeletesItsContainers)
{
    AdminAuth();
    GenKey(0x9E);
    CPivToken* t = Token();
    UserLogin();
    EXPECT_EQ(t->MDDeleteDirectory(nullptr), 0xE0603004u);
    ASSERT_EQ(t->MDCreateFile("mscp", "extra", 2, 1), 0u);
    // The refusal has to come before any container is touched, which the key still present in 9E
    // shows.
    EXPECT_EQ(t->MDDeleteDirectory("mscp"), 0xE060301Bu) << "a list file is left";
    EXPECT_TRUE(CardHasKey(0x9E));
    ASSERT_EQ(t->MDDeleteFile("mscp", "extra"), 0u);
    ASSERT_EQ(t->MDDeleteDirectory("mscp"), 0u);
    EXPECT_FALSE(CardHasKey(0x9E));
    uint8_t list[24];
    uint32_t n = sizeof list;
    ASSERT_EQ(t->CntList(list, &n), 0u);
    EXPECT_EQ(n, 0u);
}

// A container made by another program is found here from the shared block:
// the card's map object is not read again.
TEST_F(PivTokenMdTest, SecondProcessSharesTheContainerMap)
{
    AdminAuth();
    GenKey(0x9A);
    CPivToken* t = Token();
    uint8_t list[24];
    uint32_t n = sizeof list;
    // Loads the map into the token first, so that a later read of the object could only come from
    // the lookup being tested.
    ASSERT_EQ(t->CntList(list, &n), 0u);
    ASSERT_EQ(n, 1u);
    Sent();
    ToolRun peer = Shell(std::string(PIVORA_CNT_PEER) + " " + conf_["reader.key_atr"] + " '" + key_->keyReader() + "' '" +
                     config_ + "' FromThePeer");
    ASSERT_EQ(peer.status, 0) << peer.out;
    // Takes the last line of the output. The search starts two from the end to skip the final
    // newline: in a 15-character text made of "log" and the result line it finds the newline at 3
    // and cuts from 4. With a single line, npos + 1 is 0 and the whole text is used.
    EXPECT_EQ(peer.out.substr(peer.out.rfind('\n', peer.out.size() - 2) + 1), "00000000 1\n") << peer.out;
    // The peer's own commands are in the same log and are dropped here, or they would count
    // against the token below.
    Sent();
    bool found = false;
    uint8_t index = 0xFF;
    ASSERT_EQ(t->CntFind("FromThePeer", &found, &index), 0u);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(CountWith(Sent(), "5C035FFF04"), 0u);
}

// OpenSC's piv-tool puts a key and a certificate on the card; the app
// interface reads both back, and deletes them in its two steps.
TEST_F(PivTokenMdTest, OpenScKeyAndCertificateThroughTheAppInterface)
{
    const std::string dir = key_->dir();
    pivtest::WriteFile(dir + "/opensc.conf",
                       "app default {\n  card_drivers = PIV-II;\n  framework pkcs15 { use_file_caching = no; }\n}\n");
    setenv("OPENSC_CONF", (dir + "/opensc.conf").c_str(), 1);
    std::string mk = conf_["secrets.piv_management_key"];
    std::string colons;
    // Puts a colon between the hex pairs, the form the key file needs: 0102 becomes 01:02.
    for (size_t i = 0; i + 1 < mk.size(); i += 2) colons += (colons.empty() ? "" : ":") + mk.substr(i, 2);
    pivtest::WriteFile(dir + "/admin.key", colons + "\n");
    const std::string pivTool =
        "PIV_EXT_AUTH_KEY='" + dir + "/admin.key' piv-tool -r '" + key_->keyReader() + "' -A M:9B:03 ";
    // piv-tool makes the key, then fails to read it back with this OpenSSL:
    // its exit status says nothing; the card's key metadata does.
    ToolRun gen = Shell(pivTool + "-G 9A:11");
    // The card's public key as a SubjectPublicKeyInfo, for the certificate.
    PivKeyMetadata meta;
    ASSERT_EQ(piv::GetKeyMetadata(setup_, 0x9A, &meta), KY_OK) << gen.out;
    uint32_t keyBytes = meta.publicKey.keyBytes;  // a packed field
    ASSERT_EQ(keyBytes, 64u);
    // The length 27 is spelled out because the prefix holds a zero byte, at which a plain C string
    // would end. With the 64 key bytes the structure is 91 bytes long.
    std::string spki = std::string("\x30\x59\x30\x13\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01\x06\x08\x2A\x86\x48\xCE\x3D"
                                   "\x03\x01\x07\x03\x42\x00\x04", 27) +
                       std::string(reinterpret_cast<const char*>(meta.publicKey.key), 64);
    pivtest::WriteFile(dir + "/9a.pub.der", spki);
    ToolRun pub = Shell("openssl pkey -pubin -inform DER -in " + dir + "/9a.pub.der -out " + dir + "/9a.pub");
    ASSERT_EQ(pub.status, 0) << pub.out;
    // The card's private key cannot sign a request here, so the request is signed with the CA's
    // key and -force_pubkey puts the card's public key into the certificate instead.
    ToolRun req = Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                    "/ca.key -out " + dir + "/ca.pem -subj /CN=Test-CA -days 2 && openssl req -new -key " + dir +
                    "/ca.key -subj /CN=card-9A | openssl x509 -req -force_pubkey " + dir + "/9a.pub -CA " + dir +
                    "/ca.pem -CAkey " + dir + "/ca.key -set_serial 0x9A -days 2 -out " + dir + "/9a.crt && " +
                    "openssl x509 -in " + dir + "/9a.crt -outform DER -out " + dir + "/9a.der");
    ASSERT_EQ(req.status, 0) << req.out;
    Shell(pivTool + "-C 9A -i " + dir + "/9a.crt");  // its exit status says nothing in this OpenSC
    std::string der = pivtest::ReadFile(dir + "/9a.der");
    ASSERT_GT(der.size(), 100u);

    ASSERT_TRUE(key_->resetCard(key_->keyReader())) << "the card forgets piv-tool's authentication";
    ASSERT_EQ(Q_SetMiniToken(Token()), 0u);
    alignas(8) BlkCntCertInfoTag info;
    memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(Q_CntGetInfoExt(0x9A, info), 0u);
    EXPECT_EQ(info.m_u1KeyId, 0x9A);
    ASSERT_EQ(info.m_u4CertLen, der.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.m_u1Cert), der.size()), der);
    EXPECT_EQ(Bytes(info.m_u1Cert + der.size(), info.m_u1Cert + sizeof info.m_u1Cert),
              Bytes(sizeof info.m_u1Cert - der.size(), 0))
        << "nothing of an earlier answer stays";
    EXPECT_EQ(std::string(info.m_szCntName).substr(0, 14), "88D89BA2-C6B5-");
    EXPECT_EQ(std::string(info.m_szCntName).substr(24), "9A01005FC105");
    EXPECT_EQ(info.m_u4KeyFlags, KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY | KEYINFO_CERT_OBJECT);
    EXPECT_EQ(info.m_u4AlgId, 259u);
    EXPECT_EQ(info.m_u4KeyLen, 32u);
    EXPECT_EQ(info.m_u4CertLen2, der.size());
    EXPECT_EQ(info.m_u1KeyId2, 0x9A);
    EXPECT_EQ(Bytes(info.m_u1Reserved2, info.m_u1Reserved2 + 3), Bytes(3, 0));

    EXPECT_EQ(Q_DeletePivCert(0x9A, 4), 0xE0600007u);
    EXPECT_EQ(Q_DeletePivCert(0x9A, 2), 0xE0600014u) << "nobody logged in";
    UserLogin();
    // Type 2 takes the certificate alone: both key flags stay, the certificate flag goes and the
    // whole certificate field reads as zeros.
    ASSERT_EQ(Q_DeletePivCert(0x9A, 2), 0u);
    memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(Q_CntGetInfoExt(0x9A, info), 0u);
    EXPECT_EQ(info.m_u4CertLen, 0u);
    EXPECT_EQ(info.m_u4KeyFlags, KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY);
    EXPECT_EQ(Bytes(info.m_u1Cert, info.m_u1Cert + sizeof info.m_u1Cert), Bytes(sizeof info.m_u1Cert, 0));
    uint8_t object[64];
    uint32_t len = sizeof object;
    // Asks the card directly. An object that is missing and one that is there but empty both count
    // as deleted.
    KyResult r = piv::GetData(setup_, 0x5FC105, object, &len);
    EXPECT_TRUE(r == KY_ERR_FILE_NOT_FOUND || (r == KY_OK && len == 0)) << std::hex << r << " " << len;

    // Without its certificate, deleting the key deletes the whole container.
    ASSERT_EQ(Q_DeletePivCert(0x9A, 1), 0u);
    EXPECT_EQ(Q_CntGetInfoExt(0x9A, info), 0xE0603105u);
    EXPECT_FALSE(CardHasKey(0x9A));
    EXPECT_EQ(Q_DeletePivCert(0x9A, 3), 0u) << "no container: nothing to do";
}

// A token that records what the app interface asks of it, in order.
class RecordingToken : public CTokenBase {
public:
    std::vector<std::string> calls;
    KyResult Lock(bool* pbLocked, uint32_t) override
    {
        *pbLocked = true;
        calls.push_back("Lock");
        return KY_OK;
    }
    KyResult Unlock(bool bLocked) override
    {
        // The flag must be the one Lock handed out; an export that lost it would show up in the
        // list as "Unlock(not locked)".
        calls.push_back(bLocked ? "Unlock" : "Unlock(not locked)");
        return KY_OK;
    }
    KyResult SetProperty(uint32_t property, const void*, uint32_t, uint32_t) override
    {
        calls.push_back("Select" + std::to_string(property));
        return KY_ERR_CARD_SW | 0x6A82;  // a failed select does not stop the export
    }
    KyResult CntGetInfoExt(uint8_t slot, BlkCntCertInfoTag* info) override
    {
        calls.push_back("CntGetInfoExt " + std::to_string(slot));
        // Gives the caller's structure a visible change, so the test can tell that the export
        // passes on its own argument and not a copy.
        info->m_u1KeyId = slot;
        return KY_OK;
    }
    KyResult CntDeleteExt(uint8_t slot, uint32_t flags) override
    {
        char text[40];
        // The slot is printed in decimal and the flags in hex, so slot 0x82 with flags 0x200 reads
        // "CntDeleteExt 130 200".
        snprintf(text, sizeof text, "CntDeleteExt %u %03X", slot, flags);
        calls.push_back(text);
        // A failing result on purpose: it has to reach the caller, and the lock has to be released
        // all the same.
        return KY_ERR_SECURITY_STATUS;
    }
};

// Each export selects the application and runs its operation inside one
// hold of the token lock; the delete types map to their flags.
TEST(QapiCntTest, SelectAndOperationUnderOneLock)
{
    KyRef<RecordingToken> token(new RecordingToken);
    token->AddRef();
    alignas(8) BlkCntCertInfoTag info;
    EXPECT_EQ(Q_CntGetInfoExt(0x9A, info), 0xE0600007u) << "no current token";
    ASSERT_EQ(Q_SetMiniToken(token.get()), 0u);
    ASSERT_EQ(Q_CntGetInfoExt(0x9A, info), 0u);
    EXPECT_EQ(info.m_u1KeyId, 0x9A);
    // 154 is 0x9A in decimal. The failed select in between stops neither the operation nor the
    // unlock.
    EXPECT_EQ(token->calls, (std::vector<std::string>{"Lock", "Select1", "CntGetInfoExt 154", "Unlock"}));
    const struct {
        int type;
        const char* call;
    } kinds[] = {{1, "CntDeleteExt 130 200"}, {2, "CntDeleteExt 130 100"}, {3, "CntDeleteExt 130 303"}};
    for (const auto& k : kinds) {
        token->calls.clear();
        EXPECT_EQ(Q_DeletePivCert(0x82, k.type), 0xE0600014u) << "the operation's result comes back";
        EXPECT_EQ(token->calls, (std::vector<std::string>{"Lock", "Select1", k.call, "Unlock"}));
    }
    token->calls.clear();
    // Unknown types are refused before the token is locked, so the list of calls stays empty.
    for (int type : {0, 4, -1}) EXPECT_EQ(Q_DeletePivCert(0x82, type), 0xE0600007u);
    EXPECT_TRUE(token->calls.empty());
    // The current token is held for the whole process, so it is cleared before the next test can
    // meet this one.
    Q_SetMiniToken(nullptr);
}

}  // namespace
