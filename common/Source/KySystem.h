// OS and process services.
#pragma once
#include <stdint.h>
#include "KyResult.h"

#define KY_OS_UNKNOWN 0xFFFFFFFFu
#define KY_OS_VISTA   0x225u  // 6.0 workstation: the threshold for the naming rules

uint32_t KyOsGetVersion(void);
void KyOsGetVersionNumbers(uint32_t* major, uint32_t* minor, uint32_t* build);
int KyOsIs64Bit(void);
uint64_t KyGetTickCount64(void);
uint32_t KyGetTickCount(void);
uint32_t KyGetCurrentThreadId(void);
uint32_t KyGetCurrentProcessId(void);
const char* ProcessGetUserName(void);
int KyOsProcRunInActiveSession(void);
KyResult KyGetModuleDir(char* out);  // 260 characters
KyResult KyGetModuleDirEx(char* out, uint32_t size);
KyResult KyGetFileVersion(const char* modulePath, char* out, uint32_t* outLen);
// Version of the suite compiled into every module ("%d.%d.%d.%d").
const char* KyCompiledFileVersion(void);
