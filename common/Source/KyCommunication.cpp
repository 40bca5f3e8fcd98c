// Client side of the request channel. One CKyShmCommunication per library
// build keeps the connected channels; an exchange holds its own reference to
// the channel's objects, so a disconnect never closes them under it.
#include "KyCommunication.h"

#include <string.h>

#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "KyCommon.h"

namespace {

constexpr uint32_t kAliveWaitMs = 500;
constexpr uint32_t kResponseWaitMs = 500;

// Handles stay null until opened, so the destructor can also clean up a channel that was only
// partly opened. It runs when the last shared_ptr goes, be that the map's or a running exchange's.
struct ChannelObjects {
    KyShareMem* section = nullptr;
    KyHandle mutex = nullptr;
    KyHandle request = nullptr;
    KyHandle response = nullptr;
    KyHandle connected = nullptr;
    std::string name;
    // Connects not yet matched by a disconnect; changed only under the map mutex.
    int32_t connectCount = 0;
    bool creator = false;  // a client never creates the channel

    ~ChannelObjects()
    {
        if (connected) KyEventClose(connected);
        if (response) KyEventClose(response);
        if (request) KyEventClose(request);
        if (mutex) KyHandleClose(mutex);
        if (section) KyShareMemClose(section);
    }
};
using Channel = std::shared_ptr<ChannelObjects>;

// Holds the map mutex for a scope.
class MapLock {
public:
    explicit MapLock(KyHandle mutex) : m_mutex(mutex) { KyMutexWait(m_mutex, KY_WAIT_INFINITE); }
    ~MapLock() { KyMutexRelease(m_mutex); }
private:
    KyHandle m_mutex;
};

KyResult OpenEvent(int global, const std::string& name, const char* suffix, KyHandle* event)
{
    // Whether the event was new is not passed on: client and service may come in either order.
    int created = 0;
    return KyEventCreate(global, (name + suffix).c_str(), &created, event);
}

// Opens the section the service made and creates or opens the mutex and events.
KyResult OpenChannel(const KyCommConnection* c, const std::string& name, Channel* out)
{
    Channel ch = std::make_shared<ChannelObjects>();
    ch->name = name;
    int global = c->global ? 1 : 0;
    // The global flag reaches the section only for the service kind, while the mutex and events
    // follow it for every kind.
    int sectionGlobal = c->kind == KY_COMM_KIND_SERVICE ? global : 0;
    KyResult r = KyShareMemOpenExisting(sectionGlobal, name.c_str(), &ch->section);
    int created = 0;
    // The first failure skips the remaining steps and leaves *out unset; the handles opened so far
    // close when ch goes out of scope.
    if (r == KY_OK)
        r = KyMutexCreateEx(global, (name + KY_COMM_MUTEX_SUFFIX).c_str(), &created, &ch->mutex);
    if (r == KY_OK) r = OpenEvent(global, name, KY_COMM_REQUEST_SUFFIX, &ch->request);
    if (r == KY_OK) r = OpenEvent(global, name, KY_COMM_RESPONSE_SUFFIX, &ch->response);
    if (r == KY_OK) r = OpenEvent(global, name, KY_COMM_CONNECTED_SUFFIX, &ch->connected);
    if (r == KY_OK) *out = ch;
    return r;
}

// Resets "_Event_Connected" and waits for the service to set it again.
KyResult WaitAlive(const Channel& ch, uint32_t ms)
{
    // The event is manual-reset, so without this an old signal would pass for a sign of life.
    KyEventReset(ch->connected);
    return KyEventWait(ch->connected, ms);
}

uint8_t* UserArea(const Channel& ch)
{
    uint8_t* area = nullptr;
    KyShareMemGetAddress(ch->section, &area);
    return area;
}

uint32_t UserSize(const Channel& ch)
{
    uint32_t size = 0;
    KyShareMemGetSize(ch->section, &size);
    return size;
}

// The caller holds the channel mutex and has checked that len fits behind the header.
void WriteRequest(const Channel& ch, const void* request, uint32_t len)
{
    KyCommSectionHeader header;
    memset(&header, 0, sizeof header);
    header.words[KY_COMM_WORD_REQUEST_TAG] = 2;
    header.words[KY_COMM_WORD_LENGTH] = len;
    header.words[KY_COMM_WORD_OFFSET] = KY_COMM_HEADER_SIZE;
    uint8_t* area = UserArea(ch);
    // This lock covers only the copy, while the channel mutex covers the whole exchange.
    KyShareMemLock(ch->section);
    memcpy(area, &header, sizeof header);
    memcpy(area + KY_COMM_HEADER_SIZE, request, len);
    KyShareMemUnlock(ch->section);
}

// The service says where its response lies; that place must be inside the
// payload area before a byte of it is read.
KyResult ReadResponse(const Channel& ch, void* response, uint32_t responseSize)
{
    uint8_t* area = UserArea(ch);
    uint32_t userSize = UserSize(ch);
    KyShareMemLock(ch->section);
    KyCommSectionHeader header;
    // The header is copied once, so the length and offset that are checked are the same ones that
    // are used.
    memcpy(&header, area, sizeof header);
    uint32_t len = header.words[KY_COMM_WORD_LENGTH];
    uint32_t offset = header.words[KY_COMM_WORD_OFFSET];
    KyResult r = KY_OK;
    // The sum is made in 64 bits. In 32 bits, offset 0xFFFFFF00 with length 0x200 would wrap to
    // 0x100 and pass the check.
    if (offset < KY_COMM_HEADER_SIZE || uint64_t(offset) + len > userSize) r = KYR_BAD_DATA;
    else if (len > responseSize) r = KYR_BUFFER_TOO_SMALL;
    else memcpy(response, area + offset, len);
    KyShareMemUnlock(ch->section);
    return r;
}

// Waits for the response as long as the service keeps signalling that it lives.
KyResult AwaitResponse(const Channel& ch, void* response, uint32_t responseSize)
{
    KyResult alive = WaitAlive(ch, kAliveWaitMs);
    for (;;) {
        // There is no overall time limit: a slow service may take as long as it likes while it
        // keeps signalling. One missed signal of 500 ms ends the exchange.
        if (alive != KY_OK) return KYR_NO_CHANNEL;
        KyResult w = KyEventWait(ch->response, kResponseWaitMs);
        // Without a response buffer the exchange still waits for completion but reads nothing from
        // the section.
        if (w == KY_OK) return response ? ReadResponse(ch, response, responseSize) : KY_OK;
        if (w != KYR_TIMEOUT) return w;
        alive = WaitAlive(ch, kAliveWaitMs);
    }
}

// The map mutex guards the channel map and the connect counts, and each channel's named mutex
// guards one exchange. Waits for the service happen outside the map mutex, so a silent service
// does not hold up the users of other channels.
class CKyShmCommunication {
public:
    // If the mutex cannot be made, m_mutex stays null and IsValid lets KyCommunicationInit discard
    // the object.
    CKyShmCommunication() { KyMutexCreate(nullptr, &m_mutex); }
    ~CKyShmCommunication()
    {
        if (m_mutex) KyHandleClose(m_mutex);
    }
    bool IsValid() const { return m_mutex != nullptr; }

    KyResult Connect(const KyCommConnection* c, uint32_t timeoutMs, KyShareMem** handle)
    {
        if (!c || !handle) return KYR_BAD_PARAM;
        std::string name(c->name, strnlen(c->name, sizeof c->name));
        // A size equal to the array means no NUL was found in it, so the longest accepted name is
        // 259 characters.
        if (name.empty() || name.size() == sizeof c->name) return KYR_BAD_PARAM;
        Channel ch;
        bool found = false;
        {
            MapLock lock(m_mutex);
            ch = FindByName(name);
            found = ch != nullptr;
            if (!found) {
                KyResult r = OpenChannel(c, name, &ch);
                if (r != KY_OK) return r;
            }
        }
        // Waiting with the map mutex released keeps other channels usable for up to timeoutMs. A
        // newly opened channel is not in the map yet, so nobody else can find it before the
        // service has answered.
        KyResult r = WaitAlive(ch, timeoutMs);
        MapLock lock(m_mutex);
        if (r != KY_OK) {
            // A known channel whose service is silent is dropped whatever its connect count. Other
            // holders of the handle then get KYR_NO_CHANNEL, while an exchange already running
            // keeps its own reference. A new channel simply closes as ch is destroyed.
            if (found) m_channels.erase(ch->section);
            return r;
        }
        if (found) {
            ++ch->connectCount;
        } else {
            try {
                m_channels[ch->section] = ch;
            } catch (const std::bad_alloc&) {
                return KYR_NO_CHANNEL;
            }
            ch->connectCount = 1;
        }
        *handle = ch->section;
        return KY_OK;
    }

    // One request and its reply. The channel mutex is held from writing the request until the
    // reply is copied out, because both go through the same section.
    KyResult Commit(KyShareMem* handle, const void* request, uint32_t len, void* response,
                    uint32_t responseSize)
    {
        if (!request || len == 0) return KYR_BAD_PARAM;
        Channel ch = Find(handle);
        if (!ch) return KYR_NO_CHANNEL;
        uint32_t userSize = UserSize(ch);
        // Guards the unsigned subtraction: a user area smaller than the header gives 0 room
        // instead of a huge number. An area of 8448 bytes leaves 8192.
        uint32_t room = userSize > KY_COMM_HEADER_SIZE ? userSize - KY_COMM_HEADER_SIZE : 0;
        if (len > room) return KYR_DATA_TOO_LONG;
        KyResult r = KyMutexWait(ch->mutex, KY_WAIT_INFINITE);
        if (r != KY_OK) return r;
        WriteRequest(ch, request, len);
        // The reset must come before the request is signalled. Left out, the previous reply's
        // signal would end the wait at once; done later, it could erase a quick reply.
        KyEventReset(ch->response);
        KyEventSet(ch->request);
        r = AwaitResponse(ch, response, responseSize);
        KyMutexRelease(ch->mutex);
        return r;
    }

    // Each successful Connect needs its own Disconnect. Erasing the entry closes the objects only
    // if no Commit still holds a reference.
    KyResult Disconnect(KyShareMem* handle)
    {
        MapLock lock(m_mutex);
        auto it = m_channels.find(handle);
        if (it == m_channels.end()) return KYR_NO_CHANNEL;
        if (it->second->connectCount <= 1) m_channels.erase(it);
        else --it->second->connectCount;
        return KY_OK;
    }

private:
    // Scans every entry because the map is keyed by section, not by name. The caller must hold the
    // map mutex.
    Channel FindByName(const std::string& name)
    {
        for (auto& entry : m_channels) {
            if (entry.second->name == name) return entry.second;
        }
        return nullptr;
    }

    // Takes the map mutex itself, so it must not be called with it held. The handle is only
    // compared as a key and never dereferenced, so an unknown one yields null.
    Channel Find(KyShareMem* handle)
    {
        MapLock lock(m_mutex);
        auto it = m_channels.find(handle);
        return it == m_channels.end() ? nullptr : it->second;
    }

    std::map<KyShareMem*, Channel> m_channels;
    KyHandle m_mutex = nullptr;
};

std::atomic<CKyShmCommunication*> g_communication{nullptr};

} // namespace

// KyCommonInit calls this under the library lock, which keeps the check and the store together. On
// failure the pointer stays null and the KyComm calls return KYR_NOT_CREATED; library start itself
// still succeeds.
void KyCommunicationInit(void)
{
    if (g_communication.load()) return;
    try {
        auto* comm = new CKyShmCommunication();
        if (!comm->IsValid()) {
            delete comm;
            KY_LOG(KY_LOG_REFUSAL, "KyCommunicationInit error to new object CKyShmCommunication");
            return;
        }
        g_communication.store(comm);
    } catch (...) {
        KY_LOG(KY_LOG_REFUSAL, "KyCommunicationInit: catch exception!!! Failed to new object CKyShmCommunication");
    }
}

void KyCommunicationFinal(void)
{
    // Deleting null does nothing, so this also works when the init had failed.
    delete g_communication.exchange(nullptr);
}

KyResult KyCommConnect(const KyCommConnection* connection, uint32_t timeoutMs, KyShareMem** channel)
{
    CKyShmCommunication* comm = g_communication.load();
    if (!comm) return KYR_NOT_CREATED;
    // Connect allocates strings and map nodes; the catch turns exceptions into a result code so
    // that none reaches the caller.
    try {
        return comm->Connect(connection, timeoutMs, channel);
    } catch (...) {
        KY_LOG(KY_LOG_REFUSAL, "KyCommConnect catch exception!!!");
        return KYR_EXCEPTION;
    }
}

KyResult KyCommCommit(KyShareMem* channel, const void* request, uint32_t len, void* response,
                      uint32_t responseSize)
{
    CKyShmCommunication* comm = g_communication.load();
    if (!comm) return KYR_NOT_CREATED;
    try {
        return comm->Commit(channel, request, len, response, responseSize);
    } catch (...) {
        KY_LOG(KY_LOG_REFUSAL, "KyCommCommit catch exception!!!");
        return KYR_EXCEPTION;
    }
}

KyResult KyCommDisconnect(KyShareMem* channel)
{
    CKyShmCommunication* comm = g_communication.load();
    if (!comm) return KYR_NOT_CREATED;
    try {
        return comm->Disconnect(channel);
    } catch (...) {
        KY_LOG(KY_LOG_REFUSAL, "KyCommDisconnect catch exception!!!");
        return KYR_EXCEPTION;
    }
}
