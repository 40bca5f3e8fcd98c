// The archive format against a writer and a reader of the test's own: the
// layout example byte for byte, archives made here (plain, LZ4, RC4) opened by
// the editor, the editor's archives decoded here, and a table of damaged files.
#include <gtest/gtest.h>

#include <lz4.h>
#include <openssl/sha.h>
#include <ctype.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KyArchive/KyArchive.h"
#include "KyArchive/KyArchiveEditor.h"
#include "KyCommon.h"

using namespace KyCommonArchive;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the format, written out independently ----

uint16_t Ck16(const uint8_t* p, size_t n)
{
    // Each step rotates the sum left by 19 bits and adds the next byte; at the end the high half
    // is folded into the low one. For the bytes 1, 2: h is 1, then 0x80000 + 2 = 0x80002, and the
    // fold gives 0x0002 ^ 0x0008 = 0x000A. No bytes give 0.
    uint32_t h = 0;
    for (size_t i = 0; i < n; ++i) h = p[i] + ((h << 19) | (h >> 13));
    return uint16_t(h ^ (h >> 16));
}
uint16_t Ck16(const Bytes& b) { return Ck16(b.data(), b.size()); }

// The Put and Get helpers fix the byte order to little-endian whatever the host uses, and work at
// offsets that need not be aligned. They do not check bounds: the buffer must already reach past
// the field.
void Put16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint16_t Get16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t Get32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// RC4 with a 16-byte key, changing buf in place. The state is built anew on each call, so every
// name and every data block starts at the beginning of the key stream. The same call encrypts and
// decrypts, and a length of 0 touches nothing.
void RefRc4(const uint8_t* key, uint8_t* buf, size_t len)
{
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % 16]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    for (size_t n = 0, i = 0, j = 0; n < len; ++n) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        buf[n] ^= s[(s[i] + s[j]) & 0xFF];
    }
}

Bytes CipherKey(const uint8_t* salt, const char* password)
{
    uint8_t material[16];
    memcpy(material, salt, 16);
    // The password is mixed into the salt byte by byte, up to its end or its sixteenth character,
    // whichever comes first. A null or empty password leaves the salt as it is, so an archive
    // without a password still gets a key.
    for (size_t i = 0; password && i < 16 && password[i]; ++i) material[i] ^= uint8_t(password[i]);
    uint8_t a[20], b[20], d[20];
    SHA1(material, 16, a);
    // The length 14 takes in the literal's terminating zero as well as its 13 characters.
    SHA1(reinterpret_cast<const uint8_t*>("Pq7ZetrunaLox"), 14, b);
    Bytes joined;
    // The 16 first bytes of one hash and the 14 last of the other make 30 bytes; written twice
    // they give the 60 that are hashed again. The key is the first 16 bytes of that result.
    for (int i = 0; i < 2; ++i) {
        joined.insert(joined.end(), a, a + 16);
        joined.insert(joined.end(), b + 6, b + 20);
    }
    SHA1(joined.data(), joined.size(), d);
    return Bytes(d, d + 16);
}

// One table entry with its fields open to change, so a test can set values that contradict each
// other. The checksums stay 0 until SealEntries computes them.
struct RawEntry {
    uint32_t type = KY_ARCHIVE_TYPE_FILE;
    uint32_t storedSize = 0, unpackedSize = 0, offset = 0;
    uint16_t dataCk = 0, nameLen = 0, storedNameLen = 0, entryCk = 0, nameCk = 0;
    Bytes name;  // as stored
};

// An archive held in parts, in the order Image writes them: header, gap, data, table. Changing a
// part leaves the sizes in the header alone until SealHeader runs, which is how tests make the
// header and the contents disagree.
struct RawArchive {
    Bytes header = Bytes(48, 0);
    Bytes gap;
    Bytes data;
    std::vector<RawEntry> entries;
    Bytes tableTail;  // bytes after the last entry, inside the table
    Bytes key;        // RC4 key when the archive is encrypted
    bool compressed = false;
};

// A sound archive: header fields set, stored forms encoded, checksums computed.
RawArchive MakeArchive(const std::vector<std::pair<std::string, Bytes>>& files, bool compress, bool encrypt,
                       const char* password)
{
    // Fills the fixed header fields and encodes the files, but leaves the gap size, the area
    // sizes, the entry count and all checksums at zero. Call Seal before Image; changes made
    // between the two get matching checksums.
    RawArchive a;
    memcpy(a.header.data(), "KYAR", 4);
    a.header[5] = 1;
    Put16(a.header, 6, 48);
    // An empty password counts as none, the same as null.
    Put32(a.header, 10, password && *password ? 1 : 0);
    a.header[26] = compress;
    a.header[27] = encrypt;
    for (int i = 0; i < 16; ++i) a.header[28 + i] = uint8_t(0xA0 + i);
    a.compressed = compress;
    // The key depends on the salt at offset 28, so the salt has to be in the header by now.
    if (encrypt) a.key = CipherKey(a.header.data() + 28, password);
    for (const auto& f : files) {
        RawEntry e;
        Bytes stored = f.second;
        // A trailing slash marks a directory, as in the maps of Contents. The name must not be
        // empty, since back() needs a character.
        if (f.first.back() == '/') {
            e.type = KY_ARCHIVE_TYPE_DIR;
            stored.clear();
        } else if (compress && !stored.empty()) {
            // Empty content skips this branch, because LZ4 turns even an empty input into a byte
            // of output while an empty file is stored as nothing. With room for LZ4_compressBound
            // bytes the compression cannot run out of space.
            Bytes packed(LZ4_compressBound(int(stored.size())));
            int n = LZ4_compress_default(reinterpret_cast<const char*>(stored.data()),
                                         reinterpret_cast<char*>(packed.data()), int(stored.size()), int(packed.size()));
            packed.resize(size_t(n));
            stored = packed;
        }
        // Encryption comes after compression, so a reader has to decrypt first and then unpack.
        if (encrypt) RefRc4(a.key.data(), stored.data(), stored.size());
        e.unpackedSize = e.type == KY_ARCHIVE_TYPE_DIR ? 0 : uint32_t(f.second.size());
        e.storedSize = uint32_t(stored.size());
        // Taken before the data is appended, and counted from the start of the data area, not of
        // the file. With kFiles stored plain the offsets are 0, 4, 4 and 3004.
        e.offset = uint32_t(a.data.size());
        a.data.insert(a.data.end(), stored.begin(), stored.end());
        std::string name = f.first;
        if (e.type == KY_ARCHIVE_TYPE_DIR) name.pop_back();
        e.name.assign(name.begin(), name.end());
        // Names are encrypted too, but not compressed, so both name lengths are the same number.
        if (encrypt) RefRc4(a.key.data(), e.name.data(), e.name.size());
        e.nameLen = e.storedNameLen = uint16_t(e.name.size());
        a.entries.push_back(e);
    }
    return a;
}

Bytes EntryBytes(const RawEntry& e)
{
    // The fixed part of an entry is 26 bytes; its name follows directly in the table and is added
    // by Table.
    Bytes b(26, 0);
    Put32(b, 0, e.type);
    Put32(b, 4, e.storedSize);
    Put32(b, 8, e.unpackedSize);
    Put32(b, 12, e.offset);
    Put16(b, 16, e.dataCk);
    Put16(b, 18, e.nameLen);
    Put16(b, 20, e.storedNameLen);
    Put16(b, 22, e.entryCk);
    Put16(b, 24, e.nameCk);
    return b;
}

void SealEntries(RawArchive& a)
{
    // The order matters: the entry checksum covers the first 22 bytes, which include the data
    // checksum at offset 16. The name checksum at 24 lies outside that range and covers the name
    // as stored, that is, after encryption.
    for (RawEntry& e : a.entries) {
        // The sum is made in 64 bits because tests set offsets near the top of the range:
        // 0xFFFFFFFF + 3 would wrap to 2 and pass the check. An entry that points outside the data
        // keeps the checksum it had.
        if (uint64_t(e.offset) + e.storedSize <= a.data.size()) e.dataCk = Ck16(a.data.data() + e.offset, e.storedSize);
        e.entryCk = Ck16(EntryBytes(e).data(), 22);
        e.nameCk = Ck16(e.name);
    }
}

Bytes Table(const RawArchive& a)
{
    // Entries have no padding between them, so each one starts where the name before it ends. A
    // reader must walk the table from the front.
    Bytes t;
    for (const RawEntry& e : a.entries) {
        Bytes b = EntryBytes(e);
        t.insert(t.end(), b.begin(), b.end());
        t.insert(t.end(), e.name.begin(), e.name.end());
    }
    t.insert(t.end(), a.tableTail.begin(), a.tableTail.end());
    return t;
}

void SealHeader(RawArchive& a)
{
    // Sizes come from the parts as they are now, so this overwrites any size a test set earlier.
    // The checksum goes last, since it covers the 46 bytes before it.
    Put16(a.header, 8, uint16_t(a.gap.size()));
    Put32(a.header, 14, uint32_t(a.data.size()));
    Put32(a.header, 18, uint32_t(Table(a).size()));
    Put32(a.header, 22, uint32_t(a.entries.size()));
    Put16(a.header, 46, Ck16(a.header.data(), 46));
}

void Seal(RawArchive& a)
{
    // The header checksum covers sizes and the count but not the table's contents, so a test may
    // alter an entry or a data byte afterwards and still have a valid header.
    SealEntries(a);
    SealHeader(a);
}

Bytes Image(const RawArchive& a)
{
    // Writes the parts as they stand, without checking that the header agrees with them, so
    // damaged archives come out as the test made them.
    Bytes out = a.header;
    out.insert(out.end(), a.gap.begin(), a.gap.end());
    out.insert(out.end(), a.data.begin(), a.data.end());
    Bytes t = Table(a);
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

// ---- files and editors ----

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the X characters in place, which needs a writable array. The folder
        // goes away with the object.
        char tmpl[] = "/tmp/ky-archive-XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The editor is handed back through its own Release call, not deleted.
struct EditorRelease {
    void operator()(IKyArchiveEditor* e) const { e->Release(); }
};
using Editor = std::unique_ptr<IKyArchiveEditor, EditorRelease>;

Editor NewEditor() { return Editor(KyArchiveEditorCreate()); }

// Stands in for the random source of the editor's constructor and fills in 0, 1, 2 and so on. With
// a known salt the saved file is the same on each run and can be compared byte for byte.
KyResult FixedSalt(uint8_t* buf, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i) buf[i] = uint8_t(i);
    return KY_OK;
}

std::map<std::string, Bytes> Contents(IKyArchiveEditor* ed)
{
    // The first call asks for the count and the second fills the array. The key of a directory
    // gets a slash, the form kFiles uses, so both sides compare directly.
    uint32_t count = 0;
    EXPECT_EQ(ed->ListItems(nullptr, &count), KY_OK);
    std::vector<KyArchiveItem> items(count);
    std::map<std::string, Bytes> out;
    // Without items the vector's data pointer may be null, which would be taken for another size
    // query.
    if (count == 0) return out;
    EXPECT_EQ(ed->ListItems(items.data(), &count), KY_OK);
    for (const KyArchiveItem& it : items) {
        std::string name = it.name;
        if (it.type == KY_ARCHIVE_TYPE_DIR) out[name + "/"] = Bytes();
        else out[name] = Bytes(it.data, it.data + it.size);
    }
    return out;
}

// A test name made of a description: letters and digits kept, the rest dropped.
std::string NameOf(const std::string& text)
{
    // Each dropped character makes the next kept one a capital: "byte 4" gives "Byte4" and "name
    // that is no UTF-8" gives "NameThatIsNoUTF8". Two descriptions that differ only in punctuation
    // would give the same name, which googletest does not accept.
    std::string out;
    bool upper = true;
    for (char c : text) {
        if (isalnum(static_cast<unsigned char>(c))) {
            out += upper ? char(toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return out;
}

// ---- tests ----

TEST(ArchiveFormat, LayoutOfTheSmallestExample)
{
    TempDir dir;
    Editor ed(new CKyArchiveEditor(FixedSalt));
    ASSERT_EQ(ed->Create(nullptr, 0, 0), KY_OK);
    // The directory is implied by the file added below it, so the saved table is expected to hold
    // one entry, not two.
    ASSERT_EQ(ed->AddDirectory("a"), KY_OK);
    ASSERT_EQ(ed->AddFile("xyz", 3, "a/b.txt"), KY_OK);
    ASSERT_EQ(ed->Save(dir.File("x.cfg").c_str()), KY_OK);

    // The expected file is 48 bytes of header, 3 of data and a table of 33, which is 26 for the
    // entry and 7 for "a/b.txt": 84 in all.
    Bytes expect(48, 0);
    memcpy(expect.data(), "KYAR", 4);
    expect[5] = 1;
    Put16(expect, 6, 48);
    Put32(expect, 14, 3);
    Put32(expect, 18, 33);
    Put32(expect, 22, 1);
    for (int i = 0; i < 16; ++i) expect[28 + i] = uint8_t(i);
    // Has to follow the other header fields, because the checksum covers them.
    Put16(expect, 46, Ck16(expect.data(), 46));
    expect.insert(expect.end(), {'x', 'y', 'z'});
    Bytes entry(26, 0);
    // The type is written as its four letters and not through the constant, so a change to the
    // constant's value would fail here.
    memcpy(entry.data(), "FILE", 4);
    Put32(entry, 4, 3);
    Put32(entry, 8, 3);
    Put32(entry, 12, 0);
    Put16(entry, 16, Ck16(Bytes{'x', 'y', 'z'}));
    Put16(entry, 18, 7);
    Put16(entry, 20, 7);
    Put16(entry, 22, Ck16(entry.data(), 22));
    Put16(entry, 24, Ck16(Bytes{'a', '/', 'b', '.', 't', 'x', 't'}));
    expect.insert(expect.end(), entry.begin(), entry.end());
    expect.insert(expect.end(), {'a', '/', 'b', '.', 't', 'x', 't'});

    Bytes got = ReadFile(dir.File("x.cfg"));
    ASSERT_EQ(got.size(), 84u);
    EXPECT_EQ(got, expect);
}

TEST(ArchiveFormat, EmptyArchiveIsItsHeader)
{
    TempDir dir;
    Editor ed(new CKyArchiveEditor(FixedSalt));
    // Both flags and the password mark must be in the header even though there is nothing to
    // compress or encrypt.
    ASSERT_EQ(ed->Create("pw", 1, 1), KY_OK);
    ASSERT_EQ(ed->Save(dir.File("e.cfg").c_str()), KY_OK);
    Bytes got = ReadFile(dir.File("e.cfg"));
    ASSERT_EQ(got.size(), 48u);
    EXPECT_EQ(Get32(got, 10), 1u);  // made with a password
    EXPECT_EQ(got[26], 1);
    EXPECT_EQ(got[27], 1);
    EXPECT_EQ(Get16(got, 46), Ck16(got.data(), 46));
    Editor again = NewEditor();
    ASSERT_EQ(again->Open(dir.File("e.cfg").c_str(), "pw"), KY_OK);
    EXPECT_TRUE(Contents(again.get()).empty());
}

// The settings for one archive, used on both sides: by MakeArchive and CipherKey here, and by the
// editor's Create and Open.
struct Flavour {
    bool compress, encrypt;
    const char* password;
};

class ArchivePeers : public ::testing::TestWithParam<Flavour> {};

// Shared by both directions of the test. Names must be unique because the list is turned into a
// map. It holds an empty file, data that compresses well, and a directory with nothing in it,
// which has to be stored as an entry of its own.
const std::vector<std::pair<std::string, Bytes>> kFiles = {
    {"KyConfig.xml", Bytes{'<', 'r', '/', '>'}},
    {"empty", Bytes()},
    {"dir/sub/data.bin", Bytes(3000, 0x42)},
    {"lonely/", Bytes()},
};

// Archives written here open in the editor with the same items.
TEST_P(ArchivePeers, EditorReadsArchivesMadeHere)
{
    // The data goes through MakeArchive, Seal and Image into a file, and the editor must give back
    // the original content. That holds only if both sides agree on layout, checksums, key and
    // compression.
    const Flavour f = GetParam();
    RawArchive a = MakeArchive(kFiles, f.compress, f.encrypt, f.password);
    Seal(a);
    TempDir dir;
    WriteFile(dir.File("peer.cfg"), Image(a));
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Open(dir.File("peer.cfg").c_str(), f.password), KY_OK);
    std::map<std::string, Bytes> expect(kFiles.begin(), kFiles.end());
    EXPECT_EQ(Contents(ed.get()), expect);
}

// Archives the editor writes decode here, entry by entry.
TEST_P(ArchivePeers, ArchivesOfTheEditorDecodeHere)
{
    const Flavour f = GetParam();
    TempDir dir;
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Create(f.password, f.compress, f.encrypt), KY_OK);
    ASSERT_EQ(ed->AddDirectory("dir"), KY_OK);
    for (const auto& file : kFiles) {
        if (file.first.back() == '/') ASSERT_EQ(ed->AddDirectory(file.first.substr(0, file.first.size() - 1).c_str()), KY_OK);
        else ASSERT_EQ(ed->AddFile(file.second.data(), uint32_t(file.second.size()), file.first.c_str()), KY_OK);
    }
    ASSERT_EQ(ed->Save(dir.File("mine.cfg").c_str()), KY_OK);

    Bytes img = ReadFile(dir.File("mine.cfg"));
    ASSERT_GE(img.size(), 48u);
    // Checked before the sizes are used, since the reads below take their positions from them.
    ASSERT_EQ(Get16(img, 46), Ck16(img.data(), 46));
    EXPECT_EQ(Get32(img, 10) & 1, f.password && *f.password ? 1u : 0u);
    // Derived from the salt the editor wrote. It is computed for each flavour but used only when
    // the archive is encrypted.
    Bytes key = CipherKey(img.data() + 28, f.password);
    uint32_t dataSize = Get32(img, 14), tableSize = Get32(img, 18);
    // Header, data and table must account for the whole file, so the editor leaves no gap and the
    // data area starts right at offset 48.
    ASSERT_EQ(img.size(), 48u + dataSize + tableSize);
    const uint8_t* data = img.data() + 48;
    std::map<std::string, Bytes> found;
    // Walks the table from its start, 26 bytes plus the name at a time, until it reaches the end
    // of the file.
    for (size_t pos = 48 + dataSize; pos < img.size();) {
        Bytes e(img.begin() + pos, img.begin() + pos + 26);
        ASSERT_EQ(Get16(e, 22), Ck16(e.data(), 22));
        uint16_t nameLen = Get16(e, 18);
        ASSERT_EQ(Get16(e, 20), nameLen);
        Bytes name(img.begin() + pos + 26, img.begin() + pos + 26 + nameLen);
        // The checksum is over the stored bytes, so it must be compared before the name is
        // decrypted in place. The same goes for the content below.
        ASSERT_EQ(Get16(e, 24), Ck16(name));
        if (f.encrypt) RefRc4(key.data(), name.data(), name.size());
        uint32_t stored = Get32(e, 4), unpacked = Get32(e, 8), offset = Get32(e, 12);
        Bytes content(data + offset, data + offset + stored);
        ASSERT_EQ(Get16(e, 16), Ck16(content));
        if (f.encrypt) RefRc4(key.data(), content.data(), content.size());
        // An empty file or a directory has no stored bytes, and there is no LZ4 block to decode.
        if (f.compress && stored > 0) {
            Bytes out(unpacked);
            ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<char*>(content.data()), reinterpret_cast<char*>(out.data()),
                                          int(stored), int(unpacked)),
                      int(unpacked));
            content = out;
        }
        std::string n(name.begin(), name.end());
        // The entry stores the directory's name without a slash; adding it gives the form used in
        // kFiles.
        if (Get32(e, 0) == KY_ARCHIVE_TYPE_DIR) n += "/";
        found[n] = content;
        pos += 26 + nameLen;
    }
    // "dir" is implied by dir/sub/data.bin and was not written; "lonely" was.
    std::map<std::string, Bytes> expect(kFiles.begin(), kFiles.end());
    EXPECT_EQ(found, expect);
    EXPECT_EQ(Get32(img, 22), uint32_t(expect.size()));
}

// The 22-character password is longer than the 16 characters that CipherKey mixes in, so the test
// also shows that the editor cuts at the same place.
INSTANTIATE_TEST_SUITE_P(Flavours, ArchivePeers,
                         ::testing::Values(Flavour{false, false, nullptr}, Flavour{true, false, nullptr},
                                           Flavour{false, true, nullptr}, Flavour{true, true, nullptr},
                                           Flavour{false, true, "secret"}, Flavour{true, true, "a much longer password"},
                                           Flavour{true, false, "pw"}),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                             // The index keeps the names unique: the sixth set becomes
                             // "Lz4Rc4Password5".
                             const Flavour& f = info.param;
                             return std::string(f.compress ? "Lz4" : "Stored") + (f.encrypt ? "Rc4" : "Plain") +
                                    (f.password ? "Password" : "NoPassword") + std::to_string(info.index);
                         });

TEST(ArchiveFormat, GapBeforeTheDataAreaIsReadAndSavedAway)
{
    RawArchive a = MakeArchive({{"f", Bytes{1, 2, 3}}}, false, false, nullptr);
    // Offsets in the table count from the start of the data area, so the five bytes shift the data
    // without changing any entry. The header holds the gap's length at offset 8.
    a.gap = Bytes(5, 0xEE);
    Seal(a);
    TempDir dir;
    WriteFile(dir.File("gap.cfg"), Image(a));
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Open(dir.File("gap.cfg").c_str(), nullptr), KY_OK);
    ASSERT_EQ(ed->Save(dir.File("nogap.cfg").c_str()), KY_OK);
    Bytes img = ReadFile(dir.File("nogap.cfg"));
    EXPECT_EQ(Get16(img, 8), 0u);
    Editor again = NewEditor();
    ASSERT_EQ(again->Open(dir.File("nogap.cfg").c_str(), nullptr), KY_OK);
    EXPECT_EQ(Contents(again.get()), (std::map<std::string, Bytes>{{"f", Bytes{1, 2, 3}}}));
}

// One way to spoil an archive. A change made before sealing gets correct checksums, so the reader
// has to reject the value itself; a change made afterwards is there to upset a checksum or a
// header size. Either function may be null.
struct Damage {
    const char* what;
    bool compressed;
    std::function<void(RawArchive&)> before;  // applied before the checksums are computed
    std::function<void(RawArchive&)> after;   // applied after
    KyResult expected;
};

// The damage table refers to entries by position: 0 is the three-byte file at offset 0, 1 is the
// 200-byte file, 2 is the directory. Keep this order, or the rows will change other entries than
// they describe.
RawArchive Base(bool compressed)
{
    return MakeArchive({{"a/b.txt", Bytes{'x', 'y', 'z'}}, {"c", Bytes(200, 'q')}, {"d/", Bytes()}}, compressed,
                       false, nullptr);
}

// Rows that falsify a header size do so after sealing, because SealHeader would put the true size
// back, and then renew the checksum at offset 46 so that the size itself is what fails. Entry
// values are changed before sealing: with offset 0xFFFFFFFF and 3 stored bytes the end wraps to 2
// in 32 bits, which a reader must not take for a place inside the data. The last row is a sound
// file that lacks its password, hence the different result.
const Damage kDamages[] = {
    {"magic", false, [](RawArchive& a) { a.header[0] = 'X'; }, nullptr, KYR_BAD_DATA},
    {"byte 4", false, [](RawArchive& a) { a.header[4] = 1; }, nullptr, KYR_BAD_DATA},
    {"version", false, [](RawArchive& a) { a.header[5] = 2; }, nullptr, KYR_BAD_DATA},
    {"header size", false, [](RawArchive& a) { Put16(a.header, 6, 47); }, nullptr, KYR_BAD_DATA},
    {"compress flag 2", false, [](RawArchive& a) { a.header[26] = 2; }, nullptr, KYR_BAD_DATA},
    {"encrypt flag 2", false, [](RawArchive& a) { a.header[27] = 2; }, nullptr, KYR_BAD_DATA},
    {"header checksum off by one bit", false, nullptr, [](RawArchive& a) { a.header[46] ^= 1; }, KYR_BAD_DATA},
    {"salt changed after sealing", false, nullptr, [](RawArchive& a) { a.header[30] ^= 0x80; }, KYR_BAD_DATA},
    {"data area past the file", false, nullptr,
     [](RawArchive& a) { Put32(a.header, 14, Get32(a.header, 14) + 1); Put16(a.header, 46, Ck16(a.header.data(), 46)); },
     KYR_BAD_DATA},
    {"table past the file", false, nullptr,
     [](RawArchive& a) { Put32(a.header, 18, 0xFFFFFFFF); Put16(a.header, 46, Ck16(a.header.data(), 46)); },
     KYR_BAD_DATA},
    {"gap past the file", false, nullptr,
     [](RawArchive& a) { Put16(a.header, 8, 0xFFFF); Put16(a.header, 46, Ck16(a.header.data(), 46)); }, KYR_BAD_DATA},
    {"entries counted but none stored", false,
     [](RawArchive& a) { a.data.clear(); a.entries.clear(); }, [](RawArchive& a) { Put32(a.header, 22, 1); Put16(a.header, 46, Ck16(a.header.data(), 46)); },
     KYR_BAD_DATA},
    {"table shorter than an entry", false, [](RawArchive& a) { a.entries.clear(); a.tableTail = Bytes(26, 0); },
     nullptr, KYR_BAD_DATA},
    {"unknown entry type", false, [](RawArchive& a) { a.entries[0].type = 0x314C4946; }, nullptr, KYR_BAD_DATA},
    {"data past the data area", false, [](RawArchive& a) { a.entries[1].storedSize = a.entries[1].unpackedSize = 1000; },
     nullptr, KYR_BAD_DATA},
    {"offset that wraps in 32 bits", false,
     [](RawArchive& a) { a.entries[0].offset = 0xFFFFFFFF; }, nullptr, KYR_BAD_DATA},
    {"data checksum", false, nullptr, [](RawArchive& a) { a.data[0] ^= 0x20; }, KYR_BAD_DATA},
    {"entry checksum", false, nullptr, [](RawArchive& a) { a.entries[1].entryCk ^= 1; }, KYR_BAD_DATA},
    {"name checksum", false, nullptr, [](RawArchive& a) { a.entries[1].nameCk ^= 1; }, KYR_BAD_DATA},
    {"empty name", false, [](RawArchive& a) { a.entries[1].name.clear(); a.entries[1].nameLen = a.entries[1].storedNameLen = 0; },
     nullptr, KYR_BAD_DATA},
    {"name of 1025 bytes", false,
     [](RawArchive& a) { a.entries[1].name = Bytes(1025, 'n'); a.entries[1].nameLen = a.entries[1].storedNameLen = 1025; },
     nullptr, KYR_BAD_DATA},
    {"name lengths differ", false, [](RawArchive& a) { a.entries[1].nameLen = 2; }, nullptr, KYR_BAD_DATA},
    {"stored name past the table", false, [](RawArchive& a) { a.entries[2].storedNameLen = 200; }, nullptr,
     KYR_BAD_DATA},
    {"one byte after the last entry", false, [](RawArchive& a) { a.tableTail = Bytes(1, 0); }, nullptr, KYR_BAD_DATA},
    {"26 bytes after the last entry", false, [](RawArchive& a) { a.tableTail = Bytes(26, 0); }, nullptr, KYR_BAD_DATA},
    {"27 bytes of nonsense after the last entry", false, [](RawArchive& a) { a.tableTail = Bytes(27, 0); }, nullptr,
     KYR_BAD_DATA},
    {"two items of one name", false, [](RawArchive& a) { a.entries[1].name = a.entries[0].name; a.entries[1].nameLen = a.entries[1].storedNameLen = uint16_t(a.entries[0].name.size()); },
     nullptr, KYR_BAD_DATA},
    {"stored and unpacked sizes differ", false, [](RawArchive& a) { a.entries[1].unpackedSize = 199; }, nullptr,
     KYR_BAD_DATA},
    {"directory with data", false, [](RawArchive& a) { a.entries[2].storedSize = a.entries[2].unpackedSize = 1; },
     nullptr, KYR_BAD_DATA},
    {"NUL inside a name", false, [](RawArchive& a) { a.entries[1].name = Bytes{'c', 0, 'd'}; a.entries[1].nameLen = a.entries[1].storedNameLen = 3; },
     nullptr, KYR_BAD_DATA},
    {"name that is no UTF-8", false, [](RawArchive& a) { a.entries[1].name = Bytes{'c', 0xFF}; a.entries[1].nameLen = a.entries[1].storedNameLen = 2; },
     nullptr, KYR_BAD_DATA},
    {"LZ4 block that does not decode", true,
     [](RawArchive& a) { for (uint32_t i = 0; i < a.entries[1].storedSize; ++i) a.data[a.entries[1].offset + i] = 0xFF; },
     nullptr, KYR_BAD_DATA},
    {"unpacked size one too big", true, [](RawArchive& a) { a.entries[1].unpackedSize += 1; }, nullptr, KYR_BAD_DATA},
    {"unpacked size one too small", true, [](RawArchive& a) { a.entries[1].unpackedSize -= 1; }, nullptr, KYR_BAD_DATA},
    {"nothing stored but something unpacked", true, [](RawArchive& a) { a.entries[0].storedSize = 0; }, nullptr,
     KYR_BAD_DATA},
    {"unpacked size beyond what LZ4 can give", true, [](RawArchive& a) { a.entries[1].unpackedSize = 0xFFFFFFFF; },
     nullptr, KYR_BAD_DATA},
    {"password needed but none given", false, [](RawArchive& a) { Put32(a.header, 10, 1); }, nullptr, KYR_BAD_PARAM},
};

class ArchiveDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(ArchiveDamage, OpenFailsAndTheEditorStaysClosed)
{
    const Damage& d = GetParam();
    RawArchive a = Base(d.compressed);
    // An empty std::function throws when called, so each step is tested first. Seal has to stay
    // between the two, or the rows lose their meaning.
    if (d.before) d.before(a);
    Seal(a);
    if (d.after) d.after(a);
    TempDir dir;
    WriteFile(dir.File("bad.cfg"), Image(a));
    Editor ed = NewEditor();
    EXPECT_EQ(ed->Open(dir.File("bad.cfg").c_str(), nullptr), d.expected) << d.what;
    // Close must report that nothing is open, and Create must then work on the same editor.
    EXPECT_EQ(ed->Close(), KYR_ARCHIVE_NOT_OPEN) << d.what;
    EXPECT_EQ(ed->Create(nullptr, 0, 0), KY_OK) << d.what;  // nothing half-open was left behind
}

// The descriptions become the test names through NameOf, so a new row needs one that stays
// distinct after spaces and punctuation are dropped.
INSTANTIATE_TEST_SUITE_P(Table, ArchiveDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return NameOf(info.param.what); });

TEST(ArchiveFormat, TheUndamagedBasesOpen)
{
    // The control for the damage table: if the base itself did not open, the rows there would pass
    // for the wrong reason.
    for (bool compressed : {false, true}) {
        RawArchive a = Base(compressed);
        Seal(a);
        TempDir dir;
        WriteFile(dir.File("ok.cfg"), Image(a));
        Editor ed = NewEditor();
        ASSERT_EQ(ed->Open(dir.File("ok.cfg").c_str(), nullptr), KY_OK);
        EXPECT_EQ(Contents(ed.get()).size(), 3u);
    }
}

TEST(ArchiveFormat, EveryTruncationFails)
{
    RawArchive a = MakeArchive(kFiles, true, true, "pw");
    Seal(a);
    Bytes img = Image(a);
    TempDir dir;
    // Tries each length from 0 to one byte short of the whole, so the cut falls in the header, in
    // the data, inside entries and inside names. The right password is given, which leaves the
    // missing bytes as the cause of the failure.
    for (size_t len = 0; len < img.size(); ++len) {
        WriteFile(dir.File("cut.cfg"), Bytes(img.begin(), img.begin() + len));
        Editor ed = NewEditor();
        ASSERT_EQ(ed->Open(dir.File("cut.cfg").c_str(), "pw"), KYR_BAD_DATA) << "length " << len;
    }
}

TEST(ArchiveFormat, RandomDamageNeverOpensWrongly)
{
    RawArchive a = MakeArchive(kFiles, true, true, "pw");
    Seal(a);
    const Bytes img = Image(a);
    // A fixed seed, so that a failing round can be run again.
    std::mt19937 gen(12345);
    TempDir dir;
    for (int round = 0; round < 400; ++round) {
        Bytes bad = img;
        int flips = 1 + int(gen() % 4);
        // The mask runs from 1 to 255 and is not 0, so each step does change its byte.
        for (int i = 0; i < flips; ++i) bad[gen() % bad.size()] ^= uint8_t(1 + gen() % 255);
        WriteFile(dir.File("flip.cfg"), bad);
        Editor ed = NewEditor();
        KyResult r = ed->Open(dir.File("flip.cfg").c_str(), "pw");
        // A 16-bit checksum may miss a change; the result is then a whole, readable archive.
        ASSERT_TRUE(r == KYR_BAD_DATA || r == KY_OK) << std::hex << r;
        // Reading the items copies all names and data, so a size or pointer that is wrong in an
        // accepted archive has a chance to show up here.
        if (r == KY_OK) Contents(ed.get());
    }
}

} // namespace
