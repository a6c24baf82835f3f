// The driver context on the framework driver object.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#pragma pack(push, 1)

// Driver version record, compared field by field (bytes 13..16 take no part).
typedef struct _DRIVER_VERSION_RECORD {
    UCHAR Field0;
    ULONG Field1;
    UCHAR Field5;
    ULONG Field6;
    UCHAR Field10;
    UCHAR Field11;
    UCHAR Field12;
    UCHAR Unused13[4];
    UCHAR Field17[6];
} DRIVER_VERSION_RECORD, *PDRIVER_VERSION_RECORD;
static_assert(sizeof(DRIVER_VERSION_RECORD) == 23, "DRIVER_VERSION_RECORD is 23 bytes");

#define AVQ_TEST_MODE_INSTANCE_SLOTS 30
#define AVQ_ETW_NONE 0xFF

typedef struct _AVQUSB_DRIVER_EXTENSION {
    ULONG DeviceCount;
    UCHAR InstanceSlots[AVQ_TEST_MODE_INSTANCE_SLOTS];
    WDFWAITLOCK WaitLock;
    UCHAR EtwPreset;
    UCHAR EtwLevel;
    REGHANDLE EtwRegHandle;
    DRIVER_VERSION_RECORD CurrentDriverVersion;
    DRIVER_VERSION_RECORD PreviousDriverVersion;
    WDFDEVICE FilterDevice;
} AVQUSB_DRIVER_EXTENSION, *PAVQUSB_DRIVER_EXTENSION;
static_assert(sizeof(AVQUSB_DRIVER_EXTENSION) == 4 + 30 + 8 + 1 + 1 + 8 + 23 + 23 + 8,
              "AVQUSB_DRIVER_EXTENSION is byte-packed");

#pragma pack(pop)

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(AVQUSB_DRIVER_EXTENSION, GetDriverExtension)

// The running driver's version, as text and as a record.
#define AVQ_DRIVER_VERSION_TEXT "1.0.0.2"
#define AVQ_DRIVER_VERSION_MAJOR 1
#define AVQ_DRIVER_VERSION_MINOR 0
#define AVQ_DRIVER_VERSION_BUILD 0
#define AVQ_DRIVER_VERSION_REVISION 2
