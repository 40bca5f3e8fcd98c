// The app interface's current token, for the exports in other files.
#pragma once
#include "MiniApi_i.h"

namespace ViZevuDorera {

// The current token with a reference for the caller, or null.
IMiniToken* QapiTakeToken();

}  // namespace ViZevuDorera
