// CTokenBase: what both token classes share. The card lock, change
// detection through the shared block's event counters, the shared block
// itself (opened at connect), Connect, the frame of every operation, and one
// answer for every operation a token class does not offer
// (KY_ERR_NOT_SUPPORTED).
//
// Lock rules: the token lock is IDevice::Lock (device mutex in the process,
// PC/SC transaction across processes), and for a block shared by the readers
// of one card (TokenShmSpec::anyReader) the block's section mutex after it. Functions named *_InLock, and
// SetEvent / GetEvent / OnDataChange, run with it held and never take it
// again; every other operation takes it itself, once, through the frame
// below (TokenOp, TokenOpSteps) or the one lock holder (CTokenLock, Locked).
// An operation that another one calls has an _InLock form whose frame runs
// with TokenHold::Held.
#pragma once
#include <stdint.h>
#include <utility>

#include "KyLog.h"
#include "KyShareMem.h"
#include "MiniApi_i.h"
#include "MiniResult.h"
#include "MiniFileCache.h"
#include "TokenShm.h"

namespace ViZevuDorera {

// How a token class lays out and names its shared block.
struct TokenShmSpec {
    const char* nameFormat;   // "MDPivToken_%08x_%s" or "MDToken_%08x_%s"
    const char* connectName;  // qualified name of the class's Connect, for the log
    uint32_t cacheOffset;     // where the file cache region starts
    bool reuseCache;          // a reused block keeps its file cache
    bool keepXTokenWords;     // the words at 308 and 312 survive a re-initialisation
    // The name identifies the card itself: one block whichever reader shows
    // the card, with the card-event count of each reader at readerTable (an
    // array of KY_SHM_READERS TokenShmReader), and changes to it serialised
    // by the section's mutex as well, since each reader has its own
    // transaction.
    bool anyReader = false;
    uint32_t readerTable = 0;
    // From this offset on the block survives a re-initialisation that was
    // due to its age alone, when the reader's card-event count shows that
    // the card never left since; the token class then checks what it kept
    // (BlockContentKept). 0: nothing survives.
    uint32_t keptFrom = 0;
    // The block outlives its last process, so the next one finds its cache;
    // only for a block that holds no session key. layoutAt is where its
    // layout mark sits: a kept block with another mark, left by a build
    // with another layout, is formatted afresh.
    bool keptBetweenProcesses = false;
    uint32_t layoutAt = 0;
    uint32_t layoutMark = 0;
};

class CTokenBase;

// How an operation comes by the token lock: it takes it, or its caller (an
// operation that calls another one) holds it already.
enum class TokenHold { Take, Held };

// The token lock (with change detection) for one scope, given back on every
// path, also when something throws.
class CTokenLock {
public:
    // Later: nothing is held until Take(); Held: the caller holds the lock,
    // Take() succeeds and nothing is given back.
    enum Start { Now, Later, Held };
    explicit CTokenLock(CTokenBase& token, Start start = Now);
    ~CTokenLock();
    CTokenLock(const CTokenLock&) = delete;
    CTokenLock& operator=(const CTokenLock&) = delete;
    // Takes the lock (once).
    KyResult Take();
    KyResult Result() const { return m_result; }

private:
    CTokenBase& m_token;
    bool m_locked = false;
    bool m_tried = false;
    bool m_taken = false;  // by this holder: given back at the end
    KyResult m_result = KY_ERR_NO_DEVICE;
};

// The device lock alone (no change detection) for one scope: taken with no
// time limit, given back on every path. Connect, Disconnect, the shared
// block's set-up and the change check run under it.
class CDeviceLock {
public:
    explicit CDeviceLock(IDevice* device) : m_device(device) { m_result = device->Lock(0xFFFFFFFFu, &m_locked); }
    ~CDeviceLock() { m_device->Unlock(&m_locked); }
    CDeviceLock(const CDeviceLock&) = delete;
    CDeviceLock& operator=(const CDeviceLock&) = delete;
    KyResult Result() const { return m_result; }

private:
    IDevice* m_device;
    bool m_locked = false;
    KyResult m_result;
};

class CTokenBase : public IMiniToken {
public:
    CTokenBase();
    ~CTokenBase() override;

    const char* GetDeviceName() override;
    KyResult DetectDataChange() override;
    KyResult Lock(bool* pbLocked, uint32_t timeoutMs) override;
    KyResult Unlock(bool bLocked) override;
    KyResult LockEx(bool* pbLocked, bool bDetect, uint32_t timeoutMs);

    // Called by Lock with the pending event bits; with the token lock held.
    virtual KyResult OnDataChange(uint32_t bits);
    // Called by Lock when the card lost its state since the token last
    // looked (the device's reset count moved); with the token lock held. A
    // token class drops what it kept of the card and moves its shared change
    // stamp, so every other process drops its copies too.
    virtual void OnCardReset_InLock() {}
    // Connects the token to the card in the device (the factory's call): the
    // device lock for the whole connect, a token already connected refused,
    // the token class's own steps (Connect_InLock), and after their failure
    // the token as it was. A class without ConnectName does not connect.
    virtual KyResult Connect(IDevice* device, PFN_MINI_EVENT_CALLBACK callback);
    // Lets go of the card (the token's destructor calls it): under the device
    // lock, the token class's own steps (Disconnect_InLock), the shared block
    // closed, then DropDevice_InLock. Without a device there is nothing to do.
    KyResult Disconnect();

    uint32_t GetTokenType() override { return 0; }
    bool IsSupportSKey() override { return false; }
    KyResult SetProperty(uint32_t, const void*, uint32_t, uint32_t) override { return NotSupported("SetProperty"); }
    KyResult GetProperty(uint32_t, void*, uint32_t*, uint32_t) override { return NotSupported("GetProperty"); }
    KyResult GetDevInfo(BlkPivDevInfoTag*) override { return NotSupported("GetDevInfo"); }
    KyResult FormatDev(const char*, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override { return NotSupported("FormatDev"); }
    KyResult Personalize(const uint8_t*, uint32_t) override { return NotSupported("Personalize"); }
    KyResult AuthPin(uint32_t, const uint8_t*, uint32_t) override { return NotSupported("AuthPin"); }
    KyResult AuthResponse(uint32_t, const uint8_t*, uint32_t) override { return NotSupported("AuthResponse"); }
    KyResult ChangePin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t, uint8_t) override { return NotSupported("ChangePin"); }
    KyResult UnblockPin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t) override { return NotSupported("UnblockPin"); }
    KyResult ChangePinResponse(uint32_t, const uint8_t*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t) override { return NotSupported("ChangePinResponse"); }
    KyResult DeAuth(uint32_t) override { return NotSupported("DeAuth"); }
    KyResult GetAuthState(uint32_t*) override { return NotSupported("GetAuthState"); }
    KyResult GetPinInfo(uint32_t, BlkPinInfoTag*, bool) override { return NotSupported("GetPinInfo"); }
    KyResult MDCreateDirectory(const char*, uint32_t) override { return NotSupported("MDCreateDirectory"); }
    KyResult MDDeleteDirectory(const char*) override { return NotSupported("MDDeleteDirectory"); }
    KyResult MDCreateFile(const char*, const char*, uint32_t, uint32_t) override { return NotSupported("MDCreateFile"); }
    KyResult MDDeleteFile(const char*, const char*) override { return NotSupported("MDDeleteFile"); }
    KyResult MDReadFile(const char*, const char*, uint8_t*, uint32_t*) override { return NotSupported("MDReadFile"); }
    KyResult MDWriteFile(const char*, const char*, const uint8_t*, uint32_t) override { return NotSupported("MDWriteFile"); }
    KyResult MDGetFileInfo(const char*, const char*, uint32_t*, uint32_t*) override { return NotSupported("MDGetFileInfo"); }
    KyResult MDEnumFiles(const char*, char*, uint32_t*) override { return NotSupported("MDEnumFiles"); }
    KyResult UpdateCardcf(bool, bool, bool) override { return NotSupported("UpdateCardcf"); }
    KyResult CntList(uint8_t*, uint32_t*) override { return NotSupported("CntList"); }
    KyResult GetCntInfoBySlot(uint8_t, BlkCntCertInfoTag*) override { return NotSupported("GetCntInfoBySlot"); }
    KyResult CntFind(const char*, bool*, uint8_t*) override { return NotSupported("CntFind"); }
    KyResult CntCreate(const char*, uint8_t*, uint8_t) override { return NotSupported("CntCreate"); }
    KyResult CntGetInfo(uint8_t, BlkCntInfoTag*) override { return NotSupported("CntGetInfo"); }
    KyResult CntGetInfoExt(uint8_t, BlkCntCertInfoTag*) override { return NotSupported("CntGetInfoExt"); }
    KyResult MDCntCheckKey(uint8_t, uint32_t) override { return NotSupported("MDCntCheckKey"); }
    KyResult CntDelete(uint8_t, uint32_t) override { return NotSupported("CntDelete"); }
    KyResult CntDeleteExt(uint8_t, uint32_t) override { return NotSupported("CntDeleteExt"); }
    KyResult MDCntDeleteKeyPair(uint8_t) override { return NotSupported("MDCntDeleteKeyPair"); }
    KyResult CntGenKeyPair(uint8_t, uint32_t, uint32_t, KyKeyBlob*) override { return NotSupported("CntGenKeyPair"); }
    KyResult CntGenKeyPairExt(uint8_t, uint32_t, uint32_t, uint32_t, uint32_t, KyKeyBlob*) override { return NotSupported("CntGenKeyPairExt"); }
    KyResult MDCntGenKeyPair(uint8_t, uint32_t, uint32_t, KyKeyBlob*) override { return NotSupported("MDCntGenKeyPair"); }
    KyResult GenTempKeyPair(uint32_t, KyKeyBlob*) override { return NotSupported("GenTempKeyPair"); }
    KyResult CntImportKeyPair(uint8_t, uint32_t, const KyKeyBlob*, uint8_t) override { return NotSupported("CntImportKeyPair"); }
    KyResult CntImportKeyPairExt(uint8_t, uint32_t, const KyKeyBlob*, uint32_t, uint32_t, uint8_t) override { return NotSupported("CntImportKeyPairExt"); }
    KyResult MDCntImportKeyPair(uint8_t, uint32_t, const KyKeyBlob*) override { return NotSupported("MDCntImportKeyPair"); }
    KyResult CntReadPubKey(uint8_t, uint32_t, KyKeyBlob*) override { return NotSupported("CntReadPubKey"); }
    KyResult CntReadPubKey(uint8_t, uint32_t*, KyKeyBlob*, KyKeyBlob*) override { return NotSupported("CntReadPubKey"); }
    KyResult CntReadCert(uint8_t, uint32_t, uint8_t*, uint32_t*) override { return NotSupported("CntReadCert"); }
    KyResult CntWriteCert(uint8_t, uint32_t, const uint8_t*, uint32_t) override { return NotSupported("CntWriteCert"); }
    KyResult CntRsaSign(uint8_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return NotSupported("CntRsaSign"); }
    KyResult CntEccSign(uint8_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return NotSupported("CntEccSign"); }
    KyResult CntRsaDec(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return NotSupported("CntRsaDec"); }
    KyResult ECDH(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return NotSupported("ECDH"); }
    KyResult ImportSessionKey(uint8_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint64_t*) override { return NotSupported("ImportSessionKey"); }
    KyResult ImportSessionKey2(uint32_t, const uint8_t*, uint32_t, uint64_t*) override { return NotSupported("ImportSessionKey2"); }
    KyResult DestorySessionKey(uint64_t) override { return NotSupported("DestorySessionKey"); }
    KyResult SKeyDecInit(uint64_t, uint32_t, uint32_t, const uint8_t*, uint32_t) override { return NotSupported("SKeyDecInit"); }
    KyResult SKeyDecUpdate(uint64_t, const uint8_t*, uint32_t, uint8_t*) override { return NotSupported("SKeyDecUpdate"); }
    KyResult SKeyDecFinal(uint64_t, const uint8_t*, uint32_t, uint8_t*) override { return NotSupported("SKeyDecFinal"); }
    KyResult Pkcs11ListCntObject(bool, uint32_t*, uint32_t*) override { return NotSupported("Pkcs11ListCntObject"); }
    KyResult Pkcs11ListNonCntObject(bool, uint32_t*, uint32_t*) override { return NotSupported("Pkcs11ListNonCntObject"); }
    KyResult Pkcs11CheckCntObject(uint32_t, bool*, bool*) override { return NotSupported("Pkcs11CheckCntObject"); }
    KyResult Pkcs11CheckCntObject(uint8_t, uint32_t, uint8_t, bool*, bool*) override { return NotSupported("Pkcs11CheckCntObject"); }
    KyResult Pkcs11ReadObject(uint32_t, uint8_t*, uint32_t*) override { return NotSupported("Pkcs11ReadObject"); }
    KyResult Pkcs11WriteObject(uint32_t, const uint8_t*, uint32_t) override { return NotSupported("Pkcs11WriteObject"); }
    KyResult Pkcs11CreateObject(uint8_t, uint32_t, uint32_t*) override { return NotSupported("Pkcs11CreateObject"); }
    KyResult Pkcs11CreateObject(uint8_t, uint32_t, uint8_t, uint32_t, uint32_t*) override { return NotSupported("Pkcs11CreateObject"); }
    KyResult Pkcs11DeleteObject(uint32_t) override { return NotSupported("Pkcs11DeleteObject"); }
    KyResult Pkcs11ParseObjectId(uint32_t, uint8_t*, uint32_t*, uint8_t*, bool*) override { return NotSupported("Pkcs11ParseObjectId"); }
    KyResult GetCntIndexBySlot(uint8_t, uint8_t*) override { return NotSupported("GetCntIndexBySlot"); }
    KyResult AuthBiometrics(uint32_t, const uint8_t**, uint32_t*) override { return NotSupported("AuthBiometrics"); }
    KyResult AuthSessionData(uint32_t, const uint8_t*, uint32_t) override { return NotSupported("AuthSessionData"); }
    bool IsBiometricsEnabled() override { return false; }
    KyResult SetBiomericsAuthState(int, const char*) override { return NotSupported("SetBiomericsAuthState"); }
    KyResult GetBiomericsAuthState(int*) override { return NotSupported("GetBiomericsAuthState"); }
    KyResult GetDefaultPin(uint32_t, uint32_t*, uint8_t*) override { return NotSupported("GetDefaultPin"); }
    KyResult AuthFingerprint(uint8_t*, uint32_t*) override { return NotSupported("AuthFingerprint"); }
    KyResult CancelAuthFingerprint() override { return NotSupported("CancelAuthFingerprint"); }
    uint32_t CardResetCount() override { return m_device ? m_device->ResetCount() : 0; }

    // The frame of an operation: the enter line, the token lock for the
    // whole operation, body(), the leave line with the result (a failure at
    // the refusal level). refused: the result of the argument checks made by
    // the caller (KY_OK to go on); a refusal never touches the card. With
    // TokenHold::Held the operation runs under its caller's lock: the same
    // lines, the lock not taken again.
    template <typename Body>
    KyResult TokenOp(const char* name, KyResult refused, Body&& body, TokenHold hold = TokenHold::Take)
    {
        return TokenOpArgs(name, nullptr, refused, std::forward<Body>(body), hold);
    }
    // TokenOp whose argument line goes out in the enter line's record (one
    // record where two were: a record costs fresh ring pages in a
    // short-lived process). args: the argument line, used only when the
    // arguments were accepted.
    template <typename Body>
    KyResult TokenOpArgs(const char* name, const char* args, KyResult refused, Body&& body,
                         TokenHold hold = TokenHold::Take)
    {
        if (refused == KY_OK && args)
            KY_LOG(KY_LOG_TRACE, "%s enter\n%s", name, args);
        else
            KY_LOG(KY_LOG_TRACE, "%s enter", name);
        KyResult r = refused;
        if (r == KY_OK) {
            CTokenLock lock(*this, hold == TokenHold::Held ? CTokenLock::Held : CTokenLock::Now);
            r = lock.Result();
            if (r == KY_OK) r = body();
        }
        return LeaveOp(name, r);
    }
    // The same frame for an operation whose checks run after its enter line
    // (they may log): body(lock) takes the token lock with lock.Take() where
    // its card work starts; the lock is given back before the leave line.
    template <typename Body>
    KyResult TokenOpSteps(const char* name, Body&& body, TokenHold hold = TokenHold::Take)
    {
        KY_LOG(KY_LOG_TRACE, "%s enter", name);
        KyResult r;
        {
            CTokenLock lock(*this, hold == TokenHold::Held ? CTokenLock::Held : CTokenLock::Later);
            r = body(lock);
        }
        return LeaveOp(name, r);
    }
    // body() under the token lock, without frame lines: the entry point of a
    // helper whose work is its _InLock form.
    template <typename Body>
    KyResult Locked(Body&& body)
    {
        CTokenLock lock(*this);
        if (lock.Result() != KY_OK) return KY_FAIL(lock.Result());
        return body();
    }
    // The leave line of an operation; gives back r.
    static KyResult LeaveOp(const char* name, KyResult r);

protected:
    // The qualified name Connect logs under; null: the class does not connect.
    virtual const char* ConnectName() const { return nullptr; }
    // The token class's steps of Connect, with the device lock held: it binds
    // its command layer to the device and ends with ConnectShared.
    virtual KyResult Connect_InLock(IDevice*, PFN_MINI_EVENT_CALLBACK) { return KY_ERR_NOT_SUPPORTED; }
    // Lets go of what Connect_InLock bound, after its failure and before the
    // shared block is closed.
    virtual void UndoConnect_InLock() {}
    // The qualified name Disconnect logs under.
    virtual const char* DisconnectName() const { return "ViZevuDorera::CTokenBase::Disconnect"; }
    // Disconnect's steps of the token class, with the device lock held: before
    // the shared block is closed, and after it (the command layer let go of).
    virtual void Disconnect_InLock() {}
    virtual void DropDevice_InLock() {}
    // Opens (or creates) and checks the shared block for the card with this
    // serial, attaches its file cache and takes a reference on the device.
    // Takes the device lock itself; the _InLock form runs under the device
    // lock its caller holds (Connect_InLock).
    KyResult ConnectShared(IDevice* device, PFN_MINI_EVENT_CALLBACK callback, const char* serial,
                           const TokenShmSpec& spec);
    KyResult ConnectShared_InLock(IDevice* device, PFN_MINI_EVENT_CALLBACK callback, const char* serial,
                                  const TokenShmSpec& spec);
    void DisconnectShared();
    // Counts a change in the shared counters (bits 0x10-0x100); token lock held.
    void SetEvent(uint32_t bits);
    // The bits of counters that grew since this object last looked; token lock held.
    uint32_t GetEvent();
    KyResult NotSupported(const char* operation);
    uint8_t* SharedBlock() const { return m_block; }
    CMiniFileCache& FileCache() { return m_fileCache; }
    IDevice* Device() const { return m_device; }
    // The last ConnectShared found a block of another device or a stale one
    // and re-initialised it.
    bool BlockReinitialised() const { return m_blockReinitialised; }
    // That re-initialisation kept the block from TokenShmSpec::keptFrom on.
    bool BlockContentKept() const { return m_blockContentKept; }

    char m_deviceName[260] = {};
    PFN_MINI_EVENT_CALLBACK m_eventCallback = nullptr;
    IDevice* m_device = nullptr;
    uint32_t m_lockCount = 0;
    uint32_t m_pendingEvents = 0;
    uint32_t m_seenCounters[KY_EVENT_COUNTERS] = {};
    TokenShmEvents* m_shmEvents = nullptr;

private:
    // readerEvents: the reader's card event count now, or null when unknown.
    KyResult OpenBlock_InLock(const char* name, const TokenShmSpec& spec, const uint32_t* readerEvents,
                              bool* reused);
    void CheckCardReset_InLock();
    void ResetBlock_InLock(uint32_t userSize, const TokenShmSpec& spec, bool keepEvents, bool keepContent);
    // The block's record of this reader's card-event count (its own, or the
    // one it may claim), or null without a reader table.
    TokenShmReader* ReaderRecord(const TokenShmSpec& spec) const;
    // The section's mutex, for a block shared by the readers of one card.
    void HoldBlockMutex();
    void ReleaseBlockMutex();

    KyShareMem* m_shm = nullptr;
    uint8_t* m_block = nullptr;
    CMiniFileCache m_fileCache;
    bool m_blockReinitialised = false;
    bool m_blockContentKept = false;
    bool m_anyReader = false;        // the block is shared by the readers of one card
    bool m_blockMutexHeld = false;
    uint32_t m_seenResets = 0;  // the device's reset count when this token last looked
};

// The shared block's name for a card: the serial with '/', '\\' and control
// characters replaced by '_' and cut to 64 characters.
KyResult TokenShmName(const char* format, const char* serial, char* out, uint32_t size);

}  // namespace ViZevuDorera
