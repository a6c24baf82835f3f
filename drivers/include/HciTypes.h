// HCI records shared by the transport, the matchers and the diagnostics.
#pragma once

#include <ntddk.h>

#pragma pack(push, 1)

// Every HCI command and event is built or read in one of these (no packet-type byte).
#define HCI_PACKET_BUFFER_SIZE 260
typedef struct _HCI_PACKET_BUFFER {
    UCHAR Bytes[HCI_PACKET_BUFFER_SIZE];
} HCI_PACKET_BUFFER, *PHCI_PACKET_BUFFER;
static_assert(sizeof(HCI_PACKET_BUFFER) == 260, "HCI_PACKET_BUFFER is 260 bytes");

// Last command and event with their local times and the power states; also the dump data of
// the transfer-failure event-log entries, so the layout is fixed.
typedef struct _HCI_DIAG_RECORD {
    USHORT LastOpcode;
    USHORT LastEvent;
    TIME_FIELDS CmdTime;
    TIME_FIELDS EvtTime;
    ULONG DevicePowerState;
    ULONG TargetPowerState;
    ULONG SystemPowerAction;
} HCI_DIAG_RECORD, *PHCI_DIAG_RECORD;
static_assert(sizeof(TIME_FIELDS) == 16, "TIME_FIELDS is eight 16-bit values");
static_assert(sizeof(HCI_DIAG_RECORD) == 48, "HCI_DIAG_RECORD is 48 bytes");

// Wait blocks pairing a sender with the routine that catches its Command Complete. Each
// instance has its own member order, as the device context lays them out.
typedef struct _HCI_CMD_WAIT_TILE {
    KEVENT Event;
    USHORT ExpectedOpcode;
    USHORT ReceivedOpcode;
    UCHAR Status;
} HCI_CMD_WAIT_TILE, *PHCI_CMD_WAIT_TILE;
static_assert(sizeof(HCI_CMD_WAIT_TILE) == 29, "Tile wait block");

typedef struct _HCI_CMD_WAIT_CFA {
    ULONG State; // 1 while a CFA command awaits its reply
    KEVENT Event;
    USHORT ExpectedOpcode;
    USHORT ReceivedOpcode;
    UCHAR Status;
} HCI_CMD_WAIT_CFA, *PHCI_CMD_WAIT_CFA;
static_assert(sizeof(HCI_CMD_WAIT_CFA) == 33, "CFA wait block");

typedef struct _HCI_CMD_WAIT_READ_VERSION {
    KEVENT Event;
    UCHAR Pending;
    USHORT ReceivedOpcode;
} HCI_CMD_WAIT_READ_VERSION, *PHCI_CMD_WAIT_READ_VERSION;
static_assert(sizeof(HCI_CMD_WAIT_READ_VERSION) == 27, "Read Version wait block");

typedef struct _HCI_CMD_WAIT_DOWNLOAD {
    KEVENT Event;
    USHORT ExpectedOpcode;
    USHORT ReceivedOpcode;
} HCI_CMD_WAIT_DOWNLOAD, *PHCI_CMD_WAIT_DOWNLOAD;
static_assert(sizeof(HCI_CMD_WAIT_DOWNLOAD) == 28, "image-load wait block");

typedef struct _HCI_CMD_WAIT_DOCK {
    UCHAR Status;
    USHORT ExpectedOpcode;
    USHORT Opcode2;
    KEVENT Event;
} HCI_CMD_WAIT_DOCK, *PHCI_CMD_WAIT_DOCK;
static_assert(sizeof(HCI_CMD_WAIT_DOCK) == 29, "dock wait block");

#pragma pack(pop)
