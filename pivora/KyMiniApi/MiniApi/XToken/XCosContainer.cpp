// File-system applet key containers: create, open, delete and describe them
// by name, or by index through the names "Container%02u".
#include <string.h>

#include "KyCommon.h"
#include "MiniResult.h"
#include "XCosApdu.h"

namespace ViZevuDorera {
namespace xcos {

namespace {

// Puts the application handle and the container name, without its NUL, into one command body,
// which creates, opens, deletes or describes a container. The name must not be null here; the
// operations check it first. The by-index pair checks the index, turns it into a name and answers
// from cos.keptOpens and cos.keptInfos while CheckStamp finds the card unchanged.
XCommand NameCmd(uint8_t ins, uint16_t app, const char* name)
{
    XCommand cmd = XCmd(ins, 0x00, 0x00);
    PutBe16(cmd.body, app);
    PutBytes(cmd.body, name, uint32_t(strlen(name)));
    return cmd;
}

// A reply of exactly two bytes: the container handle.
KyResult HandleReply(CxTokenCos& cos, uint8_t ins, uint16_t app, const char* name, uint16_t* cnt)
{
    if (!name || !*name || !cnt) return KY_ERR_INVALID_ARG;
    XBytes reply;
    KyResult r = XTransmit(cos, NameCmd(ins, app, name), &reply);
    if (r != KY_OK) return KY_FAIL(r);
    if (reply.size() != 2) {
        KY_LOG(KY_LOG_REFUSAL, "container handle of %u bytes", unsigned(reply.size()));
        return KY_ERR_BAD_DATA;
    }
    *cnt = GetBe16(reply.data());
    return KY_OK;
}

}  // namespace

KyResult CreateContainer(CxTokenCos& cos, uint16_t app, const char* name, uint16_t* cnt)
{
    // Instruction 40 counts as a change of the card even when it fails, so the next CheckStamp
    // drops the kept entries. Instruction 42, used to open, leaves them valid.
    return HandleReply(cos, 0x40, app, name, cnt);
}

KyResult OpenContainer(CxTokenCos& cos, uint16_t app, const char* name, uint16_t* cnt)
{
    return HandleReply(cos, 0x42, app, name, cnt);
}

KyResult DeleteContainer(CxTokenCos& cos, uint16_t app, const char* name)
{
    if (!name || !*name) return KY_ERR_INVALID_ARG;
    KyResult r = XTransmit(cos, NameCmd(0x48, app, name), nullptr);
    return r == KY_OK ? r : KY_FAIL(r);
}

KyResult GetContainerInfo(CxTokenCos& cos, uint16_t app, const char* name, XCosContainerInfo* info)
{
    if (!name || !*name || !info) return KY_ERR_INVALID_ARG;
    XBytes reply;
    KyResult r = XTransmit(cos, NameCmd(0x4A, app, name), &reply);
    if (r != KY_OK) return KY_FAIL(r);
    // Bytes 0 to 18 are read below, three single bytes and four big-endian words, so the structure
    // must stay the size of the reply, without padding.
    if (reply.size() != sizeof(XCosContainerInfo)) {
        KY_LOG(KY_LOG_REFUSAL, "container information of %u bytes", unsigned(reply.size()));
        return KY_ERR_BAD_DATA;
    }
    info->head = reply[0];
    info->signKey = reply[1];
    info->exchangeKey = reply[2];
    for (int i = 0; i < 4; ++i) info->numbers[i] = GetBe32(reply.data() + 3 + 4 * i);
    return KY_OK;
}

KyResult OpenContainerByIndex(CxTokenCos& cos, uint16_t app, uint32_t index, bool create, uint16_t* cnt)
{
    if (index >= XCOS_MAX_CONTAINERS) return KY_ERR_NO_CONTAINER;
    // The index takes the low eight bits, so it must stay below 256 for keys to be distinct.
    // Application 0x0102 with index 3 gives 0x010203.
    const uint32_t key = uint32_t(app) << 8 | index;
    // A look-up is answered from what this process kept while the card has
    // not changed; one that may create asks the card.
    if (!create && cos.CheckStamp()) {
        auto kept = cos.keptOpens.find(key);
        if (kept != cos.keptOpens.end()) {
            if (kept->second.result == KY_OK) *cnt = kept->second.cnt;
            return kept->second.result;
        }
    }
    const std::string name = XContainerName(index);
    KyResult r = OpenContainer(cos, app, name.c_str(), cnt);
    // Only success and 6A91 are kept, so a repeated look-up of a container refused with 6A91 is
    // also answered without the card. Other failures may pass and are asked again.
    if (!create && cos.CheckStamp() && (r == KY_OK || XStatus(r) == 0x6A91))
        cos.keptOpens[key] = {r, r == KY_OK ? *cnt : uint16_t(0)};
    // With create set, any failure to open leads to an attempt to create, and the result of that
    // attempt is returned.
    if (r != KY_OK && create) r = CreateContainer(cos, app, name.c_str(), cnt);
    return r;
}

KyResult GetContainerInfoByIndex(CxTokenCos& cos, uint16_t app, uint32_t index, XCosContainerInfo* info)
{
    if (index >= XCOS_MAX_CONTAINERS) return KY_ERR_NO_CONTAINER;
    const uint32_t key = uint32_t(app) << 8 | index;
    // A null info skips the kept entries and is refused by GetContainerInfo, so the store below
    // never dereferences it.
    if (info && cos.CheckStamp()) {
        auto kept = cos.keptInfos.find(key);
        if (kept != cos.keptInfos.end()) {
            *info = kept->second;
            return KY_OK;
        }
    }
    KyResult r = GetContainerInfo(cos, app, XContainerName(index).c_str(), info);
    if (r == KY_OK && cos.CheckStamp()) cos.keptInfos[key] = *info;
    return r;
}

}  // namespace xcos
}  // namespace ViZevuDorera
