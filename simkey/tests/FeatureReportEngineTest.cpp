#include "hid/FeatureReportEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TestKey.h"

namespace simkey {
namespace {

using namespace feature;

class FeatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        key = test::makeKey();
        engine = std::make_unique<FeatureReportEngine>(*key);
    }

    void setChunk(uint8_t ctrl, const Bytes& data) {
        FeatureReportEngine::Report r{};
        r[1] = kMarker;
        r[2] = ctrl;
        r[3] = uint8_t(data.size());
        std::copy(data.begin(), data.end(), r.begin() + 4);
        engine->setFeature(r.data(), r.size());
    }

    void sendRequest(const Bytes& apdu) {
        size_t chunks = (apdu.size() + kChunkData - 1) / kChunkData;
        for (size_t i = 0; i < chunks; ++i) {
            Bytes part(apdu.begin() + long(i * kChunkData),
                       apdu.begin() + long(std::min(apdu.size(), (i + 1) * kChunkData)));
            setChunk(uint8_t((i % 16) | (i + 1 < chunks ? kMoreChunks : 0)), part);
        }
    }

    // Polls until the reply is complete; counts the busy answers seen.
    Bytes readReply(std::atomic<int>* busy = nullptr) {
        Bytes reply;
        uint8_t expectSeq = 0;
        for (int polls = 0; polls < 2000; ++polls) {
            auto r = engine->getFeature();
            EXPECT_EQ(r[1], kMarker);
            if (r[2] == kBusy) {
                if (busy) ++*busy;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (r[2] == kSendAgain) return {};
            EXPECT_EQ(r[2] & 0x0F, expectSeq);
            expectSeq = uint8_t((expectSeq + 1) & 0x0F);
            EXPECT_LE(r[3], kChunkData);
            reply.insert(reply.end(), r.begin() + 4, r.begin() + 4 + r[3]);
            if (!(r[2] & kMoreChunks)) return reply;
        }
        ADD_FAILURE() << "no reply";
        return reply;
    }

    std::unique_ptr<SimKey> key;
    std::unique_ptr<FeatureReportEngine> engine;
};

TEST_F(FeatureTest, LongReplyComesInNumberedChunks) {
    sendRequest(*fromHex("80C50300010400"));
    Bytes reply = readReply();
    ASSERT_GT(reply.size(), 2 * kChunkData);  // getInfo needs three chunks or more
    EXPECT_EQ(reply[0], 0x00);
    EXPECT_EQ(toHex(Bytes(reply.end() - 2, reply.end())), "9000");
    // Whole, unlike a card interface, which hands a short APDU's reply out in 61xx pieces.
    key->transmitApdu(Interface::KeyCcid, *fromHex("00A4040008F00000014F747001"));
    Bytes viaCard = key->transmitApdu(Interface::KeyCcid, *fromHex("80C50300010400"));
    EXPECT_EQ(viaCard.size(), 258u);
    EXPECT_EQ(viaCard[256], 0x61);
    EXPECT_EQ(viaCard[257], uint8_t(reply.size() - 2 - 256));
}

TEST_F(FeatureTest, LongRequestIsJoined) {
    // A 150-byte command: a makeCredential with bad CBOR that needs every byte to be read.
    Bytes ctap{0x01, 0xA1, 0x01, 0x58, 0x8C};
    ctap.resize(ctap.size() + 140, 0x00);
    Bytes apdu = *fromHex("80C50300");
    apdu.push_back(uint8_t(ctap.size()));
    append(apdu, ctap);
    sendRequest(apdu);
    Bytes reply = readReply();
    // The whole byte string arrived: the map misses its other members, not its bytes.
    EXPECT_EQ(toHex(reply), "149000");
}

TEST_F(FeatureTest, BusyWhileTheKeyWaitsForATouch) {
    key->powerCycle();
    sendRequest(*fromHex("80C50300010700"));  // reset waits for a touch
    std::atomic<int> busy{0};
    // The touch comes only once the host has been told the key is busy.
    std::thread person([this, &busy] {
        for (int i = 0; i < 2000 && (!key->presence().waiting() || busy.load() == 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        key->presence().post(UserEvent::Touch);
    });
    Bytes reply = readReply(&busy);
    person.join();
    EXPECT_EQ(toHex(reply), "009000");
    EXPECT_GT(busy, 0);
}

TEST_F(FeatureTest, BrokenFramingIsAnswered) {
    // Nothing asked: send the request again.
    auto r = engine->getFeature();
    EXPECT_EQ(r[2], kSendAgain);
    EXPECT_EQ(r[3], 0);
    // A chunk claiming more than a report holds: wrong length.
    FeatureReportEngine::Report bad{};
    bad[1] = kMarker;
    bad[2] = 0x00;
    bad[3] = 62;
    engine->setFeature(bad.data(), bad.size());
    EXPECT_EQ(toHex(readReply()), "6700");
    // A gap in the sequence: send the request again.
    setChunk(0x20, Bytes(61, 0x80));
    setChunk(0x02, {0x01});
    r = engine->getFeature();
    EXPECT_EQ(r[2], kSendAgain);
    // A malformed APDU inside good framing: 6700 from the card.
    sendRequest({0x80, 0xC5});
    EXPECT_EQ(toHex(readReply()), "6700");
}

}  // namespace
}  // namespace simkey
