/*
 * Answers the key's one-time-password commands: process() picks a handler from the command's
 * bytes, and the handler reads or changes the stored state and returns data with a status word.
 * While no password is set, records and seeds arrive encrypted to the device key and lists and
 * codes go out in the clear; once one is set, both travel through session_. A host then works in
 * order: key exchange, a full status request for a challenge, a proof over it, and only then codes
 * or writes, which lockedOut() guards. Handlers that alter stored state report it through
 * changed(), while session, unlock, challenges, list chunks and finger wait last until
 * powerDown().
 */
#include "OtpApplet.h"

#include <algorithm>

#include "OtpCodes.h"
#include "OtpCrypto.h"
#include "OtpRecord.h"

namespace simkey {

namespace {

namespace otpsw {
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNotFound = 0x6A83;
constexpr uint16_t kStoreFull = 0x6A84;
constexpr uint16_t kSecurity = 0x6982;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kBadSealing = 0x6988;
constexpr uint16_t kTriesLeft = 0x63C0;  // low nibble: tries left
constexpr uint16_t kFingerMismatch = 0x6300;
constexpr uint16_t kWaitingForFinger = 0x9100;
}  // namespace otpsw

// Vendor class, instruction C5, by P1.
constexpr uint8_t kInsVendor = 0xC5;
constexpr uint8_t kInsFingerPoll = 0x11;
constexpr uint8_t kInsGetChallenge = 0x84;
constexpr uint8_t kP1Seed = 0x00;
constexpr uint8_t kP1DeviceKey = 0x01;
constexpr uint8_t kP1Settings = 0x02;
constexpr uint8_t kP1Otp = 0x05;

constexpr uint8_t kModeTotp = 0x01;
constexpr uint8_t kModeHotp = 0x02;
constexpr uint8_t kModeAll = 0x03;
constexpr size_t kTimeBytes = 8;
// Limit on records joined into one list chunk, before sealing. A single longer record still goes
// out, alone in its chunk.
constexpr size_t kListChunk = 1024;

constexpr uint8_t kPasswordAlg = 0x07;
constexpr uint8_t kPasswordRecordTag = 0x64;
// Nine fixed bytes, a 16-byte IV and the 16-byte challenge encrypted: 9 + 16 + 16.
constexpr size_t kStatusBlock = 41;
constexpr size_t kChallenge = 16;
constexpr size_t kMaxSeed = 64;
// Longest wait inside one poll command; fingerDeadline_ bounds the whole wait across polls.
constexpr uint32_t kFingerSliceMs = 50;

// The fixed IV of the plain record write (the host uses the same value).
const Bytes kRecordIv{0x5B, 0x07, 0xE2, 0xC9, 0x4A, 0x1D, 0x68, 0xF3,
                      0xB0, 0x2E, 0x7C, 0x91, 0x4D, 0x6A, 0x83, 0xF1};

// The first four bytes give the upper half. The caller must have checked that eight bytes are
// there.
uint64_t readTime(const uint8_t* p) { return uint64_t(readU32(p)) << 32 | readU32(p + 4); }

// The input must hold at least 16 bytes, so a stored password hash may be passed only while a
// password is set.
Bytes digestPrefix(const Bytes& hash) { return Bytes(hash.begin(), hash.begin() + 16); }

}  // namespace

OtpApplet::OtpApplet(const DeviceConfig& cfg, PersistentState& state, UserPresence& presence,
                     std::function<void()> changed)
    : cfg_(cfg), state_(state), presence_(presence), changed_(std::move(changed)) {
    // Wall-clock seconds for the unlock timeout. The time for TOTP codes comes from the host in
    // the command, and the finger wait runs on the steady clock.
    clock_ = [] {
        return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
    };
}

// Forgets what belongs to one power cycle; accounts, password and remaining tries stay in state_.
void OtpApplet::powerDown() {
    session_.drop();
    unlocked_ = false;
    wipe(challenge_);
    challenge_.clear();
    wipe(lastChallenge_);
    lastChallenge_.clear();
    listChunks_.clear();
    fingerWait_ = false;
}

void OtpApplet::fieldLost() {
    // The flag holds the transport of the last successful key exchange, so losing the field ends
    // an NFC session and leaves one made another way alone.
    if (sessionOverNfc_) powerDown();
}

// Nullopt means the command is not one of this applet's and the caller must answer it. An unknown
// P2 under P1 05 is still answered here, with an error.
std::optional<Bytes> OtpApplet::process(const CommandApdu& cmd) {
    if (cmd.cla == 0x00 && cmd.ins == kInsGetChallenge) return getChallenge(cmd);
    if (cmd.cla != 0x80) return std::nullopt;
    if (cmd.ins == kInsFingerPoll && cmd.p1 == 0 && cmd.p2 == 0) return fingerPoll();
    if (cmd.ins != kInsVendor) return std::nullopt;
    if (cmd.p1 == kP1Seed && cmd.p2 == 0x00) return seedWrite(cmd);
    if (cmd.p1 == kP1DeviceKey && cmd.p2 == 0x00) return devicePublicKey();
    if (cmd.p1 == kP1Settings) {
        if (cmd.p2 == 0x01 || cmd.p2 == 0x02 || cmd.p2 == 0x04 || cmd.p2 == 0x06) return setting(cmd);
        if (cmd.p2 == 0x07) return fingerprintVerifySetting(cmd);
        if (cmd.p2 == 0x09) return withSw({uint8_t(cfg_.otpUnlockTimeoutS > 0 ? 1 : 0)}, sw::kOk);
        return std::nullopt;
    }
    if (cmd.p1 != kP1Otp) return std::nullopt;
    // Any other command under P1 05 drops a half-read list, so a later continuation cannot mix in
    // old chunks. It also gives calculateAll() an empty queue to fill.
    if (cmd.p2 != 0x01) listChunks_.clear();
    switch (cmd.p2) {
    case 0x00: return calculate(cmd);
    case 0x01: return listContinuation(cmd);
    case 0x02: return writeRecord(cmd);
    case 0x03: return accountInfo();
    case 0x04: return status(cmd);
    case 0x05: return setPassword(cmd);
    case 0x06: return unlockFamily(cmd);
    case 0x08: return changePassword(cmd);
    case 0x09: return keyExchange(cmd);
    default: return swOnly(sw::kIncorrectP1P2);
    }
}

// ---- protection gate and replies

std::optional<uint16_t> OtpApplet::lockedOut() {
    // Nullopt lets the command go on; otherwise the result is the status word to return. Without a
    // password there is nothing to unlock.
    if (!state_.otp.passwordSet) return std::nullopt;
    if (!session_.established() || !unlocked_) return otpsw::kSecurity;
    const int64_t timeout = cfg_.otpUnlockTimeoutS;
    // The time runs from the unlock, not from the last use: with a timeout of 300 and an unlock at
    // 1000, a command at 1299 passes and one at 1300 is refused. No timer runs; the flag falls
    // when the next guarded command asks. A timeout of 0 means no expiry.
    if (timeout > 0 && clock_() - unlockedAt_ >= timeout) {
        unlocked_ = false;
        return otpsw::kSecurity;
    }
    return std::nullopt;
}

// Data leaves in the clear only while no password is set. If sealing fails, the host gets an error
// and never the unsealed data.
Bytes OtpApplet::answer(const Bytes& data) const {
    if (!state_.otp.passwordSet) return withSw(data, sw::kOk);
    auto sealed = session_.sealReply(data);
    if (!sealed) return swOnly(otpsw::kSecurity);
    return withSw(*sealed, sw::kOk);
}

void OtpApplet::unlock() {
    unlocked_ = true;
    unlockedAt_ = clock_();
}

// Every outcome but a touch, a timeout included, counts as a refusal.
bool OtpApplet::waitTouch() { return presence_.waitTouch(nullptr, cfg_.userActionTimeoutMs) == WaitOutcome::Touched; }

// Issuer and name together identify an account. The pointer goes into the accounts vector, so
// adding or erasing an account makes it invalid.
OtpAccount* OtpApplet::findAccount(const std::string& issuer, const std::string& name) {
    for (auto& a : state_.otp.accounts)
        if (a.issuer == issuer && a.name == name) return &a;
    return nullptr;
}

// ---- codes and the list

Bytes OtpApplet::calculate(const CommandApdu& cmd) {
    const Bytes& d = cmd.data;
    // HOTP requests must carry the time field too, though its value is not used for them; the
    // account reference starts after it in both modes.
    if (d.size() < 1 + kTimeBytes) return swOnly(sw::kWrongLength);
    if (auto refused = lockedOut()) return swOnly(*refused);
    const uint64_t t = readTime(&d[1]);
    switch (d[0]) {
    case kModeAll:
        if (d.size() != 1 + kTimeBytes) return swOnly(sw::kWrongLength);
        return calculateAll(t);
    case kModeTotp: return calculateTotp(d, t);
    case kModeHotp: return calculateHotp(d);
    default: return swOnly(otpsw::kWrongData);
    }
}

Bytes OtpApplet::calculateAll(uint64_t t) {
    // Past this check at least one record exists, so no chunk is empty when its first byte is
    // marked below.
    if (state_.otp.accounts.empty()) return swOnly(otpsw::kNotFound);
    // Chunks start at record boundaries: the top bit of a chunk's first byte
    // (a record's type byte) says that more follows.
    Bytes chunk;
    for (const auto& a : state_.otp.accounts) {
        std::string code;
        // HOTP accounts are listed without a code because making one uses up a counter value, and
        // touch accounts because each code needs its own touch.
        const bool withCode = a.totp && !a.touch;
        if (withCode) code = otp::totpCode(a.sha256 ? otp::HashAlg::Sha256 : otp::HashAlg::Sha1, a.secret, t,
                                           a.period, a.digits);
        Bytes record = otp::encodeRecord(a, withCode ? &code : nullptr);
        // Three records of 400 bytes give chunks of 800 and 400, since 1200 would pass the limit.
        if (!chunk.empty() && chunk.size() + record.size() > kListChunk) {
            listChunks_.push_back(std::move(chunk));
            chunk.clear();
        }
        append(chunk, record);
    }
    listChunks_.push_back(std::move(chunk));
    // Marks every chunk but the last, so it must follow the final push. Sealing happens later, in
    // answer(), and so covers the mark.
    for (size_t i = 0; i + 1 < listChunks_.size(); ++i) listChunks_[i][0] |= 0x80;
    return listContinuation(CommandApdu{});
}

Bytes OtpApplet::listContinuation(const CommandApdu& cmd) {
    // A host may repeat the time here, but it has no effect: the codes were all computed when the
    // list was built.
    if (!cmd.data.empty() && cmd.data.size() != kTimeBytes) return swOnly(sw::kWrongLength);
    if (listChunks_.empty()) return swOnly(sw::kConditionsNotSatisfied);
    // Asked again for each chunk, because the unlock can expire between two of them.
    if (auto refused = lockedOut()) return swOnly(*refused);
    Bytes chunk = std::move(listChunks_.front());
    listChunks_.pop_front();
    return answer(chunk);
}

Bytes OtpApplet::calculateTotp(const Bytes& data, uint64_t t) {
    auto ref = otp::parseAccountRef(data, 1 + kTimeBytes);
    if (!ref) return swOnly(sw::kWrongLength);
    OtpAccount* a = findAccount(ref->issuer, ref->name);
    if (!a) return swOnly(otpsw::kNotFound);
    // A counter-based account has no code for a time, so it is refused before any touch is asked
    // for.
    if (!a->totp) return swOnly(sw::kConditionsNotSatisfied);
    if (a->touch && !waitTouch()) return swOnly(sw::kConditionsNotSatisfied);
    std::string code =
        otp::totpCode(a->sha256 ? otp::HashAlg::Sha256 : otp::HashAlg::Sha1, a->secret, t, a->period, a->digits);
    return answer(otp::encodeRecord(*a, &code));
}

Bytes OtpApplet::calculateHotp(const Bytes& data) {
    auto ref = otp::parseAccountRef(data, 1 + kTimeBytes);
    if (!ref) return swOnly(sw::kWrongLength);
    OtpAccount* a = findAccount(ref->issuer, ref->name);
    if (!a) return swOnly(otpsw::kNotFound);
    if (a->totp) return swOnly(sw::kConditionsNotSatisfied);
    if (a->touch && !waitTouch()) return swOnly(sw::kConditionsNotSatisfied);
    std::string code = otp::hotpCode(a->sha256 ? otp::HashAlg::Sha256 : otp::HashAlg::Sha1, a->secret, a->counter,
                                     a->digits);
    // The counter moves on and is reported before the reply is built: counter 7 yields the code
    // for 7 and leaves 8 stored. A reply that gets lost has still used its value, so no code is
    // handed out twice.
    ++a->counter;
    changed();
    // One length byte, then the digits: a 6-digit code makes a 7-byte reply.
    Bytes reply(1 + code.size());
    reply[0] = uint8_t(code.size());
    std::copy(code.begin(), code.end(), reply.begin() + 1);
    return answer(reply);
}

// ---- the store

Bytes OtpApplet::writeRecord(const CommandApdu& cmd) {
    // Stands before the lock check, because a user who forgot the password could not pass it.
    if (cmd.data.empty()) return reset();
    std::optional<Bytes> plain;
    if (state_.otp.passwordSet) {
        if (auto refused = lockedOut()) return swOnly(*refused);
        plain = session_.openSingle(cmd.data);
    } else {
        plain = openPlain(cmd.data, kRecordIv);
    }
    if (!plain) return swOnly(otpsw::kBadSealing);
    auto record = otp::parseRecord(*plain);
    wipe(*plain);
    if (!record) return swOnly(otpsw::kWrongData);
    // A record without a secret asks for deletion. Only issuer and name matter then, so the field
    // checks below are skipped.
    if (record->tail.empty()) return deleteAccount(record->issuer, record->name);

    OtpAccount a;
    a.totp = record->type == 1;
    a.sha256 = record->alg == otp::kAlgSha256;
    a.period = record->period;
    a.digits = record->digits;
    a.touch = record->touch == 1;
    a.issuer = record->issuer;
    a.name = record->name;
    a.secret = std::move(record->tail);
    // Type, algorithm and touch are checked on the raw record because the conversions above turn
    // unknown values into false: a type of 2 would otherwise pass as HOTP. The period must be
    // above zero only for TOTP, which divides the time by it.
    const bool valid = record->type <= 1 && (record->alg == otp::kAlgSha1 || record->alg == otp::kAlgSha256) &&
                       (!a.totp || a.period > 0) && a.digits >= 4 && a.digits <= 10 && record->touch <= 1 &&
                       !a.name.empty() && a.name.size() <= otp::kMaxText && a.issuer.size() <= otp::kMaxText &&
                       a.secret.size() <= otp::kMaxSecret;
    if (!valid) {
        wipe(a.secret);
        return swOnly(otpsw::kWrongData);
    }
    return addAccount(std::move(a));
}

Bytes OtpApplet::addAccount(OtpAccount account) {
    // The same issuer and name replaces the whole account, its counter included. The capacity
    // check applies only to new accounts, so replacing works in a full store.
    if (OtpAccount* existing = findAccount(account.issuer, account.name)) {
        // Assignment would release the old secret's memory without clearing it.
        wipe(existing->secret);
        *existing = std::move(account);
    } else {
        if (state_.otp.accounts.size() >= cfg_.otpCapacity) {
            wipe(account.secret);
            return swOnly(otpsw::kStoreFull);
        }
        state_.otp.accounts.push_back(std::move(account));
    }
    changed();
    return swOnly(sw::kOk);
}

Bytes OtpApplet::deleteAccount(const std::string& issuer, const std::string& name) {
    auto& accounts = state_.otp.accounts;
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const OtpAccount& a) { return a.issuer == issuer && a.name == name; });
    if (it == accounts.end()) return swOnly(otpsw::kNotFound);
    // Must come before erase(), which moves later accounts over this one or destroys it.
    wipe(it->secret);
    accounts.erase(it);
    changed();
    return swOnly(sw::kOk);
}

// Empties the store and removes the password: the way back for a user who
// forgot it. The keyboard slot is not part of the store.
Bytes OtpApplet::reset() {
    for (auto& a : state_.otp.accounts) wipe(a.secret);
    state_.otp.accounts.clear();
    state_.otp.passwordSet = false;
    wipe(state_.otp.passwordHash);
    state_.otp.passwordHash.clear();
    state_.otp.passwordLength = 0;
    state_.otp.passwordTries = maxTries();
    state_.otp.fingerprintProtect = false;
    // Ends the session as well, so a new password needs a new key exchange first. The device key
    // is kept, and a public key the host read earlier stays usable.
    powerDown();
    changed();
    return swOnly(sw::kOk);
}

Bytes OtpApplet::accountInfo() const {
    Bytes out;
    // Count, then capacity, sent unsealed whether or not the store is locked.
    appendU16(out, uint16_t(state_.otp.accounts.size()));
    appendU16(out, uint16_t(cfg_.otpCapacity));
    return withSw(out, sw::kOk);
}

// ---- plain form

const crypto::EcKey* OtpApplet::deviceKey() {
    // Made once and then cached: loaded from the stored scalar, or generated on first use and
    // stored so that the public key stays the same after a restart. A stored scalar that fails to
    // load gives null and is not replaced.
    if (deviceKey_) return &*deviceKey_;
    if (!state_.otp.deviceKey.empty()) {
        deviceKey_ = crypto::EcKey::fromPrivate(state_.otp.deviceKey);
    } else {
        deviceKey_ = crypto::EcKey::generate();
        if (deviceKey_) {
            state_.otp.deviceKey = deviceKey_->privateScalar();
            changed();
        }
    }
    return deviceKey_ ? &*deviceKey_ : nullptr;
}

Bytes OtpApplet::devicePublicKey() {
    const crypto::EcKey* key = deviceKey();
    if (!key) return swOnly(sw::kConditionsNotSatisfied);
    // X then Y, the same order in which openPlain() reads the sender's point.
    Bytes out = key->publicX();
    append(out, key->publicY());
    return withSw(out, sw::kOk);
}

// Opens data encrypted to the device key: the sender's public point (64 bytes), then AES-256-CBC
// blocks under the SHA-256 of the agreed secret. Every failure, from a bad length to bad padding,
// gives nullopt, and key material is wiped on the way.
std::optional<Bytes> OtpApplet::openPlain(const Bytes& data, const Bytes& iv) {
    constexpr size_t kPoint = 64;
    // At least one cipher block, and whole blocks only: 80 and 96 bytes pass, 88 does not.
    if (data.size() < kPoint + 16 || (data.size() - kPoint) % 16 != 0) return std::nullopt;
    const crypto::EcKey* key = deviceKey();
    if (!key) return std::nullopt;
    auto shared = key->agree(Bytes(data.begin(), data.begin() + 32), Bytes(data.begin() + 32, data.begin() + 64));
    if (!shared) return std::nullopt;
    Bytes recordKey = crypto::sha256(*shared);
    wipe(*shared);
    auto padded = crypto::aes256CbcDecrypt(recordKey, iv, Bytes(data.begin() + kPoint, data.end()));
    wipe(recordKey);
    if (!padded) return std::nullopt;
    auto plain = otp::pkcs7Unpad(*padded);
    wipe(*padded);
    return plain;
}

// ---- session and password

Bytes OtpApplet::status(const CommandApdu& cmd) {
    const OtpState& s = state_.otp;
    // The length asked for is Lc with as many zero bytes; a lone length byte
    // (80 C5 05 04 04) asks the same, and 00 alone the fingerprint state.
    const bool loneLength = cmd.data.empty() && cmd.hasLe && cmd.ne < 256;
    // Four data bytes ask for 4, and so does a lone Le of 04. A lone Le of 00 means 256, which is
    // no lone length here, so the empty data makes it 0.
    const size_t asked = loneLength ? cmd.ne : cmd.data.size();
    if (asked == 0) return withSw({uint8_t(state_.fingers.empty() ? 0 : 1), uint8_t(cfg_.maxUvRetries)}, sw::kOk);
    Bytes block{uint8_t(s.passwordSet ? kPasswordAlg : 0), uint8_t(s.passwordSet ? s.passwordTries : maxTries()),
                uint8_t(s.passwordSet ? s.passwordLength : 0), maxTries(), uint8_t(s.fingerprintProtect ? 1 : 0)};
    appendU16(block, cfg_.otpSessionVersion);
    appendU16(block, cfg_.otpSessionVersion == 1 ? cfg_.otpKeyId : 0);
    // Shorter requests create no challenge and leave a pending one valid.
    if (asked >= kStatusBlock) {
        // A fresh challenge for a password proof, under the session key.
        if (!session_.established()) return swOnly(sw::kConditionsNotSatisfied);
        auto ch = crypto::random(kChallenge);
        auto iv = crypto::random(16);
        if (!ch || !iv) return swOnly(sw::kConditionsNotSatisfied);
        auto sealed = session_.encryptRun(*iv, *ch);
        if (!sealed) return swOnly(sw::kConditionsNotSatisfied);
        // Replaced only once the new challenge is encrypted, so a failure keeps the old one. A
        // proof must answer the latest.
        wipe(challenge_);
        challenge_ = *ch;
        append(block, *iv);
        append(block, *sealed);
    }
    // A request for 4 gets the first four bytes; one for 60 gets 41, with no zero padding.
    block.resize(std::min(asked, block.size()));
    return withSw(block, sw::kOk);
}

Bytes OtpApplet::keyExchange(const CommandApdu& cmd) {
    if (cmd.data.size() != 64) return swOnly(sw::kWrongLength);
    auto reply = session_.exchange(cmd.data, cfg_.otpSigningKey);
    if (!reply) return swOnly(otpsw::kWrongData);
    sessionOverNfc_ = overNfc_;
    // A new session starts locked.
    unlocked_ = false;
    // The pending challenge was given out under the former session.
    wipe(challenge_);
    challenge_.clear();
    return withSw(*reply, sw::kOk);
}

Bytes OtpApplet::setPassword(const CommandApdu& cmd) {
    if (!session_.established()) return swOnly(otpsw::kSecurity);
    if (state_.otp.passwordSet) return swOnly(sw::kConditionsNotSatisfied);
    auto record = session_.openSingle(cmd.data);
    if (!record) return swOnly(otpsw::kBadSealing);
    const Bytes& r = *record;
    // Layout: algorithm, a byte not checked here, length, password. Four password bytes make a
    // 7-byte record whose third byte is 4; an empty password is refused.
    if (r.size() < 4 || r[0] != kPasswordAlg || r[2] != r.size() - 3) {
        wipe(*record);
        return swOnly(otpsw::kWrongData);
    }
    OtpState& s = state_.otp;
    s.passwordHash = crypto::sha256(r.data() + 3, r.size() - 3);
    s.passwordLength = r[2];
    s.passwordTries = maxTries();
    s.passwordSet = true;
    wipe(*record);
    // The host has just supplied the password, so no separate proof is asked for.
    unlock();
    changed();
    return swOnly(sw::kOk);
}

uint16_t OtpApplet::wrongPassword() {
    OtpState& s = state_.otp;
    // The test keeps the unsigned count from wrapping round at zero.
    if (s.passwordTries > 0) --s.passwordTries;
    unlocked_ = false;
    changed();
    if (s.passwordTries == 0) return otpsw::kBlocked;
    // Three tries left give 63C3. The nibble holds at most 15, so 20 left reads as 63CF.
    return uint16_t(otpsw::kTriesLeft | std::min<uint8_t>(s.passwordTries, 0x0F));
}

Bytes OtpApplet::changePassword(const CommandApdu& cmd) {
    if (!session_.established()) return swOnly(otpsw::kSecurity);
    OtpState& s = state_.otp;
    if (!s.passwordSet) return swOnly(sw::kConditionsNotSatisfied);
    // Once the tries are used up, even the right old password is refused; only reset() or a
    // successful proof path could restore the count, and proofs are blocked as well.
    if (s.passwordTries == 0) return swOnly(otpsw::kBlocked);
    auto opened = session_.openPaired(cmd.data);
    if (!opened) return swOnly(otpsw::kBadSealing);
    auto& [newRecord, oldDigest] = *opened;
    const bool match = crypto::equal(oldDigest, digestPrefix(s.passwordHash));
    wipe(oldDigest);
    auto record = otp::pkcs7Unpad(newRecord);
    wipe(newRecord);
    // Judged before the new record's form, so a wrong old password costs a try even when the new
    // record is malformed.
    if (!match) return swOnly(wrongPassword());
    if (!record) return swOnly(otpsw::kWrongData);
    const Bytes& r = *record;
    // Three zero bytes, in place of a password record, remove the password.
    const bool removal = r.size() == 3 && r[0] == 0 && r[1] == 0 && r[2] == 0;
    const bool valid = removal || (r.size() >= 4 && r[0] == kPasswordAlg && r[2] == r.size() - 3);
    if (!valid) {
        wipe(*record);
        return swOnly(otpsw::kWrongData);
    }
    s.passwordTries = maxTries();
    if (removal) {
        s.passwordSet = false;
        wipe(s.passwordHash);
        s.passwordHash.clear();
        s.passwordLength = 0;
        s.fingerprintProtect = false;
        unlocked_ = false;
    } else {
        s.passwordHash = crypto::sha256(r.data() + 3, r.size() - 3);
        s.passwordLength = r[2];
        unlock();
    }
    wipe(*record);
    changed();
    return swOnly(sw::kOk);
}

// The length selects the action: one byte locks or starts the finger wait, 32 bytes are IV and
// proof, and 48 add an encrypted fingerprint switch.
Bytes OtpApplet::unlockFamily(const CommandApdu& cmd) {
    const Bytes& d = cmd.data;
    if (d.size() == 1) {
        if (d[0] == 0x00) {
            unlocked_ = false;
            return swOnly(sw::kOk);
        }
        if (d[0] == 0x01) return openByFinger();
        return swOnly(otpsw::kWrongData);
    }
    if (d.size() == 32) {
        auto refused = checkProof(Bytes(d.begin(), d.begin() + 16), Bytes(d.begin() + 16, d.end()));
        return swOnly(refused ? *refused : sw::kOk);
    }
    if (d.size() == 48) return proveAndSwitch(d);
    return swOnly(sw::kWrongLength);
}

std::optional<uint16_t> OtpApplet::checkProof(const Bytes& iv, const Bytes& proofCipher) {
    if (!session_.established()) return otpsw::kSecurity;
    const OtpState& s = state_.otp;
    if (!s.passwordSet || challenge_.size() != kChallenge) return sw::kConditionsNotSatisfied;
    if (s.passwordTries == 0) return otpsw::kBlocked;
    // Taken before the proof is looked at, so a failed attempt also needs a new status request.
    Bytes ch = std::move(challenge_);
    challenge_.clear();  // one proof per challenge
    auto proof = session_.decryptRun(iv, proofCipher);
    // The key computes the proof itself and compares: the challenge encrypted under the password's
    // hash, with an IV from the challenge's own digest. The password never has to be sent for an
    // unlock.
    auto expected = crypto::aes256CbcEncrypt(s.passwordHash, digestPrefix(crypto::sha256(ch)), ch);
    wipe(ch);
    // A decryption failure costs no try; only a proof that differs does.
    if (!proof || !expected) return otpsw::kBadSealing;
    if (!crypto::equal(*proof, *expected)) return wrongPassword();
    state_.otp.passwordTries = maxTries();
    changed();
    unlock();
    return std::nullopt;
}

Bytes OtpApplet::proveAndSwitch(const Bytes& d) {
    Bytes iv(d.begin(), d.begin() + 16);
    // A good proof unlocks the store at once, and it stays unlocked even if the switch block then
    // turns out malformed.
    if (auto refused = checkProof(iv, Bytes(d.begin() + 16, d.begin() + 32))) return swOnly(*refused);
    // Decrypted as a run of its own from the same IV, not chained to the proof block.
    auto padded = session_.decryptRun(iv, Bytes(d.begin() + 32, d.end()));
    auto enable = padded ? otp::pkcs7Unpad(*padded) : std::nullopt;
    if (!enable || enable->size() != 1) return swOnly(otpsw::kWrongData);
    state_.otp.fingerprintProtect = (*enable)[0] != 0;
    changed();
    return swOnly(sw::kOk);
}

// ---- fingerprint unlock: the first command starts the wait, polls follow

Bytes OtpApplet::openByFinger() {
    if (!session_.established()) return swOnly(otpsw::kSecurity);
    if (!state_.otp.passwordSet || !state_.otp.fingerprintProtect) return swOnly(sw::kConditionsNotSatisfied);
    fingerWait_ = true;
    // Fixed at the start; polls do not extend it. With a limit of 10 seconds, up to about 200 full
    // slices fit.
    fingerDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.userActionTimeoutMs);
    return swOnly(otpsw::kWaitingForFinger);
}

Bytes OtpApplet::fingerPoll() {
    if (!fingerWait_) return swOnly(sw::kConditionsNotSatisfied);
    switch (presence_.waitFinger(nullptr, kFingerSliceMs)) {
    case WaitOutcome::FingerMatched:
        fingerWait_ = false;
        unlock();
        return swOnly(sw::kOk);
    case WaitOutcome::FingerMismatched:
        // A wrong finger ends the wait, so the host must start again with the unlock command. The
        // password tries are not touched.
        fingerWait_ = false;
        return swOnly(otpsw::kFingerMismatch);
    case WaitOutcome::TimedOut:
        // An empty slice is not a failure: until the deadline the host is told to poll again.
        if (std::chrono::steady_clock::now() < fingerDeadline_) return swOnly(otpsw::kWaitingForFinger);
        fingerWait_ = false;
        return swOnly(sw::kConditionsNotSatisfied);
    default:
        fingerWait_ = false;
        return swOnly(sw::kConditionsNotSatisfied);
    }
}

// ---- keyboard HOTP slot and its settings

Bytes OtpApplet::seedWrite(const CommandApdu& cmd) {
    std::optional<Bytes> payload;
    if (state_.otp.passwordSet) {
        if (auto refused = lockedOut()) return swOnly(*refused);
        payload = session_.openSingle(cmd.data);
    } else {
        payload = openPlain(cmd.data, Bytes(16, 0));
    }
    if (!payload) return swOnly(otpsw::kBadSealing);
    const Bytes& p = *payload;
    // Layout: flags, length, seed. A 20-byte seed makes a 22-byte payload whose second byte is 20.
    if (p.size() < 2 || p[1] != p.size() - 2 || p[1] > kMaxSeed) {
        wipe(*payload);
        return swOnly(otpsw::kWrongData);
    }
    OtpState& s = state_.otp;
    wipe(s.seed);
    s.seed.assign(p.begin() + 2, p.end());
    // A length of zero empties the slot, and its flags go with it.
    s.seedFlags = s.seed.empty() ? 0 : p[0];
    // A counter belongs to its seed, so each write starts it over.
    s.seedCounter = 0;
    wipe(*payload);
    changed();
    return swOnly(sw::kOk);
}

// Random bytes for the host, e.g. a keyboard seed made on the key.
Bytes OtpApplet::getChallenge(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(sw::kIncorrectP1P2);
    if (!cmd.hasLe || !cmd.data.empty() || cmd.ne > 256) return swOnly(sw::kWrongLength);
    auto bytes = crypto::random(cmd.ne);
    if (!bytes) return swOnly(sw::kConditionsNotSatisfied);
    wipe(lastChallenge_);
    // Kept for fingerprintVerifySetting(), which needs at least 16 bytes; a shorter request
    // replaces the old challenge and leaves that setting refused.
    lastChallenge_ = *bytes;
    return withSw(*bytes, sw::kOk);
}

// E (16 bytes) then the state byte. E proves the FIDO PIN token: the last
// challenge under AES-256-CBC, zero IV, key SHA-256(token)[0..15] twice.
Bytes OtpApplet::fingerprintVerifySetting(const CommandApdu& cmd) {
    if (cmd.data.size() != kChallenge + 1) return swOnly(sw::kWrongLength);
    Bytes ch = std::move(lastChallenge_);
    lastChallenge_.clear();  // one setting per challenge
    std::optional<Bytes> token = pinToken_ ? pinToken_() : std::nullopt;
    if (ch.size() < kChallenge || !token) {
        wipe(ch);
        return swOnly(sw::kConditionsNotSatisfied);
    }
    Bytes key = digestPrefix(crypto::sha256(*token));
    // Appends a copy, since growing a vector from its own contents could read freed memory. 16 +
    // 16 bytes make the 32 of an AES-256 key.
    append(key, Bytes(key));
    wipe(*token);
    // Only the first 16 bytes count when the host asked for more.
    auto expected = crypto::aes256CbcEncrypt(key, Bytes(16, 0), Bytes(ch.begin(), ch.begin() + kChallenge));
    wipe(key);
    wipe(ch);
    if (!expected || !crypto::equal(*expected, Bytes(cmd.data.begin(), cmd.data.begin() + kChallenge)))
        return swOnly(otpsw::kSecurity);
    state_.otp.fingerprintVerify = cmd.data[kChallenge] != 0;
    changed();
    return swOnly(sw::kOk);
}

Bytes OtpApplet::setting(const CommandApdu& cmd) {
    if (cmd.data.size() != 1) return swOnly(sw::kWrongLength);
    OtpState& s = state_.otp;
    const uint8_t v = cmd.data[0];
    switch (cmd.p2) {
    // Only the low three bits are kept: FF is stored as 07.
    case 0x01: s.interfacesOff = v & 0x07; break;
    case 0x02: s.autoEnterOff = v; break;
    case 0x04: s.keyboardItem04 = v; break;
    // This is P2 06, the one other value process() lets through.
    default: s.numericKeypad = v; break;
    }
    changed();
    return swOnly(sw::kOk);
}

}  // namespace simkey
