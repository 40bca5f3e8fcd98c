// The device layer's own buffers keep no answer once an exchange is over:
// every heap block that PC/SC wrote an answer into is read again as it is
// freed (this program's operator delete), and must hold none of its bytes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "Device_win32.h"
#include "FakePcsc.h"
#include "FreedBlockWatch.h"
#include "KyCommon.h"
#include "MiniResult.h"

namespace {

// The blocks to read when freed: where PC/SC wrote, and how many bytes.
struct Watch {
    std::atomic<const void*> block{nullptr};
    std::atomic<size_t> len{0};
};
Watch g_watches[8];
std::atomic<int> g_watchCount{0};
std::atomic<int> g_freedWithAnswer{0};
std::atomic<int> g_freedWatched{0};

void CheckFreed(void* p)
{
    if (!p) return;
    const int n = g_watchCount.load();
    for (int i = 0; i < n && i < 8; ++i) {
        if (g_watches[i].block.load() != p) continue;
        const uint8_t* b = static_cast<const uint8_t*>(p);
        bool clean = true;
        for (size_t k = 0; k < g_watches[i].len.load(); ++k) clean = clean && b[k] == 0;
        if (!clean) ++g_freedWithAnswer;
        ++g_freedWatched;
        g_watches[i].block = nullptr;
    }
}

}  // namespace

void WatchFreed(void* p) { CheckFreed(p); }

namespace {

using namespace ViZevuDorera;
using pivtest::Bytes;

// The scripted backend, noting each receive buffer it writes an answer into.
class WatchingPcsc : public pivtest::FakePcsc {
public:
    LONG Transmit(SCARDHANDLE card, DWORD protocol, const uint8_t* send, DWORD sendLen, uint8_t* recv,
                  DWORD* recvLen) override
    {
        LONG rc = FakePcsc::Transmit(card, protocol, send, sendLen, recv, recvLen);
        const int i = g_watchCount.load();
        if (rc == SCARD_S_SUCCESS && i < 8) {
            g_watches[i].len = *recvLen;
            g_watches[i].block = recv;
            g_watchCount = i + 1;
        }
        return rc;
    }
};

const char kReader[] = "Card 00 00";
const Bytes kAtr = {0x3B, 0x8B, 0x80, 0x01, 0x51, 0x75};

TEST(DeviceReceiveBuffer, AnswersAreWipedBeforeTheBufferIsFreed)
{
    KyCommonInit();
    WatchingPcsc pcsc;
    pcsc.AddReader(kReader, kAtr);
    auto* d = new CDevice_win32;
    d->AddRef();
    SCARDCONTEXT ctx = 0;
    pcsc.EstablishContext(&ctx);
    ReaderInfo info{};
    KyStrCopy(info.name, sizeof info.name, kReader);
    ASSERT_EQ(d->Connect(ctx, &info), 0u);

    // A key's bytes in two parts (61xx, then GET RESPONSE), and a refused
    // command whose answer still carries data.
    Bytes first(40, 0x5A), second(24, 0xC3), refused(16, 0x77);
    first.insert(first.end(), {0x61, 0x18});
    second.insert(second.end(), {0x90, 0x00});
    refused.insert(refused.end(), {0x6A, 0x80});
    pcsc.Card(kReader).answers = {first, second, refused};
    const Bytes apdu = {0x00, 0xCB, 0x3F, 0xFF, 0x00};
    g_watchCount = 0;
    g_freedWatched = 0;
    g_freedWithAnswer = 0;
    Bytes out(256);
    uint32_t len = uint32_t(out.size());
    ASSERT_EQ(d->SendApdu(nullptr, apdu.data(), uint32_t(apdu.size()), out.data(), &len), 0u);
    ASSERT_EQ(len, 64u);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(out[63], 0xC3);
    len = uint32_t(out.size());
    EXPECT_EQ(d->SendApdu(nullptr, apdu.data(), uint32_t(apdu.size()), out.data(), &len), KY_ERR_CARD_SW | 0x6A80);
    const int watched = g_watchCount.load();
    EXPECT_EQ(watched, 3);
    EXPECT_EQ(g_freedWatched.load(), watched) << "every receive buffer is freed by the end of its exchange";
    EXPECT_EQ(g_freedWithAnswer.load(), 0) << "a receive buffer was freed with the answer still in it";
    d->Release();
    KyCommonFinal();
}

}  // namespace
