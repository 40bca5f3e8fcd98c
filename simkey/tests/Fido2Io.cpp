/*
 * Maps libfido2's open, close, read and write callbacks onto a HidClient, whose pointer is the
 * handle that ioOpen creates and ioClose deletes.
 */
#include "Fido2Io.h"

#include <cstring>

#include "HidClient.h"

namespace simkey::test {
namespace {

void* ioOpen(const char* path) {
    auto* c = new HidClient;
    if (!c->connect(path)) {
        delete c;
        return nullptr;
    }
    auto list = c->enumerate();
    // Needs exactly two listed devices and opens the FIDO interface of the second; anything else
    // deletes the client and fails the open.
    if (!list || list->size() != 2 || c->open((*list)[1].instance, SIMKEY_HID_IFACE_FIDO) != SIMKEY_HID_OK) {
        delete c;
        return nullptr;
    }
    return c;
}

void ioClose(void* h) { delete static_cast<HidClient*>(h); }

int ioRead(void* h, unsigned char* buf, size_t len, int ms) {
    auto r = static_cast<HidClient*>(h)->readReport(ms);
    // No report in time and a report shorter than len both give -1; a longer one is cut to len.
    if (!r || r->size() < len) return -1;
    std::memcpy(buf, r->data(), len);
    return int(len);
}

int ioWrite(void* h, const unsigned char* buf, size_t len) {
    return static_cast<HidClient*>(h)->writeReport(buf, len) ? int(len) : -1;
}

}  // namespace

const fido_dev_io_t kSimkeyIo = {ioOpen, ioClose, ioRead, ioWrite};

}  // namespace simkey::test
