// Files: whole-file read, C run-time streams, positioned I/O and folder search.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include "KyResult.h"

// Whole file into a new buffer (free with KyBufFree); one extra zero byte follows the data.
KyResult KyFileReadAll(const char* path, uint8_t** buf, uint32_t* len);

KyResult KyFileOpen(FILE** file, const char* path, const char* mode);
KyResult KyFileIsDirectory(const char* path, int* isDir);

typedef int KyFileHandle;  // a file descriptor; -1 when closed
#define KY_INVALID_FILE (-1)
#define KY_FILE_CREATE_NEW    1u
#define KY_FILE_CREATE_ALWAYS 2u
#define KY_FILE_OPEN_EXISTING 3u
KyResult KyFileCreate(const char* path, int readOnly, uint32_t disposition, KyFileHandle* handle);
KyResult KyFileClose(KyFileHandle* handle);
KyResult KyFileGetSize(KyFileHandle handle, uint64_t* size);
KyResult KyFileRead(KyFileHandle handle, void* buf, uint64_t offset, uint32_t len);
KyResult KyFileWrite(KyFileHandle handle, const void* buf, uint64_t offset, uint32_t len);

// Folder search. Paths use '/' on this platform.
typedef struct KyFileFind KyFileFind;
KyResult KyFileFindOpen(const char* folder, const char* pattern, KyFileFind** find);
const char* KyFileFindFirst(KyFileFind* find);
const char* KyFileFindNext(KyFileFind* find);
void KyFileFindClose(KyFileFind** find);
