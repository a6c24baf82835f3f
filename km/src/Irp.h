// I/O manager internals shared with the PnP and framework layers.
#pragma once
#include <string>

#include "wdm.h"

namespace km {
bool IrpIsLive(PIRP irp);
// IoCreateDevice without failure injection (the bus's own PDOs).
PDEVICE_OBJECT NewDeviceObject(PDRIVER_OBJECT driver, ULONG extensionSize, DEVICE_TYPE type,
                               ULONG characteristics);
// The PDO whose device interface has this symbolic-link name (NULL when none); Pnp.cpp.
PDEVICE_OBJECT FindDeviceByInterfaceName(const std::string& name);
} // namespace km
