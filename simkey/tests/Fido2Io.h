// libfido2's custom I/O functions over the simulated HID socket: the path
// given to fido_dev_open is the socket's path.
#pragma once

#include <fido.h>

namespace simkey::test {
extern const fido_dev_io_t kSimkeyIo;
}
