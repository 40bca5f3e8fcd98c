// The applet switches of DeviceManager with the real FIDO library, over the
// simulated key's smart-card reader on a private pcscd.
#include <QSignalSpy>

#include <memory>
#include <string>

#include "SimkeyFixture.h"
#include "simulatedkey.h"

namespace {

struct AppletCase
{
    int disablePiv;
    int disablePgp;
    bool pivNfc, pgpNfc, pivUsb, pgpUsb;
};

QVariantMap stateOf(const AppletCase& c)
{
    return {
        {QStringLiteral("ret"), true},          {QStringLiteral("enablePivNFC"), c.pivNfc},
        {QStringLiteral("enablePGPNFC"), c.pgpNfc}, {QStringLiteral("enablePivUSB"), c.pivUsb},
        {QStringLiteral("enablePGPUSB"), c.pgpUsb},
    };
}

class RealAppletsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        key = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key) << error;
        ASSERT_TRUE(manager.initialize(realLibraryName(), QStringLiteral("libpivora.so")));
        manager.stopAutoDetection();
        reader = QString::fromStdString(key->keyReader());
        const QStringList devices = manager.enumDevices();
        ASSERT_TRUE(devices.contains(reader)) << devices.join(QLatin1Char('|')).toStdString();
        connectReader();
    }

    // Detection may have chosen another interface of the key.
    void connectReader()
    {
        manager.disconnectDevice();
        ASSERT_TRUE(manager.connectDevice(reader));
    }

    std::unique_ptr<kytest::SimkeyFixture> key;
    DeviceManager manager;
    QString reader;
};

} // namespace

TEST_F(RealAppletsTest, SwitchesAreWrittenAndReadBackOverTheKeysReader)
{
    EXPECT_TRUE(manager.enableAppletSet());
    EXPECT_EQ(manager.getAppletState(), stateOf({0, 0, true, true, true, true}));

    const AppletCase cases[] = {
        {3, 0, false, true, false, true},
        {0, 2, true, true, true, false},
        {1, 1, false, false, true, true},
        {0, 0, true, true, true, true},
    };
    for (const AppletCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "piv " << c.disablePiv << " pgp " << c.disablePgp);
        QSignalSpy spy(&manager, &DeviceManager::functionCalled);
        ASSERT_TRUE(manager.setAppletState(c.disablePiv, c.disablePgp));
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.first().at(0).toString(), QStringLiteral("Successful operation"));
        // Read back over a new connection: the key keeps them, not the program.
        connectReader();
        EXPECT_EQ(manager.getAppletState(), stateOf(c));
    }
}
