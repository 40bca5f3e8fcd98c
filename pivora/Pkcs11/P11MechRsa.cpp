// The handlers of RSA keys. Not yet built: every step fails with
// CKR_MECHANISM_INVALID.
#include "P11Mech.h"

namespace ViZevuDorera {
namespace p11 {

const keyAlgFuncPtr& RsaKeyAlgTable()
{
    static const keyAlgFuncPtr table = [] {
        keyAlgFuncPtr t{};
        t.mask = 0x3F3;
        return t;
    }();
    return table;
}

}  // namespace p11
}  // namespace ViZevuDorera
