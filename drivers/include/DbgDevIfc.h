// The debug device interface: its raw child device, channel files and buffer queues, and the
// routines the filter calls.
#pragma once

#include <ntddk.h>
#include <wdf.h>

// {7C9E41A3-55D2-4B0F-9A6E-3F1C2D8B5E40}: device-interface class, raw device class and head of
// the child's device ID.
extern const GUID GUID_AVQ_DEBUG_INTERFACE;

#define DBG_BUS_PCI 0
#define DBG_BUS_USB 1

#define DBG_CHANNEL_COMMAND 0
#define DBG_CHANNEL_ACL 2
#define DBG_CHANNEL_SCO 3
#define DBG_CHANNEL_ISO 4

#define DBG_DELIVER_EVENT 1
#define DBG_DELIVER_ACL 2
#define DBG_DELIVER_SCO 3
#define DBG_DELIVER_ISO 4

#define DBG_COMMAND_FILES 5
#define DBG_DATA_QUEUE_CAPACITY 100
#define DBG_EVENT_QUEUE_CAPACITY 10
// A command left unanswered this long gives up its ownership of the command channel.
#define DBG_COMMAND_TIMEOUT_MS 4000

#define BUFFER_QUEUE_TAG 'DBGQ' // "QGBD" in memory
#define DBG_PARENT_REFERENCE_TAG 'PGBD'

// ---------------------------------------------------------------- BufferQueue
typedef struct _BUFFER_QUEUE_ENTRY {
    WDFOBJECT Object;
    ULONG64 Length;
} BUFFER_QUEUE_ENTRY, *PBUFFER_QUEUE_ENTRY;

typedef struct _BufferQueue {
    PBUFFER_QUEUE_ENTRY Entries;
    ULONG64 Count;
    ULONG64 Head;
    ULONG64 Tail;
    ULONG64 Capacity;
} BufferQueue;

NTSTATUS BufferQueueCreate(BufferQueue** Queue, ULONG64 Capacity);
VOID BufferQueueDestroy(BufferQueue* Queue);
VOID BufferQueueFlush(BufferQueue* Queue);
VOID BufferQueueReset(BufferQueue* Queue);
NTSTATUS BufferQueuePush(BufferQueue* Queue, WDFOBJECT Object, ULONG64 Length);
NTSTATUS BufferQueuePop(BufferQueue* Queue, WDFOBJECT* Object, ULONG64* Length);
BOOLEAN BufferQueueIsEmpty(BufferQueue* Queue);

// ---------------------------------------------------------------- the child device
typedef NTSTATUS DBG_PARENT_SEND(WDFDEVICE Parent, WDFREQUEST Request, PUCHAR Packet, ULONG Length,
                                 ULONG Channel);
typedef NTSTATUS DBG_PARENT_CAN_SEND_QUEUED(WDFDEVICE Parent);
typedef BOOLEAN DBG_PARENT_IS_BUSY(WDFDEVICE Parent);
typedef NTSTATUS DBG_PARENT_IOCTL(WDFDEVICE Parent, WDFREQUEST Request, ULONG IoControlCode,
                                  ULONG64* Information);
typedef VOID DBG_PARENT_IDLE_NOTIFICATION(WDFDEVICE Parent);
typedef VOID DBG_PARENT_DISABLE_WAKE_AT_BUS(WDFDEVICE Parent);
typedef NTSTATUS DBG_PARENT_ENABLE_WAKE_AT_BUS(WDFDEVICE Parent, SYSTEM_POWER_STATE PowerState);

typedef struct _DBG_PARENT_CALLBACKS {
    DBG_PARENT_SEND* Send;
    DBG_PARENT_CAN_SEND_QUEUED* CanSendQueued;
    DBG_PARENT_IS_BUSY* IsBusy;
    DBG_PARENT_IOCTL* IoControl;
    DBG_PARENT_IDLE_NOTIFICATION* IdleNotification;
    DBG_PARENT_DISABLE_WAKE_AT_BUS* DisableWakeAtBus;
    DBG_PARENT_ENABLE_WAKE_AT_BUS* EnableWakeAtBus;
} DBG_PARENT_CALLBACKS, *PDBG_PARENT_CALLBACKS;

typedef struct _DBG_DEVICE_IFC_DATA {
    WDFQUEUE ReadQueue;
    WDFQUEUE CommandQueue;
    BufferQueue* AclBuffer;
    BufferQueue* ScoBuffer;
    BufferQueue* IsoBuffer;
    WDFFILEOBJECT AclFile;
    WDFFILEOBJECT ScoFile;
    WDFFILEOBJECT IsoFile;
    WDFFILEOBJECT CommandOwner;
    UCHAR OwnerClosed;
    WDFFILEOBJECT CommandFiles[DBG_COMMAND_FILES];
    WDFDEVICE Device;
    WDFQUEUE DefaultQueue;
    WDFDEVICE ParentDevice;
    UCHAR DataChannelsEnabled;
    UCHAR HoldCommands;
    DBG_PARENT_CALLBACKS ParentCallbacks;
    // A command handed to Send whose transfer has not completed yet: the parent's one command
    // URB is busy, so no other command may go.
    UCHAR CommandInFlight;
    // Set while Send runs under the lock; a completion reported meanwhile is taken up after it.
    UCHAR InSend;
    UCHAR CompletionNoted;
    NTSTATUS CompletionStatus;
    // Gives up the ownership of a command the controller never answers.
    WDFTIMER OwnerTimer;
    ULONG OwnerGeneration;
    // Set by the child's cleanup: the child left with its parent's removal, and the parent's
    // reference keeps only this record alive until the parent lets it go.
    UCHAR Removed;
} DBG_DEVICE_IFC_DATA, *PDBG_DEVICE_IFC_DATA;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DBG_DEVICE_IFC_DATA, GetDbgDeviceIfcData)

typedef struct _FILE_CONTEXT {
    ULONG Channel;
    BufferQueue* EventBuffer;
} FILE_CONTEXT, *PFILE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FILE_CONTEXT, GetFileContext)

NTSTATUS DbgDevIfcCreate(WDFDEVICE Parent, UCHAR Instance, UCHAR DataChannelsEnabled,
                         PDBG_PARENT_CALLBACKS Callbacks, ULONG BusType, PDBG_DEVICE_IFC_DATA* Out);
WDFDEVICE DbgDevIfcGetPdo(PVOID DbgDevice);
// The parent's last use of the record DbgDevIfcCreate gave it.
VOID DbgDevIfcRelease(PVOID DbgDevice);
PCWSTR DbgDevIfcBusName(ULONG BusType);

// Entry points for the parent. Up to DISPATCH_LEVEL; each takes the child's queue lock itself.
VOID DbgDevIfcKickCommandQueue(PVOID DbgDevice);
// Holds (TRUE) or releases (FALSE) the debug interface's own commands during an image load.
VOID DbgDevIfcSetHold(PVOID DbgDevice, BOOLEAN Hold);
BOOLEAN DbgDevIfcNotifyIfIdle(PVOID DbgDevice);
BOOLEAN DbgDevIfcIsCommandPending(PVOID DbgDevice);
VOID DbgDevIfcSetHold(PVOID DbgDevice, UCHAR Value);
// Delivers a copy of a packet (DBG_DELIVER_*); the caller keeps Memory.
VOID DbgDevIfcDeliver(PVOID DbgDevice, UCHAR PacketType, WDFMEMORY Memory, ULONG Length);
// The parent's report that the transfer of a command handed to Send has ended.
VOID DbgDevIfcCommandCompleted(PVOID DbgDevice, NTSTATUS Status);

// ---------------------------------------------------------------- the filter's side
NTSTATUS DbgInterfaceStart(WDFDEVICE Device, UCHAR Instance);
VOID DbgFlushOnRelease(WDFDEVICE Device);
VOID DbgMirrorHciPacket(WDFDEVICE Device, UCHAR Type, WDFMEMORY Packet, USHORT Length);
NTSTATUS DbgParentIoctl(WDFDEVICE Device, WDFREQUEST Request, ULONG IoControlCode,
                        ULONG64* Information);

// Debug I/O controls (FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_ANY_ACCESS).
#define IOCTL_DBGIFC_TRIGGER_RESET 0x223940
#define IOCTL_DBGIFC_GET_VERSION 0x223944
#define IOCTL_DBGIFC_WAIT_NOTIFICATION 0x223948
#define IOCTL_DBGIFC_SET_RESET_METHOD 0x22394C
#define IOCTL_DBGIFC_GET_RESET_METHOD 0x223950
#define IOCTL_DBGIFC_GET_PLATFORM_CONFIG 0x223954
#define IOCTL_DBGIFC_GET_EBRD_VALUES 0x223958
#define IOCTL_DBGIFC_GET_INCREASED_MODE_TX_LIMITS 0x22395C
#define IOCTL_DBGIFC_GET_SENSOR_TX_LIMITS 0x223960
#define IOCTL_DBGIFC_GET_TX_EBRD_CONFIG 0x223964
