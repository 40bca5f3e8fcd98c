// The frame of every CPivToken file and container operation: the enter
// line, the token lock for the whole operation (released on every path,
// also when something throws), the leave line with the result. Checks of the
// arguments come first and refuse without touching the card.
#pragma once
#include "KyLog.h"
#include "MiniResult.h"
#include "TokenBase.h"

namespace ViZevuDorera {

class CPivTokenLock {
public:
    explicit CPivTokenLock(CTokenBase& token) : m_token(token) {}
    CPivTokenLock(const CPivTokenLock&) = delete;
    CPivTokenLock& operator=(const CPivTokenLock&) = delete;
    ~CPivTokenLock()
    {
        if (m_taken) m_token.Unlock(m_locked);
    }
    KyResult Take()
    {
        KyResult r = m_token.LockEx(&m_locked, true, 0xFFFFFFFFu);
        m_taken = r == KY_OK;
        return r;
    }

private:
    CTokenBase& m_token;
    bool m_locked = false;
    bool m_taken = false;
};

// refused: the result of the argument checks (KY_OK to go on).
template <typename Body>
KyResult PivTokenOp(CTokenBase& token, const char* name, KyResult refused, Body&& body)
{
    KY_LOG(KY_LOG_TRACE, "%s enter", name);
    KyResult r = refused;
    if (r == KY_OK) {
        CPivTokenLock lock(token);
        r = lock.Take();
        if (r == KY_OK) r = body();
    }
    KyLog(r == KY_OK ? KY_LOG_TRACE : KY_LOG_REFUSAL, __FILE__, __LINE__, "%s leave, ret = 0x%08X", name,
          unsigned(r));
    return r;
}

}  // namespace ViZevuDorera
