// The kyar tool makes a pivora.cfg holding KyConfig.xml, as the middleware
// reads it: opened without a password, the item parsed as XML.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "KyArchive/KyArchive.h"
#include "KyCommon.h"
#include "KyXml.h"

using namespace KyCommonArchive;

namespace {

// A directory named in KY_TEST_BUILD_DIR wins. Otherwise the path is built from the running test's
// own executable, so the working directory does not matter: for <build>/tests/t it gives
// <build>/tests/../bin/kyar.
std::string ToolPath()
{
    if (const char* dir = getenv("KY_TEST_BUILD_DIR")) return std::string(dir) + "/bin/kyar";
    char self[PATH_MAX] = {};
    // readlink writes no terminator, so one byte is held back and the string is built from the
    // returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? size_t(n) : 0);
    return path.substr(0, path.find_last_of('/')) + "/../bin/kyar";
}

// status is the tool's exit code, or -1 when no pipe could be made or a signal ended the child;
// 127 means execv failed. out holds stdout only, as stderr is not redirected.
struct ToolRun {
    int status;
    std::string out;
};

// Runs kyar with the arguments and an optional KYAR_PASSWORD, capturing stdout.
ToolRun RunTool(const std::vector<std::string>& args, const char* password = nullptr)
{
    int out[2];
    if (pipe(out) != 0) return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // Without a password the variable is removed, not just left alone, or a KYAR_PASSWORD
        // inherited from the caller's shell would reach runs meant to have none.
        if (password) setenv("KYAR_PASSWORD", password, 1);
        else unsetenv("KYAR_PASSWORD");
        std::string tool = ToolPath();
        // argv only borrows the characters of tool and args, which both live until execv replaces
        // the process. The null pointer pushed last ends the list, as execv requires.
        std::vector<char*> argv{const_cast<char*>(tool.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        // Reached only if execv fails. _exit leaves at once, so the forked copy of the test
        // process neither flushes the parent's buffered output a second time nor runs on into the
        // tests.
        _exit(127);
    }
    // The parent has to close its write end, or the read loop below would never see end of file.
    close(out[1]);
    std::string text;
    char buf[4096];
    // The output is drained before waitpid. The other way round, a child that had filled the pipe
    // would block in write while the parent waited for it to exit.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Each test gets its own new directory, so names such as x.cfg can be reused between tests. dir_
// is set only once mkdtemp has succeeded; if SetUp fails earlier, TearDown's rm is given an empty
// name.
class ArchiveTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(ToolPath().c_str(), X_OK), 0) << ToolPath() << " is not built";
        char tmpl[] = "/tmp/ky-kyar-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string File(const std::string& name) { return dir_ + "/" + name; }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before kyar is started.
    void Write(const std::string& name, const std::string& text) { std::ofstream(File(name)) << text; }
    std::string dir_;
};

const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<root><langIds default=\"en_US\"><langId>en_US</langId></langIds>"
    "<config module=\"general\"><u4 name=\"CFG_PIV_MIN_PIN_LEN\" value=\"0x06\"/></config></root>\n";

// Lets unique_ptr hand the editor back through Release, also when a failed ASSERT returns early
// from the test.
struct EditorRelease {
    void operator()(IKyArchiveEditor* e) const { e->Release(); }
};

TEST_F(ArchiveTool, MakesAPivoraCfgTheMiddlewareCanRead)
{
    Write("config.xml", kConfig);
    // The passes share one file name, so from the second pass on, create must also succeed over an
    // existing archive.
    for (const char* flags : {"", "--compress", "--encrypt"}) {
        std::vector<std::string> args = {"create", File("pivora.cfg")};
        if (*flags) args.push_back(flags);
        // "path=name" sets the name stored in the archive, here KyConfig.xml for a source called
        // config.xml.
        args.push_back(File("config.xml") + "=KyConfig.xml");
        ASSERT_EQ(RunTool(args).status, 0) << flags;

        std::unique_ptr<IKyArchiveEditor, EditorRelease> ed(KyArchiveEditorCreate());
        // The null password holds for the --encrypt pass too: kyar ran without KYAR_PASSWORD, and
        // such an archive must still open without one.
        ASSERT_EQ(ed->Open(File("pivora.cfg").c_str(), nullptr), KY_OK) << flags;
        KyArchiveItem item;
        ASSERT_EQ(ed->GetItem("KyConfig.xml", &item), KY_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(item.data), item.size), kConfig);
        TiXmlDocument* doc = nullptr;
        ASSERT_EQ(KyXmlLoadFromMemory(item.data, item.size, &doc), KY_OK);
        int32_t encoding = -1;
        EXPECT_EQ(KyXmlGetEncoding(doc, &encoding), KY_OK);
        EXPECT_EQ(encoding, KY_XML_ENCODING_UTF8);
        KyXmlFree(doc);
        struct stat st;
        ASSERT_EQ(stat(File("pivora.cfg").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(ArchiveTool, ListsWhatItStored)
{
    Write("a.txt", "hello");
    mkdir(File("tree").c_str(), 0700);
    // An empty folder has no file entry to imply it, so it must be listed with an entry of its
    // own.
    mkdir(File("tree/empty").c_str(), 0700);
    Write("tree/b.bin", "12345678");
    ASSERT_EQ(RunTool({"create", File("x.cfg"), "--compress", File("a.txt"), File("tree")}).status, 0);
    ToolRun list = RunTool({"list", File("x.cfg")});
    ASSERT_EQ(list.status, 0);
    // The sizes are those of the source files, 5 and 8 bytes, although the archive is made with
    // --compress.
    EXPECT_NE(list.out.find("FILE          5 a.txt\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("FILE          8 tree/b.bin\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("DIR0          0 tree/empty\n"), std::string::npos) << list.out;
}

TEST_F(ArchiveTool, PasswordComesFromTheEnvironment)
{
    Write("a.txt", "secret text");
    ASSERT_EQ(RunTool({"create", File("p.cfg"), "--encrypt", File("a.txt")}, "pw").status, 0);
    EXPECT_EQ(RunTool({"list", File("p.cfg")}).status, 1);  // no password: refused
    ToolRun list = RunTool({"list", File("p.cfg")}, "pw");
    ASSERT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("a.txt"), std::string::npos);
    std::unique_ptr<IKyArchiveEditor, EditorRelease> ed(KyArchiveEditorCreate());
    ASSERT_EQ(ed->Open(File("p.cfg").c_str(), "pw"), KY_OK);
}

TEST_F(ArchiveTool, RefusesBadUse)
{
    // Exit code 2 stands for a command line that is malformed, including a create with nothing to
    // store; 1 stands for a well-formed command that fails.
    EXPECT_EQ(RunTool({}).status, 2);
    EXPECT_EQ(RunTool({"create", File("x.cfg")}).status, 2);
    EXPECT_EQ(RunTool({"create", File("x.cfg"), "--bogus", "a"}).status, 2);
    EXPECT_EQ(RunTool({"list", File("missing.cfg")}).status, 1);
    EXPECT_EQ(RunTool({"create", File("x.cfg"), File("missing.txt")}).status, 1);
    Write("a.txt", "a");
    // The source file exists here, so it is the stored name .hidden that gets refused.
    EXPECT_EQ(RunTool({"create", File("x.cfg"), File("a.txt") + "=.hidden"}).status, 1);
    EXPECT_NE(access(File("x.cfg").c_str(), F_OK), 0);  // nothing was written
}

} // namespace
