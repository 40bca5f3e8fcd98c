// The PIV command layer and its virtual files against the simulated key's
// PIV applet over a private pcscd: the APDUs in the key's wire log are the
// bytes written from the PIV command descriptions, and the answers parse.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CustImpCommon.h"
#include "Driver.h"
#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "MiniResult.h"
#include "PivToken/PivCache.h"
#include "PivToken/PivVFile.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"
#include "WireLog.h"

using namespace ViZevuDorera;

namespace {

// Drives the piv functions, CPivVFile and CPivCache against a simulated key and compares the APDUs
// in its wire log with expected hex. The fixture starts the key, picks the device on the key's
// reader, selects the applet and clears the log; each test then authenticates as it needs, acts
// and takes the log with Sent. Since Sent also empties what it returns, a bare call to it
// separates preparation from the step being checked. A derived fixture swaps in a configuration
// with its own default credentials. The last tests read the log ring for secrets and share a cache
// region with a child process.
std::string Hex(const std::vector<uint8_t>& b)
{
    std::string s;
    char h[3];
    for (uint8_t c : b) {
        snprintf(h, sizeof h, "%02X", c);
        s += h;
    }
    return s;
}

std::vector<uint8_t> Bin(const std::string& hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    // Two digits make one byte; KyHexToBin sets len to the number of bytes it wrote, and the
    // vector is cut to that.
    uint32_t len = uint32_t(out.size());
    EXPECT_EQ(KyHexToBin(hex.c_str(), uint32_t(hex.size()), out.data(), &len), 0u);
    out.resize(len);
    return out;
}

// Every test gets a freshly started key, so PIN tries, keys and objects left by one test do not
// reach the next.
class PivCosSimkeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        KyCommonInit();
        conf_ = pivtest::ReadKeyConf(key_->configPath());
        // insert keeps a value that is already there, so on a shared name the first configuration
        // file wins over the key's own.
        for (const auto& kv : pivtest::ReadKeyConf(key_->keyConfigPath())) conf_.insert(kv);
        std::string atrHex = conf_["reader.key_atr"];
        ASSERT_EQ(pivtest::OpenDriverForAtr(atrHex, &driver_), 0u);
        IDevice* removed[32];
        IDevice* inserted[32];
        uint32_t nr = 0, ni = 0;
        ASSERT_EQ(DriverDetectChange(driver_, removed, &nr, inserted, &ni), 0u);
        for (uint32_t i = 0; i < nr; ++i) removed[i]->Release();
        for (uint32_t i = 0; i < ni; ++i) {
            // Only the device whose name is the key's reader goes to cos_. Each reference handed
            // out by DriverDetectChange is released, whether or not its device was chosen.
            if (key_->keyReader() == inserted[i]->GetName()) cos_.SetDevice(inserted[i]);
            inserted[i]->Release();
        }
        ASSERT_NE(cos_.GetDevice(), nullptr);
        ASSERT_EQ(piv::Select(cos_), KY_OK);
        // Drops the commands of the selection above, so the first Sent of a test holds that test's
        // commands alone.
        key_->control("log-clear");
    }
    void TearDown() override
    {
        // Taken down in reverse: the device is given up before its driver closes, and the key
        // itself stops last.
        cos_.SetDevice(nullptr);
        DriverClose(&driver_);
        KyCommonFinal();
        key_.reset();
    }
    // The command APDUs the key received since the last clear, as hex.
    std::vector<std::string> Sent() { return pivtest::TakeSentApdus(*key_); }
    // Gives the characters of the value, not decoded hex. A key missing from the configuration
    // yields an empty vector, which is why PIN lengths are worth asserting.
    std::vector<uint8_t> Conf(const char* key) { return std::vector<uint8_t>(conf_[key].begin(), conf_[key].end()); }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::map<std::string, std::string> conf_;
    DriverContext* driver_ = nullptr;
    CPivVFile cos_;  // the command layer and the virtual files over it
};

TEST_F(PivCosSimkeyTest, DeviceInformationAndRandomNumbers)
{
    PivDeviceInfo info;
    ASSERT_EQ(piv::GetDeviceInfo(cos_, &info), KY_OK);
    EXPECT_EQ(std::string(info.serial), conf_["piv.serial"]);
    EXPECT_EQ(Sent(), std::vector<std::string>{"005C000000"});
    uint8_t random[300];
    ASSERT_EQ(piv::GetRandom(cos_, random, sizeof random), KY_OK);
    // 300 bytes are fetched in pieces of at most 128: 128 + 128 + 44, hence the final 80, 80 and
    // 2C.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00E80000020080", "00E80000020080", "00E8000002002C"}));
}

TEST_F(PivCosSimkeyTest, PinVerificationAndItsStatusWords)
{
    std::vector<uint8_t> pin = Conf("piv.pin");
    ASSERT_EQ(pin.size(), 6u) << "the test configuration's PIN is six digits";
    // Starts as true so that the expected false must have been written by the call.
    bool verified = true;
    ASSERT_EQ(piv::GetPinStatus(cos_, 0x80, &verified), KY_OK);
    EXPECT_FALSE(verified);
    ASSERT_EQ(piv::VerifyPin(cos_, 0x80, pin.data(), 6), KY_OK);
    ASSERT_EQ(piv::GetPinStatus(cos_, 0x80, &verified), KY_OK);
    EXPECT_TRUE(verified);
    // A status query is the bare header with no data. The verification pads the six digits with FF
    // to the fixed eight bytes.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"0020008000", "0020008008" + Hex(pin) + "FFFF", "0020008000"}));
    const uint8_t wrong[] = {'9', '9', '9', '9', '9', '9'};
    // The low half is the status word 63C2: the PIN was wrong and two tries are left.
    EXPECT_EQ(piv::VerifyPin(cos_, 0x80, wrong, 6), 0xE06163C2u);
    // With the old and new PIN equal, a plain VERIFY goes out instead of a change command, as the
    // log below shows.
    ASSERT_EQ(piv::ChangeReference(cos_, 0x80, pin.data(), 6, pin.data(), 6), KY_OK);  // only verifies
    EXPECT_EQ(Sent(), (std::vector<std::string>{"0020008008393939393939FFFF", "0020008008" + Hex(pin) + "FFFF"}));
    PivPinMetadata meta;
    ASSERT_EQ(piv::GetPinMetadata(cos_, 0x80, &meta), KY_OK);
    EXPECT_TRUE(meta.isDefault);
    // The correct PIN sent by ChangeReference restored the try used up by the wrong one.
    EXPECT_EQ(meta.remaining, meta.maximum);
}

TEST_F(PivCosSimkeyTest, ManagementKeyThenKeysAndChainedObjects)
{
    std::vector<uint8_t> key = Bin(conf_["secrets.piv_management_key"]);
    ASSERT_EQ(key.size(), 24u);
    ASSERT_EQ(piv::AuthManagementKeyOneStep(cos_, key.data(), 24, 0x03), KY_OK);
    bool authenticated = false;
    ASSERT_EQ(piv::GetPinStatus(cos_, 0x9B, &authenticated), KY_OK);
    EXPECT_TRUE(authenticated);
    // Discards the authentication exchange, so that the next comparison sees the key generation
    // alone.
    Sent();

    PivPubKeyRecord generated;
    ASSERT_EQ(piv::GenerateKey(cos_, 0x9A, 0x11, &generated), KY_OK);
    // The AC field carries 8 bytes: 80 01 11 is the requested algorithm, followed by 81 00 and AA
    // 01 02. With its own two header bytes that makes the length 0A.
    EXPECT_EQ(Sent(), std::vector<std::string>{"0047009A0AAC088001118100AA0102"});
    PivKeyMetadata meta;
    ASSERT_EQ(piv::GetKeyMetadata(cos_, 0x9A, &meta), KY_OK);
    EXPECT_EQ(meta.alg, 0x11);
    // The metadata must describe the key just made, so the first 64 key bytes are compared with
    // what GenerateKey returned.
    EXPECT_EQ(memcmp(meta.publicKey.key, generated.key, 64), 0);
    EXPECT_EQ(Sent(), std::vector<std::string>{"00F7009A00"});

    // Chosen to need command chaining: 5 bytes for the object id, 4 for the 53 header and 591 of
    // data are 600, sent as 255 + 255 + 90.
    std::vector<uint8_t> value(591);
    // The pattern repeats after 256 bytes and a piece holds 255, so swapped or lost pieces would
    // show in the comparison.
    for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i);
    ASSERT_EQ(piv::PutData(cos_, 0x5FC105, value.data(), uint32_t(value.size())), KY_OK);
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 3u) << ::testing::PrintToString(sent);
    // Class 10 marks a piece with more to follow; the last piece goes out with class 00 and length
    // 5A, the remaining 90 bytes.
    EXPECT_EQ(sent[0].substr(0, 10), "10DB3FFFFF");
    EXPECT_EQ(sent[1].substr(0, 10), "10DB3FFFFF");
    EXPECT_EQ(sent[2].substr(0, 10), "00DB3FFF5A");
    std::vector<uint8_t> back(700);
    uint32_t len = uint32_t(back.size());
    ASSERT_EQ(piv::GetData(cos_, 0x5FC105, back.data(), &len), KY_OK);
    back.resize(len);
    EXPECT_EQ(back, value);
}


TEST_F(PivCosSimkeyTest, RootsCertificatesAndTheContainerMapOnTheCard)
{
    std::vector<uint8_t> key = Bin(conf_["secrets.piv_management_key"]);
    ASSERT_EQ(piv::AuthManagementKeyOneStep(cos_, key.data(), 24, 0x03), KY_OK);
    // 20476 bytes is the most that fits in the root objects; one byte more is refused further down
    // with KY_ERR_NO_KEY_SLOT.
    std::vector<uint8_t> roots(20476);
    for (size_t i = 0; i < roots.size(); ++i) roots[i] = uint8_t(i * 13 + 1);
    ASSERT_EQ(cos_.WriteRoots(PIV_ROOTS_FIRST_OBJECT, PIV_ROOTS_MAX_OBJECTS, roots.data(), 20476), KY_OK);
    std::vector<uint8_t> back(20476);
    uint32_t len = uint32_t(back.size());
    ASSERT_EQ(cos_.ReadRoots(back.data(), &len), KY_OK);
    EXPECT_EQ(back, roots);
    EXPECT_EQ(cos_.WriteRoots(PIV_ROOTS_FIRST_OBJECT, PIV_ROOTS_MAX_OBJECTS, roots.data(), 20477), KY_ERR_NO_KEY_SLOT);

    PivPubKeyRecord generated;
    // The container map is read back from what the card holds, so a key is made first and its
    // certificate stored after it.
    ASSERT_EQ(piv::GenerateKey(cos_, 0x9C, 0x11, &generated), KY_OK);
    const std::vector<uint8_t> cert = {0x30, 0x03, 0x02, 0x01, 0x05};
    ASSERT_EQ(cos_.WriteCertObject(cert.data(), uint32_t(cert.size()), 0x5FC10A), KY_OK);
    uint8_t out[16];
    len = sizeof out;
    ASSERT_EQ(cos_.ReadCertObject(0x5FC10A, out, &len), KY_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), cert);
    ContainerRecord records[24];
    // Goes in as the capacity of records and comes back as the number filled in.
    uint32_t count = 24;
    ASSERT_EQ(cos_.ReadCntMapFile(records, &count), KY_OK);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(records[0].keyRef, 0x9C);
    // The generated pair accounts for the private and public key flags, and the certificate
    // written to 5FC10A for the third.
    EXPECT_EQ(records[0].exKey.flags, KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY | KEYINFO_CERT_OBJECT);
    EXPECT_EQ(uint32_t(records[0].exKey.certObject), 0x5FC10Au);
}

TEST_F(PivCosSimkeyTest, PrivateObjectsAreReadFromTheCardEachTime)
{
    std::vector<uint8_t> key = Bin(conf_["secrets.piv_management_key"]);
    ASSERT_EQ(piv::AuthManagementKeyOneStep(cos_, key.data(), 24, 0x03), KY_OK);
    std::vector<uint8_t> region(PIV_CACHE_REGION_SIZE);
    CPivCache cache;
    ASSERT_TRUE(cache.Attach(region.data(), &cos_));
    const std::vector<uint8_t> secret = {0x5E, 0xC2, 0xE7, 0x11, 0x22, 0x33};
    ASSERT_EQ(cache.WriteP11Object(0x5FFF68, secret.data(), uint32_t(secret.size())), KY_OK);
    // The PIN is verified before the reads; the management key above served the write.
    std::vector<uint8_t> pin = Conf("piv.pin");
    ASSERT_EQ(piv::VerifyPin(cos_, 0x80, pin.data(), uint32_t(pin.size())), KY_OK);
    Sent();
    for (int i = 0; i < 2; ++i) {
        uint8_t out[16];
        uint32_t len = sizeof out;
        ASSERT_EQ(cache.ReadP11Object(out, 0x5FFF68, &len), KY_OK);
        EXPECT_EQ(std::vector<uint8_t>(out, out + len), secret);
    }
    // Two identical GET DATA commands for two reads: nothing was kept from the first one.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00CB3FFF055C035FFF6800", "00CB3FFF055C035FFF6800"}));
    // Looks through the raw bytes of the region, so a copy left under any name or outside an entry
    // would be found too.
    EXPECT_EQ(std::search(region.begin(), region.end(), secret.begin(), secret.end()), region.end());
    cache.FileCache().Detach();
}

// The customer configuration's defaults in a copy of the build's pivora.cfg:
// other than the key's factory values and other than the build's fallback.
const char kConfiguredPin[] = "246802";
const char kConfiguredPuk[] = "97531864";
const char kConfiguredKey[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F00112233445566778";
// The fallback of the build (the shipped device configuration).
const char kFallbackPin[] = "907351";
const char kFallbackPuk[] = "50917384";
const char kFallbackKey[] = "A73C5E91D248B60F6AC1E357298D14BF93E62A7C5D38F2C4";

// Default PINs and PUKs are handled as the hex of their characters: 246802 becomes 323436383032.
std::string HexText(const std::string& text)
{
    return pivtest::Hex(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
}

// The build's configuration document with the three PIV defaults replaced.
std::string ConfigWithDefaults(const std::string& dir)
{
    std::string xml = pivtest::ReadFile(pivtest::BuildBinDir() + "/../pivora/config/KyConfig.xml");
    const std::pair<const char*, std::string> values[] = {{"CFG_PIV_DEFAULT_USER_PIN", HexText(kConfiguredPin)},
                                                          {"CFG_PIV_DEFAULT_PUK", HexText(kConfiguredPuk)},
                                                          {"CFG_PIV_DEFAULT_SO_KEY", kConfiguredKey}};
    for (const auto& v : values) {
        const std::string head = std::string("<binary name=\"") + v.first + "\" value=\"";
        size_t at = xml.find(head);
        // The value runs up to the next quote after the head. If the head is missing, end is npos
        // too: the test fails, and the document is left alone for this entry.
        size_t end = at == std::string::npos ? at : xml.find('"', at + head.size());
        EXPECT_NE(end, std::string::npos) << v.first;
        if (end != std::string::npos) xml.replace(at + head.size(), end - at - head.size(), v.second);
    }
    return pivtest::MakeArchive(dir, xml);
}

class PivDefaultsSimkeyTest : public PivCosSimkeyTest {
protected:
    void SetUp() override
    {
        PivCosSimkeyTest::SetUp();
        // The base SetUp has already initialised the common part, so a configuration object made
        // by then is dropped before the path changes. Otherwise the old defaults could go on being
        // served.
        DeleteCustCommon();
        SetCustConfigPathForTest(ConfigWithDefaults(dir_.path()).c_str());
    }
    void TearDown() override
    {
        // The same swap backwards, done while the common part is still up; the base TearDown ends
        // it.
        DeleteCustCommon();
        SetCustConfigPathForTest(nullptr);
        PivCosSimkeyTest::TearDown();
    }
    // Asks twice, first with a null buffer for the length and then for the bytes. Each call goes
    // through the whole search again, so one Credential costs two requests on the wire.
    std::string Credential(uint8_t pinId)
    {
        uint32_t len = 0;
        EXPECT_EQ(cos_.GetDefaultCredential(pinId, nullptr, &len), KY_OK);
        std::vector<uint8_t> out(len);
        EXPECT_EQ(cos_.GetDefaultCredential(pinId, out.data(), &len), KY_OK);
        return pivtest::Hex(out.data(), len);
    }
    pivtest::TempDir dir_;
};

// Each tier answers with values of its own, so the one that answered shows.
TEST_F(PivDefaultsSimkeyTest, TheThreeTiersOfDefaultCredentials)
{
    const std::string factoryPin = HexText(conf_["piv.pin"]), factoryPuk = HexText(conf_["piv.puk"]);
    const std::string factoryKey = pivtest::Upper(conf_["secrets.piv_management_key"]);
    for (const std::string& pin : {factoryPin, HexText(kFallbackPin)}) ASSERT_NE(pin, HexText(kConfiguredPin));
    for (const std::string& puk : {factoryPuk, HexText(kFallbackPuk)}) ASSERT_NE(puk, HexText(kConfiguredPuk));
    ASSERT_NE(factoryPin, HexText(kFallbackPin));
    ASSERT_NE(factoryKey, kConfiguredKey);

    // The tiers build on each other: the simulated key keeps its settings from one to the next.
    // The third changes the device information, so it has to come after the second, which needs
    // the original one.
    struct Tier {
        const char* name;
        std::vector<std::string> controls;
        std::string pin, puk, key;
        std::vector<std::string> apdus;  // of one request
    } tiers[] = {
        {"the card's own", {"piv-defaults on"}, factoryPin, factoryPuk, factoryKey, {"00CBA6D30100"}},
        {"configured for the device", {"piv-defaults off"}, HexText(kConfiguredPin), HexText(kConfiguredPuk),
         kConfiguredKey, {"00CBA6D30100", "005C000000"}},
        {"the fallback", {"piv-defaults off", "piv-devinfo 504956020120250905"}, HexText(kFallbackPin),
         HexText(kFallbackPuk), kFallbackKey, {"00CBA6D30100", "005C000000"}},
    };
    // The second and third tiers send the same commands: the card is asked for its own defaults,
    // has none, and its device information is read. Only the device information decides between
    // the configured values and the fallback.
    for (const Tier& t : tiers) {
        SCOPED_TRACE(t.name);
        for (const std::string& c : t.controls) ASSERT_EQ(key_->control(c), "OK") << c;
        Sent();
        EXPECT_EQ(Credential(2), t.pin);
        EXPECT_EQ(Credential(8), t.puk);
        EXPECT_EQ(Credential(0x9B), t.key);
        std::vector<std::string> each;
        // Three credentials at two calls each make six requests.
        for (int i = 0; i < 6; ++i) each.insert(each.end(), t.apdus.begin(), t.apdus.end());
        EXPECT_EQ(Sent(), each);
    }
}

// Condition 1: everyone reads, the user PIN or the management key writes; the
// card is asked for its verification state at every write, never at a read.
TEST_F(PivCosSimkeyTest, AConditionOneFileIsWrittenOnlyAfterVerifyOrTheManagementKey)
{
    pivtest::TempDir cacheDir;
    const char* oldRuntime = getenv("XDG_RUNTIME_DIR");
    // The value is copied because setenv may invalidate the pointer from getenv. The pointer
    // itself serves afterwards only to tell an unset variable from an empty one.
    std::string savedRuntime = oldRuntime ? oldRuntime : "";
    setenv("XDG_RUNTIME_DIR", cacheDir.path().c_str(), 1);
    std::vector<uint8_t> pin = Conf("piv.pin");
    std::vector<uint8_t> key = Bin(conf_["secrets.piv_management_key"]);
    const uint8_t content[] = {1, 2, 3, 4};
    // The first withdraws the PIN verification and the second the management key authentication,
    // without restarting the card.
    const uint8_t pinLogout[] = {0x00, 0x20, 0xFF, 0x80, 0x00}, keyLogout[] = {0x00, 0xEE, 0x00, 0x00, 0x00};
    uint8_t answer[16];
    uint32_t answerLen = sizeof answer;

    ASSERT_EQ(piv::VerifyPin(cos_, 0x80, pin.data(), uint32_t(pin.size())), KY_OK);
    ASSERT_EQ(cos_.VFCreateFile(nullptr, "kyfile", 4, 1), KY_OK);
    // Creation needed no further login after VerifyPin; logging out now makes the first write
    // start with no rights at all.
    ASSERT_EQ(piv::TransmitRaw(cos_, pinLogout, sizeof pinLogout, answer, &answerLen), KY_OK);
    Sent();

    // The PIN state is asked first and the management key state only if the PIN is not verified.
    const std::vector<std::string> pinThenKey = {"0020008000", "00EE010000"};
    EXPECT_EQ(cos_.VFWriteFile(nullptr, "kyfile", content, 4), KY_ERR_SECURITY_STATUS);
    EXPECT_EQ(Sent(), pinThenKey);
    EXPECT_EQ(cos_.VFWriteFile(nullptr, "kyfile", content, 4), KY_ERR_SECURITY_STATUS);
    EXPECT_EQ(Sent(), pinThenKey);  // asked again, not remembered
    uint8_t back[8];
    uint32_t len = sizeof back;
    EXPECT_EQ(cos_.VFReadFile(nullptr, "kyfile", back, &len), KY_OK);  // everyone reads
    // No write has succeeded yet, so these 4 bytes are the size given at creation.
    EXPECT_EQ(len, 4u);
    EXPECT_TRUE(Sent().empty());

    ASSERT_EQ(piv::VerifyPin(cos_, 0x80, pin.data(), uint32_t(pin.size())), KY_OK);
    Sent();
    EXPECT_EQ(cos_.VFWriteFile(nullptr, "kyfile", content, 4), KY_OK);
    // A verified PIN settles the matter, and the management key is not asked about.
    EXPECT_EQ(Sent(), std::vector<std::string>{"0020008000"});
    answerLen = sizeof answer;
    ASSERT_EQ(piv::TransmitRaw(cos_, pinLogout, sizeof pinLogout, answer, &answerLen), KY_OK);

    ASSERT_EQ(piv::AuthManagementKeyOneStep(cos_, key.data(), uint32_t(key.size()), 0x03), KY_OK);
    Sent();
    EXPECT_EQ(cos_.VFWriteFile(nullptr, "kyfile", content, 4), KY_OK);
    // The PIN was logged out above, so the check goes on to the management key, which now grants
    // the write.
    EXPECT_EQ(Sent(), pinThenKey);
    answerLen = sizeof answer;
    ASSERT_EQ(piv::TransmitRaw(cos_, keyLogout, sizeof keyLogout, answer, &answerLen), KY_OK);
    Sent();
    EXPECT_EQ(cos_.VFWriteFile(nullptr, "kyfile", content, 4), KY_ERR_SECURITY_STATUS);
    EXPECT_EQ(Sent(), pinThenKey);
    len = sizeof back;
    ASSERT_EQ(cos_.VFReadFile(nullptr, "kyfile", back, &len), KY_OK);
    // Reading still works with both logins withdrawn, and it returns what the permitted writes
    // stored.
    EXPECT_EQ(std::vector<uint8_t>(back, back + len), std::vector<uint8_t>(content, content + 4));

    if (oldRuntime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
}

// The card holds 6144 bytes of object: a certificate of 6135 bytes fills it
// with its 70 header and its 71 and FE fields, and reads back; one more byte
// is refused before anything is sent.
TEST_F(PivCosSimkeyTest, ACertificateFillingTheCardsObjectExactly)
{
    std::vector<uint8_t> key = Bin(conf_["secrets.piv_management_key"]);
    ASSERT_EQ(piv::AuthManagementKeyOneStep(cos_, key.data(), 24, 0x03), KY_OK);
    // 6135 bytes plus 4 for the 70 header, 3 for 71 01 00 and 2 for FE 00 are exactly 6144.
    std::vector<uint8_t> cert(6135);
    for (size_t i = 0; i < cert.size(); ++i) cert[i] = uint8_t(i * 11 + 7);
    Sent();
    ASSERT_EQ(cos_.WriteCertObject(cert.data(), uint32_t(cert.size()), 0x5FC10A), KY_OK);
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 25u);  // 6153 bytes: 24 pieces of 255 and 33
    // After the command header and the object id come 53 82 1800, which is 6144, and 70 82 17F7,
    // which is 6135.
    EXPECT_EQ(sent[0].substr(0, 36), "10DB3FFFFF5C035FC10A53821800708217F7");
    // 24 pieces of 255 carry 6120 of the 6153 bytes; the last one has 33 left, hence 21, and no
    // chaining class.
    EXPECT_EQ(sent[24].substr(0, 10), "00DB3FFF21");
    EXPECT_EQ(sent[24].substr(sent[24].size() - 10), "710100FE00");
    std::vector<uint8_t> back(8192);
    uint32_t len = uint32_t(back.size());
    ASSERT_EQ(cos_.ReadCertObject(0x5FC10A, back.data(), &len), KY_OK);
    back.resize(len);
    EXPECT_EQ(back, cert);
    Sent();
    cert.push_back(0x55);
    // The length is checked against the limit up front, so the card is not left with a half-sent
    // object.
    EXPECT_EQ(cos_.WriteCertObject(cert.data(), uint32_t(cert.size()), 0x5FC10A), KY_ERR_INVALID_ARG);
    EXPECT_TRUE(Sent().empty());
}

// The log ring after PIN, PUK and management-key operations and the default
// credentials: it shows the exchanges, and no secret in any spelling.
TEST_F(PivCosSimkeyTest, NoSecretReachesTheLogRing)
{
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), KY_OK);
    auto drain = [&reader] {
        std::string all;
        static KyLogRecord rec;
        while (reader.Read(&rec)) all += std::string(rec.message) + "\n";
        return all;
    };
    // Empties the ring of what was logged before, so the text examined later comes from the
    // operations below.
    drain();
    std::vector<uint8_t> pin = Conf("piv.pin"), puk = Conf("piv.puk");
    std::vector<uint8_t> key = Bin(conf_["secrets.piv_management_key"]);
    const std::string newPin = "580917", newPuk = "73920561", wrongPin = "864213";
    // The temporary vectors live until the end of the full expression, so data() stays valid for
    // the call it is passed to.
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    // A refused PIN must not be logged either. The correct one follows at once and clears the
    // failed try.
    ASSERT_EQ(piv::VerifyPin(cos_, 0x80, bytes(wrongPin).data(), 6), 0xE06163C2u);
    ASSERT_EQ(piv::VerifyPin(cos_, 0x80, pin.data(), uint32_t(pin.size())), KY_OK);
    ASSERT_EQ(piv::ChangeReference(cos_, 0x80, pin.data(), uint32_t(pin.size()), bytes(newPin).data(), 6), KY_OK);
    ASSERT_EQ(piv::ChangeReference(cos_, 0x81, puk.data(), uint32_t(puk.size()), bytes(newPuk).data(), 8), KY_OK);
    // Uses the new PUK set one step earlier to put the configured PIN back, which sends PUK and
    // PIN together in one command.
    ASSERT_EQ(piv::ResetRetryCounter(cos_, bytes(newPuk).data(), 8, pin.data(), uint32_t(pin.size())), KY_OK);
    ASSERT_EQ(piv::AuthManagementKeyOneStep(cos_, key.data(), uint32_t(key.size()), 0x03), KY_OK);
    // The card's own defaults, then the fallback of an unknown device.
    for (const char* control : {"piv-defaults on", "piv-defaults off", "piv-devinfo 504956020120250905"}) {
        ASSERT_EQ(key_->control(control), "OK");
        for (uint8_t id : {2, 8, 0x9B}) {
            uint8_t out[32];
            uint32_t len = sizeof out;
            ASSERT_EQ(cos_.GetDefaultCredential(id, out, &len), KY_OK);
        }
    }
    std::string text = drain();
    reader.Close();
    // An empty or switched-off log would pass every check below, so both kinds of exchange must be
    // present first.
    ASSERT_NE(text.find("SendApdu: 00 20 00 80"), std::string::npos) << "the ring shows no PIN exchange";
    ASSERT_NE(text.find("SendApdu: 00 CB A6 D3"), std::string::npos) << "the ring shows no defaults exchange";
    std::string squashed;  // upper case, no separators: hex in any spacing
    for (char c : text)
        if (isalnum(static_cast<unsigned char>(c))) squashed += char(toupper(static_cast<unsigned char>(c)));
    std::vector<std::vector<uint8_t>> secrets = {pin, puk, key, bytes(newPin), bytes(newPuk), bytes(wrongPin),
                                                 bytes(kFallbackPin), bytes(kFallbackPuk)};
    for (const auto& secret : secrets) {
        std::string hex = pivtest::Hex(secret.data(), uint32_t(secret.size()));
        SCOPED_TRACE(hex);
        EXPECT_EQ(squashed.find(hex), std::string::npos);
        // The first 12 digits are six bytes: the whole of a six-digit PIN, but only the start of a
        // PUK or key, which catches a dump that was cut short.
        EXPECT_EQ(squashed.find(hex.substr(0, 12)), std::string::npos);  // nor a leading part
    }
    // The same secrets as readable digits, searched in the text as logged because these are not
    // hex.
    for (const std::string& plain : {newPin, newPuk, wrongPin, std::string(kFallbackPin), std::string(kFallbackPuk)})
        EXPECT_EQ(text.find(plain), std::string::npos) << plain;
}

// A certificate this process read through the cache is served to another
// process from the shared region: that process has no card at all.
TEST_F(PivCosSimkeyTest, AnotherProcessReadsWhatThisOneCached)
{
    std::vector<uint8_t> key = Bin(conf_["secrets.piv_management_key"]);
    ASSERT_EQ(piv::AuthManagementKeyOneStep(cos_, key.data(), 24, 0x03), KY_OK);
    const std::vector<uint8_t> cert = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07};
    ASSERT_EQ(cos_.WriteCertObject(cert.data(), uint32_t(cert.size()), 0x5FC10A), KY_OK);
    // A shared anonymous mapping made before the child starts is seen by both processes, unlike
    // the vectors used elsewhere, which each process would have for itself.
    void* mapped = mmap(nullptr, PIV_CACHE_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    uint8_t* region = static_cast<uint8_t*>(mapped);
    CPivCache mine;
    int step = 0;
    std::string seen = pivtest::InChild(
        [region](const std::function<void()>& sync) {
            // No device is ever set here, so a read that misses the region has nowhere else to go.
            CPivVFile noCard;
            CPivCache theirs;
            if (!theirs.Attach(region, &noCard)) return std::string("attach failed");
            sync();  // the first process attaches and reads the certificate from the card
            uint8_t out[64];
            uint32_t len = sizeof out;
            KyResult r = theirs.ReadCntCert("kxc00", 0x5FC10A, out, &len);
            char result[16];
            snprintf(result, sizeof result, "%08X ", unsigned(r));
            // The text is the result code and then the bytes. On failure no bytes are added, since
            // out would not hold an answer.
            return result + pivtest::Hex(out, r == KY_OK ? len : 0);
        },
        [&] {
            // Runs in the first process when the child calls sync; only the first call does the
            // work.
            if (step++ != 0) return;
            ASSERT_TRUE(mine.Attach(region, &cos_));
            uint8_t out[64];
            uint32_t len = sizeof out;
            // Drops the commands that wrote the certificate, so that the single GET DATA below is
            // the cache's own read.
            Sent();
            ASSERT_EQ(mine.ReadCntCert("kxc00", 0x5FC10A, out, &len), KY_OK);
            EXPECT_EQ(Sent(), std::vector<std::string>{"00CB3FFF055C035FC10A00"});
        });
    EXPECT_EQ(seen, "00000000 " + Hex(cert));
    EXPECT_TRUE(Sent().empty());
    // Without the shared entry the other process would have had to ask a card.
    CPivVFile noCard;
    CPivCache fresh;
    std::vector<uint8_t> other(PIV_CACHE_REGION_SIZE);
    ASSERT_TRUE(fresh.Attach(other.data(), &noCard));
    uint8_t out[64];
    uint32_t len = sizeof out;
    // The same call on an empty region ends in KY_ERR_NO_DEVICE, so the child's success can only
    // have come from the shared entry.
    EXPECT_EQ(fresh.ReadCntCert("kxc00", 0x5FC10A, out, &len), KY_ERR_NO_DEVICE);
    fresh.FileCache().Detach();
    // mine points into the mapping and has to let go before munmap takes the memory away.
    mine.FileCache().Detach();
    munmap(mapped, PIV_CACHE_REGION_SIZE);
}

}  // namespace
