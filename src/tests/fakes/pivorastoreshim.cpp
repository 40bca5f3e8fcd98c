// The middleware as the program's client binds it, for the real-library
// tests while libpivora.so lacks the certificate-store export the client
// needs: this library defines only that export (answering success, the store
// is not under test) and takes every other Q_ export from libpivora.so, which
// it depends on, so the client's lookups through this handle reach the real ones.
#include <stdint.h>

extern "C" __attribute__((visibility("default"))) uint32_t Q_HandlePivDevChange(bool /*present*/)
{
    return 0;
}
