// CTokenBase: the card lock, change detection and the token's shared block.
#include "TokenBase.h"

#include <string.h>

#include "KyCommon.h"
#include "MiniResult.h"
#include "MiniUtil.h"

namespace ViZevuDorera {

namespace {

// Counter i of the shared block counts event bit kEventBits[i].
const uint32_t kEventBits[KY_EVENT_COUNTERS] = {KY_EVENT_PERSONALIZED, KY_EVENT_LABEL, KY_EVENT_OBJECTS,
                                                KY_EVENT_PIN, KY_EVENT_LOGOUT};
// The order in which one DetectDataChange reports its bits.
const uint32_t kReportOrder[] = {KY_EVENT_PERSONALIZED, KY_EVENT_LABEL, KY_EVENT_PIN, KY_EVENT_OBJECTS,
                                 KY_EVENT_LOGOUT};
// Longer serials are cut to this length, so two that differ only behind it give the same block
// name.
const size_t kMaxSerialInName = 64;

}  // namespace

// Builds the name under which processes find the block of the same card. The format must take the
// version first and the serial second.
KyResult TokenShmName(const char* format, const char* serial, char* out, uint32_t size)
{
    // One byte more than the loop can fill, all zero, so the text is terminated even at full
    // length. A null serial gives an empty one.
    char clean[kMaxSerialInName + 1] = {};
    for (size_t i = 0; serial && serial[i] && i < kMaxSerialInName; ++i) {
        unsigned char c = static_cast<unsigned char>(serial[i]);
        // Control characters and both slashes, which can act as separators in object names, become
        // underscores: "A/1\2" gives "A_1_2".
        clean[i] = c < 0x20 || c == 0x7F || c == '/' || c == '\\' ? '_' : char(c);
    }
    return KySprintf(out, size, format, KY_MINIAPI_VERSION, clean) ? KY_OK : KY_ERR_BUFFER_TOO_SMALL;
}

CTokenLock::CTokenLock(CTokenBase& token, Start start) : m_token(token)
{
    // The caller already holds the lock: the result is success, but m_taken is not set, so the
    // destructor gives nothing back. A start value other than Held and Now leaves the locking to a
    // later Take.
    if (start == Held) {
        m_tried = true;
        m_result = KY_OK;
    } else if (start == Now) {
        Take();
    }
}

KyResult CTokenLock::Take()
{
    // Only the first call locks. Later ones return its result, a failure included, so one object
    // never takes two holds.
    if (m_tried) return m_result;
    m_tried = true;
    m_result = m_token.LockEx(&m_locked, true, 0xFFFFFFFFu);
    // m_taken says that LockEx succeeded, m_locked whether the device reported a hold. Both are
    // needed, as LockEx can succeed without one, and Unlock then does nothing.
    m_taken = m_result == KY_OK;
    return m_result;
}

CTokenLock::~CTokenLock()
{
    if (m_taken) m_token.Unlock(m_locked);
}

KyResult CTokenBase::LeaveOp(const char* name, KyResult r)
{
    // The result is passed through unchanged, so callers can log and return in one statement.
    KyLog(r == KY_OK ? KY_LOG_TRACE : KY_LOG_REFUSAL, __FILE__, __LINE__, "%s leave, ret = 0x%08X", name,
          unsigned(r));
    return r;
}

CTokenBase::CTokenBase() = default;

CTokenBase::~CTokenBase()
{
    DisconnectShared();
}

const char* CTokenBase::GetDeviceName()
{
    return m_deviceName;
}

KyResult CTokenBase::NotSupported(const char* operation)
{
    KY_LOG(KY_LOG_TRACE, "%s: not supported by this token", operation);
    return KY_ERR_NOT_SUPPORTED;
}

KyResult CTokenBase::OnDataChange(uint32_t)
{
    // An override must bear the same bits more than once: LockEx passes the pending bits on at
    // each lock until DetectDataChange clears them.
    return KY_OK;
}

KyResult CTokenBase::Connect(IDevice* device, PFN_MINI_EVENT_CALLBACK callback)
{
    const char* name = ConnectName();
    if (!name) return NotSupported("Connect");
    KY_LOG(KY_LOG_TRACE, "%s enter", name);
    if (!device || !device->GetName()) return LeaveOp(name, KY_FAIL(KY_ERR_INVALID_ARG));
    KY_LOG(KY_LOG_TRACE, "device path name: %s", device->GetName());
    // The lambda bounds the device lock: it is given back on each return path before LeaveOp logs
    // the result.
    const KyResult r = [&]() -> KyResult {
        CDeviceLock lock(device);
        if (lock.Result() != KY_OK) return KY_FAIL(lock.Result());
        // An object that is already connected is refused before anything is changed, so its
        // present connection stays intact.
        if (SharedBlock()) return KY_FAIL(KY_ERR_ALREADY_EXISTS);
        KyResult done = Connect_InLock(device, callback);
        if (done != KY_OK) {
            // The token class undoes its part first, while the block is still mapped;
            // DisconnectShared then closes it.
            UndoConnect_InLock();
            DisconnectShared();
            m_deviceName[0] = '\0';
        }
        ReleaseBlockMutex();  // taken with the block, given back before the card
        return done;
    }();
    return LeaveOp(name, r);
}

KyResult CTokenBase::Disconnect()
{
    const char* name = DisconnectName();
    KY_LOG(KY_LOG_TRACE, "%s enter", name);
    KY_LOG(KY_LOG_TRACE, "bDetectRemove: %u, pDevice: %p, shm: %p", 0u, static_cast<void*>(Device()),
           static_cast<void*>(SharedBlock()));
    IDevice* device = Device();
    if (device) {
        // DisconnectShared releases the token's reference, yet the lock's destructor still needs
        // the device. This extra reference keeps it alive, and as hold is declared before lock it
        // is destroyed after it.
        KyRef<IDevice> hold(device);
        device->AddRef();
        CDeviceLock lock(device);
        // The token class goes first, as the block and the device are still there for it; only
        // then are they let go.
        Disconnect_InLock();
        DisconnectShared();
        DropDevice_InLock();
        memset(m_seenCounters, 0, sizeof m_seenCounters);
    }
    return LeaveOp(name, KY_OK);
}

KyResult CTokenBase::Lock(bool* pbLocked, uint32_t timeoutMs)
{
    return LockEx(pbLocked, true, timeoutMs);
}

KyResult CTokenBase::LockEx(bool* pbLocked, bool bDetect, uint32_t timeoutMs)
{
    if (!pbLocked) return KY_ERR_PARAM;
    if (!m_device || !m_shmEvents) return KY_FAIL(KY_ERR_NO_DEVICE);
    KyResult r = m_device->Lock(timeoutMs, pbLocked);
    if (r != KY_OK) return KY_FAIL(r);
    // Only a hold the device reports is counted: Unlock gives back only those.
    // A device on another owner's card handle (the minidriver's host keeps
    // the transaction) reports none, and its calls take no block mutex that
    // nothing would give back.
    const bool counted = *pbLocked;
    // The block mutex is taken with the first hold and after the device lock. Unlock gives the two
    // back in the reverse order.
    if (counted && m_lockCount == 0) HoldBlockMutex();
    CheckCardReset_InLock();
    // GetEvent reports a change only once, so what a lock finds is collected for DetectDataChange.
    // Without this the callback would miss changes that a lock saw first.
    if (bDetect) m_pendingEvents |= GetEvent();
    if (m_pendingEvents) OnDataChange(m_pendingEvents);
    if (counted) ++m_lockCount;
    return KY_OK;
}

// Compared at lock time, before the operation's first command: a reset seen
// in the middle of an operation (the device reconnecting, the applet
// selected again) is taken up by the next one, so an operation never loses
// what it read a moment before.
void CTokenBase::CheckCardReset_InLock()
{
    const uint32_t resets = m_device->ResetCount();
    // Any difference counts, so several resets between two locks lead to one call of
    // OnCardReset_InLock.
    if (resets == m_seenResets) return;
    m_seenResets = resets;
    KY_LOG(KY_LOG_TRACE, "%s: the card was reset or reconnected; kept answers are dropped", m_deviceName);
    OnCardReset_InLock();
}

KyResult CTokenBase::Unlock(bool bLocked)
{
    if (!bLocked) return KY_OK;
    if (!m_device || !m_shmEvents) return KY_FAIL(KY_ERR_NO_DEVICE);
    // The stamp is renewed while the device is still held; OpenBlock_InLock later judges by it
    // whether the block can be reused.
    CMiniUtil::GetAccessTime(m_shmEvents, &m_shmEvents->processId);
    // With no hold counted, nothing is released, so a surplus call cannot give back a lock it does
    // not own.
    if (m_lockCount > 0) {
        if (--m_lockCount == 0) ReleaseBlockMutex();
        m_device->Unlock(&bLocked);
    }
    return KY_OK;
}

KyResult CTokenBase::DetectDataChange()
{
    if (!m_device || !m_shmEvents) return KY_FAIL(KY_ERR_NO_DEVICE);
    uint32_t bits = 0;
    {
        // The device lock is given back before the callbacks, whatever the
        // nesting of the token's own locks.
        CDeviceLock lock(m_device);
        if (lock.Result() != KY_OK) return KY_FAIL(lock.Result());
        // Bits that earlier locks collected are joined with the new ones: a label change seen by a
        // lock and a PIN change seen now are both reported, once each.
        bits = GetEvent() | m_pendingEvents;
        m_pendingEvents = 0;
        if (bits) KY_LOG(KY_LOG_TRACE, "%s: detect device event 0x%08x", "ViZevuDorera::CTokenBase::DetectDataChange", bits);
        CMiniUtil::GetAccessTime(m_shmEvents, &m_shmEvents->processId);
    }
    if (!m_eventCallback) return KY_OK;
    // The callback gets one bit per call, in the order of the table, not as a combined mask.
    for (uint32_t bit : kReportOrder) {
        if (!(bits & bit)) continue;
        AddRef();  // the callee's reference
        m_eventCallback(this, bit);
    }
    return KY_OK;
}

// The counters are shared by the processes attached to the block and are raised by plain
// increments, so the card must be locked. m_seenCounters is left alone, so this object's next
// GetEvent reports the bits too.
void CTokenBase::SetEvent(uint32_t bits)
{
    if (!m_shmEvents) {
        KY_LOG(KY_LOG_REFUSAL, "%s failed with NULL shm event. evnetflag=0x%08x", "ViZevuDorera::CTokenBase::SetEvent",
               bits);
        return;
    }
    for (int i = 0; i < KY_EVENT_COUNTERS; ++i)
        if (bits & kEventBits[i]) ++m_shmEvents->counters[i];
}

uint32_t CTokenBase::GetEvent()
{
    if (!m_shmEvents) {
        KY_LOG(KY_LOG_REFUSAL, "%s failed with NULL shm event", "ViZevuDorera::CTokenBase::GetEvent");
        return 0;
    }
    uint32_t bits = 0;
    for (int i = 0; i < KY_EVENT_COUNTERS; ++i) {
        uint32_t shared = m_shmEvents->counters[i];
        // Changes are found by comparing counters with the values last seen, so several of one
        // kind give one bit: seen 3 and shared 6 report it once and set seen to 6.
        if (shared > m_seenCounters[i]) {
            m_seenCounters[i] = shared;
            bits |= kEventBits[i];
        }
    }
    if (bits) KY_LOG(KY_LOG_TRACE, "GetEvent u4EventFlag: 0x%08X", bits);
    return bits;
}

void CTokenBase::ResetBlock_InLock(uint32_t userSize, const TokenShmSpec& spec, bool keepEvents, bool keepContent)
{
    TokenShmHeader* header = reinterpret_cast<TokenShmHeader*>(m_block);
    TokenShmEvents events{};
    // What has to outlast the clearing is copied out first and put back after the memset.
    if (keepEvents) events = header->events;
    uint8_t words[6] = {};
    if (keepEvents && spec.keepXTokenWords) memcpy(words, m_block + 308, sizeof words);
    // With kept content only the bytes before keptFrom are cleared and the rest of the block stays
    // as it was; otherwise all of it becomes zero.
    memset(m_block, 0, keepContent && spec.keptFrom ? spec.keptFrom : userSize);
    header->totalSize = KY_TOKEN_SHM_SIZE;
    KyStrCopy(header->deviceName, sizeof header->deviceName, m_deviceName);
    header->events = events;
    if (spec.keepXTokenWords) memcpy(m_block + 308, words, sizeof words);
    // The layout mark is written again in either case, since a later open compares it and formats
    // the block when it differs.
    if (spec.layoutAt) memcpy(m_block + spec.layoutAt, &spec.layoutMark, sizeof spec.layoutMark);
}

namespace {

uint64_t ReaderNameHash(const char* name)
{
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const char* p = name; *p; ++p) h = (h ^ uint8_t(*p)) * 1099511628211ull;
    // 0 marks an unused record in the reader table, so a hash of 0 is replaced by 1.
    return h ? h : 1;
}

}  // namespace

// Gives this reader's record, else the first unused one, else one picked by the hash that belongs
// to another reader. The caller must therefore compare nameHash before it trusts the event count.
TokenShmReader* CTokenBase::ReaderRecord(const TokenShmSpec& spec) const
{
    if (!spec.readerTable) return nullptr;
    TokenShmReader* table = reinterpret_cast<TokenShmReader*>(m_block + spec.readerTable);
    const uint64_t hash = ReaderNameHash(m_deviceName);
    TokenShmReader* unused = nullptr;
    // The search does not stop at an unused record, because the reader's own may lie behind it.
    for (uint32_t i = 0; i < KY_SHM_READERS; ++i) {
        if (table[i].nameHash == hash) return &table[i];
        if (!unused && table[i].nameHash == 0) unused = &table[i];
    }
    return unused ? unused : &table[hash % KY_SHM_READERS];
}

void CTokenBase::HoldBlockMutex()
{
    // Only blocks that may be used under more than one reader name need the mutex. The held flag
    // makes a second call do nothing and lets ReleaseBlockMutex give back only what was really
    // taken.
    if (!m_anyReader || !m_shm || m_blockMutexHeld) return;
    m_blockMutexHeld = KyShareMemLock(m_shm) == KY_OK;
}

void CTokenBase::ReleaseBlockMutex()
{
    if (!m_blockMutexHeld) return;
    m_blockMutexHeld = false;
    KyShareMemUnlock(m_shm);
}

KyResult CTokenBase::OpenBlock_InLock(const char* name, const TokenShmSpec& spec, const uint32_t* readerEvents,
                                      bool* reused)
{
    *reused = false;
    m_blockReinitialised = false;
    m_blockContentKept = false;
    m_anyReader = spec.anyReader;
    auto open = [&](uint32_t size) {
        return spec.keptBetweenProcesses ? KyShareMemOpenKept(name, size, &m_shm) : KyShareMemOpen(name, size, &m_shm);
    };
    // Size 0 tries to open an existing block; if that fails, one is created at full size. Which of
    // the two happened decides below between formatting and checking.
    KyResult r = open(0);
    bool created = r != KY_OK;
    if (created) {
        KY_LOG(KY_LOG_TRACE, "%s->KyShareMemOpen failed with: 0x%08x. Try to create it", spec.connectName, r);
        r = open(KY_TOKEN_SHM_SIZE);
        if (r != KY_OK) return KY_FAIL(r);
    }
    uint32_t userSize = 0;
    KyShareMemGetAddress(m_shm, &m_block);
    KyShareMemGetSize(m_shm, &userSize);
    // The block may come from elsewhere, so each area the spec places in it must fit before
    // anything is read. An area with offset 0 for the reader table is not in use.
    if (!m_block || userSize < spec.cacheOffset + KY_FILE_CACHE_SIZE ||
        (spec.readerTable && userSize < spec.readerTable + KY_SHM_READERS * sizeof(TokenShmReader)) ||
        userSize < spec.keptFrom || userSize < spec.layoutAt + sizeof spec.layoutMark)
        return KY_FAIL(KY_ERR_INVALID_ARG);
    // Taken before the content is looked at, so that no other holder changes it between the checks
    // and the reset. The callers release it.
    HoldBlockMutex();
    // A block with another layout cannot be interpreted, so it is treated as newly created and its
    // event counters are cleared as well.
    if (!created && spec.layoutAt && memcmp(m_block + spec.layoutAt, &spec.layoutMark, sizeof spec.layoutMark) != 0) {
        KY_LOG(KY_LOG_FAILED, "%s(): the block was laid out by another build: formatted afresh", spec.connectName);
        created = true;
    }
    TokenShmHeader* header = reinterpret_cast<TokenShmHeader*>(m_block);
    TokenShmEvents& events = header->events;
    if (created) {
        ResetBlock_InLock(userSize, spec, false, false);
    } else {
        char stored[sizeof header->deviceName];
        KyStrCopy(stored, sizeof stored, header->deviceName);
        const bool sameName = KyStrICmp(stored, m_deviceName) == 0;
        // The reader's card-event count as the block last saw it: another
        // count means the card left that reader (or another card came) since
        // the block was filled.
        const TokenShmReader* seen = ReaderRecord(spec);
        // known means the block has a card-event count for this reader, counted that it equals the
        // present one. With 7 stored and 8 now, known is true and counted false: the card has
        // left. The hash is compared because ReaderRecord may return an unused or foreign record.
        bool known, counted;
        if (seen) {
            known = seen->nameHash == ReaderNameHash(m_deviceName);
            counted = known && readerEvents && seen->events == *readerEvents;
        } else {
            known = sameName && events.readerEventsKnown;
            counted = known && readerEvents && events.readerEvents == *readerEvents;
        }
        // Without a count to compare, the card is taken as the same and the name and access time
        // decide. Keeping content through a reset asks for more: counted must be true.
        const bool sameCard = !readerEvents || !known || counted;
        const bool nameOk = sameName || spec.anyReader;
        if (nameOk && CMiniUtil::CheckAccessTime(events.accessStamp) && sameCard) {
            *reused = true;
        } else {
            if (!sameCard)
                KY_LOG(KY_LOG_FAILED, "%s(): the card left its reader since the block was filled", spec.connectName);
            else
                KY_LOG(KY_LOG_FAILED, "%s(): found shm created by others, but it may be unreliable!!!",
                       spec.connectName);
            // Old, but the card never left the reader since: what the block
            // holds of it is kept for the token class to check.
            const bool keepContent = spec.keptFrom && nameOk && counted;
            if (keepContent) KY_LOG(KY_LOG_TRACE, "%s(): the card stayed in its reader", spec.connectName);
            // The event counters survive because other processes compare against them. If one had
            // seen 5 and the counter fell to 0, GetEvent would miss the next five changes.
            ResetBlock_InLock(userSize, spec, true, keepContent);
            m_blockReinitialised = true;
            m_blockContentKept = keepContent;
        }
    }
    // Stored after the checks, which need the old count, and after a reset, which may have cleared
    // the reader table; hence the second lookup of the record.
    if (readerEvents) {
        events.readerEvents = *readerEvents;
        events.readerEventsKnown = 1;
        if (TokenShmReader* own = ReaderRecord(spec)) {
            own->nameHash = ReaderNameHash(m_deviceName);
            own->events = *readerEvents;
        }
    }
    return KY_OK;
}

KyResult CTokenBase::ConnectShared(IDevice* device, PFN_MINI_EVENT_CALLBACK callback, const char* serial,
                                   const TokenShmSpec& spec)
{
    if (!device || !device->GetName() || m_shm) return KY_ERR_PARAM;
    CDeviceLock lock(device);
    if (lock.Result() != KY_OK) return KY_FAIL(lock.Result());
    const KyResult r = ConnectShared_InLock(device, callback, serial, spec);
    // A failed connect has already released the mutex in DisconnectShared; the call then does
    // nothing.
    ReleaseBlockMutex();  // taken with the block, given back before the card
    return r;
}

// The caller must hold the device lock and call ReleaseBlockMutex afterwards, as the block mutex
// is still held on success.
KyResult CTokenBase::ConnectShared_InLock(IDevice* device, PFN_MINI_EVENT_CALLBACK callback, const char* serial,
                                          const TokenShmSpec& spec)
{
    if (!device || !device->GetName() || m_shm) return KY_ERR_PARAM;
    char name[260];
    KyResult r = TokenShmName(spec.nameFormat, serial, name, sizeof name);
    if (r != KY_OK) return KY_FAIL(r);
    // The name must be set before the block is opened, because the checks there compare and hash
    // it.
    KyStrCopy(m_deviceName, sizeof m_deviceName, device->GetName());
    uint32_t readerEvents = 0;
    const bool eventsKnown = device->CardEventCount(&readerEvents) == KY_OK;
    bool reused = false;
    // A null count tells OpenBlock_InLock that the reader cannot say whether the card has left.
    r = OpenBlock_InLock(name, spec, eventsKnown ? &readerEvents : nullptr, &reused);
    // A block kept through its re-initialisation keeps its file cache too,
    // for the token class to check; one that does not read back is formatted.
    const bool keepCache = (reused || m_blockContentKept) && spec.reuseCache;
    uint8_t* cache = m_block ? m_block + spec.cacheOffset : nullptr;
    // A cache to be kept is first attached with its content, and formatted only if that fails.
    // Where nothing is kept, the first attempt already formats and there is no second one.
    if (r == KY_OK && !m_fileCache.Attach(cache, KY_FILE_CACHE_SIZE, keepCache) &&
        !(keepCache && m_fileCache.Attach(cache, KY_FILE_CACHE_SIZE, false)))
        r = KY_FAIL(KY_ERR_INVALID_ARG);
    if (r == KY_OK) {
        TokenShmHeader* header = reinterpret_cast<TokenShmHeader*>(m_block);
        // The counters start at their present values, so changes made before this connect are not
        // reported as new.
        memcpy(m_seenCounters, header->events.counters, sizeof m_seenCounters);
        m_seenResets = device->ResetCount();  // the connect reads the card afresh
        m_shmEvents = &header->events;
        CMiniUtil::GetAccessTime(m_shmEvents, &m_shmEvents->processId);
    }
    // The device is referenced and stored only below, so the cleanup here has no reference to
    // release.
    if (r != KY_OK) {
        DisconnectShared();
        m_deviceName[0] = '\0';
        return r;
    }
    m_lockCount = 0;
    m_pendingEvents = 0;
    device->AddRef();
    m_device = device;
    m_eventCallback = callback;
    return KY_OK;
}

void CTokenBase::DisconnectShared()
{
    // The mutex and the file cache both depend on the mapped block, so they are let go before it
    // is closed. Pointers are cleared as they are given up, so a second call finds nothing left to
    // release.
    ReleaseBlockMutex();
    m_fileCache.Detach();
    if (m_shm) KyShareMemClose(m_shm);
    m_shm = nullptr;
    m_block = nullptr;
    m_shmEvents = nullptr;
    m_lockCount = 0;
    m_pendingEvents = 0;
    m_eventCallback = nullptr;
    if (m_device) m_device->Release();
    m_device = nullptr;
}

}  // namespace ViZevuDorera
