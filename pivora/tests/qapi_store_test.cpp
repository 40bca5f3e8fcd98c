// Q_HandlePivDevChange and the user's certificate store in files, against
// the simulated key over a private pcscd: the key-slot certificates of the
// current token are registered with their container, entries whose card is
// gone are dropped, and the store stays owner-only.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "CertStore.h"
#include "LogLines.h"
#include "SimkeyPivToken.h"
#include "pivora_qapi.h"

using namespace ViZevuDorera;
using pivtest::Bytes;

namespace {

// Exercises the user's certificate store through Q_HandlePivDevChange: true registers the
// certificates of the current token, false drops entries whose card is gone. The fixture points
// XDG_DATA_HOME at a temporary folder, so the store files can be listed, read and checked for
// their modes without touching the real ones. The tests that need a certificate on the card put it
// there first and then acquire the context and set the current token. The last test covers how
// much of a caller's certificate the log shows.
std::vector<IMiniToken*> g_arrived;

// Only records the arrival; AcquireCurrentToken sets the current token itself and checks the
// result.
uint32_t OnEvent(IMiniToken* token, uint32_t event)
{
    if (event == KY_DEVICE_ARRIVED) g_arrived.push_back(token);
    return 0;
}

// Adds a private store folder and a fresh certificate to the simulated key of the base class.
class QapiStoreTest : public pivtest::SimkeyPivToken {
protected:
    void SetUp() override
    {
        Start({});
        const char* data = getenv("XDG_DATA_HOME");
        // Copied before the variable is changed. An unset and an empty variable are both kept as
        // an empty string, and TearDown then unsets it.
        savedData_ = data ? data : "";
        // Has to happen before any call that opens the store, or the user's own store would be
        // used.
        setenv("XDG_DATA_HOME", dataHome_.path().c_str(), 1);
        store_ = dataHome_.path() + "/pivora/certstore/MY";
        cert_ = MakeCert();
        ASSERT_FALSE(cert_.empty());
    }
    void TearDown() override
    {
        // The current token is released while the simulated key is still running; the base class
        // ends that afterwards.
        Q_SetMiniToken(nullptr);
        if (savedData_.empty()) unsetenv("XDG_DATA_HOME");
        else setenv("XDG_DATA_HOME", savedData_.c_str(), 1);
        pivtest::SimkeyPivToken::TearDown();
    }

    // A self-signed certificate from the openssl command, as DER.
    Bytes MakeCert()
    {
        // Makes a new key pair at each call, so two calls give two different certificates. The key
        // is not the one on the card: these tests need only the certificate's bytes. An empty
        // result means that openssl failed.
        std::string dir = dataHome_.path();
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                          "/k.pem -subj /CN=store-test -days 2 -outform DER -out " + dir + "/c.der 2>/dev/null";
        if (system(cmd.c_str()) != 0) return {};
        std::string der = pivtest::ReadFile(dir + "/c.der");
        // The unencrypted private key is not needed once the certificate is read. The .der file
        // stays and is overwritten by the next call.
        remove((dir + "/k.pem").c_str());
        return Bytes(der.begin(), der.end());
    }
    // The app interface's manager sees the card; its token becomes current.
    void AcquireCurrentToken()
    {
        // Arrivals from an earlier test would break the count below and point to tokens of another
        // card.
        g_arrived.clear();
        ASSERT_EQ(Q_MiniAcquireContext(KY_MINIAPI_VERSION, true, OnEvent), 0u);
        ASSERT_EQ(Q_MiniDetectChange(), 0u);
        ASSERT_EQ(g_arrived.size(), 1u);
        ASSERT_EQ(Q_SetMiniToken(g_arrived[0]), 0u);
    }
    // Lists the names in the store folder that end in suffix. A missing folder gives an empty
    // list, and a name that is nothing but the suffix does not count.
    std::vector<std::string> StoreFiles(const char* suffix)
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(store_.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > strlen(suffix) && n.compare(n.size() - strlen(suffix), strlen(suffix), suffix) == 0)
                    out.push_back(n);
            }
            closedir(d);
        }
        return out;
    }
    static mode_t Mode(const std::string& path)
    {
        struct stat st;
        // The masked bits are at most 0777, which is 0x1FF, so 0xFFFF for a failed stat cannot
        // match an expected mode.
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0xFFFF;
    }

    pivtest::TempDir dataHome_;
    std::string savedData_;
    std::string store_;
    Bytes cert_;
};

// Follows one entry through its life: registered, registered again, read back with its container,
// and dropped once the card is removed.
TEST_F(QapiStoreTest, CertificateOnlyIn9CRegistersOneEntryThatGoesWithTheCard)
{
    AdminAuth();
    GenKey(0x9C);
    PutCert(0x5FC10A, cert_);
    AcquireCurrentToken();
    BlkCntCertInfoTag info{};
    // Fetches the container name from the token while the card is present, to compare it with the
    // one written to the store.
    ASSERT_EQ(Q_CntGetInfoExt(0x9C, info), 0u);

    ASSERT_EQ(Q_HandlePivDevChange(true), 0u);
    ASSERT_EQ(Q_HandlePivDevChange(true), 0u) << "registering again replaces the equal entry";
    std::vector<std::string> ders = StoreFiles(".der");
    // A file is named after the certificate's thumbprint, so the second registration meets the
    // same name and there is still one file.
    ASSERT_EQ(ders.size(), 1u);
    EXPECT_EQ(pivtest::ReadFile(store_ + "/" + ders[0]), std::string(cert_.begin(), cert_.end()));
    // Folder and file must be open to the owner alone.
    EXPECT_EQ(Mode(store_), 0700u);
    EXPECT_EQ(Mode(store_ + "/" + ders[0]), 0600u);

    // Reads the store through its own class, to see the key record that goes with the certificate.
    CCertStore store;
    ASSERT_EQ(store.Open("MY", true), 0u);
    std::vector<CertStoreEntry> entries;
    ASSERT_EQ(store.List(&entries), 0u);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].hasKeyProv);
    std::string container;
    // The stored text is 16-bit; taking the low byte of each unit is enough for plain ASCII names.
    for (const char16_t* c = entries[0].keyProv.container; *c; ++c) container.push_back(char(*c));
    EXPECT_EQ(container, std::string(info.m_szCntName));
    EXPECT_EQ(entries[0].keyProv.keySpec, 1u);
    EXPECT_EQ(entries[0].keyProv.provType, 1u);
    std::string provider;
    for (const char16_t* c = entries[0].keyProv.provider; *c; ++c) provider.push_back(char(*c));
    EXPECT_EQ(provider, "Microsoft Base Smart Card Crypto Provider");

    // A certificate of no card provider is not ours to drop.
    Bytes other = MakeCert();
    // The provider name stays empty here, so the entry does not belong to the card provider.
    CertKeyProvRecord foreign{};
    foreign.version = 1;
    foreign.keySpec = 1;
    ASSERT_EQ(store.Add(other.data(), uint32_t(other.size()), foreign), 0u);

    // The order matters: the card leaves, the reader reports it, the manager notices, and only
    // then does the clean-up find the container gone.
    ASSERT_EQ(key_->control("remove"), "OK");
    ASSERT_TRUE(key_->waitForCard(key_->keyReader(), false));
    ASSERT_EQ(Q_MiniDetectChange(), 0u);
    EXPECT_EQ(Q_HandlePivDevChange(false), 0u);
    ders = StoreFiles(".der");
    ASSERT_EQ(ders.size(), 1u);
    // The name proves which entry survived: the foreign one stays and the card's is dropped.
    EXPECT_EQ(ders[0], CCertStore::Thumbprint(other.data(), uint32_t(other.size())) + ".der");
}

// An entry stays while a card holds its container with that certificate.
TEST_F(QapiStoreTest, EntryOfACardThatHoldsItStays)
{
    AdminAuth();
    GenKey(0x9C);
    PutCert(0x5FC10A, cert_);
    AcquireCurrentToken();
    ASSERT_EQ(Q_HandlePivDevChange(true), 0u);
    ASSERT_EQ(StoreFiles(".der").size(), 1u);
    // The same clean-up call as after a removal, but with the card still present, so nothing may
    // go.
    EXPECT_EQ(Q_HandlePivDevChange(false), 0u);
    EXPECT_EQ(StoreFiles(".der").size(), 1u);
}

// Never sets a current token. Registering needs one and is refused, while the clean-up does not.
TEST_F(QapiStoreTest, NoCurrentTokenAndNoStore)
{
    EXPECT_EQ(Q_HandlePivDevChange(false), 0u) << "a missing store is no failure of the call";
    EXPECT_TRUE(StoreFiles(".der").empty());
    EXPECT_EQ(Q_HandlePivDevChange(true), 0xE0600007u);
    CCertStore store;
    // A store name with path parts is refused even when the open may create a store, so it cannot
    // lead out of the store folder.
    EXPECT_EQ(store.Open("../MY", false), 0xE0600008u);
    EXPECT_EQ(store.Open("MY", true), 0xE0600008u) << "not made by an existing-only open";
    // The argument must be an entry's name; a path is turned down as an invalid argument.
    EXPECT_EQ(store.Delete("../../etc/passwd"), 0xE0603004u);
}

// A caller's certificate reaches the log ring as its first KY_LOG_VALUE_MAX
// bytes and its length, however long it is: an import and a parse.
TEST_F(QapiStoreTest, ACallersCertificateIsLoggedUpToTheValueCap)
{
    // Guarantees 32 more bytes behind the cap, which the last check searches for.
    ASSERT_GT(cert_.size(), KY_LOG_VALUE_MAX + 32);
    AcquireCurrentToken();
    // The import below writes to the card and needs the management key verified first.
    ASSERT_EQ(Q_PivAuthPin(KY_PIN_ID_ADMIN, conf_["secrets.piv_management_key"].c_str()), 0u);
    auto hex = [](const uint8_t* b, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += "0123456789ABCDEF"[b[i] >> 4], s += "0123456789ABCDEF"[b[i] & 15];
        return s;
    };
    // The calls capture the certificate, so they are held as std::function and go through the same
    // checks.
    const struct {
        const char* call;
        std::function<uint32_t()> run;
    } kCalls[] = {
        {"Q_PivImportOtherCert",
         [&] { return Q_PivImportOtherCert(0x9E, cert_.data(), uint32_t(cert_.size()), nullptr, 0, -1, -1); }},
        {"Q_CertParse",
         [&] {
             BlkEasyCertInfoTag info;
             return Q_CertParse(cert_.data(), uint32_t(cert_.size()), &info);
         }},
    };
    // Opened before the calls, so that the lines they write can be read from it.
    pivtest::LogLines ring;
    for (const auto& c : kCalls) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(c.run(), 0u);
        std::string text;
        for (const pivtest::LogLine& line : ring.Drain()) text += line.message + "\n";
        // The logged text is the hex of the first bytes followed by the full length: a 400-byte
        // certificate would end in "... (400 bytes)".
        EXPECT_NE(text.find(hex(cert_.data(), KY_LOG_VALUE_MAX) + "... (" + std::to_string(cert_.size()) + " bytes)"),
                  std::string::npos);
        // Looks for the 32 bytes right after the cap, which would be the first to appear if more
        // were logged.
        EXPECT_EQ(text.find(hex(cert_.data() + KY_LOG_VALUE_MAX, 32)), std::string::npos) << "more than the cap";
    }
}

}  // namespace
