// Factory reset of the OpenPGP and PIV applets: fixed APDU sequences between
// the card-operating-system frames OPEN and CLOSE.
#include <string.h>

#include <vector>

#include "Applets.h"
#include "Driver/DeviceConfig.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "KySymm.h"

namespace {

const uint8_t kOpen[] = {0xEE, 0xEE, 0xEE, 0xEE, 0x08, 'K', 'Y', 'C', 'O', 'S', 0x08, 0x02, 0x01};
const uint8_t kClose[] = {0xEE, 0xEE, 0xEE, 0xEE, 0x07, 'K', 'Y', 'C', 'O', 'S', 0x08, 0x00};

const uint8_t kSelectOpenPgp[] = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xD2, 0x76, 0x00, 0x01, 0x24, 0x01};
const uint8_t kTerminateDf[] = {0x00, 0xE6, 0x00, 0x00};
const uint8_t kActivateFile[] = {0x00, 0x44, 0x00, 0x00};

const uint8_t kSelectPiv[] = {0x00, 0xA4, 0x04, 0x00, 0x0B, 0xA0, 0x00, 0x00, 0x03,
                              0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00};
// GENERAL AUTHENTICATE, 3DES, key 9B: an empty challenge request.
const uint8_t kChallengeRequest[] = {0x00, 0x87, 0x03, 0x9B, 0x04, 0x7C, 0x02, 0x81, 0x00};
const uint8_t kChallengeHeader[] = {0x7C, 0x0A, 0x81, 0x08};
const uint8_t kPivReset[] = {0x00, 0xFB, 0x00, 0x00, 0x00};
const uint8_t kEndManagement[] = {0x00, 0xEE, 0x00, 0x00, 0x00};

constexpr uint8_t kPivPin = 0x80;
constexpr uint8_t kPivPuk = 0x81;
constexpr uint8_t kOpenPgpPw3 = 0x83;
constexpr uint16_t kSwBlocked = 0x6983;
constexpr uint16_t kSwNoTriesLeft = 0x63C0;
constexpr int kMaxBlockingTries = 20;
constexpr uint32_t kChallengeLen = 8;
constexpr uint32_t kMgmtKeyLen = 24;

uint16_t StatusWord(const Reply& reply)
{
    uint32_t n = reply.Length();
    return n < 2 ? 0 : static_cast<uint16_t>(reply.At(n - 2) << 8 | reply.At(n - 1));
}

// One exchange whose refusal ends the operation: the transport's error, or
// the converted status word (the refusing reply is logged).
uint32_t Step(const Carriage& carriage, const uint8_t* apdu, uint32_t len, Reply* reply, uint32_t flags = 0)
{
    uint32_t err = carriage.Vendor(apdu, len, reply, flags);
    if (err) return err;
    err = Carriage::SwResult(*reply);
    if (err) {
        KyLogHex(KY_LOG_FAILED, __FILE__, __LINE__, reply->Data(), reply->Length());
        return FAIL_RESULT(err);
    }
    return KY_FIDO_OK;
}

uint32_t Step(const Carriage& carriage, const std::vector<uint8_t>& apdu, uint32_t flags = 0)
{
    Reply reply;
    return Step(carriage, apdu.data(), static_cast<uint32_t>(apdu.size()), &reply, flags);
}

// OPEN, the body, and CLOSE as the last exchange whatever the body's outcome.
template <typename Body>
uint32_t InCosSession(const Carriage& carriage, Body body)
{
    Reply reply;
    uint32_t err = Step(carriage, kOpen, sizeof kOpen, &reply);
    if (!err) err = body();
    carriage.Vendor(kClose, sizeof kClose, &reply);
    return err;
}

// Wrong VERIFYs (all FF) until the key reports the reference blocked, at most
// 20; a key that never says so is caught by the step that needs the block.
uint32_t BlockReference(const Carriage& carriage, uint8_t reference, uint8_t valueLen, bool noTriesLeftBlocks)
{
    std::vector<uint8_t> verify = {0x00, 0x20, 0x00, reference, valueLen};
    verify.insert(verify.end(), valueLen, 0xFF);
    Reply reply;
    for (int i = 0; i < kMaxBlockingTries; ++i) {
        uint32_t err = carriage.Vendor(verify, &reply);
        if (err) return err;
        uint16_t sw = StatusWord(reply);
        if (sw == kSwBlocked || (noTriesLeftBlocks && sw == kSwNoTriesLeft)) break;
    }
    return KY_FIDO_OK;
}

uint32_t ResetOpenPgpSteps(const Carriage& carriage)
{
    Reply reply;
    uint32_t err = Step(carriage, kSelectOpenPgp, sizeof kSelectOpenPgp, &reply);
    if (!err) err = BlockReference(carriage, kOpenPgpPw3, 16, false);
    if (!err) err = Step(carriage, kTerminateDf, sizeof kTerminateDf, &reply);
    if (!err) err = Step(carriage, kActivateFile, sizeof kActivateFile, &reply);
    return err;
}

// Challenge of the management key: the 8 bytes behind 7C 0A 81 08.
uint32_t RequestChallenge(const Carriage& carriage, uint8_t challenge[kChallengeLen])
{
    Reply reply;
    uint32_t err = Step(carriage, kChallengeRequest, sizeof kChallengeRequest, &reply);
    if (err) return err;
    const uint32_t at = carriage.VendorDataAt();
    if (reply.Length() < at + sizeof kChallengeHeader + kChallengeLen + 2 ||
        memcmp(reply.Data() + at, kChallengeHeader, sizeof kChallengeHeader) != 0)
        return FAIL_RESULT(KY_FIDO_ERR_RESPONSE);
    memcpy(challenge, reply.Data() + at + sizeof kChallengeHeader, kChallengeLen);
    return KY_FIDO_OK;
}

// A fresh challenge, encrypted with the management key (3DES-CBC, zero IV).
uint32_t AnswerToChallenge(const Carriage& carriage, const uint8_t* key, uint8_t answer[kChallengeLen])
{
    uint8_t challenge[kChallengeLen] = {};
    uint32_t err = RequestChallenge(carriage, challenge);
    if (err) return err;
    const uint8_t zeroIv[kChallengeLen] = {};
    uint32_t n = kChallengeLen;
    err = KySymmEncryptIv(KY_SYMM_3DES_3KEY, key, zeroIv, challenge, kChallengeLen, answer, &n);
    return err ? FAIL_RESULT(err) : KY_FIDO_OK;
}

// GENERAL AUTHENTICATE with the management key; *refused tells that the key
// turned the answer down (another management key).
uint32_t Authenticate(const Carriage& carriage, const uint8_t* key, bool* refused)
{
    *refused = false;
    uint8_t answer[kChallengeLen] = {};
    uint32_t err = AnswerToChallenge(carriage, key, answer);
    if (err) return err;
    std::vector<uint8_t> apdu = {0x00, 0x87, 0x03, 0x9B, 0x0C, 0x7C, 0x0A, 0x82, 0x08};
    apdu.insert(apdu.end(), answer, answer + kChallengeLen);
    Reply reply;
    err = carriage.Vendor(apdu, &reply, KY_XMIT_SENSITIVE);
    if (err) return err;
    err = Carriage::SwResult(reply);
    *refused = err != KY_FIDO_OK;
    return err ? FAIL_RESULT(err) : KY_FIDO_OK;
}

// After RESET the key wants the factory key proven once more, in its own form.
uint32_t ProveFactoryKey(const Carriage& carriage, const uint8_t* key)
{
    uint8_t answer[kChallengeLen] = {};
    uint32_t err = AnswerToChallenge(carriage, key, answer);
    if (err) return err;
    std::vector<uint8_t> apdu = {0x00, 0xEF, 0x01, 0x9B, 0x08};
    apdu.insert(apdu.end(), answer, answer + kChallengeLen);
    return Step(carriage, apdu, KY_XMIT_SENSITIVE);
}

// PUT DATA 00 DB 3F FF: 5C 03 id, 53 len value.
std::vector<uint8_t> PutData(uint8_t idLow, std::initializer_list<uint8_t> head, uint32_t zeros)
{
    const uint32_t valueLen = static_cast<uint32_t>(head.size()) + zeros;
    std::vector<uint8_t> apdu = {0x00, 0xDB, 0x3F, 0xFF, static_cast<uint8_t>(5 + 2 + valueLen),
                                 0x5C, 0x03, 0x5F, 0xFF, idLow, 0x53, static_cast<uint8_t>(valueLen)};
    for (uint8_t b : head) apdu.push_back(b);
    apdu.resize(apdu.size() + zeros, 0x00);
    return apdu;
}

// The data objects of a factory-fresh applet, in the order the key expects them.
uint32_t WriteFactoryObjects(const Carriage& carriage)
{
    const std::vector<uint8_t> objects[] = {
        PutData(0x00, {0x81, 0x05, 'T', 'o', 'k', 'e', 'n'}, 0),
        PutData(0x03, {0x81, 0x06}, 6),
        PutData(0x04, {0x81, 0x70}, 112),
        PutData(0x05, {0x82, 0x01}, 1),
        PutData(0x06, {}, 0),
        PutData(0x07, {}, 0),
        PutData(0x08, {}, 0),
        PutData(0x09, {}, 0),
        PutData(0x02, {0x81, 0x08, 'm', 's', 'c', 'p'}, 4),
    };
    for (const auto& apdu : objects) {
        uint32_t err = Step(carriage, apdu);
        if (err) return err;
    }
    return KY_FIDO_OK;
}

// A key with another management key is reset the hard way: PIN and PUK
// blocked, RESET, then the factory key is the one to prove.
uint32_t ResetWithoutManagementKey(const Carriage& carriage)
{
    uint32_t err = BlockReference(carriage, kPivPin, 8, true);
    if (!err) err = BlockReference(carriage, kPivPuk, 8, true);
    if (!err) err = Step(carriage, std::vector<uint8_t>(kPivReset, kPivReset + sizeof kPivReset));
    return err;
}

uint32_t ResetPivSteps(const Carriage& carriage, const uint8_t* key)
{
    Reply reply;
    uint32_t err = Step(carriage, kSelectPiv, sizeof kSelectPiv, &reply);
    if (err) return err;
    bool refused = false;
    err = Authenticate(carriage, key, &refused);
    if (refused) {
        err = ResetWithoutManagementKey(carriage);
        if (!err) err = Authenticate(carriage, key, &refused);
    }
    // A refused RESET leaves the applet as it was: that is a failure.
    if (!err) err = Step(carriage, kPivReset, sizeof kPivReset, &reply);
    if (!err) err = ProveFactoryKey(carriage, key);
    if (!err) err = WriteFactoryObjects(carriage);
    if (!err) err = Step(carriage, kEndManagement, sizeof kEndManagement, &reply);
    return err;
}

} // namespace

uint32_t ResetOpenPgpApplet(const Carriage& carriage)
{
    return InCosSession(carriage, [&] { return ResetOpenPgpSteps(carriage); });
}

uint32_t ResetPivApplet(const Carriage& carriage)
{
    const std::vector<uint8_t>& key = ActiveDeviceConfig().pivManagementKey;
    if (key.size() != kMgmtKeyLen) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    return InCosSession(carriage, [&] { return ResetPivSteps(carriage, key.data()); });
}
