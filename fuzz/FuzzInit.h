// What the library's start does for the parsers, without the rest of it: the
// curve table that EC keys and signatures need. The full start would also open
// the shared log ring and write a record for every refused input.
#pragma once
#include "FuzzCheck.h"
#include "KyEcc.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KY_FUZZ_CHECK(KyEccCurveTableInit() == KY_OK);
    return 0;
}
