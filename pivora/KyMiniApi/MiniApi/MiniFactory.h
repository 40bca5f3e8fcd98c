// The token factory: which token class a card becomes, by the customer's ATR
// table. Constructors are looked up by token type in one table.
#pragma once
#include <stdint.h>

#include "MiniApi_i.h"

namespace ViZevuDorera {

class CTokenBase;
// An unconnected token object without references, or null.
typedef CTokenBase* (*PFN_NEW_TOKEN)();

class CMiniFactory : public IMiniFactory {
public:
    IMiniToken* CreateToken(IDevice* device, PFN_MINI_EVENT_CALLBACK callback) override;
};

// Tests only: the constructor for a token type (null puts the table's back).
void SetTokenConstructorForTest(uint32_t tokenType, PFN_NEW_TOKEN create);

}  // namespace ViZevuDorera
