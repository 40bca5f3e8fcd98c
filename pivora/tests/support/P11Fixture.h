// The PKCS#11 frame's tests run the provider in the test process over the
// scripted PC/SC backend, with the frame's test token for PIV cards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "CustImpCommon.h"
#include "FakePcsc.h"
#include "P11Frame.h"
#include "P11TestToken.h"
#include "TestFiles.h"

namespace pivtest {

inline const Bytes kP11Atr = {0x3B, 0x8B, 0x80, 0x01};

class P11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        Script().Reset();
        ViZevuDorera::DeleteCustCommon();
        ViZevuDorera::SetCustConfigPathForTest(MakeArchive(dir_.path(), ConfigXml({"3B8B8001"})).c_str());
    }
    void TearDown() override
    {
        C_Finalize(nullptr);  // a test that failed half-way leaves no library behind
        ViZevuDorera::SetCustConfigPathForTest(nullptr);
        ViZevuDorera::DeleteCustCommon();
    }
    void AddCard(const std::string& reader) { pcsc_.AddReader(reader, kP11Atr); }
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string& pin)
    {
        return C_Login(h, type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    }
    CK_STATE State(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    std::vector<CK_SLOT_ID> Slots()
    {
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &n), CKR_OK);
        return std::vector<CK_SLOT_ID>(ids, ids + n);
    }

    TempDir dir_;
    FakePcsc pcsc_;
    P11TestTokenType type_;
};

}  // namespace pivtest
