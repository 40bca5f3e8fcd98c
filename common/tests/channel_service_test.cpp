// The request channel and the two service commands against a fake service in
// a forked process.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <ctype.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "KyCommunication.h"
#include "ServiceCmd.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the fake service does with one request.
struct Reply {
    bool respond = true;      // set "_Event_Response"
    bool stayAlive = true;    // keep signalling "_Event_Connected"
    uint32_t offset = 1024;   // where the response is written
    int64_t offsetWord = -1;  // word 5; -1: the offset above
    int64_t lengthWord = -1;  // word 4; -1: the response's size
    Bytes bytes;
};
using Handler = std::function<Reply(const Bytes& request)>;

// Tests fill this by position, as in {"svc-silent", 8192, 0, false}, so the order of the fields
// matters as much as their defaults.
struct ServiceOptions {
    std::string name;
    uint32_t payload = 8192;  // the section's room after the 256-byte header
    int global = 0;
    bool signalsAlive = true;
};

// The service side: it makes the section and the objects, says it is alive
// every 20 ms, and answers requests with the handler, until the test ends.
class FakeService {
public:
    // Forks the service and waits for its one-byte report. If a pipe or the fork fails, pid_ stays
    // at or becomes -1 and ready_ stays false, so the test stops at its Ready() check and the
    // destructor has nothing to wait for. The fixture has already started the library by then, and
    // the child inherits that state.
    FakeService(const ServiceOptions& options, Handler handler)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(stop_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its copy of the write end. While it held one, the parent's close
            // in the destructor would not hang up the pipe and StopAsked() would go on answering
            // false.
            close(stop_[1]);
            // _exit ends the child without running the exit handlers or flushing the stdio buffers
            // it copied from the test program.
            _exit(Serve(options, handler, ready[1], stop_[0]));
        }
        // With the parent's write end closed, a child that dies before reporting leaves no writer.
        // The read below then returns 0 and ready_ becomes false instead of the test hanging.
        close(ready[1]);
        close(stop_[0]);
        char ok = 0;
        ready_ = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~FakeService()
    {
        if (pid_ <= 0) return;
        close(stop_[1]);  // the service ends when this pipe closes
        int status = 0;
        // Waiting here means the service has ended before the test goes on, and it leaves no
        // zombie process.
        waitpid(pid_, &status, 0);
    }
    bool Ready() const { return ready_; }

private:
    static bool StopAsked(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        // Nothing is ever written to this pipe. Closing its last write end raises POLLHUP, which
        // poll reports although only POLLIN was asked for. The zero timeout keeps the check from
        // blocking, and a poll error (-1) also counts as a request to stop.
        return poll(&p, 1, 0) != 0;
    }

    static int Serve(const ServiceOptions& o, const Handler& handler, int readyFd, int stopFd)
    {
        KyShareMem* shm = nullptr;
        KyHandle mutex = nullptr, request = nullptr, response = nullptr, connected = nullptr;
        int created = 0;
        // The chain stops at the first object that cannot be made. With the default payload the
        // section is 256 + 8192 = 8448 bytes.
        bool ok = KyShareMemOpenEx(nullptr, o.global, o.name.c_str(), KY_COMM_HEADER_SIZE + o.payload, &shm) == KY_OK &&
                  KyMutexCreateEx(o.global, (o.name + KY_COMM_MUTEX_SUFFIX).c_str(), &created, &mutex) == KY_OK &&
                  KyEventCreate(o.global, (o.name + KY_COMM_REQUEST_SUFFIX).c_str(), &created, &request) == KY_OK &&
                  KyEventCreate(o.global, (o.name + KY_COMM_RESPONSE_SUFFIX).c_str(), &created, &response) == KY_OK &&
                  KyEventCreate(o.global, (o.name + KY_COMM_CONNECTED_SUFFIX).c_str(), &created, &connected) == KY_OK;
        char flag = ok ? 1 : 0;
        // The report goes out only after every object has been tried, so a test that has seen
        // Ready() can connect without racing their creation.
        if (write(readyFd, &flag, 1) != 1 || !ok) return 1;
        close(readyFd);
        uint8_t* area = nullptr;
        KyShareMemGetAddress(shm, &area);
        bool alive = o.signalsAlive;
        // Bounded, so a lost test never leaves a service behind.
        for (int tick = 0; tick < 3000 && !StopAsked(stopFd); ++tick) {
            // Signalled again on every pass. The wait below takes at most 20 ms, so an idle
            // service repeats this at about that pace, and 3000 idle passes last about a minute.
            if (alive) KyEventSet(connected);
            if (KyEventWait(request, 20) != KY_OK) continue;
            KyEventReset(request);
            uint32_t words[64];
            KyShareMemLock(shm);
            memcpy(words, area, sizeof words);
            // Word 5 is the request's offset from the start of the section and word 4 its length.
            // The bytes are copied while the lock is held, so the handler can run without it.
            Bytes req(area + words[5], area + words[5] + words[4]);
            KyShareMemUnlock(shm);
            // The handler runs in the child, so anything it changes in its captures stays there.
            // What it finds out can reach the test only through the reply.
            Reply reply = handler(req);
            // This lasts until the next request is handled: after stayAlive = false the passes
            // that follow no longer set the connected event.
            alive = reply.stayAlive;
            if (!reply.respond) continue;
            KyShareMemLock(shm);
            // The bytes go to reply.offset whatever offsetWord says. A handler can thus write a
            // real answer and still describe it falsely in words 4 and 5.
            memcpy(area + reply.offset, reply.bytes.data(), reply.bytes.size());
            // The override fields are 64 bits wide so that -1 can mean "not given" while every
            // 32-bit word, 0xFFFFFF00 included, can still be sent.
            words[4] = reply.lengthWord < 0 ? uint32_t(reply.bytes.size()) : uint32_t(reply.lengthWord);
            words[5] = reply.offsetWord < 0 ? reply.offset : uint32_t(reply.offsetWord);
            // Words 4 and 5 are the only ones changed since the header was read, so the other 62
            // go back as the requester left them.
            memcpy(area, words, sizeof words);
            KyShareMemUnlock(shm);
            // Set last, so whoever wakes on this event finds both the bytes and the header in
            // place.
            KyEventSet(response);
        }
        return 0;
    }

    pid_t pid_ = -1;
    int stop_[2] = {-1, -1};
    bool ready_ = false;
};

// A test name made of a description: letters and digits kept, the rest dropped.
std::string NameOf(const std::string& text)
{
    std::string out;
    bool upper = true;
    for (char c : text) {
        if (isalnum(static_cast<unsigned char>(c))) {
            // A dropped character makes the next kept one a capital: "longer than the caller's
            // buffer" becomes "LongerThanTheCallerSBuffer". GoogleTest does not accept spaces or
            // punctuation in parameter names.
            out += upper ? char(toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return out;
}

KyCommConnection Connection(const std::string& name, uint32_t global = 0)
{
    KyCommConnection c;
    // Clearing the whole record first gives the fields not set below a known value of zero. A name
    // too long for the field is cut short by snprintf and stays terminated.
    memset(&c, 0, sizeof c);
    c.kind = KY_COMM_KIND_SERVICE;
    snprintf(c.name, sizeof c.name, "%s", name.c_str());
    c.dataSize = KY_COMM_SERVICE_DATA_SIZE;
    c.global = global;
    return c;
}

// Answers with the bytes reversed, so a request merely read back from the section cannot pass for
// a response of several different bytes.
Reply Echo(const Bytes& request)
{
    Reply r;
    r.bytes.assign(request.rbegin(), request.rend());
    return r;
}

// Starts the library before each test and ends it afterwards, so channels are opened and closed
// between the two calls.
class Channel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KyCommonInit(), KY_OK); }
    void TearDown() override { KyCommonFinal(); }
};

TEST_F(Channel, CommitCarriesRequestAndResponse)
{
    FakeService service({"svc-echo"}, Echo);
    ASSERT_TRUE(service.Ready());
    KyCommConnection c = Connection("svc-echo");
    KyShareMem* ch = nullptr;
    ASSERT_EQ(KyCommConnect(&c, 2000, &ch), KY_OK);
    const Bytes request = {1, 2, 3, 4, 5};
    Bytes response(16, 0xEE);
    ASSERT_EQ(KyCommCommit(ch, request.data(), uint32_t(request.size()), response.data(), uint32_t(response.size())), KY_OK);
    EXPECT_EQ(Bytes(response.begin(), response.begin() + 5), (Bytes{5, 4, 3, 2, 1}));
    EXPECT_EQ(response[5], 0xEE);  // nothing beyond the response
    // The service still answers with one byte here. A null buffer of size 0 means the answer is
    // not wanted, so this is no KYR_BUFFER_TOO_SMALL.
    ASSERT_EQ(KyCommCommit(ch, request.data(), 1, nullptr, 0), KY_OK);  // no response wanted
    EXPECT_EQ(KyCommDisconnect(ch), KY_OK);
}

TEST_F(Channel, ConnectionsAreCounted)
{
    FakeService service({"svc-count"}, Echo);
    ASSERT_TRUE(service.Ready());
    KyCommConnection c = Connection("svc-count");
    KyShareMem *first = nullptr, *second = nullptr;
    ASSERT_EQ(KyCommConnect(&c, 2000, &first), KY_OK);
    ASSERT_EQ(KyCommConnect(&c, 2000, &second), KY_OK);
    // A second connection to the same name gives the same handle and raises its count. The channel
    // therefore outlives the first disconnect, and a third one finds nothing.
    EXPECT_EQ(first, second);
    EXPECT_EQ(KyCommDisconnect(first), KY_OK);
    uint8_t req = 9, resp = 0;
    EXPECT_EQ(KyCommCommit(first, &req, 1, &resp, 1), KY_OK);  // one connection is left
    EXPECT_EQ(resp, 9);
    EXPECT_EQ(KyCommDisconnect(first), KY_OK);
    EXPECT_EQ(KyCommDisconnect(first), KYR_NO_CHANNEL);
    EXPECT_EQ(KyCommCommit(first, &req, 1, &resp, 1), KYR_NO_CHANNEL);
}

TEST_F(Channel, UnknownHandlesAndBadArguments)
{
    KyShareMem never{};
    uint8_t b = 1;
    EXPECT_EQ(KyCommDisconnect(&never), KYR_NO_CHANNEL);
    EXPECT_EQ(KyCommCommit(&never, &b, 1, nullptr, 0), KYR_NO_CHANNEL);
    // The handle is just as unknown as above, yet the answer differs: the request's arguments are
    // checked before the channel is looked up.
    EXPECT_EQ(KyCommCommit(&never, nullptr, 0, nullptr, 0), KYR_BAD_PARAM);
    KyShareMem* ch = nullptr;
    EXPECT_EQ(KyCommConnect(nullptr, 10, &ch), KYR_BAD_PARAM);
    KyCommConnection c = Connection("");
    EXPECT_EQ(KyCommConnect(&c, 10, &ch), KYR_BAD_PARAM);
}

TEST_F(Channel, AbsentOrSilentServiceIsNotConnected)
{
    KyCommConnection c = Connection("svc-absent");
    KyShareMem* ch = nullptr;
    EXPECT_EQ(KyCommConnect(&c, 100, &ch), KY_WIN_FILE_NOT_FOUND);  // no section
    // This service makes the section and all the events but never sets the connected one, so
    // connecting gets past the lookup and then runs out of time.
    FakeService silent({"svc-silent", 8192, 0, false}, Echo);
    ASSERT_TRUE(silent.Ready());
    c = Connection("svc-silent");
    EXPECT_EQ(KyCommConnect(&c, 200, &ch), KYR_TIMEOUT);
}

TEST_F(Channel, RequestMustFitThePayloadArea)
{
    Bytes request(8000, 0x61);
    // With a payload of 7936 the whole section is 8192 bytes. The 8000-byte request would fit only
    // if the 256-byte header were wrongly counted as room.
    for (uint32_t payload : {8192u, 7936u}) {
        std::string name = "svc-room-" + std::to_string(payload);
        FakeService service({name, payload}, [](const Bytes& req) {
            Reply r;
            // Reports the size the service received, high byte first: 8000 is 0x1F40, sent as 0x1F
            // and 0x40 and joined again below.
            r.bytes = {uint8_t(req.size() >> 8), uint8_t(req.size())};
            return r;
        });
        ASSERT_TRUE(service.Ready());
        KyCommConnection c = Connection(name);
        KyShareMem* ch = nullptr;
        ASSERT_EQ(KyCommConnect(&c, 2000, &ch), KY_OK);
        uint8_t size[2] = {};
        KyResult r = KyCommCommit(ch, request.data(), uint32_t(request.size()), size, 2);
        if (payload == 8192) {
            EXPECT_EQ(r, KY_OK);
            EXPECT_EQ(size[0] << 8 | size[1], 8000);
        } else {
            EXPECT_EQ(r, KYR_DATA_TOO_LONG);
        }
        KyCommDisconnect(ch);
    }
}

// One answer whose header words may be false, the room the caller offers for it, and the result
// expected from KyCommCommit.
struct BadAnswer {
    const char* what;
    uint32_t offset;
    int64_t lengthWord;
    uint32_t responseSize;
    KyResult expected;
};

class ChannelAnswer : public Channel, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(ChannelAnswer, MalformedAnswersAreRefused)
{
    const BadAnswer a = GetParam();
    std::string name = std::string("svc-bad-") + std::to_string(a.offset) + "-" + std::to_string(a.lengthWord);
    FakeService service({name}, [a](const Bytes&) {
        Reply r;
        // The uint32_t offset widens to a non-negative int64_t, so even 0xFFFFFFF0 is not taken
        // for the -1 default.
        r.offsetWord = a.offset;  // the bytes go to 1024; the words may lie
        r.bytes = Bytes(16, 0x77);
        r.lengthWord = a.lengthWord;
        return r;
    });
    ASSERT_TRUE(service.Ready());
    KyCommConnection c = Connection(name);
    KyShareMem* ch = nullptr;
    ASSERT_EQ(KyCommConnect(&c, 2000, &ch), KY_OK);
    // Eight bytes more than the size passed to the call. A refused answer must leave the whole
    // buffer at 0xEE, these guard bytes included.
    Bytes response(a.responseSize + 8, 0xEE);
    uint8_t req = 1;
    EXPECT_EQ(KyCommCommit(ch, &req, 1, response.data(), a.responseSize), a.expected) << a.what;
    if (a.expected != KY_OK) {
        EXPECT_EQ(response, Bytes(a.responseSize + 8, 0xEE)) << a.what;
    }
    KyCommDisconnect(ch);
}

// Each bad row aims at one check. The 0x10000 length comes with 0x20000 bytes of room, so the
// caller's buffer is not what refuses it. In the last row 0xFFFFFFF0 + 0x20 wraps to 0x10, which a
// 32-bit end check would accept.
INSTANTIATE_TEST_SUITE_P(
    Words, ChannelAnswer,
    ::testing::Values(BadAnswer{"sound answer", 1024, 16, 16, KY_OK},
                      BadAnswer{"longer than the caller's buffer", 1024, 16, 15, KYR_BUFFER_TOO_SMALL},
                      BadAnswer{"length past the section", 1024, 0x10000, 0x20000, KYR_BAD_DATA},
                      BadAnswer{"offset inside the header", 100, 16, 16, KYR_BAD_DATA},
                      BadAnswer{"offset past the section", 0xFFFFFF00u, 16, 16, KYR_BAD_DATA},
                      BadAnswer{"offset and length wrap in 32 bits", 0xFFFFFFF0u, 0x20, 0x40, KYR_BAD_DATA}),
    [](const ::testing::TestParamInfo<BadAnswer>& info) { return NameOf(info.param.what); });

TEST_F(Channel, ServiceThatStopsSignallingEndsTheExchange)
{
    FakeService service({"svc-dies"}, [](const Bytes&) {
        Reply r;
        // The request is taken but never answered, and the alive signal stops with it. The commit
        // must notice the missing signal and give up rather than wait for a response.
        r.respond = false;
        r.stayAlive = false;
        return r;
    });
    ASSERT_TRUE(service.Ready());
    KyCommConnection c = Connection("svc-dies");
    KyShareMem* ch = nullptr;
    ASSERT_EQ(KyCommConnect(&c, 2000, &ch), KY_OK);
    uint8_t req = 1, resp = 0;
    EXPECT_EQ(KyCommCommit(ch, &req, 1, &resp, 1), KYR_NO_CHANNEL);
    KyCommDisconnect(ch);
}

// ---- service commands ----

void PutBer(Bytes& out, uint32_t n)
{
    // A length below 0x80 is one byte; otherwise 0x81 and one more byte follow, which holds
    // lengths up to 255. A larger n would lose its high bits.
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else {
        out.push_back(0x81);
        out.push_back(uint8_t(n));
    }
}

// n little-endian bytes of v.
Bytes Le(uint64_t v, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(v >> (8 * i));
    return b;
}

// A reply as a service writes it: the stream length, then one value element
// (flag 0x88: input part with its length) per value.
Bytes ReplyStream(const std::vector<Bytes>& values)
{
    // The 4-byte value 1 becomes 88 05 04 01 00 00 00: the flag, the content length 5, the value
    // length 4 and the value. The leading stream length does not count itself, so it is 7 for this
    // one element.
    Bytes stream;
    for (const Bytes& v : values) {
        Bytes content;
        PutBer(content, uint32_t(v.size()));
        content.insert(content.end(), v.begin(), v.end());
        stream.push_back(0x88);
        PutBer(stream, uint32_t(content.size()));
        stream.insert(stream.end(), content.begin(), content.end());
    }
    Bytes reply = Le(stream.size(), 4);
    reply.insert(reply.end(), stream.begin(), stream.end());
    return reply;
}

struct Seen {
    uint32_t pid, command;
    Bytes args;
};

// The process id is at byte 0, the command at 12 and the arguments start at 16. Bytes 4 to 11 are
// not looked at. A request under 16 bytes gives zeros, and command 0 matches none that the
// handlers check for.
Seen ParseRequest(const Bytes& req)
{
    Seen s{};
    if (req.size() < 16) return s;
    memcpy(&s.pid, req.data(), 4);
    memcpy(&s.command, req.data() + 12, 4);
    s.args.assign(req.begin() + 16, req.end());
    return s;
}

TEST_F(Channel, CreateSectionCommand)
{
    // Taken before the fork, because getpid() inside the handler would give the service's own id.
    const uint32_t parent = uint32_t(getpid());
    FakeService service({"svc-cmd1", 8192, 1}, [parent](const Bytes& req) {
        Seen s = ParseRequest(req);
        // size 0x1000 and the name "sec" as Pack("in,v,4;in,pz") writes them
        const Bytes expected = {0x88, 0x05, 0x04, 0x00, 0x10, 0x00, 0x00, 0xA8, 0x05, 0x04, 's', 'e', 'c', 0x00};
        // An expectation failing in the child would not reach the test's result. A wrong request
        // is therefore answered with a failure code, which KyServiceCreateSection hands back to
        // the check below.
        uint32_t result = (s.pid == parent && s.command == 1 && s.args == expected) ? 0 : 0xE0600003;
        uint32_t one = 1, flag = 1;
        uint64_t handle = 0x1122334455667788ull;
        Reply r;
        r.bytes = ReplyStream({Le(parent, 4), Le(one, 4), Le(result, 4), Le(flag, 4), Le(handle, 8)});
        return r;
    });
    ASSERT_TRUE(service.Ready());
    uint64_t handle = 0;
    EXPECT_EQ(KyServiceCreateSection("svc-cmd1", 0x1000, "sec", &handle), KY_OK);
    EXPECT_EQ(handle, 0x1122334455667788ull);
}

TEST_F(Channel, CreateSectionCommandOutcomes)
{
    struct Case {
        uint32_t command, result, flag;
        uint64_t handleIn, handleOut;
        KyResult expected;
    };
    const Case cases[] = {
        {1, 0, 0, 5, 0, KY_OK},                        // no handle given: 0
        {1, 0xE0600002, 1, 5, 5, 0xE0600002},          // the service's failure passes through
        {2, 0, 1, 5, 5, KY_OK},                        // another command's answer leaves the handle
    };
    for (const Case& c : cases) {
        std::string name = "svc-out-" + std::to_string(c.command) + std::to_string(c.result) + std::to_string(c.flag);
        // The answer carries handle 0xABCDEF every time, though no case expects to receive it: the
        // flag, the result or the command must keep it from the caller.
        FakeService service({name, 8192, 1}, [c](const Bytes&) {
            uint32_t pid = 1;
            uint64_t handle = 0xABCDEF;
            Reply r;
            r.bytes = ReplyStream({Le(pid, 4), Le(c.command, 4), Le(c.result, 4), Le(c.flag, 4), Le(handle, 8)});
            return r;
        });
        ASSERT_TRUE(service.Ready());
        uint64_t handle = c.handleIn;
        EXPECT_EQ(KyServiceCreateSection(name.c_str(), 64, "x", &handle), c.expected);
        EXPECT_EQ(handle, c.handleOut);
    }
}

TEST_F(Channel, ReleaseSectionCommandAndMalformedReplies)
{
    struct Case {
        const char* what;
        std::function<Bytes()> reply;
        KyResult expected;
    };
    // The lambdas below hold these by reference. Each is called in the loop of this same test,
    // while the variables still exist.
    uint32_t pid = 1, two = 2, ok = 0, failed = 0xE0600013;
    // The value is zero, the same as success, so only its width of 8 bytes can be the reason for
    // the refusal.
    uint64_t tooWide = 0;
    const Case cases[] = {
        {"answer", [&] { return ReplyStream({Le(pid, 4), Le(two, 4), Le(ok, 4)}); }, KY_OK},
        {"failure", [&] { return ReplyStream({Le(pid, 4), Le(two, 4), Le(failed, 4)}); }, 0xE0600013},
        {"too few values", [&] { return ReplyStream({Le(pid, 4), Le(two, 4)}); }, KYR_BAD_DATA},
        {"value wider than its variable", [&] { return ReplyStream({Le(pid, 4), Le(two, 4), Le(tooWide, 8)}); }, KYR_BAD_DATA},
        {"stream length past the reply", [&] { Bytes b = ReplyStream({Le(pid, 4)}); uint32_t huge = 9000; memcpy(b.data(), &huge, 4); return b; }, KYR_BAD_DATA},
        {"stream that does not add up", [&] {
             Bytes b = ReplyStream({Le(pid, 4), Le(two, 4), Le(ok, 4)});
             b.push_back(0x88);  // an element with no length
             // The length counts the stray byte too (21 + 1 = 22), so it agrees with the reply's
             // size and the fault shows only when the elements are read.
             uint32_t len = uint32_t(b.size() - 4);
             memcpy(b.data(), &len, 4);
             return b;
         }, KYR_BAD_DATA},
    };
    for (const Case& c : cases) {
        std::string name = std::string("svc-rel-") + std::to_string(&c - cases);
        // Built before the fork and captured by value, so the child has its own finished copy.
        Bytes reply = c.reply();
        FakeService service({name, 8192, 1}, [reply](const Bytes& req) {
            Seen s = ParseRequest(req);
            Reply r;
            const Bytes expected = {0x88, 0x09, 0x08, 0x0D, 0xF0, 0, 0, 0, 0, 0, 0};
            if (s.command == 2 && s.args == expected) r.bytes = reply;
            return r;
        });
        ASSERT_TRUE(service.Ready());
        EXPECT_EQ(KyServiceReleaseSection(name.c_str(), 0xF00D), c.expected) << c.what;
    }
    EXPECT_EQ(KyServiceReleaseSection("svc-none", 1), KY_WIN_FILE_NOT_FOUND);
}

TEST(ChannelLayer, NothingWorksBeforeTheLibraryStarts)
{
    while (KyCommonStartCount() > 0) KyCommonFinal();
    // A plain TEST is used because the Channel fixture would start the library. Any starts still
    // counted have been undone by the loop above.
    KyCommConnection c = Connection("x");
    KyShareMem* ch = nullptr;
    uint8_t b = 0;
    EXPECT_EQ(KyCommConnect(&c, 10, &ch), KYR_NOT_CREATED);
    // The address of a single byte serves as the handle, so the call has to refuse it without
    // reading a KyShareMem through it. Once the library runs, the same pointer is merely unknown
    // and gives KYR_NO_CHANNEL.
    EXPECT_EQ(KyCommCommit(reinterpret_cast<KyShareMem*>(&b), &b, 1, nullptr, 0), KYR_NOT_CREATED);
    EXPECT_EQ(KyCommDisconnect(reinterpret_cast<KyShareMem*>(&b)), KYR_NOT_CREATED);
    ASSERT_EQ(KyCommonInit(), KY_OK);
    EXPECT_EQ(KyCommDisconnect(reinterpret_cast<KyShareMem*>(&b)), KYR_NO_CHANNEL);
    KyCommonFinal();
    EXPECT_EQ(KyCommDisconnect(reinterpret_cast<KyShareMem*>(&b)), KYR_NOT_CREATED);
}

} // namespace
