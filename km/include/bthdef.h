// Bluetooth definitions the driver uses: the radio's device interface class.
#pragma once
#include "ntdef.h"

DEFINE_GUID(GUID_BTHPORT_DEVICE_INTERFACE, 0x0850302a, 0xb344, 0x4fda, 0x9b, 0xe9, 0x90, 0x57, 0x6b,
            0x8d, 0x46, 0xf0);
