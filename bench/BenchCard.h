// The simulated key's PIV card as the middleware benchmarks want it: a key
// and a certificate in each of the slots 9A, 9C, 9D and 9E, put there by the
// test suite's slot-key peer.
#pragma once
#include <dirent.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <map>
#include <string>

namespace kybench {

// Removes the named objects under a prefix: a PIV card's shared block
// outlives the processes that used it.
inline void RemoveObjects(const std::string& prefix)
{
    DIR* dir = opendir("/dev/shm");
    if (!dir) return;
    while (dirent* e = readdir(dir))
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
            shm_unlink(("/" + std::string(e->d_name)).c_str());
    closedir(dir);
}

// What this benchmark's processes left under its prefixes ("kyb-<pid>-" and
// the preparation's "kyb-prep-<pid>-"), removed when it ends.
inline void RemoveOwnObjectsAtExit()
{
    static bool registered = false;
    if (registered) return;
    registered = true;
    atexit([] {
        const std::string pid = std::to_string(getpid());
        RemoveObjects("kyb-" + pid + "-");
        RemoveObjects("kyb-prep-" + pid + "-");
    });
}

// Returns the slot that could not be filled, or nullptr when all were.
inline const char* PrepareCard(const std::map<std::string, std::string>& conf,
                               std::initializer_list<const char*> slots = {"9A", "9C", "9D", "9E"})
{
    RemoveOwnObjectsAtExit();
    const std::string peer = std::string(KY_BENCH_BUILD_DIR) + "/tests/pivora_slot_key_peer";
    for (const char* slot : slots) {
        const std::string cmd = "KY_OBJECT_PREFIX=kyb-prep-" + std::to_string(getpid()) + "- " + peer + " " +
                                conf.at("secrets.piv_management_key") + " " + conf.at("piv.pin") + " " + slot +
                                " >/dev/null";
        if (system(cmd.c_str()) != 0) return slot;
    }
    return nullptr;
}

// OpenSC as the benchmarks' peer: its PIV driver, no file cache, and the key's
// own reader only (the other, the NFC reader, is ignored). Returns the file.
inline std::string WriteOpenScConf(const std::string& dir, const std::string& ignoredReader)
{
    const std::string path = dir + "/opensc.conf";
    std::ofstream(path) << "app default {\n  ignored_readers = \"" << ignoredReader
                        << "\";\n  card_drivers = PIV-II;\n  framework pkcs15 { use_file_caching = no; }\n}\n";
    return path;
}

}  // namespace kybench
