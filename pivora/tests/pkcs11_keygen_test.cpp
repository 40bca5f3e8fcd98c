// C_GenerateKeyPair's entry point on the frame's test token: the argument
// checks in their order, an unlisted mechanism, and sessions that may not
// make keys; a refused call leaves both handles 0.
#include <gtest/gtest.h>

#include <functional>

#include "P11Fixture.h"

using namespace pivtest;

namespace {

// Calls C_GenerateKeyPair with one thing wrong at a time and checks which code wins. The fixture
// adds a card before the library is initialised, so the first call can show the refusal that comes
// before C_Initialize. After that, a table runs on a session without login, and a last call runs
// after login on a read-only session. No call here gets as far as making a key.
class P11KeyGen : public P11Test {
protected:
    void SetUp() override
    {
        P11Test::SetUp();
        AddCard("Key 00 00");
    }
    CK_RV Generate(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* pub, CK_ULONG pubCount, CK_ATTRIBUTE* priv,
                   CK_ULONG privCount, CK_OBJECT_HANDLE* hPub, CK_OBJECT_HANDLE* hPriv)
    {
        return C_GenerateKeyPair(h, m, pub, pubCount, priv, privCount, hPub, hPriv);
    }
};

TEST_F(P11KeyGen, ArgumentsMechanismAndSessionStateAreCheckedInOrder)
{
    CK_MECHANISM rsa = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}, idea = {CKM_IDEA_KEY_GEN, nullptr, 0},
                 sm2 = {0x10009, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BYTE e[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, sizeof e}};
    CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}};
    // The handles start at 9, so the zeros checked at the end must have been written by the
    // refused calls.
    CK_OBJECT_HANDLE a = 9, b = 9;
    EXPECT_EQ(Generate(1, &rsa, pub, 2, priv, 1, &a, &b), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE rw = Open(1), ro = Open(1, CKF_SERIAL_SESSION);
    // The calls run on a session that is not logged in, so the order shows: a bad argument or
    // mechanism is reported before the missing login. The last row has nothing else wrong and gets
    // CKR_USER_NOT_LOGGED_IN.
    const struct {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV expected;
    } cases[] = {
        {"no mechanism", [&] { return Generate(rw, nullptr, pub, 2, priv, 1, &a, &b); }, CKR_ARGUMENTS_BAD},
        {"no public handle", [&] { return Generate(rw, &rsa, pub, 2, priv, 1, nullptr, &b); }, CKR_ARGUMENTS_BAD},
        {"no private handle", [&] { return Generate(rw, &rsa, pub, 2, priv, 1, &a, nullptr); }, CKR_ARGUMENTS_BAD},
        {"no public template", [&] { return Generate(rw, &rsa, nullptr, 2, priv, 1, &a, &b); }, CKR_ARGUMENTS_BAD},
        {"empty private template", [&] { return Generate(rw, &rsa, pub, 2, priv, 0, &a, &b); }, CKR_ARGUMENTS_BAD},
        {"no session", [&] { return Generate(0, &rsa, pub, 2, priv, 1, &a, &b); }, CKR_SESSION_HANDLE_INVALID},
        {"unlisted mechanism", [&] { return Generate(rw, &idea, pub, 2, priv, 1, &a, &b); }, CKR_MECHANISM_INVALID},
        {"SM2 pairs", [&] { return Generate(rw, &sm2, pub, 2, priv, 1, &a, &b); }, CKR_MECHANISM_INVALID},
        {"public session", [&] { return Generate(rw, &rsa, pub, 2, priv, 1, &a, &b); }, CKR_USER_NOT_LOGGED_IN},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    // Login holds for the token's other sessions too, so the read-only session is now a user
    // session. It is still refused, since making keys needs a read/write one.
    ASSERT_EQ(Login(rw, CKU_USER, "123456"), CKR_OK);
    EXPECT_EQ(Generate(ro, &rsa, pub, 2, priv, 1, &a, &b), CKR_USER_NOT_LOGGED_IN) << "read-only user session";
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
}

}  // namespace
