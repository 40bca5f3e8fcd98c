// libfidolane.so exports exactly its 66 functions: the dynamic symbol table
// read from the ELF file, and each name found by dlsym.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <stdlib.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fidolane_abi.h"

// Compares the library's exports with a fixed list in two ways, by reading the ELF dynamic symbol
// table directly and by loading the library and looking up each name. The table shows exports that
// nobody listed, which lookups by name cannot do. A last test compares record sizes and field
// offsets as C++ sees them with those this C function returns.
extern "C" size_t KyAbiCLayout(int what);

namespace {

const std::set<std::string> kExports = {
    "KyFidoInit", "KyFidoEnumDev", "KyFidoConnect", "KyFidoDisconnect", "KyFidoCheckState",
    "KyFidoCheckStateH", "KyFidoGetDevInfo", "KyFidoReset", "KyFidoSetPin", "KyFidoChangePin",
    "KyFidoGenSeed", "KyFidoFlashSeed", "KyFidoDelSeed", "KyFidoVerifyPin", "KyFidoFpEnroll",
    "KyFidoFpGetEnrollState", "KyFidoFpVerify", "KyFidoFpDelete", "KyFidoFpRename", "KyFidoFpEnum",
    "KyFidoFpGetInfo", "KyFidoFpCancel", "KyFidoFpEnrollWithNoToken", "KyFidoSetting",
    "KyFidoEnableAutoEnter", "KyFidoSetNumeric", "KyFidoSetUv", "KyOTPReadAccount", "KyOTPAddAccount",
    "KyOTPDeleteAccount", "KyOTPRefreshToken", "KyOTPRefreshHOTPToken", "KyOTPReset", "KyFidoFlashSeedExt",
    "KyOTPAddAccountExt", "KyOTPSetFpVerifyState", "KyFidoSetUvState", "KyFidoVefifyPinWithPermission",
    "KyFidoVerifyFpWithPermission", "KyOTPCheckExpire", "KyFidoEnumCredential", "KyFidoRemoveCredential",
    "FidoSetMinPinLen", "FidoSetMixMinPinLen", "FidoSetComplexPin", "FidoGetComplexPinStatus",
    "FidoGetMinPinLen", "KyFidoConnectExt", "KyFidoGetDevType", "KyFidoGetTOTPInfo", "KyFidoResetPivPGP",
    "KyFidoConfig", "KyQRDecode", "KyOTPSetPin", "KyOTPChangePin", "KyOTPVerifyPin", "KyOTPDeletePin",
    "KyOTPLock", "KyOTPGetFpState", "KyOTPGetFpAuthState", "KyOTPSetFpAuthState", "KyOTPFpVerify",
    "KyOTPGetPinInfo", "KyGetAppletState", "KySetAppletState", "KyEnableAppletSet",
};

// Without KY_TEST_BUILD_DIR the path is relative to the working directory. The null check is
// needed because a std::string must not be built from a null pointer.
std::string LibraryPath()
{
    const char* dir = getenv("KY_TEST_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/bin/libfidolane.so";
}

// Copies a structure out of the file image, or returns false if it does not fit entirely. The size
// is compared by subtraction, since offset + sizeof(T) could wrap for a huge offset. memcpy is
// used because the offset need not be aligned for T; T has to be trivially copyable.
template <typename T>
bool ReadAt(const std::vector<char>& file, uint64_t offset, T* out)
{
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

// Names of the defined global and weak symbols of .dynsym.
std::set<std::string> DefinedDynamicSymbols(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector. The header read below then fails and the
    // result is an empty set, which the caller reports as an unreadable library.
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    Elf64_Ehdr eh{};
    if (!ReadAt(file, 0, &eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return names;
    for (int i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh{};
        if (!ReadAt(file, eh.e_shoff + uint64_t(i) * eh.e_shentsize, &sh) || sh.sh_type != SHT_DYNSYM) continue;
        // In a symbol table section, sh_link holds the section index of the string table with its
        // names.
        Elf64_Shdr strtab{};
        if (!ReadAt(file, eh.e_shoff + uint64_t(sh.sh_link) * eh.e_shentsize, &strtab)) return names;
        for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym{};
            if (!ReadAt(file, sh.sh_offset + off, &sym)) break;
            int bind = ELF64_ST_BIND(sym.st_info);
            // Undefined entries are the library's imports, such as libc functions, and would
            // otherwise be reported as unexpected exports.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (strtab.sh_offset + sym.st_name >= file.size()) continue;
            names.insert(std::string(file.data() + strtab.sh_offset + sym.st_name));
        }
    }
    return names;
}

TEST(FidolaneExports, DynamicSymbolTableHoldsExactlyTheExports)
{
    // A set drops repeated names, so this count also catches a name entered twice in the list.
    ASSERT_EQ(kExports.size(), 66u);
    std::set<std::string> defined = DefinedDynamicSymbols(LibraryPath());
    ASSERT_FALSE(defined.empty()) << "cannot read " << LibraryPath();
    for (const std::string& name : kExports) EXPECT_TRUE(defined.count(name)) << "missing export " << name;
    for (const std::string& name : defined) EXPECT_TRUE(kExports.count(name)) << "unexpected export " << name;
}

TEST(FidolaneExports, EveryExportResolvesAndTheLibraryStarts)
{
    // RTLD_NOW resolves all function references at load time, so a missing dependency fails here
    // and not at some later call.
    void* lib = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const std::string& name : kExports) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
    EXPECT_EQ(dlsym(lib, "KyCommonInit"), nullptr) << "the common library stays hidden";
    using CheckState = uint32_t (*)();
    auto checkState = reinterpret_cast<CheckState>(dlsym(lib, "KyFidoCheckState"));
    ASSERT_NE(checkState, nullptr);
    EXPECT_EQ(checkState(), 0u);
    // Left loaded, as the program leaves it: its state lives until the process ends.
}

// A C caller and a C++ caller see the same record layouts.
TEST(FidolaneAbi, RecordLayoutsAgreeBetweenCAndCxx)
{
    // The entries must stand in the order in which KyAbiCLayout numbers them. Adding one means
    // extending that function and the loop bound of 8 as well.
    const size_t cxx[] = {sizeof(BlkDevInfoTag),         offsetof(BlkDevInfoTag, m_fpList),
                          offsetof(BlkDevInfoTag, m_u4FidoType), sizeof(BlkFpEnumInfoTag),
                          sizeof(BlkEnumAccInfoTag),     offsetof(BlkAccInfoTag, m_nType),
                          sizeof(BlkEnumCredentialsTag), offsetof(BlkDataTag, m_u4Len)};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(KyAbiCLayout(i), cxx[i]) << i;
}

} // namespace
