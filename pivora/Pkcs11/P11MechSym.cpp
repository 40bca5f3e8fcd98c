// The handlers of secret-key ciphers. Not yet built: every step fails with
// CKR_MECHANISM_INVALID.
#include "P11Mech.h"

namespace ViZevuDorera {
namespace p11 {

const keyAlgFuncPtr& SymmetricKeyAlgTable()
{
    static const keyAlgFuncPtr table = [] {
        keyAlgFuncPtr t{};
        t.mask = 0x0F;
        return t;
    }();
    return table;
}

}  // namespace p11
}  // namespace ViZevuDorera
