// authenticatorCredentialManagement (and its preview command code).
#include <algorithm>

#include "Authenticator.h"
#include "CtapConstants.h"

namespace simkey {

using namespace ctap;

namespace {

enum SubCommand : uint8_t {
    kGetCredsMetadata = 1,
    kEnumerateRpsBegin = 2,
    kEnumerateRpsGetNext = 3,
    kEnumerateCredentialsBegin = 4,
    kEnumerateCredentialsGetNext = 5,
    kDeleteCredential = 6,
    kUpdateUserInformation = 7,
};

// Hashes the bytes of the id without a terminator, which gives the rpId hash hosts use to name a
// relying party.
Bytes hashOf(const std::string& s) { return crypto::sha256(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace

// Builds one entry of the relying party list. The name comes from the first stored credential of
// that rpId that has one, and is left out if none does. total is sent only with the first entry,
// so later callers pass 0.
Authenticator::Reply Authenticator::rpEntry(const std::string& rpId, bool first, size_t total) {
    CborValue rp = CborValue::map();
    rp.set("id", CborValue::text(rpId));
    for (const auto& c : state_.credentials)
        if (c.rpId == rpId && !c.rpName.empty()) {
            rp.set("name", CborValue::text(c.rpName));
            break;
        }
    CborValue m = CborValue::map();
    m.set(3, rp);
    m.set(4, CborValue::bytes(hashOf(rpId)));
    if (first) m.set(5, CborValue::uint(total));
    return ok(m);
}

// Describes one stored credential. index isn't checked here, so callers must make sure it lies
// within state_.credentials.
Authenticator::Reply Authenticator::credentialUser(size_t index, bool first, size_t total) {
    const ResidentCredential& c = state_.credentials[index];
    CborValue user = CborValue::map();
    user.set("id", CborValue::bytes(c.userId));
    // Empty strings mean not set, and the host gets no key for them instead of an empty text.
    if (!c.userName.empty()) user.set("name", CborValue::text(c.userName));
    if (!c.displayName.empty()) user.set("displayName", CborValue::text(c.displayName));
    if (!c.icon.empty()) user.set("icon", CborValue::text(c.icon));
    CborValue desc = CborValue::map();
    desc.set("id", CborValue::bytes(c.credentialId));
    desc.set("type", CborValue::text("public-key"));
    CborValue m = CborValue::map();
    m.set(6, user);
    m.set(7, desc);
    m.set(8, ctapcbor::coseKey(c.publicX, c.publicY, kCoseEs256));
    if (first) m.set(9, CborValue::uint(total));
    m.set(0x0A, CborValue::uint(c.credProtect));
    return ok(m);
}

// Runs in two passes: the first switch authorises, the second acts. The two GetNext subcommands
// carry no token and rely on rpEnum_ or credEnum_, which are filled only by a Begin that passed
// verifyToken. A new subcommand belongs in both switches.
Authenticator::Reply Authenticator::credentialManagement(const CborValue& params, bool preview) {
    const CborValue* sub = params.find(1);
    if (!sub) return fail(kErrMissingParameter);
    if (!sub->isUnsigned()) return fail(kErrCborUnexpectedType);
    const CborValue* subParams = params.find(2);
    if (subParams && !subParams->isMap()) return fail(kErrCborUnexpectedType);

    const uint8_t subCommand = uint8_t(sub->raw());
    // The narrowed value must not be used before this test, or 0x106 would pass as 6 and delete a
    // credential.
    if (sub->raw() > 0xFF) return fail(kErrInvalidSubcommand);
    switch (subCommand) {
    case kGetCredsMetadata:
    case kEnumerateRpsBegin:
    case kEnumerateCredentialsBegin:
    case kDeleteCredential:
    case kUpdateUserInformation: {
        // The MAC covers the subcommand and its encoded parameters, so a parameter made for one
        // credential id can't be used to delete another.
        Bytes message{subCommand};
        append(message, ctapcbor::encodeSubParams(params, 2));
        uint8_t st = verifyToken(params.find(3), params.find(4), message, kPermCredentialManagement, preview, nullptr);
        if (st != kOk) return fail(st);
        break;
    }
    case kEnumerateRpsGetNext:
    case kEnumerateCredentialsGetNext: break;
    default: return fail(kErrInvalidSubcommand);
    }

    switch (subCommand) {
    case kGetCredsMetadata: {
        CborValue m = CborValue::map();
        m.set(1, CborValue::uint(state_.credentials.size()));
        // The subtraction is unsigned and relies on the store holding no more than the maximum.
        // With room for 25 and 3 stored it reports 22.
        m.set(2, CborValue::uint(cfg_.maxResidentCredentials - state_.credentials.size()));
        return ok(m);
    }
    case kEnumerateRpsBegin: {
        // Collects each rpId once, in the order first stored: credentials for a, b, a give the
        // list a, b and a total of 2.
        RpEnumeration e;
        for (const auto& c : state_.credentials)
            if (std::find(e.rpIds.begin(), e.rpIds.end(), c.rpId) == e.rpIds.end()) e.rpIds.push_back(c.rpId);
        if (e.rpIds.empty()) return fail(kErrNoCredentials);
        // Entry 0 goes out in this reply, so GetNext starts at 1. The list is kept only if there
        // is something left to fetch.
        e.next = 1;
        Reply r = rpEntry(e.rpIds[0], true, e.rpIds.size());
        if (e.rpIds.size() > 1) rpEnum_ = e;
        return r;
    }
    case kEnumerateRpsGetNext: {
        // Refused when no list is open or its last entry has been sent, which is how a host that
        // asks once too often is stopped.
        if (!rpEnum_ || rpEnum_->next >= rpEnum_->rpIds.size()) return fail(kErrNotAllowed);
        return rpEntry(rpEnum_->rpIds[rpEnum_->next++], false, 0);
    }
    case kEnumerateCredentialsBegin: {
        // The host names the relying party by its hash, so each stored rpId is hashed and
        // compared. The enumeration holds positions in state_.credentials, not copies.
        const CborValue* hash = subParams ? subParams->find(1) : nullptr;
        if (!hash) return fail(kErrMissingParameter);
        if (!hash->isBytes()) return fail(kErrCborUnexpectedType);
        CredEnumeration e;
        for (size_t i = 0; i < state_.credentials.size(); ++i)
            if (hashOf(state_.credentials[i].rpId) == hash->asBytes()) e.indexes.push_back(i);
        if (e.indexes.empty()) return fail(kErrNoCredentials);
        e.next = 1;
        Reply r = credentialUser(e.indexes[0], true, e.indexes.size());
        if (e.indexes.size() > 1) credEnum_ = e;
        return r;
    }
    case kEnumerateCredentialsGetNext: {
        if (!credEnum_ || credEnum_->next >= credEnum_->indexes.size()) return fail(kErrNotAllowed);
        size_t index = credEnum_->indexes[credEnum_->next++];
        // The list may have become shorter since Begin, and credentialUser doesn't check its
        // index, so this keeps the read in range.
        if (index >= state_.credentials.size()) return fail(kErrNotAllowed);
        return credentialUser(index, false, 0);
    }
    case kDeleteCredential:
    case kUpdateUserInformation: {
        const CborValue* desc = subParams ? subParams->find(2) : nullptr;
        if (!desc) return fail(kErrMissingParameter);
        const CborValue* id = desc->find(std::string("id"));
        if (!desc->isMap() || !id) return fail(kErrMissingParameter);
        if (!id->isBytes()) return fail(kErrCborUnexpectedType);
        // Both subcommands find their credential by an exact match on all bytes of its id.
        auto it = std::find_if(state_.credentials.begin(), state_.credentials.end(),
                               [&](const ResidentCredential& c) { return c.credentialId == id->asBytes(); });
        if (it == state_.credentials.end()) return fail(kErrNoCredentials);
        if (subCommand == kDeleteCredential) {
            state_.credentials.erase(it);
        } else {
            const CborValue* user = subParams->find(3);
            if (!user) return fail(kErrMissingParameter);
            const CborValue* uid = user->find(std::string("id"));
            if (!user->isMap() || !uid || !uid->isBytes()) return fail(kErrCborUnexpectedType);
            // The user id can't be changed by an update; it must repeat the stored one and serves
            // as a check that the host means this account.
            if (uid->asBytes() != it->userId) return fail(kErrInvalidParameter);
            const CborValue* name = user->find(std::string("name"));
            const CborValue* display = user->find(std::string("displayName"));
            // An update replaces both names as a pair. One that is absent or not text is cleared,
            // so a host changing only the display name must send the name again. The icon is left
            // as it was.
            it->userName = name && name->isText() ? name->asText() : std::string();
            it->displayName = display && display->isText() ? display->asText() : std::string();
        }
        // Reached only after a real deletion or update, since every failure above returns before
        // state_ is modified.
        changed();
        return ok();
    }
    }
    return fail(kErrInvalidSubcommand);
}

}  // namespace simkey
