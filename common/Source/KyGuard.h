// The one guard at a C boundary: nothing may leave an exported function as an
// exception, so whatever escapes the body becomes a result code.
#pragma once
#include <stdint.h>

#include <new>

#include "KyResult.h"

template <class Body>
uint32_t KyGuardCall(Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return KYR_NO_MEMORY;
    } catch (...) {
        return KYR_EXCEPTION;
    }
}
