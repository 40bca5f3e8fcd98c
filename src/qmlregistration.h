// The QML contract: the native types the scene imports.
#pragma once

class DeviceManager;

// Registers the operation types the scene creates, each in a module of its
// own, and DeviceManager as the singleton "DeviceManager" in "Keystead" 1.0.
void registerQmlTypes(DeviceManager* manager);
