// A filter driver for framework tests whose devices take the PnP and power callbacks the test
// gives before it loads the driver:
//
//   kmtest::PnpFilterCallbacks().EvtDeviceD0Entry = RecordD0Entry;
//   auto* drv = kmhost::LoadDriver(kmtest::PnpFilterEntry, "kmtest");
#pragma once

#include "kmhost/Kernel.h"
#include "wdf.h"

namespace kmtest {

// The callbacks the next device gets; each call of PnpFilterReset starts them afresh.
inline WDF_PNPPOWER_EVENT_CALLBACKS& PnpFilterCallbacks()
{
    static WDF_PNPPOWER_EVENT_CALLBACKS pnp = [] {
        WDF_PNPPOWER_EVENT_CALLBACKS c;
        WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&c);
        return c;
    }();
    return pnp;
}

inline void PnpFilterReset()
{
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&PnpFilterCallbacks());
}

inline NTSTATUS PnpFilterAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WdfFdoInitSetFilter(init);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp = PnpFilterCallbacks();
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDFDEVICE dev;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &dev);
}

inline NTSTATUS PnpFilterEntry(PDRIVER_OBJECT d, PUNICODE_STRING r)
{
    WDF_DRIVER_CONFIG c;
    WDF_DRIVER_CONFIG_INIT(&c, PnpFilterAdd);
    return WdfDriverCreate(d, r, WDF_NO_OBJECT_ATTRIBUTES, &c, WDF_NO_HANDLE);
}

} // namespace kmtest
