// The device-information map and the interface and applet settings, against
// a fake library.
#include <cstring>
#include <functional>

#include "fakedevicemanager.h"

namespace {

// A record whose every field holds a value of its own.
BlkDevInfoTag distinctRecord()
{
    // Zero-initialising the record makes everything not set below a defined zero, including the
    // rest of the name buffer.
    BlkDevInfoTag info{};
    info.m_u1TokenType = KY_DEVKIND_FIDO_HID;
    info.m_u1SupportChannel = 0x07;
    info.m_u2Vid = 0x7A6B;
    info.m_u2Pid = 0x0A10;
    std::strcpy(info.m_szDevName, "Kyvantis FIDO2 Security Key");
    // The length counts the 27 characters of the name without the closing NUL.
    info.m_u4DevNameLen = 27;
    std::memset(info.m_szDevSn, 'S', sizeof(info.m_szDevSn)); // all 32 bytes, no NUL
    info.m_u4DevSnLen = 32;
    info.m_u4DevModel = 0x1234; // read by nobody
    info.m_u4CosVersion = 0x050403;
    info.m_u1EnableFido = 1;
    info.m_u1EnableOTP = 2;
    // Values such as 0x81 lie above 127, so a byte read as signed would appear as -127 in the map
    // instead of 129.
    info.m_u1EnableCCID = 0x81;
    info.m_u1EnableFP = 3;
    info.m_u1UseNumeric = 4;
    info.m_u1EnableNFC = 5;
    const QByteArray aaguid = QByteArray::fromHex("6d2fbce0ee5a9cfab35dffcf42287c6d");
    std::memcpy(info.m_u1Aaguid, aaguid.constData(), 16);
    // The last byte is zero on purpose of the comparison further down: the map must hand over all
    // 16 bytes, where a conversion that stops at a zero byte would lose it.
    const QByteArray userId = QByteArray::fromHex("920afa2e05a8e1a8f53c2105586add00");
    std::memcpy(info.m_u1UserId, userId.constData(), 16);
    info.m_u1AutoEnter = 6;
    info.m_u1HasConfig = 7;
    info.m_u1LongPress = 8;
    info.m_u1ForceVerify = 0x81;
    info.m_u1PinAlg = 9;
    info.m_u1PinRetry = 10;
    info.m_u1PinLen = 11;
    info.m_u1PinMaxRetry = 12;
    info.m_u1PinFlag = 13;
    info.m_u1Locked = 14;
    info.m_u1AlwaysUv = 0x81;
    info.m_u4MaxRetry = 8;
    info.m_u4LeftRetry = 7;
    info.m_u4FidoType = 21;
    return info;
}

} // namespace

class DeviceInfoTest : public FakeDeviceManagerTest
{
protected:
    // The record has to be in the fake before initialize(), because connecting already reads it
    // for deviceName() and the other values. The ASSERT macros return without a value, so the
    // helper must be void; a failure ends the helper, not the calling test.
    void connectKey(const BlkDevInfoTag& info = distinctRecord())
    {
        fake.setDevInfo(info);
        plugInKey();
        ASSERT_TRUE(initialize());
        ASSERT_TRUE(manager->isConnected());
    }
};

TEST_F(DeviceInfoTest, MapCarriesEveryFieldUnderItsKey)
{
    connectKey();
    // Attached after connecting, the spy leaves out the signal of the connection and counts only
    // the one that getDeviceInfo() sends for its own read.
    QSignalSpy infoChanged(manager.get(), &DeviceManager::deviceInfoChanged);
    const QVariantMap map = manager->getDeviceInfo();
    EXPECT_EQ(infoChanged.count(), 1);

    // Some entries are derived instead of copied: enablePIV comes from supportChannel, fidoId is
    // the AAGUID as grouped hex text, and enablePasskey and isAdmin depend on the kind of key and
    // on elevation. The suffix in 0x050403u matters, because the types are compared too. The
    // device model is deliberately absent.
    const QVariantMap expected = {
        {QStringLiteral("tokenType"), 2},
        {QStringLiteral("supportChannel"), 7},
        {QStringLiteral("vid"), 0x7A6B},
        {QStringLiteral("pid"), 0x0A10},
        {QStringLiteral("devName"), QStringLiteral("Kyvantis FIDO2 Security Key")},
        {QStringLiteral("devSn"), QString(32, QLatin1Char('S'))},
        {QStringLiteral("enableFido"), 1},
        {QStringLiteral("enableOTP"), 2},
        {QStringLiteral("enableCCID"), 0x81},
        {QStringLiteral("enableFP"), 3},
        {QStringLiteral("cosVersion"), 0x050403u},
        {QStringLiteral("enablePIV"), 1},
        {QStringLiteral("enableNFC"), 5},
        {QStringLiteral("fidoInfo"),
         QVariantMap{{QStringLiteral("pinFlag"), 13},
                     {QStringLiteral("locked"), 14},
                     {QStringLiteral("alwaysUv"), 0x81},
                     {QStringLiteral("maxRetry"), 8},
                     {QStringLiteral("leftRetry"), 7},
                     {QStringLiteral("fidoType"), 21}}},
        {QStringLiteral("userId"), QByteArray::fromHex("920afa2e05a8e1a8f53c2105586add00")},
        {QStringLiteral("fidoId"), QStringLiteral("6d2fbce0-ee5a-9cfa-b35d-ffcf42287c6d")},
        {QStringLiteral("enablePasskey"), true},
        {QStringLiteral("otpInfo"),
         QVariantMap{{QStringLiteral("autoEnter"), 6},
                     {QStringLiteral("hasConfig"), 7},
                     {QStringLiteral("forceVerify"), 0x81},
                     {QStringLiteral("longPress"), 8},
                     {QStringLiteral("pinAlg"), 9},
                     {QStringLiteral("pinRetry"), 10},
                     {QStringLiteral("pinLen"), 11},
                     {QStringLiteral("pinMaxRetry"), 12}}},
        {QStringLiteral("useNumeric"), 4},
        {QStringLiteral("isAdmin"), true},
    };
    // QMap returns its keys sorted, so this comparison finds a missing or an additional key
    // whatever the order of insertion.
    EXPECT_EQ(map.keys(), expected.keys());
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        EXPECT_EQ(map.value(it.key()), it.value()) << it.key().toStdString();
        // QVariant may convert numbers when comparing, so 2 and 2u can pass as equal. Checking the
        // type separately keeps a value from silently changing between signed, unsigned and bool.
        EXPECT_EQ(map.value(it.key()).userType(), it.value().userType()) << it.key().toStdString();
    }
    EXPECT_EQ(manager->deviceSN(), QString(32, QLatin1Char('S')));
    EXPECT_EQ(manager->deviceName(), QStringLiteral("Kyvantis FIDO2 Security Key"));
    EXPECT_EQ(manager->deviceType(), 2);
}

TEST_F(DeviceInfoTest, TextsEndAtTheirFirstNul)
{
    BlkDevInfoTag info = distinctRecord();
    std::memset(info.m_szDevSn, 0, sizeof(info.m_szDevSn));
    // memcpy is needed because strcpy would stop at the inner NUL. The nine bytes are "SK01", the
    // NUL and "junk". The length field still says 32, so the text has to end at the NUL and not at
    // the stated length.
    std::memcpy(info.m_szDevSn, "SK01\0junk", 9);
    std::memcpy(info.m_szDevName, "Key\0hidden", 10);
    connectKey(info);
    const QVariantMap map = manager->getDeviceInfo();
    EXPECT_EQ(map.value(QStringLiteral("devSn")).toString(), QStringLiteral("SK01"));
    EXPECT_EQ(map.value(QStringLiteral("devName")).toString(), QStringLiteral("Key"));
}

// deviceInfoMap() is static and gets kind and elevation as arguments, so the derivations can be
// checked without a library, a manager or real administrator rights.
TEST(DeviceInfoMapTest, DerivedValues)
{
    struct Case
    {
        uint8_t supportChannel;
        int kind;
        bool elevated;
        int enablePiv;
        bool enablePasskey;
    };
    // enablePIV follows bit 0x04 of the channel byte: 0x07 and 0x04 have it, 0x03 does not, and
    // 0xFB has every bit except that one and still gives 0. enablePasskey needs elevation and a
    // kind other than KY_DEVKIND_VENDOR_HID, so row three fails by its kind and row four by the
    // missing elevation.
    const std::vector<Case> table = {
        {0x07, KY_DEVKIND_FIDO_HID, true, 1, true},    {0x03, KY_DEVKIND_FIDO_HID, true, 0, true},
        {0x04, KY_DEVKIND_VENDOR_HID, true, 1, false}, {0x07, KY_DEVKIND_FIDO_HID, false, 1, false},
        {0x00, KY_DEVKIND_READER, true, 0, true},      {0xFB, KY_DEVKIND_KEY_CCID, true, 0, true},
    };
    for (const Case& c : table) {
        BlkDevInfoTag info{};
        info.m_u1SupportChannel = c.supportChannel;
        const QVariantMap map = DeviceManager::deviceInfoMap(info, c.kind, c.elevated);
        EXPECT_EQ(map.value(QStringLiteral("enablePIV")).toInt(), c.enablePiv) << int(c.supportChannel);
        EXPECT_EQ(map.value(QStringLiteral("enablePasskey")).toBool(), c.enablePasskey) << c.kind << c.elevated;
        EXPECT_EQ(map.value(QStringLiteral("isAdmin")).toBool(), c.elevated);
        EXPECT_EQ(map.value(QStringLiteral("fidoId")).toString(),
                  QStringLiteral("00000000-0000-0000-0000-000000000000"));
    }
}

TEST_F(DeviceInfoTest, KeyKindComesFromTheLibrary)
{
    // The record keeps KY_DEVKIND_FIDO_HID as its token type throughout, so a changed
    // enablePasskey can only come from the library's own answer about the kind. The second read
    // happens on the same connection, which shows that the kind is asked for anew on each call.
    fake.setDevType(KY_DEVKIND_VENDOR_HID);
    connectKey();
    EXPECT_FALSE(manager->getDeviceInfo().value(QStringLiteral("enablePasskey")).toBool());
    fake.setDevType(KY_DEVKIND_FIDO_HID);
    EXPECT_TRUE(manager->getDeviceInfo().value(QStringLiteral("enablePasskey")).toBool());
}

TEST_F(DeviceInfoTest, UnreadableRecordGivesAnEmptyMapAndKeepsTheOldValues)
{
    connectKey();
    // Only the first code has a message for the user; the other two leave just the empty map as a
    // sign of failure. The codes are forced after connecting, so there are earlier values that
    // must survive.
    const std::vector<std::pair<uint32_t, QStringList>> table = {
        {0xE0616D00, {QStringLiteral("Failed to obtain information, try running this tool as administrator")}},
        {KY_FIDO_ERR_RESPONSE, {}},
        {0xE0616A82, {}},
    };
    for (const auto& [code, messages] : table) {
        fake.force("KyFidoGetDevInfo", code);
        QSignalSpy outcome(manager.get(), &DeviceManager::functionCalled);
        QSignalSpy infoChanged(manager.get(), &DeviceManager::deviceInfoChanged);
        EXPECT_TRUE(manager->getDeviceInfo().isEmpty());
        EXPECT_EQ(texts(outcome), messages);
        EXPECT_EQ(infoChanged.count(), 0);
        EXPECT_EQ(manager->deviceName(), QStringLiteral("Kyvantis FIDO2 Security Key"));
    }
}

TEST_F(DeviceInfoTest, EveryOperationRefusesWithoutAKey)
{
    ASSERT_TRUE(initialize());
    // Each entry turns its operation's form of refusal, an empty map or false, into true, so that
    // one loop can check them all. The index printed on failure names the operation.
    const std::vector<std::function<bool(DeviceManager&)>> operations = {
        [](DeviceManager& m) { return m.getDeviceInfo().isEmpty(); },
        [](DeviceManager& m) { return !m.fidoSetting(1, 1, 1); },
        [](DeviceManager& m) { return m.getAppletState().isEmpty(); },
        [](DeviceManager& m) { return !m.setAppletState(0, 0); },
        [](DeviceManager& m) { return !m.enableAppletSet(); },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        QSignalSpy outcome(manager.get(), &DeviceManager::functionCalled);
        EXPECT_TRUE(operations[i](*manager)) << i;
        EXPECT_EQ(texts(outcome), QStringList{QStringLiteral("Device not connected")}) << i;
    }
    // Being refused is not enough: with no handle to pass, none of these calls may get as far as
    // the library.
    EXPECT_EQ(fake.calls("KyFidoGetDevInfo"), 0);
    EXPECT_EQ(fake.calls("KyFidoSetting"), 0);
    EXPECT_EQ(fake.calls("KyGetAppletState"), 0);
    EXPECT_EQ(fake.calls("KySetAppletState"), 0);
    EXPECT_EQ(fake.calls("KyEnableAppletSet"), 0);
}

TEST_F(DeviceInfoTest, InterfaceSettingPassesValuesAndReportsFailures)
{
    connectKey();
    QSignalSpy outcome(manager.get(), &DeviceManager::functionCalled);
    // The -1 has to reach the library unchanged, neither clamped nor replaced. A success stays
    // silent.
    EXPECT_TRUE(manager->fidoSetting(1, 0, -1));
    EXPECT_EQ(fake.lastSetting(), (std::array<int, 3>{1, 0, -1}));
    EXPECT_EQ(outcome.count(), 0);

    const std::vector<std::pair<uint32_t, const char*>> table = {
        {2, "The feature not supported with card reader!"},
        {KY_FIDO_ERR_RESPONSE, "Failed to set FIDO: Response error"},
        {1, "Failed to set FIDO: Operation failed"},
    };
    for (const auto& [code, text] : table) {
        fake.force("KyFidoSetting", code);
        // One spy serves all passes, so it is emptied before each call to leave only that call's
        // message.
        outcome.clear();
        EXPECT_FALSE(manager->fidoSetting(0, 1, 1));
        EXPECT_EQ(texts(outcome), QStringList{QLatin1String(text)});
    }
}

TEST_F(DeviceInfoTest, AppletStateBitsReadAsSwitchedOn)
{
    connectKey();
    struct Case
    {
        uint8_t piv, pgp;
        bool pivNfc, pgpNfc, pivUsb, pgpUsb;
    };
    // A set bit means switched off. Bit 0 stands for NFC and bit 1 for USB, in both bytes. With
    // 0x02 for PIV, NFC stays on and USB is off; with 0x01 for PGP it is the reverse. 0xFC has
    // both low bits clear and reads as fully on, so the upper six bits are ignored.
    const std::vector<Case> table = {
        {0x02, 0x00, true, true, false, true},
        {0x00, 0x00, true, true, true, true},
        {0x03, 0x01, false, false, false, true},
        {0xFC, 0x02, true, true, true, false},
    };
    for (const Case& c : table) {
        fake.setAppletBytes(c.piv, c.pgp);
        const QVariantMap expected = {
            {QStringLiteral("ret"), true},          {QStringLiteral("enablePivNFC"), c.pivNfc},
            {QStringLiteral("enablePGPNFC"), c.pgpNfc}, {QStringLiteral("enablePivUSB"), c.pivUsb},
            {QStringLiteral("enablePGPUSB"), c.pgpUsb},
        };
        EXPECT_EQ(manager->getAppletState(), expected) << int(c.piv) << " " << int(c.pgp);
    }
    fake.force("KyGetAppletState", 2);
    // On failure the map holds nothing but ret, so callers must check it before reading the
    // switches; a missing key would otherwise read as off.
    EXPECT_EQ(manager->getAppletState(), (QVariantMap{{QStringLiteral("ret"), false}}));
}

TEST_F(DeviceInfoTest, SetAppletStateWritesTheLowBytes)
{
    connectKey();
    QSignalSpy outcome(manager.get(), &DeviceManager::functionCalled);
    EXPECT_TRUE(manager->setAppletState(3, 0));
    EXPECT_EQ(fake.appletBytes(), (std::pair<uint8_t, uint8_t>{3, 0}));
    // Only the low byte of each argument is written: 0x102 becomes 2 and 0x201 becomes 1.
    EXPECT_TRUE(manager->setAppletState(0x102, 0x201));
    EXPECT_EQ(fake.appletBytes(), (std::pair<uint8_t, uint8_t>{2, 1}));
    EXPECT_EQ(texts(outcome), (QStringList{QStringLiteral("Successful operation"), QStringLiteral("Successful operation")}));

    // Read back through the program, as the settings page does.
    const QVariantMap state = manager->getAppletState();
    // The bytes are now 2 for PIV and 1 for PGP. By the inverted bits that means PIV off over USB
    // but on over NFC, and PGP off over NFC.
    EXPECT_FALSE(state.value(QStringLiteral("enablePivUSB")).toBool());
    EXPECT_TRUE(state.value(QStringLiteral("enablePivNFC")).toBool());
    EXPECT_FALSE(state.value(QStringLiteral("enablePGPNFC")).toBool());

    fake.force("KySetAppletState", 2);
    // Successful writes are announced as well, so the two earlier messages must be cleared before
    // the failure is checked.
    outcome.clear();
    EXPECT_FALSE(manager->setAppletState(0, 0));
    EXPECT_EQ(texts(outcome), QStringList{QStringLiteral("Operation failed")});
}

TEST_F(DeviceInfoTest, AppletSwitchSupportIsTheFlag)
{
    connectKey();
    QSignalSpy outcome(manager.get(), &DeviceManager::functionCalled);
    fake.setAppletSwitchable(1);
    EXPECT_TRUE(manager->enableAppletSet());
    // A flag of zero is a valid answer and not an error: the result is false but no message
    // appears, unlike the refusal without a key, which returns false and says so.
    fake.setAppletSwitchable(0);
    EXPECT_FALSE(manager->enableAppletSet());
    EXPECT_EQ(outcome.count(), 0);
}
