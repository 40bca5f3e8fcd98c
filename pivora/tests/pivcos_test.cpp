// The PIV command layer on a scripted card: the exact APDUs of every
// operation (written from the PIV command descriptions, one row per case),
// arguments refused before anything is sent, the status-word map in both
// modes, and public keys with their records.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "KyKeyBlob.h"
#include "MiniResult.h"
#include "PivToken/PivCos.h"
#include "PivToken/PivTables.h"
#include "PivToken/PivToken.h"
#include "ScriptedDevice.h"

using namespace ViZevuDorera;
using pivtest::Hex;
using pivtest::ScriptedDevice;

namespace {

// n bytes counting up from start, as hex.
std::string Seq(unsigned start, unsigned n)
{
    std::string out;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X", (start + i) & 0xFF);
        out += b;
    }
    return out;
}

std::vector<uint8_t> Bytes(const std::string& hex) { return Hex(hex); }

const std::string kX = Seq(0x01, 32), kY = Seq(0x41, 32);
const std::string kP256Pub = "7F49 43 86 41 04" + kX + kY;
const std::string kRsaN = "C1" + Seq(0x02, 255);  // 2048-bit modulus
const std::string kRsaPub = "7F49 82 0109 81 82 0100" + kRsaN + "82 03 010001";

class PivCosTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev = new ScriptedDevice;
        dev->AddRef();
        cos.SetDevice(dev);
    }
    void TearDown() override
    {
        cos.SetDevice(nullptr);
        dev->Release();
    }
    std::vector<std::string> SentHex() const
    {
        std::vector<std::string> out;
        for (const auto& apdu : dev->sent) {
            std::string s;
            char b[3];
            for (uint8_t c : apdu) {
                snprintf(b, sizeof b, "%02X", c);
                s += b;
            }
            out.push_back(s);
        }
        return out;
    }
    static std::vector<std::string> Norm(const std::vector<std::string>& apdus)
    {
        std::vector<std::string> out;
        for (const auto& a : apdus) {
            std::string s;
            for (char c : a)
                if (c != ' ') s += char(toupper(c));
            out.push_back(s);
        }
        return out;
    }

    ScriptedDevice* dev = nullptr;
    CPivCos cos;
};

struct OpCase {
    const char* name;
    std::vector<std::pair<std::string, uint16_t>> replies;
    std::vector<std::string> apdus;  // exactly these, in order
    KyResult expected;
    std::function<KyResult(CPivCos&)> call;
};

const uint8_t kPin6[] = {'1', '2', '3', '4', '5', '6'};
const uint8_t kPin8[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
const uint8_t kPuk[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
const uint8_t kResp8[] = {1, 2, 3, 4, 5, 6, 7, 8};

KyKeyBlob P256Blob()
{
    KyKeyBlob k{};
    k.keyType = 259;
    k.keyLen = 32;
    auto d = Bytes(Seq(0x81, 32)), x = Bytes(kX), y = Bytes(kY);
    memcpy(k.u.ecc.d, d.data(), 32);
    memcpy(k.u.ecc.X, x.data(), 32);
    memcpy(k.u.ecc.Y, y.data(), 32);
    return k;
}

KyKeyBlob Rsa1024Blob()
{
    KyKeyBlob k{};
    k.keyType = 1;
    k.keyLen = 128;
    uint8_t* parts[] = {k.u.rsa.p, k.u.rsa.q, k.u.rsa.dp, k.u.rsa.dq, k.u.rsa.qinv};
    for (unsigned i = 0; i < 5; ++i) memset(parts[i], 0x11 * (i + 1), 64);
    memset(k.u.rsa.n, 0xC7, 128);
    return k;
}

// The import data of Rsa1024Blob as the card expects it.
std::string Rsa1024ImportData()
{
    std::string d;
    for (unsigned i = 0; i < 5; ++i) {
        char h[8];
        snprintf(h, sizeof h, "%02X40", i + 1);
        d += h;
        for (int j = 0; j < 64; ++j) {
            snprintf(h, sizeof h, "%02X", 0x11 * (i + 1));
            d += h;
        }
    }
    d += "078180";
    for (int j = 0; j < 128; ++j) d += "C7";
    return d + "AA0102";
}

// PUT DATA of 600 bytes: 5C 03 5FC105 53 82 024F and 591 value bytes.
std::string PutData600()
{
    return "5C035FC10553 82 024F" + Seq(0, 591);
}

std::vector<OpCase> OperationCases()
{
    const std::string put600 = [] {
        std::string s;
        for (char c : PutData600())
            if (c != ' ') s += c;
        return s;
    }();
    const std::string rsaImport = Rsa1024ImportData();
    return {
        {"Select", {}, {"00A404000B A0000003080000100001 00"}, KY_OK, [](CPivCos& c) { return piv::Select(c); }},
        {"ResetApplication", {}, {"00FB0000 00"}, KY_OK, [](CPivCos& c) { return piv::ResetApplication(c); }},
        {"DeleteKey", {}, {"00FE009A 00"}, KY_OK, [](CPivCos& c) { return piv::DeleteKey(c, 0x9A); }},
        {"GetRandom300",
         {{Seq(0, 128), 0x9000}, {Seq(0, 128), 0x9000}, {Seq(0, 44), 0x9000}},
         {"00E8000002 0080", "00E8000002 0080", "00E8000002 002C"},
         KY_OK,
         [](CPivCos& c) {
             uint8_t out[300];
             return piv::GetRandom(c, out, sizeof out);
         }},
        {"VerifyPinSixBytes", {}, {"0020008008 313233343536 FFFF"}, KY_OK,
         [](CPivCos& c) { return piv::VerifyPin(c, 0x80, kPin6, 6); }},
        {"VerifyPuk", {}, {"0020008108 3132333435363738"}, KY_OK,
         [](CPivCos& c) { return piv::VerifyPin(c, 0x81, kPuk, 8); }},
        {"ChangePin", {}, {"0024008010 313233343536FFFF 3837363534333231"}, KY_OK,
         [](CPivCos& c) { return piv::ChangeReference(c, 0x80, kPin6, 6, kPin8, 8); }},
        {"ChangePinEqualValuesOnlyVerifies", {}, {"0020008008 313233343536FFFF"}, KY_OK,
         [](CPivCos& c) { return piv::ChangeReference(c, 0x80, kPin6, 6, kPin6, 6); }},
        {"ResetRetryCounter", {}, {"002C008010 3132333435363738 313233343536FFFF"}, KY_OK,
         [](CPivCos& c) { return piv::ResetRetryCounter(c, kPuk, 8, kPin6, 6); }},
        {"UnblockByManagementKey3Des", {}, {"00EB000014 8008 0102030405060708 8F08 313233343536FFFF"}, KY_OK,
         [](CPivCos& c) { return piv::UnblockByManagementKey(c, 0x03, kResp8, 8, kPin6, 6); }},
        {"SendResponse3Des", {}, {"0087039B0C 7C0A 8208 0102030405060708"}, KY_OK,
         [](CPivCos& c) { return piv::SendResponse(c, 0x03, kResp8, 8); }},
        {"SetManagementKeyAes128",
         {},
         {"0087039B0C 7C0A 8208 0102030405060708", "00FFFFFF13 08 9B 10 " + Seq(0x20, 16)},
         KY_OK,
         [](CPivCos& c) {
             auto key = Bytes(Seq(0x20, 16));
             return piv::SetManagementKey(c, 0x03, kResp8, 8, 0x08, key.data(), 16);
         }},
        // FIPS-197 appendix C: AES-128 and AES-256 of 00112233...EEFF.
        {"AuthManagementKeyOneStepAes128",
         {{"7C12 8110 00112233445566778899AABBCCDDEEFF", 0x9000}},
         {"0087089B04 7C028100", "00EF019B10 69C4E0D86A7B0430D8CDB78070B4C55A"},
         KY_OK,
         [](CPivCos& c) {
             auto key = Bytes(Seq(0x00, 16));
             return piv::AuthManagementKeyOneStep(c, key.data(), 16, 0x08);
         }},
        {"AuthManagementKeyOneStepAes256",
         {{"7C12 8110 00112233445566778899AABBCCDDEEFF", 0x9000}},
         {"00870C9B04 7C028100", "00EF019B10 8EA2B7CA516745BFEAFC49904B496089"},
         KY_OK,
         [](CPivCos& c) {
             auto key = Bytes(Seq(0x00, 32));
             return piv::AuthManagementKeyOneStep(c, key.data(), 32, 0x0C);
         }},
        // A management-key algorithm byte outside the table: one-step
        // authentication takes it as 3DES (openssl des-ede3 of 0011..77 under
        // 0001..17), a response to the card is 16 bytes long.
        {"AuthManagementKeyOneStepUnknownAlgorithmIs3Des",
         {{"7C0A 8108 0011223344556677", 0x9000}},
         {"0087059B04 7C028100", "00EF019B08 97A25BA82B564F4C"},
         KY_OK,
         [](CPivCos& c) {
             auto key = Bytes(Seq(0x00, 24));
             return piv::AuthManagementKeyOneStep(c, key.data(), 24, 0x05);
         }},
        {"SendResponseUnknownAlgorithmOf16Bytes", {}, {"0087059B14 7C12 8210 " + Seq(0x30, 16)}, KY_OK,
         [](CPivCos& c) {
             auto response = Bytes(Seq(0x30, 16));
             return piv::SendResponse(c, 0x05, response.data(), 16);
         }},
        {"SetManagementKeyFromUnknownAlgorithm",
         {},
         {"0087059B14 7C12 8210 " + Seq(0x30, 16), "00FFFFFF1B 03 9B 18 " + Seq(0x20, 24)},
         KY_OK,
         [](CPivCos& c) {
             auto response = Bytes(Seq(0x30, 16)), key = Bytes(Seq(0x20, 24));
             return piv::SetManagementKey(c, 0x05, response.data(), 16, 0x03, key.data(), 24);
         }},
        {"GenerateKeyP256", {{kP256Pub, 0x9000}}, {"0047009A0A AC08 800111 8100 AA0102"}, KY_OK,
         [](CPivCos& c) {
             PivPubKeyRecord r;
             return piv::GenerateKey(c, 0x9A, 0x11, &r);
         }},
        {"GenerateKeyRsa2048", {{kRsaPub, 0x9000}}, {"0047009C0D AC0B 800107 8103010001 AA0102"}, KY_OK,
         [](CPivCos& c) {
             PivPubKeyRecord r;
             return piv::GenerateKey(c, 0x9C, 0x07, &r);
         }},
        {"GenerateKeyWithPolicyP384",
         {{"7F49 63 86 61 04" + Seq(1, 96), 0x9000}},
         {"0047009D0D AC0B 800114 8100 AA0103 B00101"},
         KY_OK,
         [](CPivCos& c) {
             PivPubKeyRecord r;
             return piv::GenerateKeyWithPolicy(c, 0x9D, 0x14, 0x03, 0x01, &r);
         }},
        {"GenerateKeyWithPolicyRsa", {{kRsaPub, 0x9000}}, {"00470082 10 AC0E 800107 8103010001 AA0101 B00102"},
         KY_OK,
         [](CPivCos& c) {
             PivPubKeyRecord r;
             return piv::GenerateKeyWithPolicy(c, 0x82, 0x07, 0x01, 0x02, &r);
         }},
        {"ImportKeyP256", {}, {"00FE119E68 0620" + Seq(0x81, 32) + "0741 04" + kX + kY + "AA0102"}, KY_OK,
         [](CPivCos& c) {
             KyKeyBlob k = P256Blob();
             return piv::ImportKey(c, 0x9E, 0x11, &k);
         }},
        {"ImportKeyRsa1024Chained",
         {},
         {"10FE069AFF" + rsaImport.substr(0, 510), "00FE069AD1" + rsaImport.substr(510)},
         KY_OK,
         [](CPivCos& c) {
             KyKeyBlob k = Rsa1024Blob();
             return piv::ImportKey(c, 0x9A, 0x06, &k);
         }},
        {"ImportKeyWithPolicyP256",
         {},
         {"00FE1195 6B 0620" + Seq(0x81, 32) + "0741 04" + kX + kY + "AA0101 B00101"},
         KY_OK,
         [](CPivCos& c) {
             KyKeyBlob k = P256Blob();
             return piv::ImportKeyWithPolicy(c, 0x95, 0x11, &k, 1, 1);
         }},
        {"PrivateKeyOperationP256",
         {{"7C 4A 82 48 3046 0221 00" + Seq(0x90, 32) + "0221 00" + Seq(0xA0, 32), 0x9000}},
         {"0087119A26 7C24 8200 8120" + Seq(0x30, 32)},
         KY_OK,
         [](CPivCos& c) {
             auto in = Bytes(Seq(0x30, 32));
             uint8_t out[64];
             uint32_t len = sizeof out;
             KyResult r = piv::PrivateKeyOperation(c, 0x9A, 0x11, in.data(), 32, out, &len);
             EXPECT_EQ(std::vector<uint8_t>(out, out + len), Bytes(Seq(0x90, 32) + Seq(0xA0, 32)));
             return r;
         }},
        {"PrivateKeyOperationRsa1024",
         {{"7C 81 83 82 81 80" + Seq(0x40, 128), 0x9000}},
         {"0087069C88 7C8185 8200 818180" + Seq(0x50, 128)},
         KY_OK,
         [](CPivCos& c) {
             auto in = Bytes(Seq(0x50, 128));
             uint8_t out[128];
             uint32_t len = sizeof out;
             KyResult r = piv::PrivateKeyOperation(c, 0x9C, 0x06, in.data(), 128, out, &len);
             EXPECT_EQ(std::vector<uint8_t>(out, out + len), Bytes(Seq(0x40, 128)));
             return r;
         }},
        {"EcdhP256",
         {{"7C22 8220" + Seq(0x70, 32), 0x9000}},
         {"0087119D47 7C45 8200 8541 04" + kX + kY},
         KY_OK,
         [](CPivCos& c) {
             auto point = Bytes(kX + kY);
             uint8_t out[32];
             uint32_t len = sizeof out;
             KyResult r = piv::Ecdh(c, 0x9D, 0x11, point.data(), 64, out, &len);
             EXPECT_EQ(std::vector<uint8_t>(out, out + len), Bytes(Seq(0x70, 32)));
             return r;
         }},
        {"GetData", {{"5304 01020304", 0x9000}}, {"00CB3FFF05 5C035FC105 00"}, KY_OK,
         [](CPivCos& c) {
             uint8_t out[4];
             uint32_t len = sizeof out;
             KyResult r = piv::GetData(c, 0x5FC105, out, &len);
             EXPECT_EQ(std::vector<uint8_t>(out, out + len), Bytes("01020304"));
             return r;
         }},
        {"GetDataDiscovery", {{"7E02 4F00", 0x9000}}, {"00CB3FFF03 5C017E 00"}, KY_OK,
         [](CPivCos& c) {
             uint8_t out[8];
             uint32_t len = sizeof out;
             return piv::GetData(c, 0x7E, out, &len);
         }},
        {"PutData600BytesChained",
         {{"", 0x9000}, {"", 0x9000}, {"", 0x9000}},
         {"10DB3FFFFF" + put600.substr(0, 510), "10DB3FFFFF" + put600.substr(510, 510),
          "00DB3FFF5A" + put600.substr(1020)},
         KY_OK,
         [](CPivCos& c) {
             auto v = Bytes(Seq(0, 591));
             return piv::PutData(c, 0x5FC105, v.data(), 591);
         }},
        {"PutDataDiscoveryObject", {}, {"00DB3FFF04 7E02AABB"}, KY_OK,
         [](CPivCos& c) {
             auto v = Bytes("AABB");
             return piv::PutData(c, 0x7E, v.data(), 2);
         }},
        {"PutDataBiometricGroup", {}, {"00DB3FFF05 7F6102AABB"}, KY_OK,
         [](CPivCos& c) {
             auto v = Bytes("AABB");
             return piv::PutData(c, 0x7F61, v.data(), 2);
         }},
        {"PutWrappedObject", {}, {"00DB3FFF0C 5C035FFF10 5305 8103010203"}, KY_OK,
         [](CPivCos& c) {
             auto v = Bytes("010203");
             return piv::PutWrappedObject(c, 0x5FFF10, v.data(), 3);
         }},
        {"GetWrappedObject", {{"5307 8103010203 0200", 0x9000}}, {"00CB3FFF05 5C035FFF10 00"}, KY_OK,
         [](CPivCos& c) {
             uint8_t out[3];
             uint32_t len = sizeof out;
             KyResult r = piv::GetWrappedObject(c, 0x5FFF10, out, &len);
             EXPECT_EQ(std::vector<uint8_t>(out, out + len), Bytes("010203"));
             return r;
         }},
        {"GetObjectInfo", {{"0003", 0x9000}}, {"00E9000008 5C035FFF40 1D0108"}, KY_OK,
         [](CPivCos& c) {
             uint8_t out[8];
             uint32_t len = sizeof out;
             KyResult r = piv::GetObjectInfo(c, 0x5FFF40, 8, out, &len);
             EXPECT_EQ(std::vector<uint8_t>(out, out + len), Bytes("0003"));
             return r;
         }},
        {"IsObjectInfoZero", {{"00", 0x9000}}, {"00E9000008 5C035FFF68 1D0101"}, KY_OK,
         [](CPivCos& c) {
             bool zero = false;
             KyResult r = piv::IsObjectInfoZero(c, 0x5FFF68, &zero);
             EXPECT_TRUE(zero);
             return r;
         }},
        {"GetVendorFlag", {{"01", 0x9000}}, {"00EE0200 00"}, KY_OK,
         [](CPivCos& c) {
             bool flag = false;
             KyResult r = piv::GetVendorFlag(c, &flag);
             EXPECT_TRUE(flag);
             return r;
         }},
        {"GetPinStatusNotVerified", {{"", 0x63C3}}, {"00200080 00"}, KY_OK,
         [](CPivCos& c) {
             bool verified = true;
             KyResult r = piv::GetPinStatus(c, 0x80, &verified);
             EXPECT_FALSE(verified);
             return r;
         }},
        {"GetPinStatusPukBlocked", {{"", 0x6983}}, {"00200081 00"}, KY_OK,
         [](CPivCos& c) {
             bool verified = true;
             KyResult r = piv::GetPinStatus(c, 0x81, &verified);
             EXPECT_FALSE(verified);
             return r;
         }},
        {"GetPinStatusManagementKey", {{"01", 0x9000}}, {"00EE0100 00"}, KY_OK,
         [](CPivCos& c) {
             bool verified = false;
             KyResult r = piv::GetPinStatus(c, 0x9B, &verified);
             EXPECT_TRUE(verified);
             return r;
         }},
        {"GetPinMetadataPin", {{"050101 06020305", 0x9000}}, {"00F70080 00"}, KY_OK,
         [](CPivCos& c) {
             PivPinMetadata m{};
             KyResult r = piv::GetPinMetadata(c, 0x80, &m);
             EXPECT_TRUE(m.isDefault);
             EXPECT_EQ(m.remaining, 3);
             EXPECT_EQ(m.maximum, 5);
             return r;
         }},
        {"GetPinMetadataManagementKey", {{"010103 050100", 0x9000}}, {"00F7009B 00"}, KY_OK,
         [](CPivCos& c) {
             PivPinMetadata m{};
             KyResult r = piv::GetPinMetadata(c, 0x9B, &m);
             EXPECT_FALSE(m.isDefault);
             EXPECT_EQ(m.remaining, -1);
             EXPECT_EQ(m.maximum, -1);
             return r;
         }},
        {"GetMetadataRaw", {{"010103 050100", 0x9000}}, {"00F7009B 00"}, KY_OK,
         [](CPivCos& c) {
             uint8_t out[6];
             uint32_t len = sizeof out;
             KyResult r = piv::GetMetadataRaw(c, 0x9B, out, &len);
             EXPECT_EQ(std::vector<uint8_t>(out, out + len), Bytes("010103050100"));
             return r;
         }},
        {"GetKeyMetadata", {{"010111 02020102 030102 0443 8641 04" + kX + kY, 0x9000}}, {"00F7009A 00"}, KY_OK,
         [](CPivCos& c) {
             PivKeyMetadata m{};
             KyResult r = piv::GetKeyMetadata(c, 0x9A, &m);
             EXPECT_EQ(m.alg, 0x11);
             EXPECT_EQ(m.pinPolicy, 1);
             EXPECT_EQ(m.touchPolicy, 2);
             EXPECT_EQ(m.origin, 2);
             EXPECT_EQ(uint32_t(m.publicKey.keyType), 259u);
             EXPECT_EQ(std::vector<uint8_t>(m.publicKey.key, m.publicKey.key + m.publicKey.keyBytes),
                       Bytes(kX + kY));
             return r;
         }},
        {"ReadCardGuid",
         {{"5339 3019" + Seq(0xD0, 25) + "3410" + Seq(0xA0, 16) + "3508 3230333030313031 FE00", 0x9000}},
         {"00CB3FFF05 5C035FC102 00"},
         KY_OK,
         [](CPivCos& c) {
             uint8_t out[16];
             uint32_t len = sizeof out;
             KyResult r = piv::ReadCardGuid(c, out, &len);
             EXPECT_EQ(std::vector<uint8_t>(out, out + len), Bytes(Seq(0xA0, 16)));
             return r;
         }},
        {"WriteCardGuid",
         {{"5339 3019" + Seq(0xD0, 25) + "3410" + Seq(0xA0, 16) + "3508 3230333030313031 FE00", 0x9000}},
         {"00CB3FFF05 5C035FC102 00",
          "00DB3FFF40 5C035FC102 5339 3019" + Seq(0xD0, 25) + "3410" + Seq(0x10, 16) + "3508 3230333030313031 FE00"},
         KY_OK,
         [](CPivCos& c) {
             auto guid = Bytes(Seq(0x10, 16));
             return piv::WriteCardGuid(c, guid.data(), 16);
         }},
        // Logouts: the header alone.
        {"LogoutPin", {}, {"0020FF80"}, KY_OK, [](CPivCos& c) { return piv::Logout(c, 0x80); }},
        {"LogoutPuk", {}, {"0020FF81"}, KY_OK, [](CPivCos& c) { return piv::Logout(c, 0x81); }},
        {"LogoutManagementKey", {}, {"00EE0000"}, KY_OK, [](CPivCos& c) { return piv::Logout(c, 0x9B); }},
        {"PutManagementKeyAes256", {}, {"00FFFFFF23 0C 9B 20 " + Seq(0x40, 32)}, KY_OK,
         [](CPivCos& c) {
             auto key = Bytes(Seq(0x40, 32));
             return piv::PutManagementKey(c, 0x0C, key.data(), 32);
         }},
        {"PutManagementKeyRefusedIsASecurityStatus", {{"", 0x6982}}, {"00FFFFFF1B 03 9B 18 " + Seq(0x40, 24)},
         KY_ERR_SECURITY_STATUS,
         [](CPivCos& c) {
             auto key = Bytes(Seq(0x40, 24));
             return piv::PutManagementKey(c, 0x03, key.data(), 24);
         }},
        {"GetVendorInfo", {{Seq(0xA0, 25), 0x9000}}, {"80330000 02 BB00"}, KY_OK,
         [](CPivCos& c) {
             KyWipedBytes answer;
             KyResult r = piv::GetVendorInfo(c, &answer);
             EXPECT_EQ(answer, Bytes(Seq(0xA0, 25)));
             return r;
         }},
        {"GetDefaultCredentials", {{"00 0102 0203 0304", 0x9000}}, {"00CBA6D3 01 00"}, KY_OK,
         [](CPivCos& c) {
             KyWipedBytes answer;
             KyResult r = piv::GetDefaultCredentials(c, &answer);
             EXPECT_EQ(answer, Bytes("00 0102 0203 0304"));
             return r;
         }},
        {"GetDeviceInfoRecord", {{"504956020120250904", 0x9000}}, {"005C0000 00"}, KY_OK,
         [](CPivCos& c) {
             KyWipedBytes record;
             KyResult r = piv::GetDeviceInfoRecord(c, &record);
             EXPECT_EQ(record, Bytes("504956020120250904"));
             return r;
         }},
        // The fingerprint reference 96; status words come back as they are.
        {"BioStartVerify", {{"", 0x9100}}, {"00200096 02 0100"}, KY_ERR_CARD_SW | 0x9100,
         [](CPivCos& c) {
             KyWipedBytes answer;
             return piv::BioStartVerify(c, &answer);
         }},
        {"BioPoll", {{Seq(0x10, 16), 0x9000}}, {"80110000 00"}, KY_OK,
         [](CPivCos& c) {
             KyWipedBytes answer;
             KyResult r = piv::BioPoll(c, &answer);
             EXPECT_EQ(answer, Bytes(Seq(0x10, 16))) << "the session data";
             return r;
         }},
        {"BioCancel", {}, {"80570500 00"}, KY_OK, [](CPivCos& c) { return piv::BioCancel(c); }},
        {"BioVerifySessionData", {}, {"00200096 12 0410" + Seq(0x10, 16)}, KY_OK,
         [](CPivCos& c) {
             auto data = Bytes(Seq(0x10, 16));
             return piv::BioVerifySessionData(c, data.data(), 16);
         }},
        {"BioReferenceStatus", {{"01", 0x9000}}, {"00200096 00"}, KY_OK,
         [](CPivCos& c) {
             KyWipedBytes answer;
             KyResult r = piv::BioReferenceStatus(c, &answer);
             EXPECT_EQ(answer, Bytes("01"));
             return r;
         }},
        {"BioGetState", {{"070801", 0x9000}}, {"80F70096 00"}, KY_OK,
         [](CPivCos& c) {
             KyWipedBytes answer;
             KyResult r = piv::BioGetState(c, &answer);
             EXPECT_EQ(answer, Bytes("070801"));
             return r;
         }},
        {"BioSetStateOn", {}, {"00200096 0B 0309 01 31323334 FFFFFFFF"}, KY_OK,
         [](CPivCos& c) {
             const uint8_t pin[] = {'1', '2', '3', '4'};
             return piv::BioSetState(c, true, pin, 4);
         }},
        {"BioSetStateOff", {}, {"00200096 0B 0309 00 3132333435363738"}, KY_OK,
         [](CPivCos& c) { return piv::BioSetState(c, false, kPuk, 8); }},
        {"TransmitRawKeepsTheStatusWord", {{"", 0x6A82}}, {"80330000 02 BB00"}, KY_ERR_CARD_SW | 0x6A82,
         [](CPivCos& c) {
             auto apdu = Bytes("8033000002BB00");
             uint8_t out[64];
             uint32_t len = sizeof out;
             return piv::TransmitRaw(c, apdu.data(), uint32_t(apdu.size()), out, &len);
         }},
    };
}

TEST_F(PivCosTest, EveryOperationSendsTheExactApdus)
{
    for (const OpCase& c : OperationCases()) {
        SCOPED_TRACE(c.name);
        dev->sent.clear();
        dev->replies.clear();
        for (const auto& reply : c.replies) dev->Script(reply.first, reply.second);
        EXPECT_EQ(c.call(cos), c.expected);
        EXPECT_EQ(SentHex(), Norm(c.apdus));
    }
}

struct RefusalCase {
    const char* name;
    KyResult expected;
    std::function<KyResult(CPivCos&)> call;
};

TEST_F(PivCosTest, ArgumentsOutsideTheRulesAreRefusedBeforeAnyApdu)
{
    const uint8_t pin9[9] = {};
    std::vector<uint8_t> key24(24), key16(16), big(6200), point(64), in(32);
    KyKeyBlob rsa = Rsa1024Blob();
    uint8_t out[64];
    uint32_t outLen = sizeof out;
    PivPubKeyRecord record;
    const RefusalCase cases[] = {
        {"VerifyPinFiveBytes", KY_ERR_PARAM, [&](CPivCos& c) { return piv::VerifyPin(c, 0x80, kPin6, 5); }},
        {"VerifyPinNineBytes", KY_ERR_PARAM, [&](CPivCos& c) { return piv::VerifyPin(c, 0x80, pin9, 9); }},
        {"VerifyPukSixBytes", KY_ERR_PARAM, [&](CPivCos& c) { return piv::VerifyPin(c, 0x81, kPin6, 6); }},
        {"VerifyOtherReference", KY_ERR_PARAM, [&](CPivCos& c) { return piv::VerifyPin(c, 0x9B, kPuk, 8); }},
        {"ChangePukToSixBytes", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::ChangeReference(c, 0x81, kPuk, 8, kPin6, 6); }},
        {"ResetRetryCounterShortPuk", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::ResetRetryCounter(c, kPin6, 6, kPin6, 6); }},
        {"UnblockResponseOfWrongLength", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::UnblockByManagementKey(c, 0x08, kResp8, 8, kPin6, 6); }},
        {"SendResponseOfWrongLength", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::SendResponse(c, 0x0C, kResp8, 8); }},
        {"OneStepAes128With24Bytes", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::AuthManagementKeyOneStep(c, key24.data(), 24, 0x08); }},
        {"OneStepAes256With24Bytes", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::AuthManagementKeyOneStep(c, key24.data(), 24, 0x0C); }},
        {"OneStep3DesWith16Bytes", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::AuthManagementKeyOneStep(c, key16.data(), 16, 0x03); }},
        {"SetManagementKeyAes256With24Bytes", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::SetManagementKey(c, 0x03, kResp8, 8, 0x0C, key24.data(), 24); }},
        {"SetManagementKeyUnknownAlgorithm", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::SetManagementKey(c, 0x03, kResp8, 8, 0x05, key24.data(), 24); }},
        {"UnblockUnknownAlgorithm", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::UnblockByManagementKey(c, 0x05, key16.data(), 16, kPin6, 6); }},
        {"SendResponseUnknownAlgorithmOf8Bytes", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::SendResponse(c, 0x05, kResp8, 8); }},
        {"OneStepUnknownAlgorithmWith16Bytes", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::AuthManagementKeyOneStep(c, key16.data(), 16, 0x05); }},
        {"SetManagementKeyFromUnknownAlgorithmWith8Bytes", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::SetManagementKey(c, 0x05, kResp8, 8, 0x03, key24.data(), 24); }},
        {"GenerateInManagementKeySlot", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::GenerateKey(c, 0x9B, 0x11, &record); }},
        {"GenerateInSlot96", KY_ERR_PARAM, [&](CPivCos& c) { return piv::GenerateKey(c, 0x96, 0x11, &record); }},
        {"GenerateUnknownAlgorithm", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::GenerateKey(c, 0x9A, 0x12, &record); }},
        {"GenerateAlgorithm04", KY_ERR_PARAM, [&](CPivCos& c) { return piv::GenerateKey(c, 0x9A, 0x04, &record); }},
        {"ImportBlobOfOtherSize", KY_ERR_PARAM, [&](CPivCos& c) { return piv::ImportKey(c, 0x9A, 0x07, &rsa); }},
        {"ImportBlobOfOtherType", KY_ERR_PARAM, [&](CPivCos& c) { return piv::ImportKey(c, 0x9A, 0x11, &rsa); }},
        {"DeleteOtherSlot", KY_ERR_PARAM, [&](CPivCos& c) { return piv::DeleteKey(c, 0x80); }},
        {"SignInputOfWrongSize", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::PrivateKeyOperation(c, 0x9A, 0x14, in.data(), 32, out, &outLen); }},
        {"EcdhWithRsa", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::Ecdh(c, 0x9A, 0x07, point.data(), 64, out, &outLen); }},
        {"EcdhPointOfWrongSize", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::Ecdh(c, 0x9A, 0x11, point.data(), 63, out, &outLen); }},
        {"PutDataBeyond6144", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::PutData(c, 0x5FC105, big.data(), 6145); }},
        {"SelfTaggedBeyond6144", KY_ERR_PARAM, [&](CPivCos& c) { return piv::PutData(c, 0x7E, big.data(), 6145); }},
        {"ObjectInfoFourByteTag", KY_ERR_INVALID_ARG,
         [&](CPivCos& c) { return piv::GetObjectInfo(c, 0x5FC10501, 1, out, &outLen); }},
        {"PinMetadataOfKeySlot", KY_ERR_PARAM, [&](CPivCos& c) {
             PivPinMetadata m;
             return piv::GetPinMetadata(c, 0x9A, &m);
         }},
        {"PinStatusOfKeySlot", KY_ERR_PARAM, [&](CPivCos& c) {
             bool v;
             return piv::GetPinStatus(c, 0x9A, &v);
         }},
        {"KeyMetadataOfPin", KY_ERR_PARAM, [&](CPivCos& c) {
             PivKeyMetadata m;
             return piv::GetKeyMetadata(c, 0x80, &m);
         }},
        {"WriteGuidOf15Bytes", KY_ERR_PARAM, [&](CPivCos& c) { return piv::WriteCardGuid(c, out, 15); }},
        {"LogoutOfKeySlot", KY_ERR_PARAM, [&](CPivCos& c) { return piv::Logout(c, 0x9A); }},
        {"PutManagementKeyWithoutKey", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::PutManagementKey(c, 0x0C, nullptr, 32); }},
        {"PutManagementKeyBeyondOneApdu", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::PutManagementKey(c, 0x0C, big.data(), 253); }},
        {"VendorInfoWithoutAnswer", KY_ERR_PARAM, [&](CPivCos& c) { return piv::GetVendorInfo(c, nullptr); }},
        {"DefaultsWithoutAnswer", KY_ERR_PARAM, [&](CPivCos& c) { return piv::GetDefaultCredentials(c, nullptr); }},
        {"DeviceRecordWithoutAnswer", KY_ERR_PARAM, [&](CPivCos& c) { return piv::GetDeviceInfoRecord(c, nullptr); }},
        {"SessionDataBeyondOneApdu", KY_ERR_PARAM,
         [&](CPivCos& c) { return piv::BioVerifySessionData(c, big.data(), 254); }},
        {"SessionDataMissing", KY_ERR_PARAM, [&](CPivCos& c) { return piv::BioVerifySessionData(c, nullptr, 16); }},
        {"BioStatePinOfNineBytes", KY_ERR_PARAM, [&](CPivCos& c) { return piv::BioSetState(c, true, pin9, 9); }},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        dev->sent.clear();
        EXPECT_EQ(c.call(cos), c.expected);
        EXPECT_TRUE(dev->sent.empty());
    }
}

// The card holds 6144 bytes of value; 5C 03 tag and 53 82 1800 come on top.
TEST_F(PivCosTest, PutDataOfAnObjectOfExactly6144BytesIsSent)
{
    std::vector<uint8_t> value(6144, 0x6B);
    EXPECT_EQ(piv::PutData(cos, 0x5FC105, value.data(), uint32_t(value.size())), KY_OK);
    ASSERT_EQ(dev->sent.size(), 25u);  // 24 pieces of 255 and the last 33 bytes
    EXPECT_EQ(std::vector<uint8_t>(dev->sent[0].begin(), dev->sent[0].begin() + 14),
              Hex("10DB3FFFFF 5C035FC105 53821800"));
    EXPECT_EQ(dev->sent.back()[4], 33);
}

TEST_F(PivCosTest, AChainedPieceThatFailsEndsTheCommand)
{
    dev->Script("", 0x9000);
    dev->Script("", 0x6A84);
    std::vector<uint8_t> value(591);
    EXPECT_EQ(piv::PutData(cos, 0x5FC105, value.data(), 591), KY_ERR_CARD_FULL);
    EXPECT_EQ(dev->sent.size(), 2u);
}

// A vendor command, a logout or a command of the fingerprint reference takes
// a refusal as the card's own: sent once, with no SELECT. Any other command
// that another applet seems to have refused goes once more after a SELECT.
TEST_F(PivCosTest, ACommandTakingItsOwnAnswerGoesOnce)
{
    KyWipedBytes answer;
    const struct {
        const char* name;
        uint16_t sw;
        std::function<KyResult(CPivCos&)> call;
        size_t sent;  // commands on the wire
    } cases[] = {
        {"GetVendorInfo", 0x6D00, [&](CPivCos& c) { return piv::GetVendorInfo(c, &answer); }, 1},
        {"GetDefaultCredentials", 0x6E00, [&](CPivCos& c) { return piv::GetDefaultCredentials(c, &answer); }, 1},
        {"GetDeviceInfoRecord", 0x6D00, [&](CPivCos& c) { return piv::GetDeviceInfoRecord(c, &answer); }, 1},
        {"LogoutPin", 0x6A86, [](CPivCos& c) { return piv::Logout(c, 0x80); }, 1},
        {"LogoutManagementKey", 0x6D00, [](CPivCos& c) { return piv::Logout(c, 0x9B); }, 1},
        {"BioReferenceStatus", 0x6A86, [&](CPivCos& c) { return piv::BioReferenceStatus(c, &answer); }, 1},
        {"BioPoll", 0x6D00, [&](CPivCos& c) { return piv::BioPoll(c, &answer); }, 1},
        {"PutManagementKey", 0x6D00,
         [](CPivCos& c) {
             std::vector<uint8_t> key(24, 0x11);
             return piv::PutManagementKey(c, 0x03, key.data(), 24);
         },
         1},
        // GET DATA of the device's record, and VERIFY's status: SELECT and once more.
        {"GetDeviceInfo", 0x6D00,
         [](CPivCos& c) {
             PivDeviceInfo info;
             return piv::GetDeviceInfo(c, &info);
         },
         3},
        {"GetPinStatus", 0x6A86,
         [](CPivCos& c) {
             bool verified;
             return piv::GetPinStatus(c, 0x80, &verified);
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->sent.clear();
        dev->replies.clear();
        dev->Script("", c.sw);
        dev->Script("", 0x9000);  // a SELECT, if one comes
        dev->Script("", c.sw);
        EXPECT_NE(c.call(cos), KY_OK);
        EXPECT_EQ(dev->sent.size(), c.sent);
    }
}

// The answer a vendor command, a logout or the key change takes: 4096 bytes
// of vendor information or of a fingerprint command's answer, 6144 of the
// default credentials or device record, 16 of a logout or key change.
TEST_F(PivCosTest, EachCommandTakesAnAnswerUpToItsRoom)
{
    KyWipedBytes answer;
    const std::vector<uint8_t> key(24, 0x11);
    const struct {
        const char* name;
        uint32_t room;
        std::function<KyResult(CPivCos&)> call;
    } cases[] = {
        {"GetVendorInfo", 4096, [&](CPivCos& c) { return piv::GetVendorInfo(c, &answer); }},
        {"GetDefaultCredentials", 6144, [&](CPivCos& c) { return piv::GetDefaultCredentials(c, &answer); }},
        {"GetDeviceInfoRecord", 6144, [&](CPivCos& c) { return piv::GetDeviceInfoRecord(c, &answer); }},
        {"BioPoll", 4096, [&](CPivCos& c) { return piv::BioPoll(c, &answer); }},
        {"Logout", 16, [](CPivCos& c) { return piv::Logout(c, 0x80); }},
        {"PutManagementKey", 16, [&](CPivCos& c) { return piv::PutManagementKey(c, 0x03, key.data(), 24); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->replies.clear();
        dev->Script(std::vector<uint8_t>(c.room, 0x5A));
        dev->Script(std::vector<uint8_t>(c.room + 1, 0x5A));
        EXPECT_EQ(c.call(cos), KY_OK);
        EXPECT_EQ(c.call(cos), KY_ERR_BUFFER_TOO_SMALL);
    }
}

TEST_F(PivCosTest, WithoutADeviceNothingIsSent)
{
    cos.SetDevice(nullptr);
    EXPECT_EQ(piv::Select(cos), KY_ERR_NO_DEVICE);
    uint8_t apdu[5] = {0, 0xA4, 4, 0, 0}, out[4];
    uint32_t len = sizeof out;
    EXPECT_EQ(piv::TransmitRaw(cos, apdu, 5, out, &len), KY_ERR_NO_DEVICE);
}

TEST_F(PivCosTest, TheCosHoldsOneReferenceAndEachCommandGivesItsOwnBack)
{
    dev->AddRef();  // a count of 3: the test, the cos and this probe
    uint32_t before = dev->Release();
    EXPECT_EQ(piv::Select(cos), KY_OK);
    dev->AddRef();
    EXPECT_EQ(dev->Release(), before);
    EXPECT_EQ(before, 2u);
}

struct SwCase {
    uint16_t sw;
    KyResult normal;
    KyResult auth;
};

TEST(PivStatusWords, OneMapWithItsAuthenticationMode)
{
    const SwCase cases[] = {
        {0x63C1, 0xE06163C1, 0xE06163C1}, {0x63C2, 0xE06163C2, 0xE06163C2},
        {0x63C0, KY_ERR_PIN_BLOCKED, KY_ERR_PIN_BLOCKED}, {0x6983, KY_ERR_PIN_BLOCKED, KY_ERR_PIN_BLOCKED},
        {0x6300, KY_ERR_AUTH_FAILED, KY_ERR_AUTH_FAILED}, {0x6982, KY_ERR_SECURITY_STATUS, KY_ERR_AUTH_FAILED},
        {0x6A80, KY_ERR_INVALID_ARG, KY_ERR_INVALID_ARG}, {0x6A86, KY_ERR_INVALID_ARG, KY_ERR_INVALID_ARG},
        {0x6A81, KY_ERR_NOT_SUPPORTED, KY_ERR_NOT_SUPPORTED}, {0x6A82, KY_ERR_FILE_NOT_FOUND, KY_ERR_FILE_NOT_FOUND},
        {0x6A84, KY_ERR_CARD_FULL, KY_ERR_CARD_FULL}, {0x6A88, KY_ERR_REF_NOT_FOUND, KY_ERR_REF_NOT_FOUND},
        {0x6D00, 0xE0616D00, 0xE0616D00},
    };
    for (const SwCase& c : cases) {
        SCOPED_TRACE(c.sw);
        EXPECT_EQ(PivMapStatus(KY_ERR_CARD_SW | c.sw, PivSwMode::Normal), c.normal);
        EXPECT_EQ(PivMapStatus(KY_ERR_CARD_SW | c.sw, PivSwMode::Auth), c.auth);
    }
    EXPECT_EQ(PivMapStatus(KY_ERR_BUSY_TIMEOUT, PivSwMode::Normal), KY_ERR_BUSY_TIMEOUT);
    EXPECT_EQ(PivMapStatus(KY_ERR_BAD_DATA, PivSwMode::Auth), KY_ERR_BAD_DATA);
}

// The mode follows the operation: 6982 after VERIFY is a security status,
// after the management key's response a failed authentication.
TEST_F(PivCosTest, OperationsMapStatusWordsInTheirMode)
{
    dev->Script("", 0x63C1);
    EXPECT_EQ(piv::VerifyPin(cos, 0x80, kPin6, 6), 0xE06163C1u);
    dev->Script("", 0x63C0);
    EXPECT_EQ(piv::VerifyPin(cos, 0x80, kPin6, 6), KY_ERR_PIN_BLOCKED);
    dev->Script("", 0x6982);
    EXPECT_EQ(piv::VerifyPin(cos, 0x80, kPin6, 6), KY_ERR_SECURITY_STATUS);
    dev->Script("", 0x6982);
    EXPECT_EQ(piv::SendResponse(cos, 0x03, kResp8, 8), KY_ERR_AUTH_FAILED);
    dev->Script("", 0x6982);
    EXPECT_EQ(piv::UnblockByManagementKey(cos, 0x03, kResp8, 8, kPin6, 6), KY_ERR_AUTH_FAILED);
    dev->Script("", 0x6982);
    uint8_t out[32];
    uint32_t len = sizeof out;
    EXPECT_EQ(piv::GetData(cos, 0x5FC105, out, &len), KY_ERR_SECURITY_STATUS);
    dev->Script("", 0x6A82);
    EXPECT_EQ(piv::GetData(cos, 0x5FC105, out, &len), KY_ERR_FILE_NOT_FOUND);
    dev->Script("7C12 8110 00112233445566778899AABBCCDDEEFF");
    dev->Script("", 0x6982);
    std::vector<uint8_t> key(16);
    EXPECT_EQ(piv::AuthManagementKeyOneStep(cos, key.data(), 16, 0x08), KY_ERR_AUTH_FAILED);
    // The one-step authentication is one authentication from its witness on.
    dev->Script("", 0x6982);
    EXPECT_EQ(piv::AuthManagementKeyOneStep(cos, key.data(), 16, 0x08), KY_ERR_AUTH_FAILED);
    // A witness asked for on its own is an ordinary command.
    dev->Script("", 0x6982);
    uint8_t witness[16];
    uint32_t witnessLen = sizeof witness;
    EXPECT_EQ(piv::GetWitness(cos, 0x08, witness, &witnessLen), KY_ERR_SECURITY_STATUS);
}

// Which stamp of the shared block a command moves: the content stamp for
// what may change stored objects, keys or PINs; the auth stamp for a
// logout, which changes nothing stored (so the public answers every
// process keeps stay good).
TEST(PivStamps, ALogoutMovesTheAuthStampAlone)
{
    const struct {
        std::vector<uint8_t> apdu;
        KyResult result;
        bool content, login;
    } cases[] = {
        {{0x00, 0x20, 0xFF, 0x80}, KY_OK, false, true},                      // the user PIN's logout
        {{0x00, 0x20, 0xFF, 0x81}, KY_OK, false, true},                      // the PUK's
        {{0x00, 0xEE, 0x00, 0x00}, KY_OK, false, true},                      // the management key's
        {{0x00, 0x20, 0x00, 0x80, 0x00}, KY_OK, false, false},               // status query
        {{0x00, 0x20, 0x00, 0x80, 0x08, 1, 2, 3, 4, 5, 6, 0xFF, 0xFF}, KY_OK, false, false},  // a good PIN
        {{0x00, 0x20, 0x00, 0x80, 0x08, 1, 2, 3, 4, 5, 6, 0xFF, 0xFF}, 0xE06163C2u, true, false},  // a try gone
        {{0x00, 0xEE, 0x01, 0x00}, KY_OK, false, false},                     // status bytes
        {{0x00, 0xDB, 0x3F, 0xFF, 0x01, 0x00}, KY_OK, true, false},          // PUT DATA
        {{0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xFF, 0x04}, KY_OK, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.apdu));
        EXPECT_EQ(PivCommandChangesCard(c.apdu.data(), uint32_t(c.apdu.size()), c.result), c.content);
        EXPECT_EQ(PivCommandEndsLogin(c.apdu.data(), uint32_t(c.apdu.size())), c.login);
    }
    // Through the command layer: the stamps in a block as two processes share it.
    uint8_t stamps[16] = {};
    CPivCos cos;
    cos.SetChangeStamp(stamps);
    cos.SetAuthStamp(stamps + 8);
    for (const auto& c : cases) cos.NoteCommand(c.apdu.data(), uint32_t(c.apdu.size()), c.result);
    EXPECT_EQ(cos.ChangeStamp(), 2u);
    EXPECT_EQ(cos.AuthStamp(), 3u);
}

TEST(PivKeySlotTable, TwentyFourRowsInTheirOrder)
{
    struct Row {
        uint8_t ref;
        uint32_t spec, cert, v0, v1, v2;
    };
    const Row fixed[] = {
        {0x9A, 1, 0x5FC105, 0x5FFF10, 0x5FFF50, 0x5FFF28},
        {0x9C, 2, 0x5FC10A, 0x5FFF11, 0x5FFF51, 0x5FFF29},
        {0x9D, 3, 0x5FC10B, 0x5FFF12, 0x5FFF52, 0x5FFF2A},
        {0x9E, 1, 0x5FC101, 0x5FFF13, 0x5FFF53, 0x5FFF2B},
        {0x82, 3, 0x5FC10D, 0x5FFF14, 0x5FFF54, 0x5FFF2C},
        {0x8C, 3, 0x5FC117, 0x5FFF1E, 0x5FFF5E, 0x5FFF36},
        {0x95, 3, 0x5FC120, 0x5FFF27, 0x5FFF67, 0x5FFF3F},
    };
    const PivKeySlot* slots = PivKeySlots();
    for (const Row& row : fixed) {
        SCOPED_TRACE(row.ref);
        const PivKeySlot* s = PivFindKeySlot(row.ref);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->keySpec, row.spec);
        EXPECT_EQ(s->certObject, row.cert);
        EXPECT_EQ(s->vendorObjects[0], row.v0);
        EXPECT_EQ(s->vendorObjects[1], row.v1);
        EXPECT_EQ(s->vendorObjects[2], row.v2);
    }
    const uint8_t order[4] = {0x9A, 0x9C, 0x9D, 0x9E};
    for (unsigned i = 0; i < PIV_KEY_SLOT_COUNT; ++i)
        EXPECT_EQ(slots[i].keyRef, i < 4 ? order[i] : 0x82 + (i - 4));
    for (uint8_t ref : {0x80, 0x81, 0x9B, 0x96, 0x9F, 0x00})
        EXPECT_EQ(PivFindKeySlot(ref), nullptr) << int(ref);
}

// The asymmetric algorithms: each byte's key, and the byte a key of a type
// and size is made with (a curve is named by its type alone).
TEST(PivKeyAlgTable, EachAlgorithmAndTheAlgorithmOfAKey)
{
    struct Row {
        uint8_t alg;
        uint32_t keyType, size;
    };
    const Row rows[] = {{0x06, 1, 128}, {0x07, 1, 256}, {0x05, 1, 384},
                        {0x16, 1, 512}, {0x11, 259, 32}, {0x14, 260, 48}};
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.alg));
        const PivKeyAlg* a = PivFindKeyAlg(row.alg);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->keyType, row.keyType);
        EXPECT_EQ(a->size, row.size);
        EXPECT_EQ(PivIsRsa(a), row.keyType == 1);
        EXPECT_EQ(PivIsEcc(a), row.keyType != 1);
        EXPECT_EQ(PivKeyBits(a), row.size * 8);
        uint8_t alg = 0;
        EXPECT_TRUE(CPivToken::KeyToPivAlg(row.keyType, row.size * 8, &alg));
        EXPECT_EQ(alg, row.alg);
    }
    for (uint8_t unknown : {0x00, 0x03, 0x04, 0x08, 0x0C, 0x12, 0x15, 0xFF})
        EXPECT_EQ(PivFindKeyAlg(unknown), nullptr) << int(unknown);

    struct Key {
        uint32_t keyType, bits;
        int alg;  // -1: no PIV algorithm
    };
    const Key keys[] = {{259, 0, 0x11},    {259, 384, 0x11}, {260, 256, 0x14}, {1, 1536, -1},
                        {1, 0, -1},        {2, 2048, -1},    {261, 521, -1},   {0, 256, -1}};
    for (const Key& k : keys) {
        uint8_t alg = 0xEE;
        EXPECT_EQ(CPivToken::KeyToPivAlg(k.keyType, k.bits, &alg), k.alg >= 0) << k.keyType << "/" << k.bits;
        if (k.alg >= 0) {
            EXPECT_EQ(alg, k.alg);
        }
    }
    EXPECT_FALSE(CPivToken::KeyToPivAlg(1, 2048, nullptr));
}

TEST(PivPinPolicy, TheCardDefaultDependsOnTheSlot)
{
    struct Case {
        uint8_t policy, slot, expected;
    };
    const Case cases[] = {{1, 0x9A, 1}, {2, 0x9C, 2}, {3, 0x9E, 3}, {0, 0x9C, 3},
                          {0, 0x9E, 1}, {0, 0x9A, 0}, {0, 0x9D, 0}, {0, 0x82, 0}};
    for (const Case& c : cases) EXPECT_EQ(PinPolicyFromMetadata(c.policy, c.slot), c.expected);
}

TEST_F(PivCosTest, GeneratedKeysFillTheRecordAndTheBlob)
{
    dev->Script(kRsaPub);
    PivPubKeyRecord rsa;
    ASSERT_EQ(piv::GenerateKey(cos, 0x9A, 0x07, &rsa), KY_OK);
    EXPECT_EQ(rsa.alg, 0x07);
    EXPECT_EQ(rsa.zero[0] | rsa.zero[1], 0);
    EXPECT_EQ(uint32_t(rsa.keyType), 1u);
    EXPECT_EQ(uint32_t(rsa.keyLen), 256u);
    EXPECT_EQ(uint32_t(rsa.keyBytes), 256u);
    EXPECT_EQ(std::vector<uint8_t>(rsa.key, rsa.key + 256), Bytes(kRsaN));
    KyKeyBlob blob;
    PubKeyRecordToBlob(rsa, &blob);
    EXPECT_EQ(blob.keyType, 1u);
    EXPECT_EQ(blob.keyLen, 256u);
    EXPECT_EQ(std::vector<uint8_t>(blob.u.rsa.n, blob.u.rsa.n + 256), Bytes(kRsaN));
    EXPECT_EQ(blob.u.rsa.exponentLen, 4u);
    EXPECT_EQ(std::vector<uint8_t>(blob.u.rsa.e, blob.u.rsa.e + 4), Bytes("00010001"));

    dev->Script(kP256Pub);
    PivPubKeyRecord ec;
    ASSERT_EQ(piv::GenerateKey(cos, 0x9C, 0x11, &ec), KY_OK);
    EXPECT_EQ(uint32_t(ec.keyType), 259u);
    EXPECT_EQ(uint32_t(ec.keyLen), 32u);
    EXPECT_EQ(uint32_t(ec.keyBytes), 64u);
    PubKeyRecordToBlob(ec, &blob);
    EXPECT_EQ(std::vector<uint8_t>(blob.u.ecc.X, blob.u.ecc.X + 32), Bytes(kX));
    EXPECT_EQ(std::vector<uint8_t>(blob.u.ecc.Y, blob.u.ecc.Y + 32), Bytes(kY));
}

TEST(PivPublicKeyRecord, LayoutOfThe527Bytes)
{
    EXPECT_EQ(offsetof(PivPubKeyRecord, keyType), 3u);
    EXPECT_EQ(offsetof(PivPubKeyRecord, keyLen), 7u);
    EXPECT_EQ(offsetof(PivPubKeyRecord, key), 11u);
    EXPECT_EQ(offsetof(PivPubKeyRecord, keyBytes), 523u);
}

}  // namespace
