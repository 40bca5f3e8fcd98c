// The provider's SO login, C_InitPIN and C_InitToken on the simulated key's
// file-system card (a blank card, over a private pcscd): the card checks the
// SO PIN, counts wrong tries, and a kept SO PIN serves one C_InitPIN only.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "MiniResult.h"
#include "P11Frame.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"

namespace {

const std::string kSoPin = "11235813", kUserPin = "21345589", kWrong = "00000000";

class P11FsCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        options.fsCard = true;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        ViZevuDorera::SetCustConfigPathForTest((pivtest::BuildBinDir() + "/pivora.cfg").c_str());
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        const std::string serial = pivtest::ReadKeyConf(key_->keyConfigPath()).at("xtoken.serial");
        const std::string serial16 = serial.substr(serial.size() > 16 ? serial.size() - 16 : 0);  // its last 16
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_TOKEN_INFO info;
            if (C_GetTokenInfo(ids[i], &info) == CKR_OK &&
                std::string(reinterpret_cast<char*>(info.serialNumber), 16) == serial16)
                slot_ = ids[i];
        }
        ASSERT_NE(slot_, 0u);
    }
    void TearDown() override
    {
        C_Finalize(nullptr);
        ViZevuDorera::SetCustConfigPathForTest(nullptr);
        key_.reset();
    }
    static CK_UTF8CHAR_PTR Text(const std::string& s)
    {
        return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
    }
    CK_SESSION_HANDLE Open(bool rw = true)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV InitToken(const std::string& so, const char* label)
    {
        CK_UTF8CHAR padded[32];
        memset(padded, ' ', sizeof padded);
        memcpy(padded, label, strlen(label));
        return C_InitToken(slot_, Text(so), so.size(), padded);
    }
    static CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string& pin)
    {
        return C_Login(h, type, Text(pin), pin.size());
    }
    static CK_SESSION_INFO Info(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        return info;
    }
    std::string Label()
    {
        CK_TOKEN_INFO info;
        EXPECT_EQ(C_GetTokenInfo(slot_, &info), CKR_OK);
        std::string label(reinterpret_cast<char*>(info.label), 32);
        return label.substr(0, label.find_last_not_of(' ') + 1);
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    CK_SLOT_ID slot_ = 0;
};

TEST_F(P11FsCard, SoLoginInitPinAndInitToken)
{
    // A blank card: no SO PIN to log in with, none needed to initialise it,
    // but no session may be open.
    CK_SESSION_HANDLE h = Open();
    EXPECT_EQ(Login(h, CKU_SO, kSoPin), CKR_FUNCTION_FAILED);  // no application: nothing to log in to
    EXPECT_EQ(InitToken(kSoPin, "Login Test"), CKR_SESSION_EXISTS);
    ASSERT_EQ(C_CloseSession(h), CKR_OK);
    ASSERT_EQ(InitToken(kSoPin, "Login Test"), CKR_OK);
    EXPECT_EQ(Label(), "Login Test");

    // SO login: read/write sessions only; a wrong PIN is counted by the card
    // (ten tries: nine left) and kept as the session's device error.
    const CK_SESSION_HANDLE ro = Open(false);
    h = Open();
    EXPECT_EQ(Login(h, CKU_SO, kSoPin), CKR_SESSION_READ_ONLY_EXISTS);
    ASSERT_EQ(C_CloseSession(ro), CKR_OK);
    EXPECT_EQ(Login(h, CKU_SO, kWrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(Info(h).ulDeviceError, KY_ERR_CARD_SW | 0x63C9u);
    ASSERT_EQ(Login(h, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(Info(h).state, CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE other = 0;
    EXPECT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_SESSION_READ_WRITE_SO_EXISTS);
    other = Open();
    EXPECT_EQ(Info(other).state, CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(Login(other, CKU_USER, kUserPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);

    // The SO PIN of the login sets the user PIN once; a second C_InitPIN
    // needs a new SO login.
    ASSERT_EQ(C_InitPIN(h, Text(kUserPin), kUserPin.size()), CKR_OK);
    EXPECT_EQ(C_InitPIN(h, Text(kUserPin), kUserPin.size()), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(C_Logout(h), CKR_OK);
    EXPECT_EQ(Info(other).state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(C_InitPIN(h, Text(kUserPin), kUserPin.size()), CKR_USER_NOT_LOGGED_IN);

    // The user PIN the card now holds; a user session cannot set it.
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(Info(other).state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(C_InitPIN(h, Text(kUserPin), kUserPin.size()), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Login(h, CKU_SO, kSoPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    ASSERT_EQ(C_CloseAllSessions(slot_), CKR_OK);

    // Initialising again: the SO PIN is checked; a wrong one changes nothing.
    EXPECT_NE(InitToken(kWrong, "Other Label"), CKR_OK);
    EXPECT_EQ(Label(), "Login Test");
    h = Open();
    EXPECT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(C_CloseSession(h), CKR_OK);
    ASSERT_EQ(InitToken(kSoPin, "Other Label"), CKR_OK);
    EXPECT_EQ(Label(), "Other Label");
}

}  // namespace
