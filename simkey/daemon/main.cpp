// simkey: the simulated security key as a daemon.
#include <iostream>

#include "Daemon.h"

// Parses the options, starts the daemon and blocks until it stops. The exit status is 2 for bad
// usage or help, 1 for a failed start and 0 after a normal stop.
int main(int argc, char** argv) {
    simkey::DaemonOptions options;
    std::string message;
    if (!simkey::parseDaemonArgs(argc, argv, options, message)) {
        std::cerr << message << (message.back() == '\n' ? "" : "\n");
        return 2;
    }
    simkey::Daemon daemon(options);
    std::string error;
    if (!daemon.start(&error)) {
        std::cerr << "simkey: " << error << "\n";
        return 1;
    }
    std::cout << "simkey: ready" << std::endl;
    return daemon.run();
}
