// What the minidriver does to a PIV card's PIN, PUK and management key is
// what OpenSC's own PIV driver sees: pkcs15-tool lists the tries left,
// pkcs11-tool logs in on OpenSC's module with the new PIN, and piv-tool
// authenticates with a management key set here.
#include <string.h>

#include <fstream>
#include <string>

#include "MdCardFixture.h"

namespace mdtest {
namespace {

using namespace kymd;

const char kOpenScModule[] = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

class MdPeerTest : public MdCardTest {
protected:
    void SetUp() override
    {
        MdCardTest::SetUp();
        if (HasFatalFailure()) return;
        // OpenSC's PIV driver, no file caching.
        std::ofstream(key_->dir() + "/opensc.conf")
            << "app default {\n  card_drivers = PIV-II;\n  framework pkcs15 { use_file_caching = no; }\n}\n";
        env_ = "OPENSC_CONF='" + key_->dir() + "/opensc.conf' ";
    }
    // pkcs15-tool's PIN objects of the PIV card (OpenSC's PIV driver binds it).
    std::string ListPins()
    {
        ToolRun run = Shell(env_ + "pkcs15-tool -r '" + Reader() + "' --list-pins");
        EXPECT_EQ(run.status, 0) << run.out;
        return run.out;
    }
    // The card's own count of tries left for a reference, as OpenSC reads it
    // (SELECT of the PIV application, then VERIFY without data answers 63Cx).
    std::string CardTries(const char* ref)
    {
        ToolRun run = Shell(env_ + "opensc-tool -r '" + Reader() + "' -s 00:A4:04:00:09:A0:00:00:03:08:00:00:10:00 -s " +
                            "00:20:00:" + ref);
        const size_t at = run.out.rfind("SW1=");
        return at == std::string::npos ? run.out : run.out.substr(at, 19);
    }
    // The token flags OpenSC's PKCS#11 module gives this reader's slot.
    std::string SlotFlags()
    {
        ToolRun run = Shell(env_ + "pkcs11-tool --module " + kOpenScModule + " --list-token-slots");
        size_t at = run.out.find(Reader());
        if (at == std::string::npos) return run.out;
        at = run.out.find("token flags", at);
        return at == std::string::npos ? run.out : run.out.substr(at, run.out.find('\n', at) - at);
    }
    // A login on OpenSC's PKCS#11 module with this PIN.
    ToolRun OpenScLogin(const std::string& pin)
    {
        return Shell(env_ + "pkcs11-tool --module " + kOpenScModule + " --slot-description '" + Reader() +
                     "' --login --pin '" + pin + "' --list-objects");
    }
    DWORD ChangeEx(DWORD flags, PIN_ID auth, Bytes authData, PIN_ID target, Bytes targetData,
                   DWORD* attempts = nullptr)
    {
        return host_.Call(&CARD_DATA::pfnCardChangeAuthenticatorEx, flags, auth, authData.data(),
                          DWORD(authData.size()), target, targetData.data(), DWORD(targetData.size()), DWORD(0),
                          attempts);
    }

    std::string env_;
};

TEST_P(MdPeerTest, TriesChangesAndUnblocksAreWhatOpenScSees)
{
    const std::string pin = conf_.at("piv.pin"), newPin = "73912864", unblocked = "86420975";
    const std::string pins = ListPins();
    EXPECT_NE(pins.find("PIN [PIN]"), std::string::npos) << pins;
    EXPECT_NE(pins.find("PIN [PIV PUK]"), std::string::npos) << pins;
    EXPECT_EQ(CardTries("80"), "SW1=0x63, SW2=0xC3)");
    DWORD attempts = 0;
    Bytes wrong = BytesOf("000000");
    ASSERT_EQ(CodeText(host_.AuthenticateEx(ROLE_USER, wrong, &attempts)), CodeText(scard::W_WRONG_CHV));
    EXPECT_EQ(CardTries("80"), "SW1=0x63, SW2=0xC2)") << "the minidriver's wrong try";

    ASSERT_EQ(CodeText(ChangeEx(PIN_CHANGE_FLAG_CHANGEPIN, ROLE_USER, BytesOf(pin), ROLE_USER, BytesOf(newPin))),
              CodeText(0));
    ToolRun login = OpenScLogin(newPin);
    EXPECT_EQ(login.status, 0) << login.out;
    EXPECT_NE(OpenScLogin(pin).status, 0) << "the old PIN is gone";

    // Blocked here, unblocked here with the PUK, used there.
    for (int i = 0; i < 3; ++i) host_.AuthenticateEx(ROLE_USER, wrong);
    EXPECT_NE(SlotFlags().find("user PIN locked"), std::string::npos) << SlotFlags();
    EXPECT_NE(OpenScLogin(newPin).status, 0) << "blocked for OpenSC too";
    ASSERT_EQ(CodeText(ChangeEx(PIN_CHANGE_FLAG_UNBLOCK, ROLE_PUK, Puk(), ROLE_USER, BytesOf(unblocked))),
              CodeText(0));
    EXPECT_EQ(SlotFlags().find("user PIN locked"), std::string::npos) << SlotFlags();
    login = OpenScLogin(unblocked);
    EXPECT_EQ(login.status, 0) << login.out;

    // A wrong PUK try here is one PUK try fewer on the card.
    Bytes wrongPuk = BytesOf("00000000");
    ASSERT_EQ(CodeText(host_.AuthenticateEx(ROLE_PUK, wrongPuk, &attempts)), CodeText(scard::W_WRONG_CHV));
    EXPECT_EQ(attempts, 2u);
    EXPECT_EQ(CardTries("81"), "SW1=0x63, SW2=0xC2)");
}

TEST_P(MdPeerTest, AManagementKeySetHereAuthenticatesPivTool)
{
    const std::string newKey = "5B2E9F4C7A1D3E6B8C0F2A4D6E8B1C3F5A7D9E2B4C6F8A1D";
    ASSERT_EQ(CodeText(ChangeEx(PIN_CHANGE_FLAG_CHANGEPIN, ROLE_ADMIN, Answer(), ROLE_ADMIN, FromHex(newKey))),
              CodeText(0));
    ASSERT_EQ(host_.Delete(), 0u);
    auto pivTool = [&](const std::string& key) {
        std::string colons;
        for (size_t i = 0; i + 1 < key.size(); i += 2) colons += (colons.empty() ? "" : ":") + key.substr(i, 2);
        std::ofstream(key_->dir() + "/admin.key") << colons << "\n";
        // piv-tool keeps the card's login after it exits; the reset ends it.
        ToolRun run = Shell(env_ + "PIV_EXT_AUTH_KEY='" + key_->dir() + "/admin.key' piv-tool -r '" + Reader() +
                            "' -A M:9B:03");
        key_->resetCard(Reader());
        return run;
    };
    ToolRun withNew = pivTool(newKey);
    EXPECT_EQ(withNew.status, 0) << withNew.out;
    ToolRun withOld = pivTool(conf_.at("secrets.piv_management_key"));
    EXPECT_NE(withOld.status, 0) << withOld.out;
}

INSTANTIATE_TEST_SUITE_P(Piv, MdPeerTest, ::testing::Values(TokenKind::Piv), TokenName);

}  // namespace
}  // namespace mdtest
