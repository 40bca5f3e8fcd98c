// A fixture for tests of the PIV token against the simulated key over a
// private pcscd: the key (optionally with one enrolled finger), the
// customer configuration (optionally with external authentication and the
// test confirmation library), a command-layer channel to prepare the card,
// the token, and the key's wire log.
#pragma once
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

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
#include "WireLog.h"

namespace pivtest {

using Bytes = std::vector<uint8_t>;

struct PivKeyOptions {
    bool finger = false;   // one finger enrolled, so the card has reference 96
    bool extAuth = false;  // CFG_PIV_ENABLE_EXTAUTH 1 with the test confirmation library
};

class SimkeyPivToken : public ::testing::Test {
protected:
    void Start(const PivKeyOptions& options)
    {
        std::string error;
        kytest::SimkeyOptions simkey;
        simkey.nfcCard = false;  // one PIV token: the key on its own reader only
        simkey.hid = false;
        if (options.finger) {
            // The key writes its factory state at the first start; the finger
            // goes into that file before the second.
            simkey.statePath = stateDir_.path() + "/key.state";
            key_ = kytest::SimkeyFixture::start(simkey, &error);
            ASSERT_TRUE(key_) << error;
            key_.reset();
            EnrollFingerInStateFile(simkey.statePath);
        }
        key_ = kytest::SimkeyFixture::start(simkey, &error);
        ASSERT_TRUE(key_) << error;
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        savedRuntime_ = runtime ? runtime : "";
        setenv("XDG_RUNTIME_DIR", key_->dir().c_str(), 1);
        KyCommonInit();
        ViZevuDorera::DeleteCustCommon();
        config_ = BuildBinDir() + "/pivora.cfg";
        if (options.extAuth) config_ = ExtAuthConfig();
        ViZevuDorera::SetCustConfigPathForTest(config_.c_str());
        conf_ = ReadKeyConf(key_->configPath());
        for (const auto& kv : ReadKeyConf(key_->keyConfigPath())) conf_.insert(kv);
        ASSERT_EQ(OpenReaderDevice(conf_["reader.key_atr"], key_->keyReader(), &driver_, &device_), 0u);
        setup_.SetDevice(device_);
        ASSERT_EQ(ViZevuDorera::piv::Select(setup_), KY_OK);
    }
    void TearDown() override
    {
        token_.reset();
        setup_.SetDevice(nullptr);
        if (device_) device_->Release();
        if (driver_) ViZevuDorera::DriverClose(&driver_);
        ViZevuDorera::SetCustConfigPathForTest(nullptr);
        ViZevuDorera::DeleteCustCommon();
        KyCommonFinal();
        if (savedRuntime_.empty()) unsetenv("XDG_RUNTIME_DIR");
        else setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
        key_.reset();
    }

    ViZevuDorera::CPivToken* Token()
    {
        if (!token_.get()) {
            auto* t = new ViZevuDorera::CPivToken;
            t->AddRef();
            token_.reset(t);
            EXPECT_EQ(t->Connect(device_, nullptr), 0u);
            key_->control("log-clear");
        }
        return token_.get();
    }

    void AdminAuth()
    {
        Bytes k(24);
        uint32_t len = 24;
        std::string hex = conf_["secrets.piv_management_key"];
        ASSERT_EQ(KyHexToBin(hex.c_str(), uint32_t(hex.size()), k.data(), &len), 0u);
        ASSERT_EQ(ViZevuDorera::piv::AuthManagementKeyOneStep(setup_, k.data(), len, 0x03), KY_OK);
    }
    void GenKey(uint8_t slot)
    {
        ViZevuDorera::PivPubKeyRecord record;
        ASSERT_EQ(ViZevuDorera::piv::GenerateKey(setup_, slot, 0x11, &record), KY_OK);
    }
    void PutCert(uint32_t object, const Bytes& der)
    {
        ASSERT_EQ(setup_.WriteCertObject(der.data(), uint32_t(der.size()), object), KY_OK);
    }
    const std::string& Pin() { return conf_["piv.pin"]; }
    void UserLogin()
    {
        ASSERT_EQ(Token()->AuthPin(KY_PIN_ID_USER, reinterpret_cast<const uint8_t*>(Pin().data()),
                                   uint32_t(Pin().size())),
                  0u);
    }

    // The command APDUs the key received since the last look, as upper-case hex.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> out = pivtest::TakeSentApdus(*key_);
        for (std::string& hex : out) hex = Upper(hex);
        return out;
    }
    // Commands seen so far that start with prefix, without clearing the log.
    size_t CountSent(const std::string& prefix)
    {
        size_t n = 0;
        for (const std::string& hex : pivtest::WireFrames(*key_, ">"))
            if (Upper(hex).compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    static bool Contains(const std::vector<std::string>& sent, const std::string& apdu)
    {
        for (const std::string& s : sent)
            if (s == apdu) return true;
        return false;
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::map<std::string, std::string> conf_;
    std::string config_;
    std::string savedRuntime_;
    ViZevuDorera::DriverContext* driver_ = nullptr;
    ViZevuDorera::IDevice* device_ = nullptr;
    ViZevuDorera::CPivVFile setup_;
    ViZevuDorera::KyRef<ViZevuDorera::CPivToken> token_;
    TempDir stateDir_;

private:
    // The state file is CBOR: the empty "fingers" array (text key 67
    // "fingers", then 80) becomes one finger {index 1, name "thumb"}.
    static void EnrollFingerInStateFile(const std::string& path)
    {
        std::string state = ReadFile(path);
        const std::string empty = std::string("\x67" "fingers\x80", 9);
        size_t at = state.find(empty);
        ASSERT_NE(at, std::string::npos) << "no empty finger list in the key's state file";
        const std::string one = std::string("\x67" "fingers\x81\xA2\x65" "index\x01\x64" "name\x65" "thumb", 28);
        state.replace(at, empty.size(), one);
        WriteFile(path, state);
    }
    std::string ExtAuthConfig()
    {
        const char* build = getenv("KY_TEST_BUILD_DIR");
        EXPECT_TRUE(build);
        std::string xml = ReadFile(std::string(build ? build : "") + "/pivora/config/KyConfig.xml");
        const std::string off = "<u1 name=\"CFG_PIV_ENABLE_EXTAUTH\" value=\"0x00\"/>";
        size_t at = xml.find(off);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos)
            xml.replace(at, off.size(),
                        "<u1 name=\"CFG_PIV_ENABLE_EXTAUTH\" value=\"0x01\"/><string name=\"CFG_PIV_CONFIRM_LIBRARY\">"
                        "<en_US>libpivora-confirm-test.so</en_US></string>");
        return MakeArchive(stateDir_.path(), xml);
    }
};

}  // namespace pivtest
