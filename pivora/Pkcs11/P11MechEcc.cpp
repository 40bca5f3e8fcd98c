// The handlers of elliptic-curve and SM2 keys. Not yet built: every step fails with
// CKR_MECHANISM_INVALID.
#include "P11Mech.h"

namespace ViZevuDorera {
namespace p11 {

const keyAlgFuncPtr& EccKeyAlgTable()
{
    static const keyAlgFuncPtr table = [] {
        keyAlgFuncPtr t{};
        t.mask = 0xF3;
        return t;
    }();
    return table;
}

}  // namespace p11
}  // namespace ViZevuDorera
