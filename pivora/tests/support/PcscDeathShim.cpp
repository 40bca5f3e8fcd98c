// Preloaded into a host program: ends the process with SIGKILL, as a crash
// or a kill would, when a VERIFY that carries data (a PIN) is about to go to
// the card. It says so on standard error first, so a test knows the end was
// the shim's. Every other command goes to pcsc-lite.
#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) LONG SCardTransmit(SCARDHANDLE card,
                                                                     const SCARD_IO_REQUEST* sendPci, LPCBYTE send,
                                                                     DWORD sendLen, SCARD_IO_REQUEST* recvPci,
                                                                     LPBYTE recv, LPDWORD recvLen)
{
    if (send && sendLen > 5 && send[1] == 0x20) {
        static const char kSaid[] = "pcsc shim: process ended at VERIFY\n";
        (void)!write(2, kSaid, sizeof kSaid - 1);
        kill(getpid(), SIGKILL);
    }
    using Transmit = LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE,
                              LPDWORD);
    // pcsc-lite is loaded by then, as the module's own dependency.
    static void* const lite = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_NOLOAD);
    static const Transmit real = lite ? reinterpret_cast<Transmit>(dlsym(lite, "SCardTransmit")) : nullptr;
    return real ? real(card, sendPci, send, sendLen, recvPci, recv, recvLen) : SCARD_F_INTERNAL_ERROR;
}
