// The shared steps of the file-system token's container, key, session-key
// and object-file operations (XTokenCnt.cpp, XTokenKeys.cpp, XTokenSession.cpp,
// XTokenP11.cpp), and their way into the token's operation frame
// (CTokenBase::TokenOp). Every step runs with the token lock held.
#pragma once
#include <stdint.h>

#include <vector>

#include "KyLog.h"
#include "KyWipedBytes.h"
#include "MiniResult.h"
#include "XToken.h"
#include "XTokenObj.h"

namespace ViZevuDorera {

class CxTokenCnt {
public:
    // body(app) in the operation frame with the default application's
    // handle. refused: the result of the argument checks (KY_OK to go on);
    // they refuse without touching the card.
    template <typename Body>
    static KyResult Op(CxToken& t, const char* name, KyResult refused, Body&& body)
    {
        return t.RunWithApp(name, body, refused);
    }
    // The same without the handle (the session-key operations name their key by handle).
    template <typename Body>
    static KyResult OpNoApp(CxToken& t, const char* name, KyResult refused, Body&& body)
    {
        return t.TokenOp(name, refused, body);
    }

    // The map record of a key spec's size.
    static uint16_t& KeyBits(XTokenCntRecord& record, uint32_t spec)
    {
        return spec == XKEYSPEC_SIGNATURE ? record.sigKeyBits : record.exKeyBits;
    }
    static BlkCntKeyInfoTag& Descriptor(BlkCntInfoTag& info, uint32_t spec)
    {
        return spec == XKEYSPEC_SIGNATURE ? info.m_sigKey : info.m_exKey;
    }

    // CntGetInfo without the frame.
    static KyResult GetInfo(CxToken& t, uint16_t app, uint8_t index, BlkCntInfoTag* info);
    // Drops both cached public keys, deletes both certificates and the
    // object files of types 3 to 5 of both specs (failures ignored).
    static void DropContainerFiles(CxToken& t, uint16_t app, uint8_t index);
    // Deletes one key of a container as CntDelete's flags say; the card
    // information and the record follow.
    static void DeleteKey(CxToken& t, uint16_t app, uint16_t cnt, uint8_t index, uint32_t spec, uint32_t flags,
                          XCosContainerInfo* cardInfo, XTokenCntRecord* record);
    // Opens the container and reads the public key of a spec (cache first).
    static KyResult PublicKey(CxToken& t, uint16_t app, uint8_t index, uint32_t spec, uint16_t* cnt, KyKeyBlob* key);
    // Generation (key null) or import; withRecord: the map record of a
    // container in use takes the key's size and cardcf is updated.
    static KyResult PutKey(CxToken& t, uint16_t app, uint8_t index, uint32_t spec, uint32_t algSpec,
                           const KyKeyBlob* key, KyKeyBlob* pubKey, bool withRecord);
    // The names of "pkcs11" as EnumFiles gives them (at most 8193 bytes).
    static KyResult EnumObjectFiles(CxToken& t, uint16_t app, std::vector<char>* names);
    // An object file's content; KY_ERR_FILE_NOT_FOUND when the file is
    // missing or its write never ended (xcos::HeadWritten).
    static KyResult ReadObjectFile(CxToken& t, uint16_t app, const char* name, KyWipedBytes* content);
    // Deletes the object file on the card (result ignored) and creates it anew.
    static KyResult CreateObjectFile(CxToken& t, uint16_t app, uint32_t id, uint32_t len);

};

}  // namespace ViZevuDorera
