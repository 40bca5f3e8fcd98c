// What the container, signing, agreement and session-key entry points share:
// Windows key blobs, the session-key slots and handles, the shared-key
// derivation and the card import of a session key.
#pragma once
#include <stdint.h>

#include "KyKeyBlob.h"
#include "MdEntries.h"

namespace kymd::pivora {

// ---- Windows key blobs ----

// The Windows public-key blob of a token key, allocated with pfnCspAlloc:
// RSA with the key's own exponent, or the BCRYPT ECC blob of its row.
uint32_t MDPubKeyToWinBlob(CARD_DATA* pCardData, uint32_t tokenKeySpec, const KyKeyBlob* key, PBYTE* blob,
                           DWORD* blobLen);
// The bytes a private blob of this key spec and u4AlgSpec takes (0: none).
uint32_t MDPrivateBlobSize(DWORD dwKeySpec, uint32_t u4AlgSpec);
// A PRIVATEKEYBLOB or an ECC private blob as a KyKeyBlob; the header is
// checked against the key spec and size before anything else is read.
uint32_t MDWinPrivateBlobToKey(DWORD dwKeySpec, uint32_t u4AlgSpec, const uint8_t* blob, KyKeyBlob* key);

// Both public keys of a container as Windows blobs (null/0 for an absent key).
uint32_t MDGetContainerInfo(CARD_DATA* pCardData, CONTAINER_INFO* pContainerInfo, BYTE bContainerIndex);

// ---- Session keys ----

// The slot a key handle names when it is in use, or null.
MDSessionKeySlot* MDSlotOfHandle(MDVenderSpec* record, CARD_KEY_HANDLE hKey);
// The first free slot, zeroed and marked in use; SCARD_E_WRITE_TOO_MANY when none is free.
uint32_t MDAllocKeySlot(MDVenderSpec* record, uint32_t algId, uint32_t* slot);
void MDClearKeySlot(MDSessionKeySlot* slot);
inline CARD_KEY_HANDLE MDHandleOfSlot(uint32_t slot) { return CARD_KEY_HANDLE_BASE | slot; }
// The transport key both sides of a key injection derive from the same input.
void MDDeriveSharedKey(uint32_t length, const uint8_t* name, uint8_t* out, uint32_t nameLength);
// Wraps the key under a temporary RSA key of the token and imports it as a card session key.
uint32_t MDImportKeyToCard(IMiniToken* token, uint32_t algId, const uint8_t* key, uint32_t len, uint64_t* handle);

}  // namespace kymd::pivora
