// The QML contract: the native types the scene imports.
#pragma once

class DeviceManager;

// Registers DeviceManager as the singleton "DeviceManager" in "Keystead" 1.0.
void registerQmlTypes(DeviceManager* manager);
