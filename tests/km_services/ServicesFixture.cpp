/*
 * Loads a minimal WDF filter driver into the test host so that the service tests have a device to
 * work on. AddFilterDevice stores the driver in the fixture, and adding the device to it leads to
 * EvtAdd.
 */
#include "support/ServicesFixture.h"

namespace services {

namespace {

NTSTATUS EvtAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    // Has to come before WdfDeviceCreate, which consumes the init structure.
    WdfFdoInitSetFilter(init);
    WDFDEVICE device;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           WDF_NO_HANDLE);
}

} // namespace

kmhost::DevNode* ServicesTest::AddFilterDevice(const char* instanceId)
{
    driver_ = kmhost::LoadDriver(FilterEntry, "svctest");
    if (driver_ == nullptr) {
        return nullptr;
    }
    return kmhost::AddDevice(driver_, &lower_, instanceId);
}

} // namespace services
