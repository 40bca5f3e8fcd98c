// The app interface's current token, for the exports in other files, and
// one way an export works on it: the token lock held across the SELECT of
// its application and the operation, so that another program's SELECT
// cannot fall between the two.
#pragma once
#include "KyLog.h"
#include "MiniApi_i.h"
#include "MiniResult.h"

namespace ViZevuDorera {

// The current token with a reference for the caller, or null.
IMiniToken* QapiTakeToken();
// The app interface's token manager with a reference for the caller, or null.
IMiniApi* QapiTakeManager();

// op(token) on the current token, selected again and locked (released on
// every path, also when op throws); no current token is KY_ERR_PARAM.
template <typename Op>
KyResult QapiSelectedCall(Op&& op)
{
    KyRef<IMiniToken> token(QapiTakeToken());
    if (!token.get()) return KY_FAIL(KY_ERR_PARAM);
    CTokenHolder hold(token.get());
    if (hold.Result() != KY_OK) return KY_FAIL(hold.Result());
    token->SetProperty(KY_SETPROP_SELECT_APP, nullptr, 0, 0);  // its result is not needed
    return op(token.get());
}

}  // namespace ViZevuDorera
