// mdhost's subcommands: each file of mdhost/ registers its own with a static
// MdCommandRegistrar, so a new group of commands is a new file.
#pragma once
#include <string>
#include <vector>

#include "MdHost.h"

namespace mdhost {

struct MdCommand {
    const char* name;
    const char* args;   // shown in the usage text
    const char* help;
    bool needsCard;     // false: runs without connecting (no context)
    // The host has a live context when needsCard; 0 is success.
    int (*run)(mdtest::MdHost& host, const std::vector<std::string>& args);
};

std::vector<MdCommand>& MdCommands();

struct MdCommandRegistrar {
    explicit MdCommandRegistrar(const MdCommand& command) { MdCommands().push_back(command); }
};

// Shared printing helpers.
std::string Hex(const uint8_t* data, size_t len);
// Prints "name: result" for a failed call and returns 1; 0 for success.
int Report(const char* what, kymd::DWORD result);

}  // namespace mdhost
