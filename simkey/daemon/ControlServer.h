// The daemon's control socket: one text command per line, one reply per
// command ("OK ..." or "ERR ..."; "log" answers "OK <n>" and n lines).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace simkey {

class Daemon;

class ControlServer {
public:
    ControlServer(Daemon& daemon, std::string path);
    ~ControlServer();
    bool start(std::string* error);
    void stop();

    // Runs one command line; public so that the command set can be tested directly.
    std::string execute(const std::string& line);

private:
    void run();
    void serveClient(int fd);

    Daemon& daemon_;
    std::string path_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    // Seconds added to the OTP applet's clock ("otp-clock"); shared with the
    // clock itself, which may outlive this server.
    std::shared_ptr<std::atomic<int64_t>> otpClockOffset_;
    std::thread thread_;
};

std::vector<std::string> splitWords(const std::string& line);

}  // namespace simkey
