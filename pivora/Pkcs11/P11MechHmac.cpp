// The handlers of HMACs. Not yet built: every step fails with
// CKR_MECHANISM_INVALID.
#include "P11Mech.h"

namespace ViZevuDorera {
namespace p11 {

const keyAlgFuncPtr& HmacKeyAlgTable()
{
    static const keyAlgFuncPtr table = [] {
        keyAlgFuncPtr t{};
        t.mask = 0xF0;
        return t;
    }();
    return table;
}

}  // namespace p11
}  // namespace ViZevuDorera
