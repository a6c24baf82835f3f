// The device initialisation block of km's framework (FDO, filter and PDO).
#pragma once
#include <string>

#include "Framework.h"

struct WDFDEVICE_INIT {
    km::DriverObj* driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    bool filter = false;
    bool isPdo = false;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    DEVICE_TYPE type = FILE_DEVICE_UNKNOWN;
    ULONG characteristics = 0;
    km::Device* parent = nullptr;
    std::u16string deviceId;
    bool ownedByAdd = false; // the framework frees it after EvtDriverDeviceAdd, created or not
    // File objects, request contexts and security (any device); identity of a PDO.
    WDF_FILEOBJECT_CONFIG fileConfig{};
    WDF_OBJECT_ATTRIBUTES fileAttributes{};
    bool hasFileAttributes = false;
    WDF_OBJECT_ATTRIBUTES requestAttributes{};
    bool hasRequestAttributes = false;
    std::string sddl;
    bool raw = false;
    std::string pdoDeviceId, pdoInstanceId, description, location;
};
