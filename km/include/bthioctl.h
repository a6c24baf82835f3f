// I/O controls of the Bluetooth radio (public, kernel-mode): the vendor-specific HCI command.
#pragma once
#include "wdm.h"

#define BTH_IOCTL_BASE 0
#define BTH_CTL(id) CTL_CODE(FILE_DEVICE_BLUETOOTH, (id), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BTH_HCI_VENDOR_COMMAND BTH_CTL(BTH_IOCTL_BASE + 0x05)

#pragma pack(push, 1)
typedef struct _BTH_COMMAND_HEADER {
    USHORT OpCode;
    UCHAR TotalParameterLength;
} BTH_COMMAND_HEADER, *PBTH_COMMAND_HEADER;

// The command the radio sends for the caller; it answers with the command's event in the output.
typedef struct _BTH_VENDOR_SPECIFIC_COMMAND {
    ULONG ManufacturerId;
    UCHAR LmpVersion;
    BOOLEAN MatchAnySinglePattern;
    BTH_COMMAND_HEADER HciHeader;
    UCHAR Data[1];
} BTH_VENDOR_SPECIFIC_COMMAND, *PBTH_VENDOR_SPECIFIC_COMMAND;
#pragma pack(pop)
static_assert(sizeof(BTH_VENDOR_SPECIFIC_COMMAND) == 10, "BTH_VENDOR_SPECIFIC_COMMAND layout");
