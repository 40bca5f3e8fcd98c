// Writes through libpivora.so killed between any two of their card commands
// on the simulated key's PIV card: a key generation, a key destroy, a data
// object create and a certificate write, each cut at every one of its
// commands. A fresh process then lists every key the card holds (its halves
// under one CKA_ID and label, every object with its class), keeps each
// listed object through its own write, and destroying everything it lists
// leaves no key on the card (GET METADATA of every key slot, sent by
// opensc-tool); the card then takes as many keys as it has slots.
#include "KilledWrite.h"
#include "OtherProgram.h"

namespace {

using namespace pivtest;

// The PIV card's 24 key references: authentication, signature, key
// management, card authentication and the 20 retired key slots.
std::vector<int> KeySlots()
{
    std::vector<int> slots = {0x9A, 0x9C, 0x9D, 0x9E};
    for (int ref = 0x82; ref <= 0x95; ++ref) slots.push_back(ref);
    return slots;
}

const KilledWriteCase kCases[] = {
    {"Generation", KeptKey,
     [](ModuleSession& m) { return std::function<CK_RV()>([&m] { return GenerateEcPair(m, "named", "\x02"); }); }},
    {"KeyDestroy", KeptAndNamedKeys,
     [](ModuleSession& m) {
         const CK_OBJECT_HANDLE key = m.ByLabel(CKO_PRIVATE_KEY, "named");
         if (!key) return std::function<CK_RV()>();
         return std::function<CK_RV()>([&m, key] { return m->C_DestroyObject(m.Session(), key); });
     }},
    {"PublicKeyDestroy", KeptAndNamedKeys,
     [](ModuleSession& m) {
         const CK_OBJECT_HANDLE key = m.ByLabel(CKO_PUBLIC_KEY, "named");
         if (!key) return std::function<CK_RV()>();
         return std::function<CK_RV()>([&m, key] { return m->C_DestroyObject(m.Session(), key); });
     }},
    {"DataCreate", KeptKey,
     [](ModuleSession& m) {
         return std::function<CK_RV()>([&m] { return CreateData(m, "notes", std::string(600, 'n')); });
     }},
    {"CertificateWrite", KeptAndNamedKeys,
     CertificateOfNamedKey},
};

class KilledWritePiv : public ::testing::TestWithParam<KilledWriteCase>, protected PeerKey {
protected:
    static void SetUpTestSuite() { Start(false); }
    static void TearDownTestSuite() { Stop(); }
    void SetUp() override { ASSERT_NE(key_, nullptr); }

    static KillTarget Card() { return KillTarget{key_, "key-ccid", serial_, pin_}; }

    // The key slots that hold a key, by GET METADATA from another program.
    static std::vector<int> SlotsWithKeys()
    {
        std::string apdus = " -s 00:A4:04:00:09:A0:00:00:03:08:00:00:10:00";
        for (int ref : KeySlots()) {
            char apdu[32];
            snprintf(apdu, sizeof apdu, " -s 00:F7:00:%02X:00", ref);
            apdus += apdu;
        }
        const std::string number = OpenscReaderNumber(key_->keyReader());
        const ToolRun run = RunTool("opensc-tool -r " + number + apdus);
        std::vector<int> held;
        size_t at = run.out.find("Received (SW1=0x");  // the SELECT's answer
        EXPECT_NE(at, std::string::npos) << run.out;
        for (int ref : KeySlots()) {
            at = run.out.find("Received (SW1=0x", at + 1);
            if (at == std::string::npos) {
                ADD_FAILURE() << "no answer to GET METADATA of " << std::hex << ref << ":\n" << run.out;
                break;
            }
            const std::string ok = "Received (SW1=0x90, SW2=0x00)";
            if (run.out.compare(at, ok.size(), ok) == 0) held.push_back(ref);
        }
        return held;
    }

    // What a fresh process finds after the cut: its listing holds, a write of
    // its own keeps everything listed as it was, and destroying everything
    // listed leaves no key on the card.
    static void CheckAfterKill()
    {
        InProcess(Card(), [](ModuleSession& m) {
            ExpectListingHolds(m);
            const std::multiset<std::string> before = Listing(m);
            ASSERT_EQ(GenerateEcPair(m, "later", "\x03"), CKR_OK);
            ExpectListingHolds(m);
            const std::multiset<std::string> after = Listing(m);
            for (const std::string& listed : before)
                EXPECT_EQ(after.count(listed), before.count(listed)) << "a later write changed or dropped " << listed;
            ExpectDestroyEverything(m);
        });
        EXPECT_EQ(SlotsWithKeys(), std::vector<int>()) << "keys stay on the card after destroying everything listed";
    }
};

TEST_P(KilledWritePiv, EveryCutLeavesWhatTheListingShows)
{
    const KilledWriteCase& c = GetParam();
    const size_t steps = CommandsOf(Card(), c.setUp, c.write);
    ASSERT_GT(steps, 0u) << "the write failed on its own";
    ASSERT_FALSE(SlotsWithKeys().empty()) << "GET METADATA finds no key of the whole write";
    InProcess(Card(), ExpectDestroyEverything);
    ASSERT_EQ(SlotsWithKeys(), std::vector<int>());
    for (size_t n = 0; n < steps; ++n) {
        SCOPED_TRACE(std::string(c.name) + " killed before its command " + std::to_string(n) + " of " +
                     std::to_string(steps));
        InProcess(Card(), c.setUp);
        EXPECT_TRUE(KillAtCommand(Card(), n, c.write));
        CheckAfterKill();
    }
    InProcess(Card(), [](ModuleSession& m) {
        EXPECT_EQ(FillWithKeys(m, KeySlots().size()), KeySlots().size()) << "the card takes fewer keys than it has slots";
        ExpectDestroyEverything(m);
    });
    EXPECT_EQ(SlotsWithKeys(), std::vector<int>());
}

INSTANTIATE_TEST_SUITE_P(Writes, KilledWritePiv, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KilledWriteCase>& info) { return info.param.name; });

}  // namespace
