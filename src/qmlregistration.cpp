#include "qmlregistration.h"

#include <QQmlEngine>
#include <QtQml>

#include "devicemanager.h"

void registerQmlTypes(DeviceManager* manager)
{
    qRegisterMetaType<DeviceManager*>("DeviceManager*");
    // The object outlives every engine; no engine may delete it.
    QQmlEngine::setObjectOwnership(manager, QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance("Keystead", 1, 0, "DeviceManager", manager);
}
