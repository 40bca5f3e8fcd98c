// The current user's certificate store "MY", kept in files of our own:
// $XDG_DATA_HOME/pivora/certstore/MY/ (else ~/.local/share/...), owner-only.
// Each certificate is one DER file named by its SHA-1 thumbprint, beside it
// the key-provider record that ties it to a card container. File names come
// from the thumbprint alone, never from a certificate or container name.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "KyResult.h"

namespace ViZevuDorera {

#define CERT_STORE_NAME_MAX     260u
#define CERT_STORE_PROVIDER_MAX 64u

// The key-provider property of a certificate (a file of the store). Every
// field lies at its natural alignment, so the layout has no padding.
struct CertKeyProvRecord {
    uint32_t version;  // 1
    uint32_t provType;
    uint32_t flags;
    uint32_t keySpec;
    char16_t container[CERT_STORE_NAME_MAX];  // NUL-terminated
    char16_t provider[CERT_STORE_PROVIDER_MAX];
};
static_assert(sizeof(CertKeyProvRecord) == 16 + 2 * (CERT_STORE_NAME_MAX + CERT_STORE_PROVIDER_MAX),
              "key-provider record layout");
static_assert(offsetof(CertKeyProvRecord, container) == 16, "key-provider record layout");

struct CertStoreEntry {
    std::string thumbprint;  // 40 lower-case hexadecimal digits
    std::vector<uint8_t> der;
    bool hasKeyProv = false;
    CertKeyProvRecord keyProv{};
};

class CCertStore {
public:
    // The store of the current user; existingOnly refuses a store not yet
    // made, else it is made (owner-only). A store that cannot be opened is
    // KY_ERR_NOT_FOUND.
    KyResult Open(const char* storeName, bool existingOnly);
    const std::string& Folder() const { return m_folder; }

    KyResult List(std::vector<CertStoreEntry>* entries) const;
    // Adds the certificate with its key-provider record, replacing an equal one.
    KyResult Add(const uint8_t* der, uint32_t len, const CertKeyProvRecord& keyProv);
    KyResult Delete(const std::string& thumbprint);

    static std::string Thumbprint(const uint8_t* der, uint32_t len);

private:
    std::string m_folder;
};

}  // namespace ViZevuDorera
