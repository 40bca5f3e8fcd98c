// The maker's file-system applet (AID F0 00 00 03 43 4E 47 01), the only
// applet of the file-system card. Its commands are split by concern:
//   FsApplet.cpp        dispatch, secure messaging, GET INFO, label,
//                       challenge, device authentication, reset
//   FsApplications.cpp  applications and their two PINs
//   FsFiles.cpp         directories and files
//   FsContainers.cpp    key containers, key generation and import
//   FsKeyUse.cpp        private-key operations
//   FsSessionKeys.cpp   session keys and the temporary key pair
// Applications, files, containers and keys live in FsState (the key's state
// file); logins, challenges, the secure-messaging session, the temporary key
// pair and session keys are volatile and end with a card reset.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "../apdu/Applets.h"
#include "FsConfig.h"
#include "FsKey.h"
#include "FsSecureChannel.h"
#include "FsState.h"

namespace simkey {

namespace fssw {
constexpr uint16_t kAuthFailed = 0x6300;
constexpr uint16_t kSecurityStatus = 0x6982;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kConditions = 0x6985;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNoMemory = 0x6A84;
constexpr uint16_t kBadP1P2 = 0x6A86;
constexpr uint16_t kNotFound = 0x6A88;
constexpr uint16_t kExists = 0x6A89;      // an application or a container
constexpr uint16_t kDirNotEmpty = 0x6A8E;
constexpr uint16_t kFileExists = 0x6A92;  // a file or a directory
constexpr uint16_t kNoContainer = 0x6A91;
constexpr uint16_t kNoFile = 0x6A93;
constexpr uint16_t kMoreData = 0x6A9E;
constexpr uint16_t kWrongOffset = 0x6B00;
}  // namespace fssw

class FsApplet : public Applet {
public:
    // changed is called after each change of state.
    FsApplet(FsConfig cfg, FsState& state, std::function<void()> changed);

    const Bytes& aid() const override;
    Bytes selectResponse() const override { return {}; }
    Bytes process(const CommandApdu& cmd) override;
    void cardReset() override;

    // Test controls: end the secure-messaging session (the next wrapped
    // command gets 6FD8); accept SM-marked commands sent plain.
    void dropSession() { channel_.end(); }
    void setSmRequired(bool on) { cfg_.smRequired = on; }
    // One line for simkeyctl: session, and per application its PIN tries,
    // files and containers.
    std::string summary() const;

private:
    using Handler = Bytes (FsApplet::*)(const CommandApdu&);
    struct Command {
        uint8_t ins;
        bool sm;  // travels in secure messaging
        Handler handler;
    };
    static const Command kCommands[];

    Bytes dispatch(const CommandApdu& cmd, bool wrapped);
    Bytes secureMessaging(const CommandApdu& cmd);

    // Card.
    Bytes getInfo(const CommandApdu& cmd);
    Bytes setLabel(const CommandApdu& cmd);
    Bytes getChallenge(const CommandApdu& cmd);
    Bytes deviceAuth(const CommandApdu& cmd);

    // Applications and PINs.
    Bytes createApplication(const CommandApdu& cmd);
    Bytes deleteApplication(const CommandApdu& cmd);
    Bytes openApplication(const CommandApdu& cmd);
    Bytes pinState(const CommandApdu& cmd);
    Bytes verify(const CommandApdu& cmd);
    Bytes changePin(const CommandApdu& cmd);
    Bytes logout(const CommandApdu& cmd);
    uint16_t checkCryptogram(FsApplication& app, uint8_t ref, const Bytes& cryptogram);

    // Files.
    Bytes createFile(const CommandApdu& cmd);
    Bytes deleteFile(const CommandApdu& cmd);
    Bytes fileInfo(const CommandApdu& cmd);
    Bytes enumFiles(const CommandApdu& cmd);
    Bytes readBinary(const CommandApdu& cmd);
    Bytes updateBinary(const CommandApdu& cmd);
    enum class Right { Read, Write };
    bool allowed(const FsApplication& app, uint32_t access, Right right) const;
    size_t memoryUsed() const;

    // Containers and keys.
    Bytes createContainer(const CommandApdu& cmd);
    Bytes openContainer(const CommandApdu& cmd);
    Bytes deleteContainer(const CommandApdu& cmd);
    Bytes containerInfo(const CommandApdu& cmd);
    Bytes deleteKey(const CommandApdu& cmd);
    Bytes generateRsa(const CommandApdu& cmd);
    Bytes generateEc(const CommandApdu& cmd);
    Bytes readPublicKey(const CommandApdu& cmd);
    Bytes importKeyPair(const CommandApdu& cmd);
    Bytes storeImported(FsContainer& c, int spec, uint8_t type, uint8_t curveCode, uint32_t bits, const Bytes& key,
                        const Bytes& encrypted);

    // Private-key use.
    Bytes rsaPrivate(const CommandApdu& cmd);
    Bytes eccSign(const CommandApdu& cmd);
    Bytes ecdh(const CommandApdu& cmd);

    // Session keys and the temporary key pair.
    Bytes generateTemporary(const CommandApdu& cmd);
    Bytes importSessionKey(const CommandApdu& cmd);
    Bytes destroySessionKey(const CommandApdu& cmd);
    Bytes decryptInit(const CommandApdu& cmd);
    Bytes decryptUpdate(const CommandApdu& cmd);

    // Lookups shared by the commands.
    FsApplication* application(uint16_t handle);
    FsContainer* container(FsApplication& app, uint16_t handle);
    std::optional<uint16_t> newHandle();
    bool userVerified(const FsApplication& app) const { return logins_.count(app.handle) && logins_.at(app.handle)[1]; }
    bool soVerified(const FsApplication& app) const { return logins_.count(app.handle) && logins_.at(app.handle)[0]; }
    std::optional<fskey::Key> privateKey(const FsContainer& c, int spec) const;

    void changed() {
        if (changed_) changed_();
    }

    FsConfig cfg_;
    FsState& state_;
    std::function<void()> changed_;

    // Volatile: ends with a card reset.
    fssm::Channel channel_;
    std::map<uint16_t, std::array<bool, 2>> logins_;  // by application handle: SO, user
    Bytes challenge_;                                 // the last one issued, until used
    bool deviceAuthenticated_ = false;
    std::optional<fskey::Key> temporary_;
    struct PendingImport {
        uint16_t app = 0, cnt = 0;
        int spec = 0;
        Bytes sessionKey;
    };
    std::optional<PendingImport> pendingImport_;
    struct SessionKey {
        uint32_t owner = 0;  // application << 16 | container (FFFF: the temporary key's)
        uint32_t algorithm = 0;
        Bytes key;
        uint8_t mode = 0;  // 0: no decryption started; 1 ECB, 2 CBC
        Bytes iv;
    };
    std::map<uint16_t, SessionKey> sessionKeys_;
    uint16_t nextKeyId_ = 1;
};

}  // namespace simkey
