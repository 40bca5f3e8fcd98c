// The iteration limit of the password-based derivations, a process-wide setting.
#include "KyP5.h"
#include "KyCommon.h"

#include <atomic>

namespace {
// Keeps one atomic iteration limit for the whole process and refuses counts above it.
std::atomic<uint32_t> g_maxIterations{KY_PBE_MAX_ITERATIONS_DEFAULT};
} // namespace

void KyPbeSetMaxIterations(uint32_t maxIterations)
{
    // Zero restores the default instead of refusing every derivation.
    g_maxIterations.store(maxIterations ? maxIterations : KY_PBE_MAX_ITERATIONS_DEFAULT);
}

uint32_t KyPbeMaxIterations(void) { return g_maxIterations.load(); }

KyResult KyPbeCheckIterations(uint32_t iterations)
{
    // Read once, so the comparison and the log line agree even if another thread changes the
    // limit.
    uint32_t max = KyPbeMaxIterations();
    if (iterations <= max) return KY_OK;
    KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__, "iteration count %u is over the limit %u", iterations, max);
    return KYR_DATA_TOO_LONG;
}
