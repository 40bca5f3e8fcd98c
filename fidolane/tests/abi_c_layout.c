/* The ABI header as a C compiler sees it: record sizes and offsets for the
   export test to compare with the C++ view. */
#include <stddef.h>

#include "fidolane_abi.h"

size_t KyAbiCLayout(int what)
{
    switch (what) {
    case 0: return sizeof(BlkDevInfoTag);
    case 1: return offsetof(BlkDevInfoTag, m_fpList);
    case 2: return offsetof(BlkDevInfoTag, m_u4FidoType);
    case 3: return sizeof(BlkFpEnumInfoTag);
    case 4: return sizeof(BlkEnumAccInfoTag);
    case 5: return offsetof(BlkAccInfoTag, m_nType);
    case 6: return sizeof(BlkEnumCredentialsTag);
    case 7: return offsetof(BlkDataTag, m_u4Len);
    default: return 0;
    }
}
