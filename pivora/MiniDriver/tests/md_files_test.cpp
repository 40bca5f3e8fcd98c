// The card file system through the host harness, on both of the simulated
// key's cards: files made, written, read, listed and deleted in the root and
// in a directory; the name rule (as a table); refused arguments that reach no
// card; and a PIV list file that a second program reads back through the
// smart-card cache.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "MdCardFixture.h"

namespace mdtest {
namespace {

using namespace kymd;

using Names = std::vector<std::string>;

// Two upper-case digits for each byte, high half first: 0x5A gives '5' from v >> 4 and 'A' from v
// & 15. The mdhost tests compare this text with the program's output, so the case of the digits
// matters.
std::string HexOf(const Bytes& b)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += kDigits[v >> 4];
        s += kDigits[v & 15];
    }
    return s;
}

// Text written into the log ring since the last drain.
std::string Drain(CKyShmLogger& reader)
{
    std::string all;
    // One record is reused for all reads. The strnlen below stops at the size of the message
    // array, so a message that fills it without a terminating zero is still read within bounds.
    // Being static, the buffer is shared by all calls, so Drain must not run on two threads at
    // once.
    static KyLogRecord rec;
    while (reader.Read(&rec)) all += std::string(rec.message, strnlen(rec.message, sizeof rec.message)) + "\n";
    return all;
}

// An exact, case-sensitive match. Looking for "cmapfile" therefore also checks that the listing
// gives the name in lower case.
bool Has(const Names& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The helpers wrap the table's file entries so that a test can pass string literals. The
// const_casts only satisfy the LPSTR parameters: writing through them to a literal would be
// undefined behaviour.
class MdFilesTest : public MdCardTest {
protected:
    void SetUp() override
    {
        MdCardTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the login below would run on a host that was not set up.
        if (HasFatalFailure()) return;
        // Writing takes the user on both cards.
        ASSERT_EQ(CodeText(host_.AuthenticateEx(ROLE_USER, UserPin())), CodeText(0));
        // Sent() hands over what has gone to the card since its last call. Calling it here drops
        // the login's traffic, so a later check sees only the test's own.
        Sent();
    }
    // A null dir means the root. The size defaults to 0 because most tests create an empty file
    // and let the write give it its length.
    DWORD CreateFile(const char* dir, const char* name, DWORD size = 0, DWORD ac = EveryoneReadUserWriteAc)
    {
        return host_.Call(&CARD_DATA::pfnCardCreateFile, const_cast<LPSTR>(dir), const_cast<LPSTR>(name), size, ac);
    }
    DWORD CreateDir(const char* dir, DWORD ac = UserCreateDeleteDirAc)
    {
        return host_.Call(&CARD_DATA::pfnCardCreateDirectory, const_cast<LPSTR>(dir), ac);
    }
    DWORD DeleteFile(const char* dir, const char* name)
    {
        return host_.Call(&CARD_DATA::pfnCardDeleteFile, const_cast<LPSTR>(dir), const_cast<LPSTR>(name), DWORD(0));
    }
    DWORD DeleteDir(const char* dir)
    {
        return host_.Call(&CARD_DATA::pfnCardDeleteDirectory, const_cast<LPSTR>(dir));
    }
    // The caller sets info's version first, as the entry refuses one it doesn't know; the
    // refused-arguments test passes 2 for that.
    DWORD FileInfo(const char* dir, const char* name, CARD_FILE_INFO* info)
    {
        return host_.Call(&CARD_DATA::pfnCardGetFileInfo, const_cast<LPSTR>(dir), const_cast<LPSTR>(name), info);
    }
    // Checks the answer against expected and returns whatever names came back. Calls that expect
    // an error ignore the returned list. EXPECT is used because an ASSERT can't return from a
    // function that has a result.
    Names List(const char* dir, DWORD expected = 0)
    {
        Names names;
        EXPECT_EQ(CodeText(host_.EnumFiles(dir, &names)), CodeText(expected)) << (dir ? dir : "(root)");
        return names;
    }
    // Each byte is the seed plus seven times its index, cut to 8 bits: Pattern(300, 1) starts 1,
    // 8, 15 and wraps at index 37, where 1 + 259 = 260 becomes 4. Since 7 is odd, the values
    // repeat only after 256 bytes, so a shifted or swapped block in a file shows up in the
    // comparison.
    static Bytes Pattern(size_t n, uint8_t seed)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
        return b;
    }
};

// Follows one file in the root and one in a directory from creation to deletion. The spelling of
// the names changes between calls on purpose, because "Notes", "NOTES" and "notes" have to reach
// the same file.
TEST_P(MdFilesTest, FilesLiveAndDieInTheRootAndInADirectory)
{
    const Bytes rootData = Pattern(300, 1);
    ASSERT_EQ(CodeText(CreateFile(nullptr, "notes")), CodeText(0));
    // A second file of the name (lower-cased) exists, on both cards.
    EXPECT_EQ(CodeText(CreateFile(nullptr, "NOTES", 40)), CodeText(ERROR_FILE_EXISTS)) << "lower-cased";
    // The file was created with size 0, so this write has to make it grow to 300 bytes; the size
    // in the file information below confirms it.
    ASSERT_EQ(CodeText(host_.WriteFile(nullptr, "notes", rootData)), CodeText(0));
    Bytes back;
    ASSERT_EQ(CodeText(host_.ReadFile(nullptr, "Notes", &back)), CodeText(0));
    EXPECT_EQ(back, rootData);
    // The size starts at 0 and the access condition at 99, values that the expected answers differ
    // from, so both fields must really have been filled in.
    CARD_FILE_INFO info{CARD_FILE_INFO_CURRENT_VERSION, 0, 99};
    ASSERT_EQ(CodeText(FileInfo(nullptr, "notes", &info)), CodeText(0));
    EXPECT_EQ(info.cbFileSize, rootData.size());
    EXPECT_EQ(info.AccessCondition, EveryoneReadUserWriteAc);
    Names root = List(nullptr);
    for (const char* fixed : {"cardid", "cardcf", "cardapps", "notes"}) EXPECT_TRUE(Has(root, fixed)) << fixed;
    ASSERT_EQ(CodeText(DeleteFile(nullptr, "notes")), CodeText(0));
    EXPECT_EQ(CodeText(host_.ReadFile(nullptr, "notes", &back)), CodeText(scard::E_FILE_NOT_FOUND));
    EXPECT_FALSE(Has(List(nullptr), "notes"));

    const Bytes dirData = Pattern(40, 9);
    // Created as "Mine" and then used as "mine" and "MINE", so the case rule is tested for
    // directories as well as for files.
    ASSERT_EQ(CodeText(CreateDir("Mine")), CodeText(0));
    ASSERT_EQ(CodeText(CreateFile("mine", "a1", 0)), CodeText(0));
    ASSERT_EQ(CodeText(host_.WriteFile("MINE", "A1", dirData)), CodeText(0));
    ASSERT_EQ(CodeText(host_.ReadFile("mine", "a1", &back)), CodeText(0));
    EXPECT_EQ(back, dirData);
    EXPECT_EQ(List("MINE"), Names({"a1"})) << "the directory is lower-cased for listing too";
    EXPECT_EQ(CodeText(CreateDir("mine")), CodeText(ERROR_FILE_EXISTS));
    // A directory that holds a file stays, with its file, on both cards.
    EXPECT_EQ(CodeText(DeleteDir("mine")), CodeText(ERROR_DIR_NOT_EMPTY));
    // The refused deletion must not have removed anything on the way: the file is still listed and
    // its content is unchanged.
    EXPECT_EQ(List("mine"), Names({"a1"}));
    ASSERT_EQ(CodeText(host_.ReadFile("mine", "a1", &back)), CodeText(0));
    EXPECT_EQ(back, dirData);
    // The file has to go first, as the directory can't be deleted while it holds one.
    ASSERT_EQ(CodeText(DeleteFile("mine", "a1")), CodeText(0));
    ASSERT_EQ(CodeText(DeleteDir("mine")), CodeText(0));
    List("mine", scard::E_DIR_NOT_FOUND);
    // With the directory gone, the read may report either the missing directory or the missing
    // file, so both codes are accepted.
    const DWORD gone = host_.ReadFile("mine", "a1", &back);
    EXPECT_TRUE(gone == scard::E_DIR_NOT_FOUND || gone == scard::E_FILE_NOT_FOUND) << CodeText(gone);
}

// "mscp" in any case lists the container map.
TEST_P(MdFilesTest, TheContainerDirectoryListsInAnyCase)
{
    // The listing must contain the name in lower case whichever way the directory was spelt.
    EXPECT_TRUE(Has(List("MSCP"), "cmapfile"));
    EXPECT_TRUE(Has(List("mscp"), "cmapfile"));
    EXPECT_EQ(CodeText(CreateFile("MSCP", "CMAPFILE", 0, EveryoneReadUserWriteAc)), CodeText(ERROR_FILE_EXISTS))
        << "the token sees mscp/cmapfile";
}

// An existing empty file: success, no buffer, length 0.
TEST_P(MdFilesTest, AnEmptyFileReadsAsNoBuffer)
{
    ASSERT_EQ(CodeText(CreateFile(nullptr, "empty", 0)), CodeText(0));
    // The pointer and the length start with values that can't be right, so a read that succeeds
    // without writing its outputs would fail the checks below. The pointer is compared and never
    // followed.
    PBYTE data = reinterpret_cast<PBYTE>(1);
    DWORD len = 99;
    EXPECT_EQ(CodeText(host_.Call(&CARD_DATA::pfnCardReadFile, static_cast<LPSTR>(nullptr),
                                  const_cast<LPSTR>("empty"), DWORD(0), &data, &len)),
              CodeText(0));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
}

// A read the card refuses (the user left) gives no buffer and keeps nothing.
// The file-system card tells the size first and refuses the read itself, so
// the module had its buffer already (the log ring shows the size).
TEST_P(MdFilesTest, ARefusedReadHandsOutNothing)
{
    // With this access condition reading takes the user as well, which is what makes the read fail
    // once the user is logged out.
    ASSERT_EQ(CodeText(CreateFile(nullptr, "private", 0, UserReadWriteAc)), CodeText(0));
    ASSERT_EQ(CodeText(host_.WriteFile(nullptr, "private", Pattern(64, 3))), CodeText(0));
    std::u16string user = u"user";
    // The entry takes a non-const string, hence the local copy and &user[0] in place of a literal.
    ASSERT_EQ(host_.Call(&CARD_DATA::pfnCardDeauthenticate, &user[0], DWORD(0)), 0u);
    ASSERT_EQ(KyCommonInit(), 0u);
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), 0u);
    // Empties the ring of what was logged earlier, such as the write of this same file, so that
    // the text collected after the read belongs to the read.
    Drain(reader);
    PBYTE data = reinterpret_cast<PBYTE>(1);
    DWORD len = 99;
    EXPECT_EQ(CodeText(host_.Call(&CARD_DATA::pfnCardReadFile, static_cast<LPSTR>(nullptr),
                                  const_cast<LPSTR>("private"), DWORD(0), &data, &len)),
              CodeText(scard::W_SECURITY_VIOLATION));
    // Drained before the reader is closed, since the checks further down still need the text.
    const std::string log = Drain(reader);
    reader.Close();
    KyCommonFinal();
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    // One allocation is the record of the open context. A second would be the read buffer that the
    // module took before the card refused.
    EXPECT_EQ(MdHost::Outstanding(), 1u) << "only the context's record";
    if (!Piv()) {
        // 0x40 is 64, the length written above. Finding it in the log shows that the size query
        // had succeeded, so the refusal came at the read and the module did have a buffer to give
        // back. The PIV card is left out of this check.
        EXPECT_NE(log.find("dwFileSize: 0x00000040"), std::string::npos) << "the read itself was refused";
    }
}

// The name rule: 1 to 8 characters from 0x20 to 0xFF without " * / : < > ? \ |.
struct NameRow {
    const char* dir;
    const char* name;
    DWORD expected;  // of CardGetFileInfo
};

// E_FILE_NOT_FOUND means that the name passed the rule and was looked up; E_INVALID_PARAMETER
// means that it broke the rule. The rows sit at the limits: eight characters pass and nine fail,
// 0xE9 passes and 0x1F, one below 0x20, fails. A null and an empty directory both mean the root,
// while a null or empty file name is refused.
const NameRow kNameRows[] = {
    {nullptr, "CARDID", 0},
    {"", "CardCF", 0},
    {"MSCP", "CMAPFILE", 0},
    {nullptr, "abcdefgh", scard::E_FILE_NOT_FOUND},
    {nullptr, "abc def", scard::E_FILE_NOT_FOUND},
    {nullptr, "caf\xE9", scard::E_FILE_NOT_FOUND},
    {nullptr, "abcdefghi", scard::E_INVALID_PARAMETER},
    {"abcdefghi", "cardid", scard::E_INVALID_PARAMETER},
    {nullptr, "", scard::E_INVALID_PARAMETER},
    {nullptr, nullptr, scard::E_INVALID_PARAMETER},
    {nullptr, "a\x1F", scard::E_INVALID_PARAMETER},
    {nullptr, "a\"", scard::E_INVALID_PARAMETER},
    {nullptr, "a*", scard::E_INVALID_PARAMETER},
    {nullptr, "a/b", scard::E_INVALID_PARAMETER},
    {nullptr, "c:", scard::E_INVALID_PARAMETER},
    {nullptr, "<a", scard::E_INVALID_PARAMETER},
    {nullptr, "a>", scard::E_INVALID_PARAMETER},
    {nullptr, "a?", scard::E_INVALID_PARAMETER},
    {nullptr, "a\\b", scard::E_INVALID_PARAMETER},
    {nullptr, "a|b", scard::E_INVALID_PARAMETER},
    {"ms:p", "cmapfile", scard::E_INVALID_PARAMETER},
};

TEST_P(MdFilesTest, NamesFollowTheRuleAndReachTheTokenLowerCased)
{
    for (const NameRow& row : kNameRows) {
        SCOPED_TRACE(std::string(row.dir ? row.dir : "(null)") + " / " + (row.name ? row.name : "(null)"));
        CARD_FILE_INFO info{CARD_FILE_INFO_CURRENT_VERSION, 0, 0};
        // Clears the record of sent commands, so that the check after the call covers this row
        // alone.
        Sent();
        EXPECT_EQ(CodeText(FileInfo(row.dir, row.name, &info)), CodeText(row.expected));
        if (row.expected == scard::E_INVALID_PARAMETER) {
            EXPECT_TRUE(Sent().empty()) << "a refused name reaches no card";
            // For a refused name the create, write, delete and read entries must give the same
            // answer as CardGetFileInfo, and again nothing may be sent. Names that pass the rule
            // are not tried here, since these calls would change the card.
            EXPECT_EQ(CodeText(CreateFile(row.dir, row.name ? row.name : nullptr)), CodeText(row.expected));
            EXPECT_EQ(CodeText(host_.WriteFile(row.dir, row.name, Bytes(4, 1))), CodeText(row.expected));
            EXPECT_EQ(CodeText(DeleteFile(row.dir, row.name)), CodeText(row.expected));
            EXPECT_EQ(CodeText(host_.ReadFile(row.dir, row.name, nullptr)), CodeText(row.expected));
            EXPECT_TRUE(Sent().empty());
        }
    }
    // Both spellings must return the same bytes, which shows that the name is lower-cased before
    // the token sees it.
    Bytes id, upper;
    ASSERT_EQ(host_.ReadFile(nullptr, "cardid", &id), 0u);
    ASSERT_EQ(host_.ReadFile(nullptr, "CARDID", &upper), 0u);
    EXPECT_EQ(upper, id);
    EXPECT_EQ(CodeText(CreateDir("abcdefghi")), CodeText(scard::E_INVALID_PARAMETER));
    // An empty directory name stands for the root when a file is looked up, but it can't be
    // created.
    EXPECT_EQ(CodeText(CreateDir("")), CodeText(scard::E_INVALID_PARAMETER)) << "a directory has a name";
    EXPECT_EQ(CodeText(DeleteDir(nullptr)), CodeText(scard::E_INVALID_PARAMETER));
    List("a:b", scard::E_INVALID_PARAMETER);
}

// Flags, versions, access conditions and sizes refused before the card.
TEST_P(MdFilesTest, RefusedArgumentsReachNoCard)
{
    CARD_FILE_INFO info{2, 0, 0};
    CARD_FREE_SPACE_INFO space{2, 0, 0, 0};
    PBYTE data = nullptr;
    LPSTR list = nullptr;
    DWORD len = 0;
    // 65536 is one more than the largest 16-bit number, 65535. The buffer really has that many
    // bytes, so the refusal is about the size and not about missing data.
    Bytes big(65536, 0x5A);
    CARD_DATA* none = nullptr;
    // Has to come before the table below, as the calls are made while the table is being built.
    Sent();
    struct Row {
        const char* what;
        DWORD result;
        DWORD expected;
    };
    // Each result is the return value of a call made as its row is initialised, and a braced list
    // is evaluated from first to last. All calls have therefore run when Sent() is checked after
    // the table, and one check covers them together. The comparison with the expected codes comes
    // later, so a wrong code doesn't hide the others.
    const Row rows[] = {
        {"directory access condition 3", CreateDir("newdir", 3), scard::E_INVALID_PARAMETER},
        {"file access condition 7", CreateFile(nullptr, "f", 0, 7), scard::E_INVALID_PARAMETER},
        {"65536 bytes", host_.Call(&CARD_DATA::pfnCardWriteFile, static_cast<LPSTR>(nullptr),
                                   const_cast<LPSTR>("cardcf"), DWORD(0), big.data(), DWORD(big.size())),
         scard::E_WRITE_TOO_MANY},
        {"write without data", host_.Call(&CARD_DATA::pfnCardWriteFile, static_cast<LPSTR>(nullptr),
                                          const_cast<LPSTR>("cardcf"), DWORD(0), static_cast<PBYTE>(nullptr),
                                          DWORD(4)),
         scard::E_INVALID_PARAMETER},
        {"write with flags", host_.Call(&CARD_DATA::pfnCardWriteFile, static_cast<LPSTR>(nullptr),
                                        const_cast<LPSTR>("cardcf"), DWORD(1), big.data(), DWORD(6)),
         scard::E_INVALID_PARAMETER},
        {"read with flags", host_.Call(&CARD_DATA::pfnCardReadFile, static_cast<LPSTR>(nullptr),
                                       const_cast<LPSTR>("cardcf"), DWORD(1), &data, &len),
         scard::E_INVALID_PARAMETER},
        {"read without a length", host_.Call(&CARD_DATA::pfnCardReadFile, static_cast<LPSTR>(nullptr),
                                             const_cast<LPSTR>("cardcf"), DWORD(0), &data, static_cast<PDWORD>(nullptr)),
         scard::E_INVALID_PARAMETER},
        {"delete with flags", host_.Call(&CARD_DATA::pfnCardDeleteFile, static_cast<LPSTR>(nullptr),
                                         const_cast<LPSTR>("cardcf"), DWORD(1)),
         scard::E_INVALID_PARAMETER},
        {"file information version 2", FileInfo(nullptr, "cardcf", &info), ERROR_REVISION_MISMATCH},
        {"no file information", FileInfo(nullptr, "cardcf", nullptr), scard::E_INVALID_PARAMETER},
        {"listing with flags", host_.Call(&CARD_DATA::pfnCardEnumFiles, static_cast<LPSTR>(nullptr), &list, &len,
                                          DWORD(1)),
         scard::E_INVALID_PARAMETER},
        {"listing without a length", host_.Call(&CARD_DATA::pfnCardEnumFiles, static_cast<LPSTR>(nullptr), &list,
                                                static_cast<PDWORD>(nullptr), DWORD(0)),
         scard::E_INVALID_PARAMETER},
        {"free space version 2", host_.Call(&CARD_DATA::pfnCardQueryFreeSpace, DWORD(0), &space),
         ERROR_REVISION_MISMATCH},
        {"free space with flags", host_.Call(&CARD_DATA::pfnCardQueryFreeSpace, DWORD(1), &space),
         scard::E_INVALID_PARAMETER},
        {"no table", host_.Data().pfnCardCreateFile(none, nullptr, const_cast<LPSTR>("f"), 0, 1),
         scard::E_INVALID_PARAMETER},
    };
    EXPECT_TRUE(Sent().empty()) << "no APDU for a refused argument";
    for (const Row& row : rows) EXPECT_EQ(CodeText(row.result), CodeText(row.expected)) << row.what;
    // Both pointers started as null and were passed to refused calls, so they must still be null:
    // a refusal hands out no buffer.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(list, nullptr);
}

// Free space: version 1, from the token's device information.
TEST_P(MdFilesTest, FreeSpaceIsTheTokensDeviceInformation)
{
    // The version goes in as 0 and must come back as the current one. Version 2 is refused in the
    // test above, so 0 is accepted as "not stated".
    CARD_FREE_SPACE_INFO space{0, 0, 0, 0};
    ASSERT_EQ(CodeText(host_.Call(&CARD_DATA::pfnCardQueryFreeSpace, DWORD(0), &space)), CodeText(0));
    EXPECT_EQ(space.dwVersion, CARD_FREE_SPACE_INFO_CURRENT_VERSION);
    EXPECT_GT(space.dwMaxKeyContainers, 0u);
    EXPECT_LE(space.dwKeyContainersAvailable, space.dwMaxKeyContainers);
    Bytes property;
    ASSERT_EQ(host_.GetProperty(CP_CARD_FREE_SPACE, &property), 0u);
    // An ASSERT, because the memcmp below reads sizeof space bytes from the property and would run
    // past the end of a shorter one.
    ASSERT_EQ(property.size(), sizeof space);
    EXPECT_EQ(memcmp(property.data(), &space, sizeof space), 0) << "the property and the entry agree";
}

// A PIV list file lives in the smart-card cache: a second program (mdhost,
// its own module and token) reads what this one wrote, in the root and in a
// directory.
TEST_P(MdFilesTest, AListFileWrittenHereIsReadByASecondProgram)
{
    // The two contents differ in length and seed, so reading the wrong file can't pass for the
    // right one.
    const Bytes rootData = Pattern(200, 5), dirData = Pattern(17, 11);
    ASSERT_EQ(CodeText(CreateFile(nullptr, "shared")), CodeText(0));
    ASSERT_EQ(CodeText(host_.WriteFile(nullptr, "shared", rootData)), CodeText(0));
    ASSERT_EQ(CodeText(CreateDir("team")), CodeText(0));
    ASSERT_EQ(CodeText(CreateFile("team", "plan")), CodeText(0));
    ASSERT_EQ(CodeText(host_.WriteFile("team", "plan", dirData)), CodeText(0));
    // The context is given up before mdhost starts. What mdhost reads then can't come from a
    // context still open here.
    ASSERT_EQ(host_.Delete(), 0u) << "this program lets the card go";
    // The path and the reader name are in single quotes because a reader name can contain spaces,
    // which the shell would otherwise split into several arguments.
    const std::string mdhost = "'" + BuildDir() + "/bin/mdhost' --reader '" + Reader() + "' ";
    ToolRun root = Shell(mdhost + "read shared");
    ASSERT_EQ(root.status, 0) << root.out;
    EXPECT_EQ(root.out, HexOf(rootData) + "\n");
    // The directory was made as "team", so the second program must apply the same lower-casing to
    // find it.
    ToolRun dir = Shell(mdhost + "read TEAM plan");
    ASSERT_EQ(dir.status, 0) << dir.out;
    EXPECT_EQ(dir.out, HexOf(dirData) + "\n");
    ToolRun list = Shell(mdhost + "ls team");
    EXPECT_EQ(list.out, "plan\n");
}

// The other way round: mdhost (logging in with the PIN on its standard
// input) makes a directory and writes a file; this program reads both back
// and mdhost deletes them again.
TEST_P(MdFilesTest, FilesWrittenByMdhostAreReadHere)
{
    const std::string mdhost = "'" + BuildDir() + "/bin/mdhost' --reader '" + Reader() + "' ";
    const Bytes userPin = UserPin();
    // The PIN goes through a pipe to standard input and not on mdhost's own command line. The
    // trailing "| " lets the string be put straight in front of a command.
    const std::string pin = "echo '" + std::string(userPin.begin(), userPin.end()) + "' | ";
    ToolRun made = Shell(pin + mdhost + "mkdir Notes");
    ASSERT_EQ(made.status, 0) << made.out;
    // The hex digits are the five bytes of "Hello". The directory was made as "Notes" and is named
    // "notes" here and in the read below.
    ToolRun wrote = Shell(pin + mdhost + "write notes today 48656C6C6F");
    ASSERT_EQ(wrote.status, 0) << wrote.out;
    Bytes back;
    ASSERT_EQ(CodeText(host_.ReadFile("notes", "today", &back)), CodeText(0));
    EXPECT_EQ(back, BytesOf("Hello"));
    ToolRun info = Shell(mdhost + "info notes today");
    EXPECT_EQ(info.out, "size 5, access condition 1\n");
    // Deliberately before the real deletion: the same command must then succeed with the right
    // PIN, which shows that the file was still there.
    EXPECT_NE(Shell("echo 000000 | " + mdhost + "rm notes today").status, 0) << "a wrong PIN deletes nothing";
    ASSERT_EQ(Shell(pin + mdhost + "rm notes today").status, 0);
    // The file was removed just before, as a directory that holds one is refused.
    ASSERT_EQ(Shell(pin + mdhost + "rmdir notes").status, 0);
    // This program read from the directory earlier through the context that is still open, so the
    // answer also shows that it notices a deletion made by another program.
    List("notes", scard::E_DIR_NOT_FOUND);
}

// Without this line the TEST_P cases above would have no parameter values and would not run on
// either card.
INSTANTIATE_TEST_SUITE_P(Tokens, MdFilesTest, kBothTokens, TokenName);

}  // namespace
}  // namespace mdtest
