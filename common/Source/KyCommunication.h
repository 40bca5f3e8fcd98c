// The request channel to a privileged service: a section the service makes,
// a named mutex that serialises requesters of every process, and three
// manual-reset events (request ready, response ready, service alive).
#pragma once
#include <stdint.h>
#include "KyResult.h"
#include "KyShareMem.h"

#define KY_COMM_KIND_SERVICE 2u
#define KY_COMM_HEADER_SIZE  256u   // the section's user area starts with this header
#define KY_COMM_SERVICE_DATA_SIZE 8192u

// What KyCommConnect takes; a client reads the kind, the name and the global flag.
struct KyCommConnection {
    uint32_t kind;               // KY_COMM_KIND_SERVICE for the service
    uint8_t reserved[264];
    char name[260];              // the channel name
    uint32_t dataSize;           // payload room the channel's creator gives its section
    uint32_t global;             // 1: the channel's objects are global objects
    char serviceChannel[260];    // only for a side that creates the channel
};

// Header at the start of the section's user area (little-endian words).
struct KyCommSectionHeader {
    uint32_t words[KY_COMM_HEADER_SIZE / 4];
};
#define KY_COMM_WORD_REQUEST_TAG 2   // 2 in a request
#define KY_COMM_WORD_LENGTH      4   // payload length
#define KY_COMM_WORD_OFFSET      5   // payload offset within the user area

// Names of the channel's objects, appended to the channel name.
#define KY_COMM_MUTEX_SUFFIX     "_Mutex_Communication"
#define KY_COMM_REQUEST_SUFFIX   "_Event_Request"
#define KY_COMM_RESPONSE_SUFFIX  "_Event_Response"
#define KY_COMM_CONNECTED_SUFFIX "_Event_Connected"

// The channel layer lives from library start to library stop.
void KyCommunicationInit(void);
void KyCommunicationFinal(void);

// The channel handle is the address of the channel's section record.
KyResult KyCommConnect(const KyCommConnection* connection, uint32_t timeoutMs, KyShareMem** channel);
// Sends a request and, when response is given, copies the response into it.
KyResult KyCommCommit(KyShareMem* channel, const void* request, uint32_t len, void* response,
                      uint32_t responseSize);
KyResult KyCommDisconnect(KyShareMem* channel);
