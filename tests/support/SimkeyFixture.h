// Test fixture: a private pcscd whose readers hold the simulated key, and the
// simkey daemon serving its HID bus, for one test suite.
//
//   std::string error;
//   auto env = kytest::SimkeyFixture::start({}, &error);   // ASSERT_TRUE(env) << error;
//   ... PC/SC calls reach the private pcscd, HID calls the key's socket ...
//   env->control("touch");                                 // the person at the key
//   env.reset();                                           // stops both, removes the folder
//
// start() sets PCSCLITE_CSOCK_NAME and KY_SIMKEY_SOCKET in this process. The
// PC/SC client library reads its socket name once per process, so the name
// it gets is a per-process link that each fixture points at its own pcscd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kytest {

class PortBlock;

// KYTEST_READERS=vpcd puts every fixture's readers on Debian's vpcd, which
// pcscd polls, in place of simkey's own driver: to compare a suite's time or
// what it sees.
bool ReadersOnVpcdByDefault();

struct SimkeyOptions {
    bool pcscd = true;        // private pcscd with the key's reader and an external reader
    bool hid = true;          // the simulated HID bus
    bool autoTouch = false;   // every touch or finger request is answered at once
    bool fsCard = false;      // with pcscd: a third reader holding the file-system card
    bool nfcCard = true;      // with pcscd: the key also on the external (NFC) reader; without,
                              // that reader stays empty and the key's PIV card is seen once
    bool vpcdReaders = ReadersOnVpcdByDefault();  // with pcscd: the readers on Debian's vpcd
                                                   // driver in place of simkey's own
    std::string statePath;    // empty: the key forgets everything when stopped
    std::string configPath;   // empty: the build's ky-device.conf
    std::string keyConfigPath;  // the key's own file; empty: the build's simkey.conf
};

class SimkeyFixture {
public:
    static std::unique_ptr<SimkeyFixture> start(const SimkeyOptions& options = {}, std::string* error = nullptr);
    ~SimkeyFixture();

    const std::string& dir() const { return dir_; }
    std::string pcscSocket() const;     // what PCSCLITE_CSOCK_NAME names
    std::string hidSocket() const;      // what KY_SIMKEY_SOCKET names
    std::string controlSocket() const;
    const std::string& configPath() const { return configPath_; }
    const std::string& keyConfigPath() const { return keyConfigPath_; }
    // Reader names as pcscd lists them (the configured name and " 00 00").
    const std::string& keyReader() const { return keyReader_; }
    const std::string& nfcReader() const { return nfcReader_; }
    // The file-system card's reader (empty without the fsCard option).
    const std::string& fsReader() const { return fsReader_; }
    uint16_t keyReaderPort() const { return basePort_; }
    uint16_t nfcReaderPort() const { return uint16_t(basePort_ + 2); }
    bool nfcCard() const { return nfcCard_; }
    uint16_t fsReaderPort() const { return uint16_t(basePort_ + 4); }

    // Sends one control command to simkey; the reply line(s), or "ERR ..." when unreachable.
    std::string control(const std::string& command) const;
    // Waits on pcscd's events until the reader shows (or no longer shows) a
    // card; false after timeoutMs.
    bool waitForCard(const std::string& reader, bool present, int timeoutMs = 20000) const;
    // Resets the card in a reader as a PC/SC client can (other handles then see a reset).
    bool resetCard(const std::string& reader) const;

private:
    SimkeyFixture() = default;
    bool launch(const SimkeyOptions& options, std::string* error);
    bool writeReaderConfig(bool vpcd, std::string* error);
    bool startPcscd(std::string* error);
    void stop();

    std::string dir_;
    std::string linkDir_;
    std::string configPath_;
    std::string keyConfigPath_;
    std::string keyReader_;
    std::string nfcReader_;
    std::string fsReader_;
    bool nfcCard_ = false;  // the key is on the NFC reader (pcscd and the option)
    uint16_t basePort_ = 0;
    std::unique_ptr<PortBlock> ports_;  // the readers' ports, held while pcscd runs
    pid_t pcscd_ = -1;
    pid_t simkey_ = -1;
};

}  // namespace kytest
