// A process of its own with libpivora.so, unchanged, loaded in it and driven
// step by step from the test: each step is one line sent down a pipe and
// answers with the CK_RV of its calls. The test process itself never loads
// the module, so every worker is a fresh process on the card, as a second
// application would be.
//
//   P11Worker w(serial);                 // forks; the module is loaded there
//   EXPECT_EQ(w.Do("login " + pin), CKR_OK);
//   EXPECT_EQ(w.Do("sign"), CKR_OK);
#pragma once

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "P11PeerFixture.h"

namespace pivtest {

class P11Worker {
public:
    static constexpr CK_RV kNoAnswer = ~CK_RV(0);

    // serial: the token to work on, by its serial number.
    explicit P11Worker(const std::string& serial)
    {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            Serve(serial, down[0], up[1]);
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }
    ~P11Worker()
    {
        if (to_ >= 0) {
            Send("quit");
            close(to_);
        }
        if (from_ >= 0) close(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    P11Worker(const P11Worker&) = delete;
    P11Worker& operator=(const P11Worker&) = delete;

    pid_t Pid() const { return pid_; }
    // Sends a step without waiting for its answer.
    void Send(const std::string& step)
    {
        const std::string line = step + "\n";
        if (write(to_, line.data(), line.size()) != ssize_t(line.size())) return;
    }
    // The answer of the oldest step not yet answered (kNoAnswer when the
    // worker ended or said nothing for two minutes).
    CK_RV Answer()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            const size_t nl = seen_.find('\n');
            if (nl != std::string::npos) {
                const std::string line = seen_.substr(0, nl);
                seen_.erase(0, nl + 1);
                return CK_RV(strtoul(line.c_str(), nullptr, 16));
            }
            if (std::chrono::steady_clock::now() > until) return kNoAnswer;
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char buf[256];
            const ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) return kNoAnswer;
            seen_.append(buf, size_t(n));
        }
    }
    CK_RV Do(const std::string& step)
    {
        Send(step);
        return Answer();
    }
    // Ends the worker at once, as a crash or kill would: no logout, no finalise.
    void Kill()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        close(to_);
        to_ = -1;
    }

private:
    // The worker's side: one answer line (the CK_RV in hex) per step line.
    static void Serve(const std::string& serial, int in, int out)
    {
        FILE* steps = fdopen(in, "r");
        State s;
        char line[512];
        while (steps && fgets(line, sizeof line, steps)) {
            std::string step(line);
            step.erase(step.find_last_not_of("\r\n") + 1);
            if (step == "quit") break;
            char answer[32];
            snprintf(answer, sizeof answer, "%lx\n", static_cast<unsigned long>(Step(s, serial, step)));
            if (write(out, answer, strlen(answer)) < 0) break;
        }
        if (s.f) s.f->C_Finalize(nullptr);
    }

    struct State {
        CK_FUNCTION_LIST_PTR f = nullptr;
        CK_SLOT_ID slot = 0;
        CK_SESSION_HANDLE h = 0;
        CK_OBJECT_HANDLE key = 0;
    };

    static CK_RV Open(State& s, const std::string& serial)
    {
        void* lib = dlopen(PeerKey::Module().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return CKR_GENERAL_ERROR;
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
        if (!getList || getList(&s.f) != CKR_OK) return CKR_GENERAL_ERROR;
        CK_RV rv = s.f->C_Initialize(nullptr);
        if (rv != CKR_OK) return rv;
        CK_ULONG n = 0;
        if ((rv = s.f->C_GetSlotList(CK_TRUE, nullptr, &n)) != CKR_OK) return rv;
        std::vector<CK_SLOT_ID> slots(n);
        if ((rv = s.f->C_GetSlotList(CK_TRUE, slots.data(), &n)) != CKR_OK) return rv;
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_TOKEN_INFO info;
            if (s.f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
            std::string found(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
            found.erase(found.find_last_not_of(' ') + 1);
            if (found != serial) continue;
            s.slot = slots[i];
            return s.f->C_OpenSession(s.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s.h);
        }
        return CKR_TOKEN_NOT_PRESENT;
    }

    // Every object of the token, each attribute a listing shows read.
    static CK_RV List(State& s)
    {
        CK_RV rv = s.f->C_FindObjectsInit(s.h, nullptr, 0);
        if (rv != CKR_OK) return rv;
        std::vector<CK_OBJECT_HANDLE> all;
        CK_OBJECT_HANDLE got[32];
        CK_ULONG n = 0;
        while ((rv = s.f->C_FindObjects(s.h, got, 32, &n)) == CKR_OK && n) all.insert(all.end(), got, got + n);
        s.f->C_FindObjectsFinal(s.h);
        if (rv != CKR_OK) return rv;
        for (CK_OBJECT_HANDLE o : all) {
            for (CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_KEY_TYPE}) {
                std::vector<uint8_t> value(8192);
                CK_ATTRIBUTE a = {type, value.data(), value.size()};
                s.f->C_GetAttributeValue(s.h, o, &a, 1);  // not every class has each
            }
        }
        return CKR_OK;
    }

    static CK_RV Step(State& s, const std::string& serial, const std::string& step)
    {
        std::istringstream words(step);
        std::string verb, arg;
        words >> verb >> arg;
        if (verb == "open") return Open(s, serial);
        if (!s.f) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (verb == "login")
            return s.f->C_Login(s.h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(arg.data())),
                                arg.size());
        if (verb == "logout") return s.f->C_Logout(s.h);
        if (verb == "close") return s.f->C_CloseSession(s.h);
        if (verb == "list") return List(s);
        if (verb == "key") {  // the private key labelled arg
            CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, &arg[0], arg.size()}};
            CK_RV rv = s.f->C_FindObjectsInit(s.h, search, 2);
            if (rv != CKR_OK) return rv;
            CK_ULONG n = 0;
            rv = s.f->C_FindObjects(s.h, &s.key, 1, &n);
            s.f->C_FindObjectsFinal(s.h);
            return rv != CKR_OK ? rv : n == 1 ? CKR_OK : CKR_KEY_HANDLE_INVALID;
        }
        if (verb == "sign") {  // ECDSA over a 32-byte digest
            CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
            std::vector<uint8_t> digest(32, 0x5A), sig(132);
            CK_ULONG len = sig.size();
            CK_RV rv = s.f->C_SignInit(s.h, &ecdsa, s.key);
            if (rv != CKR_OK) return rv;
            return s.f->C_Sign(s.h, digest.data(), digest.size(), sig.data(), &len);
        }
        return CKR_FUNCTION_NOT_SUPPORTED;
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string seen_;
};

}  // namespace pivtest
