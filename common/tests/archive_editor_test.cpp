// The archive editor's operations: round trips, item names, the size-query
// rule, disk files and folders, and how Save replaces a file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KyArchive/KyArchive.h"
#include "KyCommon.h"

using namespace KyCommonArchive;

namespace {

using Bytes = std::vector<uint8_t>;

// A private folder for one test. The constructor makes it and the destructor removes it with
// everything inside, so the object has to outlive each editor call that uses a path from File.
// Tests declare it first, which makes it the last local to be destroyed.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen letters over the six X characters, so the template has to be a
        // writable array and not a string literal. On failure path_ is left empty.
        char tmpl[] = "/tmp/ky-editor-XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Lists what is in the folder itself, without descending. The order is whatever readdir gives,
    // so sort the result before comparing more than one name.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        DIR* d = opendir(path_.c_str());
        // A folder that could not be opened gives a null handle, the loop ends at once and the
        // list is empty.
        while (dirent* e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    }
private:
    std::string path_;
};

void WriteFile(const std::string& path, const Bytes& bytes)
{
    // The stream's destructor flushes and closes the file, so an editor can read the bytes as soon
    // as this function returns.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Editors go back through Release and not through delete. unique_ptr skips the deleter for a null
// pointer, so no check is needed here.
struct EditorRelease {
    void operator()(IKyArchiveEditor* e) const { e->Release(); }
};
using Editor = std::unique_ptr<IKyArchiveEditor, EditorRelease>;

// The editor starts with no archive in it: Create or Open must succeed before items can be added,
// listed or saved.
Editor NewEditor() { return Editor(KyArchiveEditorCreate()); }

// Reads all items into a map that can be compared in one step. Directories get a trailing slash
// and empty bytes, so an empty directory "keep/" cannot be mistaken for an empty file "keep".
// Names and data are copied, so the map stays valid after the editor is released.
std::map<std::string, Bytes> Contents(IKyArchiveEditor* ed)
{
    uint32_t count = 0;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile
    // in a function that returns a map.
    EXPECT_EQ(ed->ListItems(nullptr, &count), KY_OK);
    std::vector<KyArchiveItem> items(count);
    std::map<std::string, Bytes> out;
    // An empty vector may have a null data pointer, and a null pointer would turn the second call
    // into another size query.
    if (count == 0) return out;
    EXPECT_EQ(ed->ListItems(items.data(), &count), KY_OK);
    for (const KyArchiveItem& it : items) {
        if (it.type == KY_ARCHIVE_TYPE_DIR) out[std::string(it.name) + "/"] = Bytes();
        else out[it.name] = Bytes(it.data, it.data + it.size);
    }
    return out;
}

// The same seed gives the same bytes, since the standard fixes the output of mt19937. A failure
// can therefore be repeated.
Bytes Random(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(gen());
    return b;
}

// One set of Create arguments. A null password and an empty one are separate cases.
struct RoundTrip {
    uint32_t compress, encrypt;
    const char* password;
};

class ArchiveRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ArchiveRoundTrip, SaveThenOpenGivesTheSameItems)
{
    const RoundTrip p = GetParam();
    // 1024 bytes is the longest name the editor accepts; ItemNameRules shows 1025 being refused.
    std::string longName(1024, 'n');
    // The items cover the edges of storing: no bytes, one byte, random data that LZ4 cannot
    // shrink, a long run of zeros that it shrinks greatly, a multi-byte UTF-8 path and an empty
    // directory. A key that ends in a slash is a directory, in the same form Contents returns.
    const std::map<std::string, Bytes> items = {
        {"KyConfig.xml", Bytes{'<', '?', 'x'}},
        {"empty.bin", Bytes()},
        {"one", Bytes{0}},
        {"random/64k.bin", Random(65536, 1)},
        {"zeros/large.bin", Bytes(300000, 0)},
        {"\xC3\xBC/\xE5\x90\x8D.txt", Bytes{'u', 't', 'f'}},
        {longName, Bytes{'L'}},
        {"keep/", Bytes()},
    };
    TempDir dir;
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Create(p.password, p.compress, p.encrypt), KY_OK);
    for (const auto& it : items) {
        const std::string& name = it.first;
        if (name.back() == '/') ASSERT_EQ(ed->AddDirectory(name.substr(0, name.size() - 1).c_str()), KY_OK);
        else ASSERT_EQ(ed->AddFile(it.second.data(), uint32_t(it.second.size()), name.c_str()), KY_OK) << name.size();
    }
    // Equality here also shows that parents such as "random" are not listed as items when only a
    // file below them was added.
    EXPECT_EQ(Contents(ed.get()), items);
    ASSERT_EQ(ed->Save(dir.File("rt.cfg").c_str()), KY_OK);
    ASSERT_EQ(ed->Close(), KY_OK);

    // A second editor has to take everything from the file, so nothing held in the first one's
    // memory can make the comparison pass.
    Editor again = NewEditor();
    ASSERT_EQ(again->Open(dir.File("rt.cfg").c_str(), p.password), KY_OK);
    EXPECT_EQ(Contents(again.get()), items);
    KyArchiveItem item;
    ASSERT_EQ(again->GetItem("random/64k.bin", &item), KY_OK);
    EXPECT_EQ(Bytes(item.data, item.data + item.size), items.at("random/64k.bin"));
    EXPECT_EQ(item.type, KY_ARCHIVE_TYPE_FILE);
}

// The four flag pairs run without a password and with one, so a password on an unencrypted archive
// is covered too. The last set is the empty password.
INSTANTIATE_TEST_SUITE_P(CompressEncryptPassword, ArchiveRoundTrip,
                         ::testing::Values(RoundTrip{0, 0, nullptr}, RoundTrip{1, 0, nullptr},
                                           RoundTrip{0, 1, nullptr}, RoundTrip{1, 1, nullptr},
                                           RoundTrip{0, 0, "pw"}, RoundTrip{1, 0, "pw"}, RoundTrip{0, 1, "pw"},
                                           RoundTrip{1, 1, "a password longer than sixteen"},
                                           RoundTrip{1, 1, ""}),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                             // googletest wants unique names of letters, digits and underscores.
                             // The index keeps two sets with the same flags apart: the last one
                             // becomes "Lz4Rc4EmptyPassword8".
                             const RoundTrip& p = info.param;
                             return std::string(p.compress ? "Lz4" : "Stored") + (p.encrypt ? "Rc4" : "Plain") +
                                    (!p.password ? "NoPassword" : *p.password ? "Password" : "EmptyPassword") +
                                    std::to_string(info.index);
                         });

TEST(ArchiveEditor, PasswordRules)
{
    TempDir dir;
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Create("open sesame", 0, 1), KY_OK);
    ASSERT_EQ(ed->AddFile("abc", 3, "f"), KY_OK);
    ASSERT_EQ(ed->Save(dir.File("p.cfg").c_str()), KY_OK);
    Editor again = NewEditor();
    // Null and empty both count as no password, and the result is a parameter error, not a data
    // error. Both failures must leave the editor closed, or the Open with the right password below
    // would report KYR_ALREADY_PRESENT.
    EXPECT_EQ(again->Open(dir.File("p.cfg").c_str(), nullptr), KYR_BAD_PARAM);
    EXPECT_EQ(again->Open(dir.File("p.cfg").c_str(), ""), KYR_BAD_PARAM);
    ASSERT_EQ(again->Open(dir.File("p.cfg").c_str(), "open sesame"), KY_OK);
    KyArchiveItem item;
    ASSERT_EQ(again->GetItem("f", &item), KY_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(item.data), item.size), "abc");
}

TEST(ArchiveEditor, ItemNameRules)
{
    struct NameCase {
        std::string name;
        KyResult expected;
    };
    // A part of a path may not start with a dot or a space, though both may stand later in it, as
    // in "a b/c.d". A leading slash or backslash is refused, while doubled and trailing slashes
    // pass. Broken UTF-8 has a result of its own, KYR_BAD_DATA.
    const NameCase cases[] = {
        {".hidden", KYR_BAD_PARAM}, {"x:y", KYR_BAD_PARAM}, {"a/ b", KYR_BAD_PARAM}, {"/a", KYR_BAD_PARAM},
        {"\\a", KYR_BAD_PARAM}, {"a/.b", KYR_BAD_PARAM}, {"a*b", KYR_BAD_PARAM}, {"a\"b", KYR_BAD_PARAM},
        {"a<b", KYR_BAD_PARAM}, {"a>b", KYR_BAD_PARAM}, {"a?b", KYR_BAD_PARAM}, {"a|b", KYR_BAD_PARAM},
        {"", KYR_BAD_PARAM}, {std::string(1025, 'n'), KYR_BAD_PARAM}, {"bad\xFF", KYR_BAD_DATA},
        {std::string(1024, 'n'), KY_OK}, {"a//b", KY_OK}, {"a b/c.d", KY_OK}, {"dir/", KY_OK},
    };
    for (const NameCase& c : cases) {
        // A new editor for each case, so that a name accepted earlier cannot collide with the one
        // being tried.
        Editor ed = NewEditor();
        ASSERT_EQ(ed->Create(nullptr, 0, 0), KY_OK);
        EXPECT_EQ(ed->AddFile("1", 1, c.name.c_str()), c.expected) << c.name.substr(0, 40);
        // AddDirectory follows the same rules. Where AddFile has just succeeded the name is taken,
        // so the expected result turns from KY_OK into KYR_ALREADY_PRESENT.
        EXPECT_EQ(ed->AddDirectory(c.name.c_str()), c.expected == KY_OK ? KYR_ALREADY_PRESENT : c.expected)
            << c.name.substr(0, 40);
    }
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Create(nullptr, 0, 0), KY_OK);
    EXPECT_EQ(ed->AddFile("1", 1, nullptr), KYR_BAD_PARAM);
}

TEST(ArchiveEditor, BackslashesAreStoredAsSlashes)
{
    TempDir dir;
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Create(nullptr, 0, 0), KY_OK);
    ASSERT_EQ(ed->AddFile("v", 1, "a\\b"), KY_OK);
    // Both spellings become the same stored name, so the second add collides with the first.
    EXPECT_EQ(ed->AddFile("w", 1, "a/b"), KYR_ALREADY_PRESENT);
    ASSERT_EQ(ed->Save(dir.File("s.cfg").c_str()), KY_OK);
    Editor again = NewEditor();
    ASSERT_EQ(again->Open(dir.File("s.cfg").c_str(), nullptr), KY_OK);
    EXPECT_EQ(Contents(again.get()), (std::map<std::string, Bytes>{{"a/b", Bytes{'v'}}}));
    KyArchiveItem item;
    // Lookup converts the separator as well: the backslash form finds the item, which reports its
    // name with a slash.
    EXPECT_EQ(again->GetItem("a\\b", &item), KY_OK);
    EXPECT_STREQ(item.name, "a/b");
}

TEST(ArchiveEditor, LookupsAndPresence)
{
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Create(nullptr, 1, 1), KY_OK);
    ASSERT_EQ(ed->AddDirectory("d"), KY_OK);
    ASSERT_EQ(ed->AddFile("x", 1, "f"), KY_OK);
    KyArchiveItem item;
    // GetItem finds files only; a directory that exists is reported the same way as a missing
    // name.
    EXPECT_EQ(ed->GetItem("d", &item), KYR_NOT_FOUND);
    EXPECT_EQ(ed->GetItem("missing", &item), KYR_NOT_FOUND);
    EXPECT_EQ(ed->GetItem("f", nullptr), KYR_BAD_PARAM);
    // Files and directories share one set of names, so either kind blocks the other.
    EXPECT_EQ(ed->AddFile("y", 1, "f"), KYR_ALREADY_PRESENT);
    EXPECT_EQ(ed->AddFile("y", 1, "d"), KYR_ALREADY_PRESENT);
    EXPECT_EQ(ed->AddDirectory("f"), KYR_ALREADY_PRESENT);
    // Null data is an error when a size is given, but is accepted with size 0 and makes an empty
    // file.
    EXPECT_EQ(ed->AddFile(nullptr, 1, "g"), KYR_BAD_PARAM);
    EXPECT_EQ(ed->AddFile(nullptr, 0, "g"), KY_OK);
    EXPECT_EQ(ed->Create(nullptr, 0, 0), KYR_ALREADY_PRESENT);
    // On a closed editor a missing file gives KYR_FILE_API, so this result shows that the open
    // archive is noticed before the path is tried.
    EXPECT_EQ(ed->Open("/nonexistent", nullptr), KYR_ALREADY_PRESENT);
}

TEST(ArchiveEditor, ListFollowsTheSizeQueryRule)
{
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Create(nullptr, 0, 0), KY_OK);
    // A stale value, to prove that the query writes 0 for an empty archive and does not leave the
    // count alone.
    uint32_t count = 99;
    ASSERT_EQ(ed->ListItems(nullptr, &count), KY_OK);
    EXPECT_EQ(count, 0u);
    for (const char* name : {"a", "b", "c"}) ASSERT_EQ(ed->AddFile(name, 1, name), KY_OK);
    EXPECT_EQ(ed->ListItems(nullptr, nullptr), KYR_BAD_PARAM);
    ASSERT_EQ(ed->ListItems(nullptr, &count), KY_OK);
    EXPECT_EQ(count, 3u);
    std::vector<KyArchiveItem> items(4);
    // The count passed in is the room on offer. With 2 for three items the call fails but still
    // reports the 3 that are needed; with 4 it succeeds and lowers the count to the 3 it filled.
    count = 2;
    EXPECT_EQ(ed->ListItems(items.data(), &count), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    count = 4;
    ASSERT_EQ(ed->ListItems(items.data(), &count), KY_OK);
    EXPECT_EQ(count, 3u);
    std::string seen;
    for (uint32_t i = 0; i < 3; ++i) seen += items[i].name;
    // The order of the listing is not part of the rule, so the names are sorted before they are
    // compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, "abc");
}

TEST(ArchiveEditor, EverySlotNeedsAnOpenArchive)
{
    Editor ed = NewEditor();
    KyArchiveItem item;
    uint32_t count = 0;
    EXPECT_EQ(ed->Close(), KYR_ARCHIVE_NOT_OPEN);
    EXPECT_EQ(ed->GetItem("a", &item), KYR_ARCHIVE_NOT_OPEN);
    EXPECT_EQ(ed->ListItems(nullptr, &count), KYR_ARCHIVE_NOT_OPEN);
    EXPECT_EQ(ed->AddFile("a", 1, "a"), KYR_ARCHIVE_NOT_OPEN);
    EXPECT_EQ(ed->AddDirectory("a"), KYR_ARCHIVE_NOT_OPEN);
    EXPECT_EQ(ed->AddFileFromDisk("/etc/hostname", "a"), KYR_ARCHIVE_NOT_OPEN);
    EXPECT_EQ(ed->AddFolderFromDisk("/tmp", 0, nullptr), KYR_ARCHIVE_NOT_OPEN);
    EXPECT_EQ(ed->Save("/tmp/never.cfg"), KYR_ARCHIVE_NOT_OPEN);
    // The flags take 0 or 1. These refusals must not open anything, otherwise the Open calls below
    // would return KYR_ALREADY_PRESENT.
    EXPECT_EQ(ed->Create(nullptr, 2, 0), KYR_BAD_PARAM);
    EXPECT_EQ(ed->Create(nullptr, 0, 2), KYR_BAD_PARAM);
    EXPECT_EQ(ed->Open("/nonexistent/archive.cfg", nullptr), KYR_FILE_API);
    EXPECT_EQ(ed->Open(nullptr, nullptr), KYR_BAD_PARAM);
}

TEST(ArchiveEditor, DiskFilesUpToThirtyTwoMegabytes)
{
    TempDir dir;
    // Makes a file of a given length without writing its contents: ftruncate extends it and the
    // new range reads as zeros. The returned path can be passed straight to the editor.
    auto sized = [&](const std::string& name, off_t size) {
        int fd = open(dir.File(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
        return dir.File(name);
    };
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Create(nullptr, 1, 0), KY_OK);
    // The limit is inclusive: 0x2000000 bytes, or 33554432, is accepted, and one byte more is
    // refused.
    EXPECT_EQ(ed->AddFileFromDisk(sized("over", 0x2000001).c_str(), "over"), KYR_DATA_TOO_LONG);
    EXPECT_EQ(ed->AddFileFromDisk(sized("limit", 0x2000000).c_str(), "limit"), KY_OK);
    EXPECT_EQ(ed->AddFileFromDisk(dir.File("missing").c_str(), "missing"), KYR_FILE_API);
    EXPECT_EQ(ed->AddFileFromDisk(nullptr, "n"), KYR_BAD_PARAM);
    WriteFile(dir.File("small"), Bytes{1, 2, 3});
    // The file can be read, so the refusal comes from the item name: disk files obey the same name
    // rules as AddFile.
    EXPECT_EQ(ed->AddFileFromDisk(dir.File("small").c_str(), ".bad"), KYR_BAD_PARAM);
    ASSERT_EQ(ed->AddFileFromDisk(dir.File("small").c_str(), "small"), KY_OK);
    KyArchiveItem item;
    ASSERT_EQ(ed->GetItem("limit", &item), KY_OK);
    EXPECT_EQ(uint32_t(item.size), 0x2000000u);  // a copy: the packed field is not aligned
    ASSERT_EQ(ed->GetItem("small", &item), KY_OK);
    EXPECT_EQ(Bytes(item.data, item.data + item.size), (Bytes{1, 2, 3}));
}

// root/{a.txt, .DS_Store, Thumbs.db, sub/{b.bin, THUMBS.DB}, emptydir/}
std::string MakeTree(const TempDir& dir)
{
    // mkdir makes one level at a time, so root has to exist before the folders in it.
    std::string root = dir.File("root");
    mkdir(root.c_str(), 0700);
    mkdir((root + "/sub").c_str(), 0700);
    mkdir((root + "/emptydir").c_str(), 0700);
    WriteFile(root + "/a.txt", Bytes{'a'});
    // A name with a leading dot is refused by the name rules, so the walk has to skip this file
    // before it tries to add it, or the whole call would fail.
    WriteFile(root + "/.DS_Store", Bytes{'x'});
    WriteFile(root + "/Thumbs.db", Bytes{'x'});
    WriteFile(root + "/sub/b.bin", Bytes{'b', 'b'});
    // The other letter case checks that the skipping ignores case and also works in subfolders.
    WriteFile(root + "/sub/THUMBS.DB", Bytes{'x'});
    return root;
}

TEST(ArchiveEditor, FolderWithItsOwnName)
{
    TempDir dir;
    std::string root = MakeTree(dir);
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Create(nullptr, 1, 1), KY_OK);
    // With the flag set, the folder's own name becomes the first part of each item name. The
    // trailing slash must not turn that name into an empty one.
    ASSERT_EQ(ed->AddFolderFromDisk((root + "/").c_str(), 1, nullptr), KY_OK);
    const std::map<std::string, Bytes> expect = {
        {"root/", Bytes()}, {"root/a.txt", Bytes{'a'}}, {"root/sub/", Bytes()},
        {"root/sub/b.bin", Bytes{'b', 'b'}}, {"root/emptydir/", Bytes()},
    };
    EXPECT_EQ(Contents(ed.get()), expect);
    ASSERT_EQ(ed->Save(dir.File("tree.cfg").c_str()), KY_OK);
    Editor again = NewEditor();
    ASSERT_EQ(again->Open(dir.File("tree.cfg").c_str(), nullptr), KY_OK);
    // Folders that hold files are implied by them and are not stored.
    EXPECT_EQ(Contents(again.get()), (std::map<std::string, Bytes>{
                                         {"root/a.txt", Bytes{'a'}}, {"root/sub/b.bin", Bytes{'b', 'b'}},
                                         {"root/emptydir/", Bytes()}}));
}

TEST(ArchiveEditor, FolderContentsUnderATarget)
{
    TempDir dir;
    std::string root = MakeTree(dir);
    // The three spellings of the target give the same names, and the target itself is not listed
    // as a directory.
    for (const char* target : {"cfg/", "cfg\\", "cfg"}) {
        Editor ed = NewEditor();
        ASSERT_EQ(ed->Create(nullptr, 0, 0), KY_OK);
        ASSERT_EQ(ed->AddFolderFromDisk(root.c_str(), 0, target), KY_OK);
        EXPECT_EQ(Contents(ed.get()), (std::map<std::string, Bytes>{
                                          {"cfg/a.txt", Bytes{'a'}}, {"cfg/sub/", Bytes()},
                                          {"cfg/sub/b.bin", Bytes{'b', 'b'}}, {"cfg/emptydir/", Bytes()}}))
            << target;
    }
    // These targets all mean the top of the archive, as a null target does below.
    for (const char* root_target : {"/", "\\", ""}) {
        Editor ed = NewEditor();
        ASSERT_EQ(ed->Create(nullptr, 0, 0), KY_OK);
        ASSERT_EQ(ed->AddFolderFromDisk(root.c_str(), 0, root_target), KY_OK);
        EXPECT_EQ(Contents(ed.get()).count("a.txt"), 1u) << root_target;
    }
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Create(nullptr, 0, 0), KY_OK);
    EXPECT_EQ(ed->AddFolderFromDisk("", 0, nullptr), KYR_BAD_PARAM);
    ASSERT_EQ(ed->AddFile("a", 1, "a.txt"), KY_OK);
    EXPECT_EQ(ed->AddFolderFromDisk(root.c_str(), 0, nullptr), KYR_ALREADY_PRESENT);  // the first failure stops the walk
}

TEST(ArchiveEditor, FolderThatContainsItselfStillEnds)
{
    TempDir dir;
    std::string root = dir.File("loop");
    mkdir(root.c_str(), 0700);
    WriteFile(root + "/f", Bytes{'f'});
    // The link points back to its own folder, so each level shows the file "f" and another "again"
    // below it.
    ASSERT_EQ(symlink(root.c_str(), (root + "/again").c_str()), 0);
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Create(nullptr, 0, 0), KY_OK);
    // The walk ends where the system stops following the link or where a
    // name or path grows past its limit; either way it ends.
    KyResult r = ed->AddFolderFromDisk(root.c_str(), 1, nullptr);
    EXPECT_TRUE(r == KY_OK || r == KYR_BAD_PARAM || r == KYR_BUFFER_TOO_SMALL) << std::hex << r;
    auto items = Contents(ed.get());
    EXPECT_EQ(items.count("loop/"), 1u);
    EXPECT_EQ(items.count("loop/again/"), 1u);
    // Each level adds two items, a file and a folder, so this bound allows fewer than a hundred
    // levels.
    EXPECT_LT(items.size(), 200u);
    // 1024 bytes of name plus the slash that Contents appends to directories.
    for (const auto& it : items) EXPECT_LE(it.first.size(), 1025u);
}

TEST(ArchiveEditor, SaveReplacesTheFileWholeAndPrivately)
{
    TempDir dir;
    std::string path = dir.File("pivora.cfg");
    // The old file is much longer than the new archive and readable by others, so leftover bytes
    // or an inherited mode would show in the checks below.
    WriteFile(path, Bytes(5000, 'o'));
    chmod(path.c_str(), 0644);
    Editor ed = NewEditor();
    ASSERT_EQ(ed->Create(nullptr, 1, 1), KY_OK);
    ASSERT_EQ(ed->AddFile("new", 3, "n"), KY_OK);
    ASSERT_EQ(ed->Save(path.c_str()), KY_OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: owner read and write, nothing
    // for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"pivora.cfg"});  // no temporary file is left
    Editor again = NewEditor();
    ASSERT_EQ(again->Open(path.c_str(), nullptr), KY_OK);
    EXPECT_EQ(Contents(again.get()).size(), 1u);
    // A folder that cannot be written leaves nothing behind and says so.
    EXPECT_EQ(ed->Save(dir.File("no/such/dir/x.cfg").c_str()), KYR_FILE_API);
    // The failed Save made neither the missing folders nor a stray file, and the earlier archive
    // is still in place.
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"pivora.cfg"});
}

TEST(ArchiveEditor, ReleaseFreesAnOpenArchive)
{
    // Runs clean under AddressSanitizer's leak check.
    IKyArchiveEditor* ed = KyArchiveEditorCreate();
    // A plain pointer is used here in place of Editor, so that Release runs exactly once, with the
    // archive still open and no Close before it.
    ASSERT_NE(ed, nullptr);
    ASSERT_EQ(ed->Create(nullptr, 1, 0), KY_OK);
    ASSERT_EQ(ed->AddFile("data", 4, "f"), KY_OK);
    ed->Release();
}

} // namespace
