// The argument serializer of the service channel: exact streams, loading,
// unpacking into guarded buffers, and refusals.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "ServiceCmd.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Serializer = std::unique_ptr<ISerializer>;

// Checks the serializer that turns arguments, described by a format such as "in,v,4", into a
// stream of tagged elements and back. The packing tests compare exact bytes; the others load a
// stream with SetBuffer, take the values out in order with Unpack and look at the buffers handed
// out. FreeValues comes last, once those buffers have been used, because it reports overruns and
// changed inputs. Damaged streams are refused at two levels: SetBuffer checks that the elements
// fill the stream exactly, and Unpack checks the inside of an element.
Serializer New() { return Serializer(KySerializerCreate()); }

// Asks for the size first and then for the bytes. A serializer that holds nothing refuses the size
// query, so an empty result here means that there is no stream.
Bytes Stream(ISerializer* s)
{
    uint32_t len = 0;
    if (!s->GetBuffer(nullptr, &len)) return Bytes();
    Bytes out(len);
    EXPECT_TRUE(s->GetBuffer(out.data(), &len));
    return out;
}

TEST(ChannelSerializer, ValueAndStringFields)
{
    Serializer s = New();
    uint32_t x = 258;
    const char* text = "ab";
    // The pz argument is the address of the string pointer, one level above the text, just as the
    // p elements below take the address of a pointer.
    ASSERT_TRUE(s->Pack("in,v,4;in,pz", &x, &text));
    // 258 is 0x0102 and travels low byte first as 02 01 00 00. Its element length 5 is one
    // input-length byte plus four value bytes. The string element counts the NUL: 3 bytes of text,
    // 4 with the length byte.
    EXPECT_EQ(Stream(s.get()), (Bytes{0x88, 0x05, 0x04, 0x02, 0x01, 0x00, 0x00, 0xA8, 0x04, 0x03, 0x61, 0x62, 0x00}));
}

TEST(ChannelSerializer, ElementsOfEachKind)
{
    uint8_t buf[16] = {0xAA, 0xBB};
    void* p = buf;
    void* none = nullptr;
    uint16_t v = 0x0201;
    struct Case {
        const char* format;
        void* arg;
        Bytes expected;
    };
    // In "inout,p,2,8" the element length 4 covers two size bytes, 2 for the input and 8 for the
    // room, and two data bytes. Without the last number the room equals the input size. An
    // output-only element carries its size and no data, and a NULL pointer becomes an element of
    // length 0 with a tag of its own.
    const Case cases[] = {
        {"out,p,16", &p, {0x64, 0x01, 0x10}},
        {"in,p,2", &p, {0xA8, 0x03, 0x02, 0xAA, 0xBB}},
        {"inout,p,2,8", &p, {0xEC, 0x04, 0x02, 0x08, 0xAA, 0xBB}},
        {"inout,p,2", &p, {0xEC, 0x04, 0x02, 0x02, 0xAA, 0xBB}},
        {"in,p,4", &none, {0xB0, 0x00}},
        {"out,p,4", &none, {0x70, 0x00}},
        {"inout,v,2", &v, {0xCC, 0x04, 0x02, 0x02, 0x01, 0x02}},
        {"out,v,4", &v, {0x44, 0x01, 0x04}},
    };
    for (const Case& c : cases) {
        Serializer s = New();
        ASSERT_TRUE(s->Pack(c.format, c.arg)) << c.format;
        EXPECT_EQ(Stream(s.get()), c.expected) << c.format;
    }
}

TEST(ChannelSerializer, NamedStreamCarriesOutputValues)
{
    Serializer s = New();
    EXPECT_FALSE(s->SetName(""));
    EXPECT_FALSE(s->SetName(nullptr));
    ASSERT_TRUE(s->SetName("cmd"));
    uint32_t result = 0xE0600003;
    ASSERT_TRUE(s->Pack("out,v,4", &result));
    // The name comes first, with length 4 for "cmd" and its NUL. In a named stream "out,v,4"
    // carries the value itself, low byte first, behind an input size and a room of 4; the unnamed
    // stream in the table above holds only the size.
    EXPECT_EQ(Stream(s.get()), (Bytes{0x02, 0x04, 'c', 'm', 'd', 0x00, 0xCC, 0x06, 0x04, 0x04, 0x03, 0x00, 0x60, 0xE0}));
}

TEST(ChannelSerializer, LongLengthsTakeLongForms)
{
    struct Case {
        uint32_t size;
        Bytes head;  // tag, element length, input length
    };
    // Lengths up to 127 take one byte; above that, 0x81, 0x82 or 0x83 tells how many length bytes
    // follow, high byte first. The element length includes the encoded input length: for 127 it is
    // 1 + 127 = 128, already the long form, and for 300 it is 3 + 300 = 303 = 0x012F.
    const Case cases[] = {
        {127, {0xA8, 0x81, 0x80, 0x7F}},
        {200, {0xA8, 0x81, 0xCA, 0x81, 0xC8}},
        {300, {0xA8, 0x82, 0x01, 0x2F, 0x82, 0x01, 0x2C}},
        {70000, {0xA8, 0x83, 0x01, 0x11, 0x74, 0x83, 0x01, 0x11, 0x70}},
    };
    for (const Case& c : cases) {
        Bytes data(c.size, 0x5A);
        void* p = data.data();
        Serializer s = New();
        std::string format = "in,p," + std::to_string(c.size);
        ASSERT_TRUE(s->Pack(format.c_str(), &p));
        Bytes got = Stream(s.get());
        ASSERT_EQ(got.size(), c.head.size() + c.size);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + c.head.size()), c.head) << c.size;
        EXPECT_EQ(Bytes(got.begin() + c.head.size(), got.end()), data);
    }
}

TEST(ChannelSerializer, FormatsThatFailTheWholeCall)
{
    uint32_t x = 1;
    for (const char* format : {"in,x,4", "up,v,4", "in,v,4,4,4", "in,v", "in,v,abc", "in,v,-1", "in,v,99999999", "in"}) {
        Serializer s = New();
        ASSERT_TRUE(s->Pack("in,v,4", &x));
        // One good element is already in the stream, so the comparison shows that a refused call
        // neither adds to it nor removes it.
        Bytes before = Stream(s.get());
        EXPECT_FALSE(s->Pack(format, &x, &x)) << format;
        EXPECT_EQ(Stream(s.get()), before) << format;
    }
    Serializer s = New();
    // The first element is fine and the second has a NULL argument. Nothing of the first may stay
    // behind, which the size query at the end confirms.
    EXPECT_FALSE(s->Pack("in,v,4;in,v,4", &x, nullptr));
    EXPECT_FALSE(s->Pack(nullptr));
    uint32_t len = 0;
    EXPECT_FALSE(s->GetBuffer(nullptr, &len));  // nothing was packed
}

TEST(ChannelSerializer, GetBufferFollowsTheSizeQuery)
{
    Serializer s = New();
    uint32_t x = 7;
    ASSERT_TRUE(s->Pack("in,v,4", &x));
    uint32_t len = 0;
    ASSERT_TRUE(s->GetBuffer(nullptr, &len));
    // Tag, element length and input length take one byte each, and the value takes four.
    EXPECT_EQ(len, 7u);
    uint8_t small[6];
    len = sizeof small;
    EXPECT_FALSE(s->GetBuffer(small, &len));
    EXPECT_EQ(len, 7u);
    EXPECT_FALSE(s->GetBuffer(small, nullptr));
}

TEST(ChannelSerializer, SetBufferNeedsElementsThatAddUp)
{
    const Bytes good = {0x02, 0x03, 'o', 'k', 0x00, 0x88, 0x02, 0x01, 0x09};
    Serializer s = New();
    ASSERT_TRUE(s->SetBuffer(good.data(), uint32_t(good.size())));
    const char* name = nullptr;
    ASSERT_TRUE(s->GetName(&name));
    EXPECT_STREQ(name, "ok");
    const Bytes bad[] = {
        {0x88, 0x03, 0x01, 0x09},              // the last element claims one byte more
        {0x88, 0x02, 0x01, 0x09, 0x00},        // a byte left over
        {0x88, 0x84, 0x00, 0x00, 0x00, 0x01},  // four length bytes
        {0x88, 0x80},                          // no length bytes
        {0x88, 0x82, 0x00},                    // a length cut short
        {0x02, 0x02, 'n', 'o'},                // a name without its NUL
        {},
    };
    for (const Bytes& b : bad) {
        Serializer t = New();
        EXPECT_FALSE(t->SetBuffer(b.data(), uint32_t(b.size())));
        uint32_t len = 0;
        // A refused load has to leave the serializer like a new one, so that neither GetBuffer nor
        // Unpack finds part of the stream.
        EXPECT_FALSE(t->GetBuffer(nullptr, &len));  // the stream stays empty
        uint32_t v = 0;
        EXPECT_FALSE(t->Unpack(1, &v, sizeof v));
    }
}

// Packs a stream of every kind of element and loads it into a second serializer.
Serializer Loaded(uint8_t* inBuf, uint8_t* ioBuf)
{
    Serializer a = New();
    uint32_t value = 0x11223344;
    void* in = inBuf;
    void* out = inBuf;  // only its size travels
    void* io = ioBuf;
    void* none = nullptr;
    // Sends 3 bytes of io and asks for room for 6. The last element has a NULL pointer and arrives
    // as NULL whatever its size.
    EXPECT_TRUE(a->Pack("in,v,4;in,p,5;out,p,8;inout,p,3,6;in,p,4", &value, &in, &out, &io, &none));
    Bytes stream = Stream(a.get());
    Serializer b = New();
    // stream ends with this function while the callers unpack later, so SetBuffer has to keep its
    // own copy.
    EXPECT_TRUE(b->SetBuffer(stream.data(), uint32_t(stream.size())));
    return b;
}

TEST(ChannelSerializer, UnpackHandsOutGuardedBuffers)
{
    uint8_t inBuf[5] = {1, 2, 3, 4, 5}, ioBuf[3] = {7, 8, 9};
    Serializer s = Loaded(inBuf, ioBuf);
    uint32_t value = 0;
    uint8_t *in = nullptr, *out = nullptr, *io = nullptr;
    // Starts as a non-NULL pointer, so the NULL expected later must have come from Unpack.
    void* none = &value;
    // The count comes first, then an address and a size for each element, in the order they were
    // packed.
    ASSERT_TRUE(s->Unpack(5, &value, sizeof value, &in, sizeof in, &out, sizeof out, &io, sizeof io, &none, sizeof none));
    EXPECT_EQ(value, 0x11223344u);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(Bytes(in, in + 5), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(s->GetValueLength(in), 5u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(s->GetValueLength(out), 8u);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0));
    EXPECT_EQ(s->GetValueLength(io), 6u);
    // Three input bytes fill the start of the six-byte room, and the rest has to be zero so that
    // the callee never sees old memory.
    EXPECT_EQ(Bytes(io, io + 6), (Bytes{7, 8, 9, 0, 0, 0}));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(s->GetValueLength(nullptr), 0u);
    // A pointer that Unpack did not hand out has length 0, even if it is valid memory.
    EXPECT_EQ(s->GetValueLength(&value), 0u);
    memset(out, 0xEE, 8);  // writing within the room is fine
    // Both start as true, so the false results show that FreeValues writes them.
    bool overrun = true, changed = true;
    ASSERT_TRUE(s->FreeValues(&overrun, &changed));
    EXPECT_FALSE(overrun);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(s->Unpack(1, &value, sizeof value));  // every element was taken
}

TEST(ChannelSerializer, FreeValuesReportsOverrunAndChange)
{
    uint8_t inBuf[5] = {1, 2, 3, 4, 5}, ioBuf[3] = {7, 8, 9};
    {
        Serializer s = Loaded(inBuf, ioBuf);
        uint32_t value;
        uint8_t *in, *out, *io;
        void* none;
        ASSERT_TRUE(s->Unpack(5, &value, sizeof value, &in, sizeof in, &out, sizeof out, &io, sizeof io, &none, sizeof none));
        // The room ends at out[7]. This byte belongs to the guard behind it, and the write is
        // noticed only because the guard does not hold 0 there.
        out[8] = 0;  // one byte past the output room
        bool overrun = false, changed = true;
        ASSERT_TRUE(s->FreeValues(&overrun, &changed));
        EXPECT_TRUE(overrun);
        EXPECT_FALSE(changed);
    }
    {
        Serializer s = Loaded(inBuf, ioBuf);
        uint32_t value;
        uint8_t *in, *out, *io;
        void* none;
        ASSERT_TRUE(s->Unpack(5, &value, sizeof value, &in, sizeof in, &out, sizeof out, &io, sizeof io, &none, sizeof none));
        // 5 becomes 4 inside the room, so the guard stays intact; only a comparison with the bytes
        // that arrived can show it.
        in[4] ^= 1;  // an input-only buffer changed by its callee
        io[0] ^= 1;  // an inout buffer may change
        bool overrun = true, changed = false;
        ASSERT_TRUE(s->FreeValues(&overrun, &changed));
        EXPECT_FALSE(overrun);
        EXPECT_TRUE(changed);
    }
}

TEST(ChannelSerializer, UnpackNeverWritesPastTheCallersVariable)
{
    uint64_t wide = 0x0102030405060708;
    Serializer a = New();
    ASSERT_TRUE(a->Pack("in,v,8;in,v,2", &wide, &wide));
    Bytes stream = Stream(a.get());
    Serializer s = New();
    ASSERT_TRUE(s->SetBuffer(stream.data(), uint32_t(stream.size())));
    // after lies directly behind small, so a copy of all eight bytes would change it.
    struct {
        uint32_t small;
        uint32_t after;
    } guard{0, 0xCAFEBABE};
    EXPECT_FALSE(s->Unpack(1, &guard.small, sizeof guard.small));
    EXPECT_EQ(guard.after, 0xCAFEBABEu);
    uint32_t fits = 0xFFFFFFFF;
    // The refused eight-byte element has been passed over, so this call gets the second one. Its
    // bytes 08 07 replace the low half, and the high half keeps its FFFF.
    ASSERT_TRUE(s->Unpack(1, &fits, sizeof fits));  // two bytes into four
    EXPECT_EQ(fits, 0xFFFF0708u);
    // A pointer element needs room for a pointer.
    Serializer p = New();
    uint8_t buf[4] = {};
    void* ptr = buf;
    ASSERT_TRUE(p->Pack("in,p,4", &ptr));
    stream = Stream(p.get());
    Serializer q = New();
    ASSERT_TRUE(q->SetBuffer(stream.data(), uint32_t(stream.size())));
    uint32_t tooSmall = 0;
    EXPECT_FALSE(q->Unpack(1, &tooSmall, sizeof tooSmall));
    EXPECT_FALSE(q->Unpack(1, nullptr, size_t(8)));
}

TEST(ChannelSerializer, UnpackRefusesElementsThatDoNotAddUp)
{
    // Each of these passes SetBuffer because its outer length matches the stream; the
    // contradiction lies inside the element.
    const Bytes bad[] = {
        {0x88, 0x02, 0x04, 0x01},        // says four input bytes, holds one
        {0x88, 0x03, 0x01, 0x01, 0x02},  // one byte too many
        {0xA8, 0x01, 0x81},              // input length cut short
        {0x10, 0x00},                    // half a pointer mark
        {0x23, 0x00},                    // bits no element has
        {0xEC, 0x05, 0x03, 0x02, 1, 2, 3},  // more input than output room
        {0xE4, 0x03, 0x05, 0x02, 0x01},  // no input length, yet input bytes follow
        {0xEC, 0x04, 0x03, 0x02, 1, 2},  // says three input bytes, holds two
    };
    for (const Bytes& b : bad) {
        Serializer s = New();
        ASSERT_TRUE(s->SetBuffer(b.data(), uint32_t(b.size())));
        void* v = nullptr;
        EXPECT_FALSE(s->Unpack(1, &v, sizeof v));
        // Both results may be NULL, and the call is allowed although no value was handed out.
        s->FreeValues(nullptr, nullptr);
    }
}

TEST(ChannelSerializer, GrowsPastTheHalfGrowthThreshold)
{
    Serializer s = New();
    Bytes block(1000, 0x33);
    void* p = block.data();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->Pack("in,p,1000", &p));
    Bytes stream = Stream(s.get());
    // 1000 needs a marker and two length bytes, as does the element length 1003, so each element
    // takes 1007 bytes and the stream 100700.
    ASSERT_EQ(stream.size(), 100u * (1 + 3 + 3 + 1000));
    Serializer t = New();
    ASSERT_TRUE(t->SetBuffer(stream.data(), uint32_t(stream.size())));
    for (int i = 0; i < 100; ++i) {
        uint8_t* got = nullptr;
        // FreeValues is not called in this loop, so the earlier buffers stay alive and
        // GetValueLength has to find the right one among a growing number.
        ASSERT_TRUE(t->Unpack(1, &got, sizeof got));
        ASSERT_EQ(t->GetValueLength(got), 1000u);
        ASSERT_EQ(Bytes(got, got + 1000), block);
    }
}

TEST(ChannelSerializer, PackAfterLoadStartsAFreshStream)
{
    const Bytes loaded = {0x88, 0x02, 0x01, 0x09};
    Serializer s = New();
    ASSERT_TRUE(s->SetBuffer(loaded.data(), uint32_t(loaded.size())));
    uint8_t b = 5;
    // The first Pack after a load drops the loaded element instead of adding to it: the stream has
    // 4 bytes, not 8.
    ASSERT_TRUE(s->Pack("in,v,1", &b));
    EXPECT_EQ(Stream(s.get()), (Bytes{0x88, 0x02, 0x01, 0x05}));
}

} // namespace
