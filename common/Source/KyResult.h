// Result codes shared by every part of the common library.
#pragma once
#include <stdint.h>

typedef uint32_t KyResult;

#define KY_OK                      0x00000000u
#define KYR_WAIT_FAILED            0xE0600001u  // a wait ended neither signalled, abandoned nor timed out
#define KYR_NO_MEMORY              0xE0600002u
#define KYR_BAD_DATA               0xE0600003u
#define KYR_DATA_TOO_LONG          0xE0600004u
#define KYR_BUFFER_TOO_SMALL       0xE0600005u  // length argument holds the size needed
#define KYR_VERIFY_FAILED          0xE0600006u
#define KYR_BAD_PARAM              0xE0600007u
#define KYR_NOT_FOUND              0xE0600008u
#define KYR_SHM_OFFSET             0xE0600009u
#define KYR_SHM_RANGE              0xE060000Au
#define KYR_TIMEOUT                0xE060000Bu
#define KYR_NO_CHANNEL             0xE060000Cu
#define KYR_NOT_READY              0xE060000Fu
#define KYR_ALREADY_PRESENT        0xE0600012u
#define KYR_ALG_UNAVAILABLE        0xE0600013u
#define KYR_FILE_API               0xE0600014u
#define KYR_FILE_CRT               0xE0600015u  // also: a named mutex cannot be opened
#define KYR_RANDOM_FAILED          0xE0600018u
#define KYR_FILE_WRITE             0xE060001Au
#define KYR_FILE_READ              0xE060001Bu
#define KYR_ARCHIVE_NOT_OPEN       0xE060001Cu
#define KYR_NOT_CREATED            0xE060001Du
#define KYR_EXCEPTION              0xE0600FFFu
#define KYR_XML_NO_ATTRIBUTE       0xE0607003u
#define KYR_XML_PARSE              0xE0609000u
#define KYR_PK_FAILED              0xE0FFFFFFu

// Windows error codes that the OS layer passes through unchanged.
#define KY_WIN_FILE_NOT_FOUND      2u
#define KY_WIN_ACCESS_DENIED       5u
#define KY_WIN_INVALID_HANDLE      6u
#define KY_WIN_NOT_ENOUGH_MEMORY   8u
#define KY_WIN_INVALID_PARAMETER   87u
#define KY_WIN_INSUFFICIENT_BUFFER 122u
#define KY_WIN_ALREADY_EXISTS      183u
#define KY_WIN_NOT_OWNER           288u
#define KY_WIN_NO_UNICODE_TRANSLATION 1113u

// True in the older build of the library that fidolane carries.
#ifndef KY_BUILD_FIDOLANE
#define KY_BUILD_FIDOLANE 0
#endif
