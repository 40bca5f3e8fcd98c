/*
 * Wire protocol of the simulated HID bus.
 *
 * simkey serves its two HID interfaces over one UNIX stream socket (the path
 * is given by KY_SIMKEY_SOCKET). Every message in either direction is a
 * simkey_hid_header followed by `length` payload bytes. All integers are
 * little-endian. A client opens one connection per device handle:
 *
 *   ENUMERATE               -> DEVICE_LIST (on a connection not yet opened)
 *   OPEN {instance, iface}  -> STATUS       (binds the connection to an interface)
 *
 * On an opened FIDO interface (interface 1, interrupt reports):
 *   OUTPUT_REPORT (65 bytes: report id 0 + 64-byte CTAPHID packet), no reply;
 *   INPUT_REPORT  (65 bytes) arrive from the key at any time; each CTAPHID
 *   reply goes only to the connection whose request caused it, and a
 *   connection's packets wait unread while the key works on another's.
 * On an opened vendor interface (interface 0, feature reports):
 *   SET_FEATURE (65 bytes)        -> STATUS
 *   GET_FEATURE (1 byte report id) -> FEATURE_REPORT (65 bytes) or STATUS
 * Requests that expect a reply get exactly one, in order; INPUT_REPORT
 * messages may come between them.
 *
 * When the key is removed the server closes every opened connection and
 * lists no device until it is inserted again.
 */
#ifndef SIMKEY_HID_PROTOCOL_H
#define SIMKEY_HID_PROTOCOL_H

#include <stdint.h>

#define SIMKEY_HID_SOCKET_ENV "KY_SIMKEY_SOCKET"
#define SIMKEY_HID_MAGIC 0x4D48594Bu /* "KYHM" */
#define SIMKEY_HID_REPORT_SIZE 65u   /* report id + 64 bytes */
#define SIMKEY_HID_MAX_PAYLOAD 4096u
#define SIMKEY_HID_MAX_DEVICES 4u
#define SIMKEY_HID_DESCRIPTOR_MAX 64u

#define SIMKEY_HID_IFACE_VENDOR 0u
#define SIMKEY_HID_IFACE_FIDO 1u

enum simkey_hid_msg_type {
    SIMKEY_HID_ENUMERATE = 1,
    SIMKEY_HID_DEVICE_LIST = 2,
    SIMKEY_HID_OPEN = 3,
    SIMKEY_HID_STATUS = 4,
    SIMKEY_HID_OUTPUT_REPORT = 5,
    SIMKEY_HID_INPUT_REPORT = 6,
    SIMKEY_HID_SET_FEATURE = 7,
    SIMKEY_HID_GET_FEATURE = 8,
    SIMKEY_HID_FEATURE_REPORT = 9
};

enum simkey_hid_status_code {
    SIMKEY_HID_OK = 0,
    SIMKEY_HID_ERR_NO_DEVICE = 1,   /* removed, or no such instance/interface */
    SIMKEY_HID_ERR_BAD_REQUEST = 2, /* malformed message */
    SIMKEY_HID_ERR_NOT_OPEN = 3,    /* request needs an opened interface */
    SIMKEY_HID_ERR_UNSUPPORTED = 4, /* e.g. feature reports on the FIDO interface */
    SIMKEY_HID_ERR_TIMEOUT = 5,     /* the device did not answer (semaphore time-out) */
    SIMKEY_HID_ERR_IO = 6           /* the device is not functioning */
};

#pragma pack(push, 1)

struct simkey_hid_header {
    uint32_t magic;
    uint16_t type;   /* enum simkey_hid_msg_type */
    uint16_t length; /* payload bytes that follow, at most SIMKEY_HID_MAX_PAYLOAD */
};

struct simkey_hid_device_info {
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t release;
    uint8_t interface_number; /* SIMKEY_HID_IFACE_VENDOR or SIMKEY_HID_IFACE_FIDO */
    uint8_t reserved;
    uint16_t usage_page;
    uint16_t usage;
    uint16_t input_report_length;   /* including the report id byte; 0 when none */
    uint16_t output_report_length;  /* likewise */
    uint16_t feature_report_length; /* likewise */
    uint16_t descriptor_length;
    uint32_t instance; /* names the key in device paths */
    char serial[32];   /* NUL-padded */
    uint8_t descriptor[SIMKEY_HID_DESCRIPTOR_MAX];
};

/* DEVICE_LIST payload: uint32_t count, then count simkey_hid_device_info. */

struct simkey_hid_open {
    uint32_t instance;
    uint8_t interface_number;
    uint8_t reserved[3];
};

struct simkey_hid_status {
    int32_t code; /* enum simkey_hid_status_code */
};

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(simkey_hid_header) == 8, "header layout");
static_assert(sizeof(simkey_hid_device_info) == 120, "device info layout");
static_assert(sizeof(simkey_hid_open) == 8, "open layout");
static_assert(sizeof(simkey_hid_status) == 4, "status layout");
#else
_Static_assert(sizeof(struct simkey_hid_header) == 8, "header layout");
_Static_assert(sizeof(struct simkey_hid_device_info) == 120, "device info layout");
_Static_assert(sizeof(struct simkey_hid_open) == 8, "open layout");
_Static_assert(sizeof(struct simkey_hid_status) == 4, "status layout");
#endif

#endif /* SIMKEY_HID_PROTOCOL_H */
