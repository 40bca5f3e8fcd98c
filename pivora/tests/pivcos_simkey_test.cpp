// The PIV command layer and its virtual files against the simulated key's
// PIV applet over a private pcscd: the APDUs in the key's wire log are the
// bytes written from the PIV command descriptions, and the answers parse.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Driver.h"
#include "KyCommon.h"
#include "MiniResult.h"
#include "PivToken/PivCache.h"
#include "PivToken/PivVFile.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"

using namespace ViZevuDorera;

namespace {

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
    uint32_t len = uint32_t(out.size());
    EXPECT_EQ(KyHexToBin(hex.c_str(), uint32_t(hex.size()), out.data(), &len), 0u);
    out.resize(len);
    return out;
}

class PivCosSimkeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.hid = false;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        KyCommonInit();
        conf_ = pivtest::ReadKeyConf(key_->configPath());
        for (const auto& kv : pivtest::ReadKeyConf(key_->keyConfigPath())) conf_.insert(kv);
        std::string atrHex = conf_["reader.key_atr"];
        ASSERT_EQ(pivtest::OpenDriverForAtr(atrHex, &driver_), 0u);
        IDevice* removed[32];
        IDevice* inserted[32];
        uint32_t nr = 0, ni = 0;
        ASSERT_EQ(DriverDetectChange(driver_, removed, &nr, inserted, &ni), 0u);
        for (uint32_t i = 0; i < nr; ++i) removed[i]->Release();
        for (uint32_t i = 0; i < ni; ++i) {
            if (key_->keyReader() == inserted[i]->GetName()) cos_.SetDevice(inserted[i]);
            inserted[i]->Release();
        }
        ASSERT_NE(cos_.GetDevice(), nullptr);
        ASSERT_EQ(piv::Select(cos_), KY_OK);
        key_->control("log-clear");
    }
    void TearDown() override
    {
        cos_.SetDevice(nullptr);
        DriverClose(&driver_);
        KyCommonFinal();
        key_.reset();
    }
    // The command APDUs the key received since the last clear, as hex.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> out;
        std::istringstream lines(key_->control("log"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string seq, channel, dir, hex;
            if (f >> seq >> channel >> dir >> hex && dir == ">") out.push_back(hex);
        }
        key_->control("log-clear");
        return out;
    }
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
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00E80000020080", "00E80000020080", "00E8000002002C"}));
}

TEST_F(PivCosSimkeyTest, PinVerificationAndItsStatusWords)
{
    std::vector<uint8_t> pin = Conf("piv.pin");
    ASSERT_EQ(pin.size(), 6u) << "the test configuration's PIN is six digits";
    bool verified = true;
    ASSERT_EQ(piv::GetPinStatus(cos_, 0x80, &verified), KY_OK);
    EXPECT_FALSE(verified);
    ASSERT_EQ(piv::VerifyPin(cos_, 0x80, pin.data(), 6), KY_OK);
    ASSERT_EQ(piv::GetPinStatus(cos_, 0x80, &verified), KY_OK);
    EXPECT_TRUE(verified);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"0020008000", "0020008008" + Hex(pin) + "FFFF", "0020008000"}));
    const uint8_t wrong[] = {'9', '9', '9', '9', '9', '9'};
    EXPECT_EQ(piv::VerifyPin(cos_, 0x80, wrong, 6), 0xE06163C2u);
    ASSERT_EQ(piv::ChangeReference(cos_, 0x80, pin.data(), 6, pin.data(), 6), KY_OK);  // only verifies
    EXPECT_EQ(Sent(), (std::vector<std::string>{"0020008008393939393939FFFF", "0020008008" + Hex(pin) + "FFFF"}));
    PivPinMetadata meta;
    ASSERT_EQ(piv::GetPinMetadata(cos_, 0x80, &meta), KY_OK);
    EXPECT_TRUE(meta.isDefault);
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
    Sent();

    PivPubKeyRecord generated;
    ASSERT_EQ(piv::GenerateKey(cos_, 0x9A, 0x11, &generated), KY_OK);
    EXPECT_EQ(Sent(), std::vector<std::string>{"0047009A0AAC088001118100AA0102"});
    PivKeyMetadata meta;
    ASSERT_EQ(piv::GetKeyMetadata(cos_, 0x9A, &meta), KY_OK);
    EXPECT_EQ(meta.alg, 0x11);
    EXPECT_EQ(memcmp(meta.publicKey.key, generated.key, 64), 0);
    EXPECT_EQ(Sent(), std::vector<std::string>{"00F7009A00"});

    std::vector<uint8_t> value(591);
    for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i);
    ASSERT_EQ(piv::PutData(cos_, 0x5FC105, value.data(), uint32_t(value.size())), KY_OK);
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 3u) << ::testing::PrintToString(sent);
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
    std::vector<uint8_t> roots(20476);
    for (size_t i = 0; i < roots.size(); ++i) roots[i] = uint8_t(i * 13 + 1);
    ASSERT_EQ(cos_.WriteRoots(PIV_ROOTS_FIRST_OBJECT, PIV_ROOTS_MAX_OBJECTS, roots.data(), 20476), KY_OK);
    std::vector<uint8_t> back(20476);
    uint32_t len = uint32_t(back.size());
    ASSERT_EQ(cos_.ReadRoots(back.data(), &len), KY_OK);
    EXPECT_EQ(back, roots);
    EXPECT_EQ(cos_.WriteRoots(PIV_ROOTS_FIRST_OBJECT, PIV_ROOTS_MAX_OBJECTS, roots.data(), 20477), KY_ERR_NO_KEY_SLOT);

    PivPubKeyRecord generated;
    ASSERT_EQ(piv::GenerateKey(cos_, 0x9C, 0x11, &generated), KY_OK);
    const std::vector<uint8_t> cert = {0x30, 0x03, 0x02, 0x01, 0x05};
    ASSERT_EQ(cos_.WriteCertObject(cert.data(), uint32_t(cert.size()), 0x5FC10A), KY_OK);
    uint8_t out[16];
    len = sizeof out;
    ASSERT_EQ(cos_.ReadCertObject(0x5FC10A, out, &len), KY_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), cert);
    ContainerRecord records[24];
    uint32_t count = 24;
    ASSERT_EQ(cos_.ReadCntMapFile(records, &count), KY_OK);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(records[0].keyRef, 0x9C);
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
    std::vector<uint8_t> pin = Conf("piv.pin");
    ASSERT_EQ(piv::VerifyPin(cos_, 0x80, pin.data(), uint32_t(pin.size())), KY_OK);
    Sent();
    for (int i = 0; i < 2; ++i) {
        uint8_t out[16];
        uint32_t len = sizeof out;
        ASSERT_EQ(cache.ReadP11Object(out, 0x5FFF68, &len), KY_OK);
        EXPECT_EQ(std::vector<uint8_t>(out, out + len), secret);
    }
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00CB3FFF055C035FFF6800", "00CB3FFF055C035FFF6800"}));
    EXPECT_EQ(std::search(region.begin(), region.end(), secret.begin(), secret.end()), region.end());
    cache.FileCache().Detach();
}

}  // namespace
