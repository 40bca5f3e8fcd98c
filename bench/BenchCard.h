// The simulated key's PIV card as the middleware benchmarks want it: a key
// and a certificate in each of the slots 9A, 9C, 9D and 9E, put there by the
// test suite's slot-key peer.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <map>
#include <string>

namespace kybench {

// Returns the slot that could not be filled, or nullptr when all were.
inline const char* PrepareCard(const std::map<std::string, std::string>& conf,
                               std::initializer_list<const char*> slots = {"9A", "9C", "9D", "9E"})
{
    const std::string peer = std::string(KY_BENCH_BUILD_DIR) + "/tests/pivora_slot_key_peer";
    for (const char* slot : slots) {
        const std::string cmd = "KY_OBJECT_PREFIX=kyb-prep-" + std::to_string(getpid()) + "- " + peer + " " +
                                conf.at("secrets.piv_management_key") + " " + conf.at("piv.pin") + " " + slot +
                                " >/dev/null";
        if (system(cmd.c_str()) != 0) return slot;
    }
    return nullptr;
}

}  // namespace kybench
