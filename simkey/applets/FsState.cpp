#include "FsState.h"

#include "../core/StateFields.h"

namespace simkey {

namespace {

CborValue pinToCbor(const FsPin& p) {
    CborValue m = CborValue::map();
    m.set("value", CborValue::bytes(p.value));
    m.set("limit", CborValue::uint(p.limit));
    m.set("remaining", CborValue::uint(p.remaining));
    m.set("toBeChanged", CborValue::boolean(p.toBeChanged));
    return m;
}

bool pinFromCbor(const CborValue* v, FsPin& p) {
    return v && v->isMap() && getBytes(*v, "value", p.value) && p.value.size() == 24 && getUint(*v, "limit", p.limit) &&
           getUint(*v, "remaining", p.remaining) && getBool(*v, "toBeChanged", p.toBeChanged);
}

CborValue fileToCbor(const std::string& path, const FsFile& f) {
    CborValue m = CborValue::map();
    m.set("path", CborValue::text(path));
    m.set("directory", CborValue::boolean(f.directory));
    m.set("access", CborValue::uint(f.access));
    m.set("data", CborValue::bytes(f.data));
    return m;
}

CborValue containerToCbor(const std::string& name, const FsContainer& c) {
    CborValue m = CborValue::map();
    m.set("name", CborValue::text(name));
    m.set("handle", CborValue::uint(c.handle));
    CborValue keys = CborValue::array();
    for (const FsKeyPair& k : c.keys) {
        CborValue km = CborValue::map();
        km.set("private", CborValue::bytes(k.privateKey));
        km.set("public", CborValue::bytes(k.publicKey));
        keys.push(km);
    }
    m.set("keys", keys);
    return m;
}

bool containerFromCbor(const CborValue& m, std::string& name, FsContainer& c) {
    const CborValue* keys = m.find(std::string("keys"));
    if (!getText(m, "name", name) || !getUint(m, "handle", c.handle) || !keys || !keys->isArray() ||
        keys->items().size() != 2)
        return false;
    for (size_t i = 0; i < 2; ++i)
        if (!getBytes(keys->items()[i], "private", c.keys[i].privateKey) ||
            !getBytes(keys->items()[i], "public", c.keys[i].publicKey))
            return false;
    return true;
}

CborValue applicationToCbor(const std::string& name, const FsApplication& a) {
    CborValue m = CborValue::map();
    m.set("name", CborValue::text(name));
    m.set("handle", CborValue::uint(a.handle));
    m.set("soPin", pinToCbor(a.pins[0]));
    m.set("userPin", pinToCbor(a.pins[1]));
    CborValue files = CborValue::array();
    for (const auto& [path, f] : a.files) files.push(fileToCbor(path, f));
    m.set("files", files);
    CborValue containers = CborValue::array();
    for (const auto& [cname, c] : a.containers) containers.push(containerToCbor(cname, c));
    m.set("containers", containers);
    return m;
}

bool applicationFromCbor(const CborValue& m, std::string& name, FsApplication& a) {
    if (!m.isMap() || !getText(m, "name", name) || !getUint(m, "handle", a.handle) ||
        !pinFromCbor(m.find(std::string("soPin")), a.pins[0]) ||
        !pinFromCbor(m.find(std::string("userPin")), a.pins[1]))
        return false;
    const CborValue* files = m.find(std::string("files"));
    const CborValue* containers = m.find(std::string("containers"));
    if (!files || !files->isArray() || !containers || !containers->isArray()) return false;
    for (const CborValue& f : files->items()) {
        std::string path;
        FsFile file;
        if (!getText(f, "path", path) || !getBool(f, "directory", file.directory) ||
            !getUint(f, "access", file.access) || !getBytes(f, "data", file.data))
            return false;
        a.files[path] = std::move(file);
    }
    for (const CborValue& c : containers->items()) {
        std::string cname;
        FsContainer container;
        if (!containerFromCbor(c, cname, container)) return false;
        a.containers[cname] = std::move(container);
    }
    return true;
}

}  // namespace

CborValue fsStateToCbor(const FsState& s) {
    CborValue m = CborValue::map();
    m.set("nextHandle", CborValue::uint(s.nextHandle));
    m.set("label", CborValue::bytes(s.label));
    CborValue apps = CborValue::array();
    for (const auto& [name, a] : s.applications) apps.push(applicationToCbor(name, a));
    m.set("applications", apps);
    return m;
}

std::optional<FsState> fsStateFromCbor(const CborValue* v) {
    FsState s;
    if (!v) return s;
    const CborValue* apps = v->isMap() ? v->find(std::string("applications")) : nullptr;
    if (!apps || !apps->isArray() || !getUint(*v, "nextHandle", s.nextHandle) || !getBytes(*v, "label", s.label) ||
        s.label.size() > 32)
        return std::nullopt;
    for (const CborValue& a : apps->items()) {
        std::string name;
        FsApplication app;
        if (!applicationFromCbor(a, name, app)) return std::nullopt;
        s.applications[name] = std::move(app);
    }
    return s;
}

}  // namespace simkey
