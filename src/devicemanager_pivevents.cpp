// The middleware's device events and the PIN states they refresh. The
// callback runs on the middleware client's monitor thread; the signals it
// emits reach the scene queued.
#include "devicemanager.h"

#include <QCoreApplication>
#include <QDebug>

#include "secretbytes.h"
#include "xMiniApi.h"

using ViZevuDorera::CxMiniApi;

namespace {

struct PinRow {
    int pinId;
    const char* name;
};
// PIN ids of the user PIN, the management key ("admin") and the PUK.
const PinRow kPinRows[] = {{KY_PIN_ID_USER, "user"}, {KY_PIN_ID_ADMIN, "admin"}, {KY_PIN_ID_PUK, "puk"}};

// The monitor thread reaches Qt through the event callback: it is stopped
// and joined while the application object still stands, whether or not the
// event loop ran (a test process never runs it), before the exit's static
// destructors take Qt and the client apart under it.
void releaseMiddlewareAtApplicationEnd()
{
    CxMiniApi::Instance(true).Final();
}

} // namespace

std::atomic<DeviceManager*> DeviceManager::s_instance{nullptr};

void DeviceManager::bindMiddleware(const QString& pivoraPath)
{
    // The result is not looked at: the PIV calls answer "not initialised"
    // until a binding succeeds.
    const uint32_t result = CxMiniApi::Instance(true).Initialize(pivoraPath.toLocal8Bit().constData(), true,
                                                                 &DeviceManager::DeviceEventCallBack);
    qDebug() << "Middleware client Initialize:" << pivoraPath << "result" << QString::number(result, 16);
    static bool routineAdded = false;
    if (!routineAdded) {
        qAddPostRoutine(releaseMiddlewareAtApplicationEnd);
        routineAdded = true;
    }
}

void DeviceManager::releaseMiddleware()
{
    CxMiniApi::Instance(true).Final();
}

uint32_t DeviceManager::DeviceEventCallBack(ViZevuDorera::IMiniToken* token, uint32_t event)
{
    if (token == nullptr)
        return static_cast<uint32_t>(-1);
    // The singleton exists before the callback is registered; it is not made here.
    DeviceManager* manager = s_instance.load();
    if (manager == nullptr)
        return 0;
    return static_cast<uint32_t>(manager->OnDeviceEvent(token, event));
}

int DeviceManager::OnDeviceEvent(ViZevuDorera::IMiniToken* token, uint32_t event)
{
    if (event == KY_DEVICE_ARRIVED) {
        CxMiniApi::Instance(true).SetMiniToken(token);
        emit pivDeviceChanged(true);
        refreshPinInfo();
    } else if (event == KY_DEVICE_REMOVED) {
        emit pivDeviceChanged(false);
    }
    return 0;
}

void DeviceManager::refreshPinInfo()
{
    QVariantMap map;
    for (const PinRow& row : kPinRows) {
        // The record carries the default PIN or management key: wiped before it goes.
        BlkPinInfoTag info{};
        CxMiniApi::Instance(true).PivGetPinInfo(row.pinId, info);
        const QString prefix = QLatin1String(row.name);
        map.insert(prefix + QStringLiteral("_default"), int(info.m_u1IsDefault));
        map.insert(prefix + QStringLiteral("_maxRetry"), int(uint32_t(info.m_u4MaxRetry)));
        map.insert(prefix + QStringLiteral("_remaining"), int(uint32_t(info.m_u4Remaining)));
        wipeMemory(&info, sizeof info);
    }
    emit pivDevInfoChanged(map);
}
