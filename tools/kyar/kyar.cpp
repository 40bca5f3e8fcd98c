// kyar: makes and lists config archives ("KYAR" files such as pivora.cfg).
//
//   kyar create ARCHIVE [--compress] [--encrypt] ITEM...
//   kyar list ARCHIVE
//
// ITEM is PATH or PATH=NAME. A file is stored under NAME (default: its file
// name); a folder is stored with everything in it, under NAME or its own name.
// A password, when wanted, comes from the environment variable KYAR_PASSWORD,
// so it never shows on a command line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "KyArchive/KyArchive.h"
#include "KyCommon.h"

using KyCommonArchive::IKyArchiveEditor;
using KyCommonArchive::KyArchiveItem;

namespace {

// Returns 2 so that callers can write "return Usage()". Exit status 2 thus means a bad command
// line, while Fail gives 1 for an operation that did not work.
int Usage()
{
    fprintf(stderr,
            "usage: kyar create ARCHIVE [--compress] [--encrypt] PATH[=NAME]...\n"
            "       kyar list ARCHIVE\n"
            "The password, if any, is read from KYAR_PASSWORD.\n");
    return 2;
}

int Fail(const char* what, const std::string& subject, KyResult r)
{
    fprintf(stderr, "kyar: %s %s: error %08X\n", what, subject.c_str(), r);
    return 1;
}

// An empty KYAR_PASSWORD counts as unset: both give null. The pointer refers to the environment's
// own storage, so callers must not free it.
const char* Password()
{
    const char* p = getenv("KYAR_PASSWORD");
    return p && *p ? p : nullptr;
}

// Trailing slashes go first, so "a/b/" gives "b" and not an empty name. The size check also keeps
// back() off an empty string.
std::string BaseName(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Splits the spec at its first '=', so "a=b=c" stores path "a" under the name "b=c". "PATH="
// leaves the name empty and acts like plain PATH.
KyResult AddItem(IKyArchiveEditor* editor, const std::string& spec)
{
    size_t eq = spec.find('=');
    // Without '=', eq is npos and substr takes the whole spec.
    std::string path = spec.substr(0, eq);
    std::string name = eq == std::string::npos ? "" : spec.substr(eq + 1);
    int isDir = 0;
    KyResult r = KyFileIsDirectory(path.c_str(), &isDir);
    if (r != KY_OK) return KYR_FILE_API;
    if (!isDir) return editor->AddFileFromDisk(path.c_str(), (name.empty() ? BaseName(path) : name).c_str());
    if (name.empty()) return editor->AddFolderFromDisk(path.c_str(), 1, nullptr);
    // A renamed folder takes two steps: its entry is made first, then the disk folder is added
    // under that name. If the first step fails, the second is skipped and its error returned.
    r = editor->AddDirectory(name.c_str());
    return r == KY_OK ? editor->AddFolderFromDisk(path.c_str(), 0, name.c_str()) : r;
}

int Create(IKyArchiveEditor* editor, int argc, char** argv)
{
    const char* archive = argv[2];
    uint32_t compress = 0, encrypt = 0;
    std::vector<std::string> items;
    // Items are only collected here, because the flags must be known when editor->Create runs.
    // Flags may therefore stand before, between or after the items and apply to the whole archive.
    // A path that itself begins with "--" has to be given as "./--name".
    for (int i = 3; i < argc; ++i) {
        if (!strcmp(argv[i], "--compress")) compress = 1;
        else if (!strcmp(argv[i], "--encrypt")) encrypt = 1;
        else if (!strncmp(argv[i], "--", 2)) return Usage();
        else items.push_back(argv[i]);
    }
    if (items.empty()) return Usage();
    KyResult r = editor->Create(Password(), compress, encrypt);
    if (r != KY_OK) return Fail("cannot start", archive, r);
    for (const std::string& item : items) {
        r = AddItem(editor, item);
        if (r != KY_OK) return Fail("cannot add", item, r);
    }
    // The editor gets the archive path only now, so an item that cannot be added ends the run
    // before this path is handed over.
    r = editor->Save(archive);
    if (r != KY_OK) return Fail("cannot write", archive, r);
    return 0;
}

int List(IKyArchiveEditor* editor, const char* archive)
{
    KyResult r = editor->Open(archive, Password());
    if (r != KY_OK) return Fail("cannot open", archive, r);
    uint32_t count = 0;
    // The first call passes no buffer and just obtains the count; the second fills a vector of
    // that size. An empty archive skips the second call and prints nothing.
    r = editor->ListItems(nullptr, &count);
    std::vector<KyArchiveItem> items(count);
    if (r == KY_OK && count) r = editor->ListItems(items.data(), &count);
    if (r != KY_OK) return Fail("cannot list", archive, r);
    for (const KyArchiveItem& item : items) {
        bool isFile = item.type == KY_ARCHIVE_TYPE_FILE;
        printf("%s %10u %s\n", isFile ? "FILE" : "DIR0", isFile ? unsigned(item.size) : 0u, item.name);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return Usage();
    IKyArchiveEditor* editor = KyCommonArchive::KyArchiveEditorCreate();
    if (!editor) return Fail("out of memory", "", KYR_NO_MEMORY);
    // The result is kept in rc rather than returned at once, so that Release runs after a usage
    // error or a failed command too.
    int rc = 2;
    if (!strcmp(argv[1], "create")) rc = Create(editor, argc, argv);
    else if (!strcmp(argv[1], "list") && argc == 3) rc = List(editor, argv[2]);
    else rc = Usage();
    editor->Release();
    return rc;
}
