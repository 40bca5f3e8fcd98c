// The one guard at a C boundary: nothing may leave an exported function as an
// exception, so whatever escapes the body becomes a result code. Each
// boundary names its own two codes and logs and maps its result around it.
#pragma once
#include <stdint.h>

#include <new>

#include "KyResult.h"

// What a boundary answers for an exception that escapes its body.
template <class Result>
struct KyEscapeCodes {
    Result noMemory;  // std::bad_alloc
    Result other;     // anything else thrown
};

template <class Result, class Body>
Result KyGuardWith(const KyEscapeCodes<Result>& codes, Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return codes.noMemory;
    } catch (...) {
        return codes.other;
    }
}

// The common library's own codes.
template <class Body>
uint32_t KyGuardCall(Body&& body) noexcept
{
    return KyGuardWith<uint32_t>({KYR_NO_MEMORY, KYR_EXCEPTION}, body);
}
