// What the device managers reach outside themselves, replaced for a key the
// fuzzer plays; the link sends their calls (by the functions' C++ names) here.
#include "KyCommon.h"
#include "KyEcc.h"

// The key answers at once: the pauses between retries and while a card is
// busy are skipped.
extern "C" KyResult __wrap__Z9KyOsSleepj(uint32_t) { return KY_OK; }

// A manager starts the library when it is made; of that start the operations
// need only the curve table. The rest would open the shared log ring and
// write a record for every refused reply.
extern "C" KyResult __wrap__Z12KyCommonInitv() { return KyEccCurveTableInit(); }
