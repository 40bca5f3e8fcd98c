// Writes through libpivora.so killed between any two of their card commands
// on the simulated key's file-system card: a key generation, a key destroy
// (private key, then public key), a data object create and a certificate
// write, each cut at every one of its commands. A fresh process then lists
// every key the card holds (its halves under one CKA_ID and the label it was
// made with, every object with its class), keeps each listed object through
// its own write, and destroying everything it lists leaves no key and no
// object file on the card (the applet's own account of its containers and
// files); the card then takes as many keys as it did fresh.
#include <sstream>

#include "KilledWrite.h"
#include "TestFiles.h"

namespace {

using namespace pivtest;

const KilledWriteCase kCases[] = {
    {"Generation", KeptKey,
     [](ModuleSession& m) { return std::function<CK_RV()>([&m] { return GenerateEcPair(m, "named", "\x02"); }); }},
    {"KeyDestroy", KeptAndNamedKeys,
     [](ModuleSession& m) {
         const CK_OBJECT_HANDLE priv = m.ByLabel(CKO_PRIVATE_KEY, "named");
         const CK_OBJECT_HANDLE pub = m.ByLabel(CKO_PUBLIC_KEY, "named");
         if (!priv || !pub) return std::function<CK_RV()>();
         return std::function<CK_RV()>([&m, priv, pub] {
             const CK_RV rv = m->C_DestroyObject(m.Session(), priv);
             return rv != CKR_OK ? rv : m->C_DestroyObject(m.Session(), pub);
         });
     }},
    {"DataCreate", KeptKey,
     [](ModuleSession& m) {
         // Longer than one piece of a file write.
         return std::function<CK_RV()>([&m] { return CreateData(m, "notes", std::string(3000, 'n')); });
     }},
    {"CertificateWrite", KeptAndNamedKeys,
     CertificateOfNamedKey},
};

// Every listed object carries a label one of the writes gave it.
void ExpectOnlyGivenLabels(const ModuleSession& m)
{
    static const std::set<std::string> kGiven = {"kept", "named", "later", "notes"};
    for (CK_OBJECT_HANDLE o : m.All()) {
        const std::string label = m.Attr(o, CKA_LABEL);
        EXPECT_EQ(kGiven.count(label), 1u) << "object " << o << " is listed under the label '" << label << "'";
    }
}

class KilledWriteFs : public ::testing::TestWithParam<KilledWriteCase>, protected PeerKey {
protected:
    static void SetUpTestSuite()
    {
        Start();
        if (key_) InitialiseFsCard();
    }
    static void TearDownTestSuite() { Stop(); }
    void SetUp() override { ASSERT_NE(key_, nullptr); }

    static KillTarget Card() { return KillTarget{key_, "fs-card", fsSerial_, kFsUserPin}; }

    // What the applet itself holds: its containers with a key half ("p"
    // private, "P" public) and the files of PKCS#11 objects and certificates.
    static std::string CardHolds()
    {
        std::istringstream words(key_->control("fs-status"));
        std::string word, held;
        auto each = [&](const std::string& list, bool keys) {
            std::istringstream items(list);
            std::string item;
            while (std::getline(items, item, ',')) {
                const bool keep = keys ? item.find_first_of("pP", item.rfind(':')) != std::string::npos
                                       : (item.rfind("pkcs11/", 0) == 0 && item.rfind("pkcs11/:", 0) != 0) ||
                                             item.rfind("mscp/ksc", 0) == 0 || item.rfind("mscp/kxc", 0) == 0;
                if (keep) held += (held.empty() ? "" : " ") + item;
            }
        };
        while (words >> word) {
            if (word.rfind("files=", 0) == 0) each(word.substr(6), false);
            if (word.rfind("containers=", 0) == 0) each(word.substr(11), true);
        }
        return held;
    }

    // What a fresh process finds after the cut: its listing holds, a write of
    // its own keeps everything listed as it was, and destroying everything
    // listed leaves nothing on the card.
    static void CheckAfterKill()
    {
        InProcess(Card(), [](ModuleSession& m) {
            ExpectListingHolds(m);
            ExpectOnlyGivenLabels(m);
            const std::multiset<std::string> before = Listing(m);
            ASSERT_EQ(GenerateEcPair(m, "later", "\x03"), CKR_OK);
            ExpectListingHolds(m);
            const std::multiset<std::string> after = Listing(m);
            for (const std::string& listed : before)
                EXPECT_EQ(after.count(listed), before.count(listed)) << "a later write changed or dropped " << listed;
            ExpectDestroyEverything(m);
        });
        EXPECT_EQ(CardHolds(), "") << "left on the card after destroying everything listed";
    }

    // The keys the card takes, all destroyed again.
    static size_t Capacity()
    {
        const TempDir dir;
        const std::string file = dir.path() + "/made";
        InProcess(Card(), [&](ModuleSession& m) {
            const size_t made = FillWithKeys(m, 64);
            ExpectDestroyEverything(m);
            FILE* f = fopen(file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fprintf(f, "%zu", made);
            fclose(f);
        });
        size_t made = 0;
        FILE* f = fopen(file.c_str(), "r");
        if (f && fscanf(f, "%zu", &made) != 1) made = 0;
        if (f) fclose(f);
        return made;
    }
};

TEST_P(KilledWriteFs, EveryCutLeavesWhatTheListingShows)
{
    const KilledWriteCase& c = GetParam();
    const size_t fresh = Capacity();
    ASSERT_GT(fresh, 0u);
    const size_t steps = CommandsOf(Card(), c.setUp, c.write);
    ASSERT_GT(steps, 0u) << "the write failed on its own";
    CheckAfterKill();
    for (size_t n = 0; n < steps; ++n) {
        SCOPED_TRACE(std::string(c.name) + " killed before its command " + std::to_string(n) + " of " +
                     std::to_string(steps));
        InProcess(Card(), c.setUp);
        EXPECT_TRUE(KillAtCommand(Card(), n, c.write));
        CheckAfterKill();
    }
    EXPECT_EQ(Capacity(), fresh) << "the card takes fewer keys than it did fresh";
    EXPECT_EQ(CardHolds(), "");
}

INSTANTIATE_TEST_SUITE_P(Writes, KilledWriteFs, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KilledWriteCase>& info) { return info.param.name; });

}  // namespace
