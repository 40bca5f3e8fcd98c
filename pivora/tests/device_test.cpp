// The PC/SC device layer on the scripted backend: the reader filter,
// enumeration, detection, the card lock and the exchange. Expected command
// bytes are written from the protocol (GET RESPONSE is 00 C0 00 00 Le).
#include <gtest/gtest.h>

#include <PCSC/reader.h>
#include <string.h>

#include <functional>
#include <thread>

#include "Device_win32.h"
#include "Driver.h"
#include "FakePcsc.h"
#include "KyCommon.h"
#include "LogLines.h"
#include "MiniResult.h"

using namespace ViZevuDorera;
using pivtest::Bytes;
using pivtest::FakePcsc;

namespace {

// This ATR serves as the accepted card in nearly all the tests. kGetResponse00 ends in Le 00,
// which asks for up to 256 bytes, and is what the device is expected to send when it has no exact
// length to ask for.
const Bytes kAtr = {0x3B, 0x8B, 0x80, 0x01, 0x51, 0x75};
const Bytes kGetResponse00 = {0x00, 0xC0, 0x00, 0x00, 0x00};

// The entries are copied in order and counted without a bound check, so a list must fit the atrs
// array. An empty list leaves entryCount at 0, which the tests use where the entries don't matter.
DriverInitInfo AtrInit(std::initializer_list<KyAtrEntry> entries, uint32_t flags = 0)
{
    DriverInitInfo init{};
    init.version = KY_DRV_INIT_VERSION;
    init.flags = flags;
    init.filterMode = KY_DRV_FILTER_ATRS;
    for (const KyAtrEntry& e : entries) init.entries.atrs[init.entryCount++] = e;
    return init;
}

// With FF in the mask for each byte of the ATR, every bit of it has to match. Bytes behind atrLen
// stay zero in both arrays. The ATR must fit e.atr, since nothing here checks its length.
KyAtrEntry Exact(const Bytes& atr)
{
    KyAtrEntry e{};
    memcpy(e.atr, atr.data(), atr.size());
    memset(e.mask, 0xFF, atr.size());
    e.atrLen = uint32_t(atr.size());
    return e;
}

ReaderInfo Reader(const char* name, const Bytes& atr)
{
    ReaderInfo info{};
    KyStrCopy(info.name, sizeof info.name, name);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes. The record then keeps atrLen 0 and stands for a reader without an ATR.
    if (!atr.empty()) memcpy(info.atr, atr.data(), atr.size());
    info.atrLen = uint8_t(atr.size());
    return info;
}

class DeviceLayerTest : public ::testing::Test {
protected:
    // The common layer is started and ended around each test. gtest constructs pcsc_ before SetUp
    // and destroys it after TearDown, so the fake backend outlives everything a test body does.
    void SetUp() override { KyCommonInit(); }
    void TearDown() override { KyCommonFinal(); }

    // A device connected to the fake's card in `reader`.
    CDevice_win32* Connected(const std::string& reader)
    {
        // The reference taken here goes out with the returned pointer; the tests hand it to a
        // KyRef at once, so that the device is released when the test or the loop pass ends.
        auto* d = new CDevice_win32;
        d->AddRef();
        SCARDCONTEXT ctx = 0;
        pcsc_.EstablishContext(&ctx);
        ReaderInfo info = Reader(reader.c_str(), kAtr);
        // gtest's ASSERT macros return without a value and so can't be used in a function that
        // returns one. A failed connect is recorded as a failure and the device is still returned.
        EXPECT_EQ(d->Connect(ctx, &info), 0u);
        return d;
    }

    FakePcsc pcsc_;
};

TEST_F(DeviceLayerTest, FilterTable)
{
    DriverInitInfo names{};
    names.version = KY_DRV_INIT_VERSION;
    names.filterMode = KY_DRV_FILTER_NAMES;
    names.entryCount = 1;
    // The name filter cuts the reader's name at its last blank and compares the rest exactly. The
    // entry plus " 0" is cut back to the entry and passes; the entry plus " 00 00" keeps a " 00"
    // and is refused. Without an index the cut takes away part of the name itself, so that is
    // refused too.
    KyStrCopy(names.entries.names[0], KY_READER_NAME_LEN, "Kyvantis Key(0A10)");
    Bytes atr19(19, 0x3B), atr20(20, 0x3B);
    KyAtrEntry any19{};
    any19.atrLen = 19;  // mask 0: any ATR of that length matches
    KyAtrEntry masked = Exact({0x3B, 0x80, 0x01});
    // Only the low half of the third byte counts: F1 & 0F gives 01 and passes, F2 & 0F gives 02
    // and is refused. The first two bytes must still match in full.
    masked.mask[2] = 0x0F;
    masked.atr[2] = 0x01;
    // Each row pairs one filter with one reader. The rows with any19 leave length as the only
    // criterion, so 20 bytes fail, 19 pass, and the last row's reader, which carries atrLen 0,
    // fails. The row with two entries shows that a match on a later entry is enough.
    struct Case {
        const char* what;
        DriverInitInfo init;
        ReaderInfo reader;
        KyResult expect;
    } cases[] = {
        {"name with index", names, Reader("Kyvantis Key(0A10) 0", kAtr), 0},
        {"only the last blank is cut", names, Reader("Kyvantis Key(0A10) 00 00", kAtr), KY_ERR_DRV_FILTERED},
        {"name without index", names, Reader("Kyvantis Key(0A10)", kAtr), KY_ERR_DRV_FILTERED},
        {"other name", names, Reader("Other Reader 00 00", kAtr), KY_ERR_DRV_FILTERED},
        {"name differs in case", names, Reader("kyvantis key(0A10) 0", kAtr), KY_ERR_DRV_FILTERED},
        {"exact ATR", AtrInit({Exact(kAtr)}), Reader("R 00 00", kAtr), 0},
        {"masked ATR", AtrInit({masked}), Reader("R 00 00", {0x3B, 0x80, 0xF1}), 0},
        {"masked ATR differs", AtrInit({masked}), Reader("R 00 00", {0x3B, 0x80, 0xF2}), KY_ERR_DRV_FILTERED},
        {"20-byte ATR against 19", AtrInit({any19}), Reader("R 00 00", atr20), KY_ERR_DRV_FILTERED},
        {"19-byte ATR against 19", AtrInit({any19}), Reader("R 00 00", atr19), 0},
        {"second entry", AtrInit({Exact({0x3B, 0x00}), Exact(kAtr)}), Reader("R 00 00", kAtr), 0},
        {"ATR too long for the record", AtrInit({any19}), Reader("R 00 00", {}), KY_ERR_DRV_FILTERED},
    };
    // Each row opens and closes a context of its own, so no filter carries over into the next row.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriverContext* ctx = nullptr;
        ASSERT_EQ(DriverOpen(&c.init, &ctx), 0u);
        EXPECT_EQ(FilterDevice(ctx, &c.reader), c.expect);
        DriverClose(&ctx);
    }
    // A filter mode that is neither names nor ATRs filters nothing: the reader is accepted
    // although the entry list is empty.
    DriverInitInfo open = AtrInit({});
    open.filterMode = 7;
    DriverContext* ctx = nullptr;
    ASSERT_EQ(DriverOpen(&open, &ctx), 0u);
    ReaderInfo r = Reader("R 00 00", kAtr);
    EXPECT_EQ(FilterDevice(ctx, &r), 0u);
    DriverClose(&ctx);
}

TEST_F(DeviceLayerTest, OpenRefusesOtherVersionsAndCloseChecksTheContext)
{
    DriverInitInfo init = AtrInit({});
    init.version = 1;
    DriverContext* ctx = nullptr;
    EXPECT_EQ(DriverOpen(&init, &ctx), KY_ERR_DRV_CONTEXT);
    // A refused open leaves the caller's pointer null, so there is nothing to close afterwards.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(DriverClose(nullptr), 0u);
    // Closing a null pointer succeeds, but a zeroed context that didn't come from DriverOpen is
    // refused. Being on the stack, it could not be freed either.
    DriverContext bogus{};
    DriverContext* pBogus = &bogus;
    EXPECT_EQ(DriverClose(&pBogus), KY_ERR_DRV_CONTEXT);
    IDevice* device = nullptr;
    // Attaching needs both the context and the card handle; a zero in either place is refused.
    EXPECT_EQ(DriverAttachDevice(0, 5, &device), KY_ERR_DRV_CONTEXT);
    EXPECT_EQ(DriverAttachDevice(5, 0, &device), KY_ERR_DRV_CONTEXT);
}

TEST_F(DeviceLayerTest, EnumerationKeepsAcceptedReadersWithCards)
{
    pcsc_.AddReader("Empty 00 00");
    pcsc_.AddReader("Key 00 00", kAtr);
    pcsc_.AddReader("Other card 01 00", {0x3B, 0x00});
    // The name is 140 + 6 = 146 characters long. The ATR filter still accepts the reader, and its
    // record holds the first 128 characters. The two readers before and after this rule, one empty
    // and one with another ATR, drop out of the count.
    pcsc_.AddReader(std::string(140, 'L') + " 02 00", kAtr);
    DriverInitInfo init = AtrInit({Exact(kAtr)});
    DriverContext* ctx = nullptr;
    ASSERT_EQ(DriverOpen(&init, &ctx), 0u);
    ReaderInfo out[32];
    // The count goes in as the room in the list and comes back as the number of readers found, so
    // it has to be set again before each further call.
    uint32_t count = 32;
    ASSERT_EQ(dm_EnumDevices(out, &count, ctx), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(out[0].name, "Key 00 00");
    EXPECT_EQ(out[0].atrLen, kAtr.size());
    EXPECT_EQ(strlen(out[1].name), 128u);  // cut to the record
    DriverClose(&ctx);
}

TEST_F(DeviceLayerTest, EnumerationSurvivesServiceAbsenceAndRestart)
{
    pcsc_.SetServiceRunning(false);
    DriverInitInfo init = AtrInit({Exact(kAtr)});
    DriverContext* ctx = nullptr;
    ASSERT_EQ(DriverOpen(&init, &ctx), 0u);  // no service yet: tolerated
    ReaderInfo out[32];
    uint32_t count = 32;
    EXPECT_EQ(dm_EnumDevices(out, &count, ctx), KyResult(SCARD_E_NO_SERVICE));
    EXPECT_EQ(count, 0u);
    pcsc_.SetServiceRunning(true);
    count = 32;
    EXPECT_EQ(dm_EnumDevices(out, &count, ctx), 0u);  // no readers
    EXPECT_EQ(count, 0u);
    pcsc_.AddReader("Key 00 00", kAtr);
    pcsc_.SetServiceRunning(false);
    count = 32;
    // The previous call left the driver with a working context, which the stopped service makes
    // useless. Only failure is required here, not a particular code.
    EXPECT_NE(dm_EnumDevices(out, &count, ctx), 0u);
    pcsc_.SetServiceRunning(true);  // a context of the stopped service is replaced
    count = 32;
    EXPECT_EQ(dm_EnumDevices(out, &count, ctx), 0u);
    EXPECT_EQ(count, 1u);
    DriverClose(&ctx);
}

// Detection: arrival, removal, reinsertion, 33 readers and readers that vanish.
TEST_F(DeviceLayerTest, DetectionReportsArrivalsAndRemovals)
{
    DriverInitInfo init = AtrInit({Exact(kAtr)});
    DriverContext* ctx = nullptr;
    ASSERT_EQ(DriverOpen(&init, &ctx), 0u);
    IDevice* removed[32];
    IDevice* inserted[32];
    // The odd start values show that detection writes both counts even when there is nothing to
    // report.
    uint32_t nRemoved = 99, nInserted = 99;
    auto detect = [&] { return DriverDetectChange(ctx, removed, &nRemoved, inserted, &nInserted); };
    // Each reported device carries a reference that the caller must give back. The lambda relies
    // on the counts of the latest detection, so it has to run before the next one overwrites them.
    auto releaseAll = [&] {
        for (uint32_t i = 0; i < nRemoved; ++i) removed[i]->Release();
        for (uint32_t i = 0; i < nInserted; ++i) inserted[i]->Release();
    };

    ASSERT_EQ(detect(), 0u);
    EXPECT_EQ(nRemoved + nInserted, 0u);
    for (int i = 0; i < 33; ++i) pcsc_.AddReader("Reader " + std::to_string(i) + " 00 00", kAtr);
    ASSERT_EQ(detect(), 0u);
    EXPECT_EQ(nInserted, 32u);  // the 33rd is logged and left
    EXPECT_EQ(nRemoved, 0u);
    EXPECT_STREQ(inserted[0]->GetName(), "Reader 0 00 00");
    releaseAll();
    // All 32 slots are still taken, so the 33rd reader isn't reported here either, and the devices
    // already reported aren't repeated.
    ASSERT_EQ(detect(), 0u);
    EXPECT_EQ(nRemoved + nInserted, 0u);  // nothing new

    pcsc_.RemoveCard("Reader 3 00 00");
    pcsc_.RemoveReader("Reader 5 00 00");
    // A pulled card and a vanished reader both count as removals. Two slots become free and one
    // reader was waiting, which leaves 32 - 2 + 1 = 31 in use.
    ASSERT_EQ(detect(), 0u);
    EXPECT_EQ(nRemoved, 2u);
    EXPECT_EQ(nInserted, 1u);  // a slot was freed: the 33rd reader now fits
    EXPECT_STREQ(inserted[0]->GetName(), "Reader 32 00 00");
    releaseAll();

    pcsc_.RemoveCard("Reader 7 00 00");
    pcsc_.InsertCard("Reader 7 00 00", kAtr);  // pulled and put back between two calls
    // A card is present at both calls, so comparing presence alone would miss the change. It has
    // to be reported as a removal and an insertion in the same call.
    ASSERT_EQ(detect(), 0u);
    ASSERT_EQ(nRemoved, 1u);
    ASSERT_EQ(nInserted, 1u);
    EXPECT_STREQ(removed[0]->GetName(), "Reader 7 00 00");
    EXPECT_STREQ(inserted[0]->GetName(), "Reader 7 00 00");
    // Both references are still held here, so the two addresses can't coincide through reuse of
    // freed memory. The reinserted card must really have got a new device.
    EXPECT_NE(inserted[0], removed[0]);
    releaseAll();

    // Without lists the devices are released, and the slots still follow the cards.
    pcsc_.RemoveCard("Reader 0 00 00");
    EXPECT_EQ(DriverDetectChange(ctx, nullptr, nullptr, nullptr, nullptr), 0u);
    // The call without lists already consumed the removal of reader 0. If it had skipped the
    // slots, this call would report that removal.
    ASSERT_EQ(detect(), 0u);
    EXPECT_EQ(nRemoved + nInserted, 0u);
    DriverClose(&ctx);
    EXPECT_EQ(pcsc_.contextsOpen(), 0);
}

TEST_F(DeviceLayerTest, DetectionOffIsNotSupported)
{
    // The flag doesn't stop the driver from opening; only detection is refused. A null context
    // gives a different error from a context with detection turned off.
    DriverInitInfo init = AtrInit({Exact(kAtr)}, KY_DRV_FLAG_NO_DETECT);
    DriverContext* ctx = nullptr;
    ASSERT_EQ(DriverOpen(&init, &ctx), 0u);
    uint32_t a = 0, b = 0;
    IDevice* l1[32];
    IDevice* l2[32];
    EXPECT_EQ(DriverDetectChange(ctx, l1, &a, l2, &b), KY_ERR_NOT_SUPPORTED);
    DriverClose(&ctx);
    EXPECT_EQ(DriverDetectChange(nullptr, l1, &a, l2, &b), KY_ERR_DRV_CONTEXT);
}

// Exchanges: what the card answers, what the device sends, what it returns.
struct ExchangeCase {
    // The room is the size of the caller's buffer, data is the expected answer without its status
    // word, and sent lists the commands in the order the card should receive them.
    const char* what;
    Bytes apdu;
    std::vector<Bytes> answers;
    uint32_t room;
    KyResult result;
    Bytes data;
    std::vector<Bytes> sent;
};

TEST_F(DeviceLayerTest, TransmitTable)
{
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x00};
    // Four FF bytes mark a request to poll, followed by the limit in milliseconds, low byte first:
    // E8 03 00 00 is 0x3E8, or 1000. The device doesn't pass these eight bytes on; the card sees
    // GET RESPONSE from the start.
    const Bytes poll0 = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    const Bytes poll1s = {0xFF, 0xFF, 0xFF, 0xFF, 0xE8, 0x03, 0x00, 0x00};
    // Status 9060 means busy and makes the device ask again with GET RESPONSE. With limit 0 the
    // first busy answer is still followed by one more try, because no time has passed yet; the
    // second ends the polling and the queued 9000 is never fetched. A refusing status word is
    // returned in the low half of the result, here 6A82 in E0616A82.
    std::vector<ExchangeCase> cases = {
        {"9000", select, {{0x01, 0x02, 0x90, 0x00}}, 16, 0, {0x01, 0x02}, {select}},
        {"busy three times", select,
         {{0x90, 0x60}, {0x90, 0x60}, {0x90, 0x60}, {0xAA, 0x90, 0x00}}, 16, 0, {0xAA},
         {select, kGetResponse00, kGetResponse00, kGetResponse00}},
        {"other status word keeps its data", select, {{0x07, 0x6A, 0x82}}, 16, 0xE0616A82, {0x07}, {select}},
        {"answer without status word", select, {{0x90}}, 16, KY_ERR_BAD_DATA, {}, {select}},
        {"empty answer", select, {{}}, 16, KY_ERR_BAD_DATA, {}, {select}},
        {"answer longer than the room", select, {{1, 2, 3, 0x90, 0x00}}, 2, KY_ERR_BUFFER_TOO_SMALL, {}, {select}},
        {"polling starts with GET RESPONSE", poll1s, {{0x90, 0x60}, {0x55, 0x90, 0x00}}, 16, 0, {0x55},
         {kGetResponse00, kGetResponse00}},
        {"polling limit 0 ends once the clock moved", poll0, {{0x90, 0x60}, {0x90, 0x60}, {0x90, 0x00}}, 16,
         KY_ERR_BUSY_TIMEOUT, {}, {kGetResponse00, kGetResponse00}},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The reader is added and removed within each pass, so that the recorded commands and any
        // answers left unread don't reach the next row.
        pcsc_.AddReader("Card 00 00", kAtr);
        KyRef<CDevice_win32> d(Connected("Card 00 00"));
        pivtest::FakeCard& card = pcsc_.Card("Card 00 00");
        for (const Bytes& a : c.answers) card.answers.push_back(a);
        Bytes out(c.room);
        uint32_t len = c.room;
        EXPECT_EQ(d->Transmit(c.apdu.data(), uint32_t(c.apdu.size()), out.data(), &len), c.result);
        // The length only describes data after success or a card status word. For the other errors
        // the buffer is treated as empty, so its contents aren't compared.
        out.resize(c.result == KY_OK || (c.result & 0xFFFF0000u) == KY_ERR_CARD_SW ? len : 0);
        EXPECT_EQ(out, c.data);
        EXPECT_EQ(card.commands, c.sent);
        pcsc_.RemoveReader("Card 00 00");
    }
}

TEST_F(DeviceLayerTest, EndlessBusyCardIsGivenUpAfterTwoMinutes)
{
    pcsc_.AddReader("Card 00 00", kAtr);
    KyRef<CDevice_win32> d(Connected("Card 00 00"));
    pcsc_.Card("Card 00 00").handler = [](const Bytes&) { return Bytes{0x90, 0x60}; };
    const Bytes apdu = {0x80, 0x01, 0x00, 0x00};
    uint64_t start = pcsc_.now();
    // A null buffer with no room will do, because the busy answers carry no data.
    uint32_t len = 0;
    EXPECT_EQ(d->Transmit(apdu.data(), 4, nullptr, &len), KY_ERR_BUSY_TIMEOUT);
    uint64_t waited = pcsc_.now() - start;
    // The limit is checked between pauses, so the wait may run over 120000 ms by at most one
    // pause. Time is read from the fake's clock.
    EXPECT_GT(waited, 120000u);
    EXPECT_LE(waited, 120000u + KY_BUSY_POLL_PAUSE_MS);
    for (uint32_t ms : pcsc_.sleeps()) EXPECT_EQ(ms, KY_BUSY_POLL_PAUSE_MS);
    // There is one pause between each two commands and none after the last, which makes one
    // command more than pauses.
    EXPECT_EQ(pcsc_.Card("Card 00 00").commands.size(), pcsc_.sleeps().size() + 1);
}

TEST_F(DeviceLayerTest, WarmResetAndResetByAnotherClient)
{
    pcsc_.AddReader("Card 00 00", kAtr);
    KyRef<CDevice_win32> d(Connected("Card 00 00"));
    uint8_t out[8];
    uint32_t len = sizeof out;
    // An empty command isn't sent to the card. It asks for a warm reset, done by reconnecting with
    // SCARD_RESET_CARD, and reports a length of 0.
    EXPECT_EQ(d->Transmit(nullptr, 0, out, &len), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(pcsc_.reconnects(SCARD_RESET_CARD), 1);
    EXPECT_EQ(pcsc_.Card("Card 00 00").resets, 1);
    // A reset by someone else: the status query reconnects and the command goes through.
    pcsc_.ResetByOtherClient("Card 00 00");
    pcsc_.Card("Card 00 00").answers.push_back({0x90, 0x00});
    const Bytes apdu = {0x00, 0xCA, 0x00, 0x00};
    len = sizeof out;
    EXPECT_EQ(d->Transmit(apdu.data(), 4, out, &len), 0u);
    // The card has already been reset by the other client, so the reconnect uses SCARD_LEAVE_CARD
    // and doesn't reset it again.
    EXPECT_EQ(pcsc_.reconnects(SCARD_LEAVE_CARD), 1);
}

TEST_F(DeviceLayerTest, SendApduCollectsAnswersInParts)
{
    pcsc_.AddReader("Card 00 00", kAtr);
    KyRef<CDevice_win32> d(Connected("Card 00 00"));
    pivtest::FakeCard& card = pcsc_.Card("Card 00 00");
    Bytes first(20, 0x11), second(16, 0x22), third(256, 0x33);
    // SW2 of a 61xx status becomes the Le of the next GET RESPONSE: 61 10 asks for 16 bytes, and
    // 61 00 asks for 256.
    first.insert(first.end(), {0x61, 0x10});
    second.insert(second.end(), {0x61, 0x00});
    third.insert(third.end(), {0x90, 0x00});
    card.answers = {first, second, third};
    const Bytes apdu = {0x00, 0xCB, 0x3F, 0xFF, 0x00};
    Bytes out(400);
    uint32_t len = uint32_t(out.size());
    ASSERT_EQ(d->SendApdu(nullptr, apdu.data(), uint32_t(apdu.size()), out.data(), &len), 0u);
    ASSERT_EQ(len, 20u + 16 + 256);
    // The parts are joined without their status words: the second starts at 20 and the third at 20
    // + 16 = 36. A 61 left in between would show up at index 20.
    EXPECT_EQ(out[19], 0x11);
    EXPECT_EQ(out[20], 0x22);
    EXPECT_EQ(out[36], 0x33);
    ASSERT_EQ(card.commands.size(), 3u);
    EXPECT_EQ(card.commands[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));
    EXPECT_EQ(card.commands[2], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x00}));

    // The parts must fit the caller's room.
    card.commands.clear();
    card.answers = {first, Bytes{0x22, 0x22, 0x90, 0x00}};
    // The first part's 20 bytes fit, but with the 2 of the second the total is 22, one more than
    // the room. The limit applies to the sum, not to each part.
    len = 21;
    EXPECT_EQ(d->SendApdu(nullptr, apdu.data(), uint32_t(apdu.size()), out.data(), &len), KY_ERR_BUFFER_TOO_SMALL);
}

// What an exchange writes to the log: the command's header and the answer's
// length, a line per GET RESPONSE, and a record of its own only for a
// status word that refuses (9000 and 61xx say nothing more).
TEST_F(DeviceLayerTest, AnExchangeLogsItsHeaderItsPartsAndOnlyARefusalsStatusWord)
{
    pivtest::LogLines log;
    pcsc_.AddReader("Card 00 00", kAtr);
    KyRef<CDevice_win32> d(Connected("Card 00 00"));
    pivtest::FakeCard& card = pcsc_.Card("Card 00 00");
    const Bytes apdu = {0x00, 0xCB, 0x3F, 0xFF, 0x00};
    auto part = [](size_t n, uint8_t sw1, uint8_t sw2) {
        Bytes b(n, 0x5A);
        b.push_back(sw1);
        b.push_back(sw2);
        return b;
    };
    // The command is logged by its four header bytes only. The sum in a part's line is what was
    // collected before it, 20 and then 20 + 16 = 36. An answer without data gets no Response line,
    // and a refused part is logged under the header of the GET RESPONSE that failed.
    const struct {
        const char* what;
        std::vector<Bytes> answers;
        KyResult result;
        std::vector<std::string> lines;
    } cases[] = {
        {"9000", {part(2, 0x90, 0x00)}, KY_OK, {"SendApdu: 00 CB 3F FF", "Response: 2"}},
        {"nothing but 9000", {part(0, 0x90, 0x00)}, KY_OK, {"SendApdu: 00 CB 3F FF"}},
        {"three parts",
         {part(20, 0x61, 0x10), part(16, 0x61, 0x00), part(256, 0x90, 0x00)},
         KY_OK,
         {"SendApdu: 00 CB 3F FF", "Get next response, size=16 (sum=20)", "Get next response, size=256 (sum=36)",
          "Response: 292"}},
        {"refused", {part(0, 0x6A, 0x82)}, KY_ERR_CARD_SW | 0x6A82,
         {"SendApdu: 00 CB 3F FF", "Transmit 00 CB 3F FF, length 5: SW 6A82, answer length 0"}},
        {"refused part", {part(20, 0x61, 0x10), part(0, 0x69, 0x85)}, KY_ERR_CARD_SW | 0x6985,
         {"SendApdu: 00 CB 3F FF", "Get next response, size=16 (sum=20)",
          "Transmit 00 C0 00 00, length 5: SW 6985, answer length 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This discards what connecting or the previous row has logged, so only this exchange is
        // compared.
        log.Drain();
        card.answers.assign(c.answers.begin(), c.answers.end());
        Bytes out(400);
        uint32_t len = uint32_t(out.size());
        EXPECT_EQ(d->SendApdu(nullptr, apdu.data(), uint32_t(apdu.size()), out.data(), &len), c.result);
        std::vector<std::string> lines;
        for (const pivtest::LogLine& l : log.Drain()) {
            // Other sources may log during the exchange as well; the expected lines cover
            // Device.cpp alone.
            if (l.file != "Device.cpp") continue;
            EXPECT_EQ(l.level, KY_LOG_TRACE) << l.message;
            lines.push_back(l.message);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(DeviceLayerTest, LockTable)
{
    struct Case {
        const char* what;
        LONG begin;
        KyResult result;
        bool locked;
    } cases[] = {
        {"begins", SCARD_S_SUCCESS, 0, true},
        {"card removed: locked, next command fails", SCARD_W_REMOVED_CARD, 0, true},
        {"service stopped: locked", SCARD_E_SERVICE_STOPPED, 0, true},
        {"sharing violation", SCARD_E_SHARING_VIOLATION, KyResult(SCARD_E_SHARING_VIOLATION), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pcsc_.AddReader("Card 00 00", kAtr);
        KyRef<CDevice_win32> d(Connected("Card 00 00"));
        // The fake returns this code from the next attempt to begin a transaction. A removed card
        // or a stopped service still counts as locked, while a sharing violation is passed on and
        // leaves the flag false.
        pcsc_.FailNextBegin(c.begin);
        bool locked = false;
        EXPECT_EQ(d->Lock(0xFFFFFFFF, &locked), c.result);
        EXPECT_EQ(locked, c.locked);
        // Another thread gets the device only once it is unlocked (or was never locked).
        EXPECT_EQ(d->Unlock(&locked), 0u);
        EXPECT_FALSE(locked);
        // The lock can be taken again by the thread that holds it, so a try on this thread would
        // prove nothing. A second thread with a wait of 0 succeeds only if the device is really
        // free.
        std::thread other([&] {
            bool l2 = false;
            EXPECT_EQ(d->Lock(0, &l2), 0u);
            d->Unlock(&l2);
        });
        other.join();
        pcsc_.RemoveReader("Card 00 00");
    }
}

// Token operations inside a provider call lock the device again: one card
// transaction serves them all, held until the outermost unlock, and the
// next outermost lock begins a new one.
TEST_F(DeviceLayerTest, NestedLocksShareOneTransaction)
{
    pcsc_.AddReader("Card 00 00", kAtr);
    KyRef<CDevice_win32> d(Connected("Card 00 00"));
    // A successful try begins and ends a transaction of its own, which the counts further down
    // include. After a failed try l2 is false, and the unlock then has nothing to release.
    auto otherThreadGetsIt = [&] {
        bool got = false;
        std::thread other([&] {
            bool l2 = false;
            got = d->Lock(0, &l2) == 0u && l2;
            d->Unlock(&l2);
        });
        other.join();
        return got;
    };
    const int before = pcsc_.transactions();
    // Each lock has its own flag, and Unlock clears the one it is given. The locks must be undone
    // one for one before the transaction ends.
    bool outer = false, inner = false, innermost = false;
    ASSERT_EQ(d->Lock(0xFFFFFFFF, &outer), 0u);
    ASSERT_EQ(d->Lock(0xFFFFFFFF, &inner), 0u);
    ASSERT_EQ(d->Lock(0xFFFFFFFF, &innermost), 0u);
    EXPECT_TRUE(outer && inner && innermost);
    EXPECT_EQ(pcsc_.transactions(), before + 1);
    EXPECT_EQ(d->Unlock(&innermost), 0u);
    EXPECT_EQ(d->Unlock(&inner), 0u);
    EXPECT_FALSE(inner || innermost);
    EXPECT_FALSE(otherThreadGetsIt()) << "the outer lock still holds the card";
    EXPECT_EQ(d->Unlock(&outer), 0u);
    EXPECT_FALSE(outer);
    EXPECT_TRUE(otherThreadGetsIt());
    // One transaction belongs to the nested locks and one to the other thread's successful try.
    // Its earlier failed try added none.
    EXPECT_EQ(pcsc_.transactions(), before + 2);
    ASSERT_EQ(d->Lock(0xFFFFFFFF, &outer), 0u);
    EXPECT_EQ(pcsc_.transactions(), before + 3);
    d->Unlock(&outer);
    // A failed outermost begin leaves nothing held for the next lock.
    pcsc_.FailNextBegin(SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(d->Lock(0xFFFFFFFF, &outer), KyResult(SCARD_E_SHARING_VIOLATION));
    EXPECT_FALSE(outer);
    ASSERT_EQ(d->Lock(0xFFFFFFFF, &outer), 0u);
    // The failed begin isn't counted, so this lock makes the fourth. Had the failure left a
    // nesting level behind, no new transaction would have begun here.
    EXPECT_EQ(pcsc_.transactions(), before + 4);
    d->Unlock(&outer);
}

TEST_F(DeviceLayerTest, LockReconnectsACardResetByAnotherClient)
{
    pcsc_.AddReader("Card 00 00", kAtr);
    KyRef<CDevice_win32> d(Connected("Card 00 00"));
    pcsc_.ResetByOtherClient("Card 00 00");
    bool locked = false;
    // The reset comes to light when the transaction is begun. The lock reconnects and still
    // succeeds, so the caller learns of it through the reset count, not through an error.
    EXPECT_EQ(d->Lock(0xFFFFFFFF, &locked), 0u);
    EXPECT_TRUE(locked);
    EXPECT_EQ(pcsc_.reconnects(SCARD_LEAVE_CARD), 1);
    d->Unlock(&locked);
}

// The reset count moves with each event that leaves the card without its
// state (a reset seen by the lock or by an exchange, the device's own warm
// reset, a card pulled and put back) and with nothing else.
TEST_F(DeviceLayerTest, ResetCountMovesWhenTheCardLostItsState)
{
    pcsc_.AddReader("Card 00 00", kAtr);
    KyRef<CDevice_win32> d(Connected("Card 00 00"));
    const Bytes apdu = {0x00, 0xCA, 0x00, 0x00};
    auto exchange = [&] {
        pcsc_.Card("Card 00 00").answers.push_back({0x90, 0x00});
        uint8_t out[8];
        uint32_t len = sizeof out;
        EXPECT_EQ(d->Transmit(apdu.data(), 4, out, &len), 0u);
    };
    auto lockAndUnlock = [&] {
        bool locked = false;
        EXPECT_EQ(d->Lock(0xFFFFFFFF, &locked), 0u);
        d->Unlock(&locked);
    };
    struct Case {
        const char* what;
        std::function<void()> event;
        bool moves;
    };
    // The rows share one device and run in order. The pulled card comes last because the device's
    // handle may be unusable afterwards, which would make the exchanges and locks of other rows
    // fail.
    const Case cases[] = {
        {"an exchange", exchange, false},
        {"a lock", lockAndUnlock, false},
        {"a reset seen by the lock",
         [&] {
             pcsc_.ResetByOtherClient("Card 00 00");
             lockAndUnlock();
         },
         true},
        {"a reset seen by an exchange",
         [&] {
             pcsc_.ResetByOtherClient("Card 00 00");
             exchange();
         },
         true},
        {"the device's warm reset",
         [&] {
             uint8_t out[8];
             uint32_t len = sizeof out;
             EXPECT_EQ(d->Transmit(nullptr, 0, out, &len), 0u);
         },
         true},
        {"a card pulled and put back",
         [&] {
             pcsc_.RemoveCard("Card 00 00");
             pcsc_.InsertCard("Card 00 00", kAtr);
             uint8_t out[8];
             uint32_t len = sizeof out;
             // The old handle may stay dead (the fake's does); the attempt counts.
             d->Transmit(apdu.data(), 4, out, &len);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t before = d->ResetCount();
        c.event();
        // Only whether the count changed is checked, not by how much, so callers should compare it
        // for equality with a saved value.
        EXPECT_EQ(d->ResetCount() != before, c.moves);
    }
}

// The reader's card event count is PC/SC's: it moves with each removal and
// insertion, not with a reset.
TEST_F(DeviceLayerTest, CardEventCountIsTheReadersCount)
{
    pcsc_.AddReader("Card 00 00", kAtr);
    KyRef<CDevice_win32> d(Connected("Card 00 00"));
    uint32_t first = 0, now = 0;
    ASSERT_EQ(d->CardEventCount(&first), 0u);
    pcsc_.ResetByOtherClient("Card 00 00");
    ASSERT_EQ(d->CardEventCount(&now), 0u);
    EXPECT_EQ(now, first);
    pcsc_.RemoveCard("Card 00 00");
    pcsc_.InsertCard("Card 00 00", kAtr);
    ASSERT_EQ(d->CardEventCount(&now), 0u);
    // The removal and the insertion count one each, so a card pulled and put back is visible
    // although it is present at both queries.
    EXPECT_EQ(now, first + 2);
    EXPECT_EQ(CDevice_win32().CardEventCount(&now), uint32_t(KY_ERR_NO_DEVICE)) << "no reader";
}

TEST_F(DeviceLayerTest, AttachedDeviceTakesNoLockOfItsOwn)
{
    pcsc_.AddReader("Card 00 00", kAtr);
    SCARDCONTEXT ctx = 0;
    pcsc_.EstablishContext(&ctx);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // The test acts as the owner here: it makes the context and the card handle itself and lends
    // them to the device, which reads the reader's name and ATR through them.
    ASSERT_EQ(pcsc_.Connect(ctx, "Card 00 00", &card, &protocol), SCARD_S_SUCCESS);
    IDevice* device = nullptr;
    ASSERT_EQ(DriverAttachDevice(ctx, card, &device), 0u);
    EXPECT_STREQ(device->GetName(), "Card 00 00");
    EXPECT_EQ(device->GetReaderInfo()->atrLen, kAtr.size());
    EXPECT_EQ(device->Attach(ctx, card), KY_ERR_DRV_CONNECTED);
    // A begin would now fail. The lock returns success with the flag cleared, which shows that an
    // attached device leaves the transaction to the handle's owner.
    pcsc_.FailNextBegin(SCARD_E_SHARING_VIOLATION);
    bool locked = true;
    EXPECT_EQ(device->Lock(0xFFFFFFFF, &locked), 0u);
    EXPECT_FALSE(locked);
    uint32_t events = 0;
    EXPECT_EQ(device->CardEventCount(&events), KY_ERR_NOT_SUPPORTED) << "the owner's context is not used";
    device->Release();
    // The owner's handle stays open.
    EXPECT_EQ(pcsc_.Disconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    pcsc_.ReleaseContext(ctx);
}

}  // namespace
