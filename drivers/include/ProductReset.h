// The product-reset capability interface offered to the peer driver, and the device's side of
// the exchange. The interface record, the GUIDs, the command types and the result codes are the
// contract the peer driver shares.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <wpp.h>

// Interface type of the query, and the device-interface class that lets the peer find the device.
extern const GUID GUID_AVQ_PRODUCT_RESET_INTERFACE;
extern const GUID GUID_DEVINTERFACE_AVQ_PRODUCT_RESET;

#define PRODUCT_RESET_INTERFACE_SIZE 64
#define PRODUCT_RESET_INTERFACE_VERSION 2

// Command types (peer -> driver, except the reset request).
#define PRODUCT_RESET_CMD_EXCHANGE 0
#define PRODUCT_RESET_CMD_COMPLETED 1
#define PRODUCT_RESET_CMD_PAUSE 2
#define PRODUCT_RESET_CMD_RESTART 3
#define PRODUCT_RESET_CMD_REQUEST 10 // driver -> peer
#define PRODUCT_RESET_CMD_RESPONSE 11

// Result codes returned to the peer.
#define PRODUCT_RESET_RESULT_OK 0
#define PRODUCT_RESET_RESULT_BAD_BUFFER 2
#define PRODUCT_RESET_RESULT_SHORT_LIST 3
#define PRODUCT_RESET_RESULT_WRONG_STATE 6
#define PRODUCT_RESET_RESULT_NOT_AGREED 8
#define PRODUCT_RESET_RESULT_UNKNOWN_STATUS 100
#define PRODUCT_RESET_RESULT_NO_PEER 0xEF

// Capability ids.
#define PRODUCT_RESET_CAP_RESET 10
#define PRODUCT_RESET_CAP_VERSION 11

// One routine shape both ways: the peer's command routine and the driver's command entry.
typedef ULONG PRODUCT_RESET_COMMAND_ROUTINE(PVOID Context, PULONG Command, ULONG InputLength,
                                            PVOID Input, ULONG OutputLength, PVOID Output);
typedef PRODUCT_RESET_COMMAND_ROUTINE* PPRODUCT_RESET_COMMAND_ROUTINE;

// The record exchanged with the peer: the standard interface header, then the product-reset
// routines. Natural x64 layout, 64 bytes.
typedef struct _PRODUCT_RESET_INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PPRODUCT_RESET_COMMAND_ROUTINE PeerCallback;
    PPRODUCT_RESET_COMMAND_ROUTINE CommandEntry;
    PVOID PeerContext;
    WDFDEVICE Device;
} PRODUCT_RESET_INTERFACE, *PPRODUCT_RESET_INTERFACE;
static_assert(sizeof(PRODUCT_RESET_INTERFACE) == PRODUCT_RESET_INTERFACE_SIZE,
              "PRODUCT_RESET_INTERFACE is 64 bytes");
static_assert(offsetof(PRODUCT_RESET_INTERFACE, Context) == offsetof(INTERFACE, Context) &&
                  offsetof(PRODUCT_RESET_INTERFACE, InterfaceDereference) ==
                      offsetof(INTERFACE, InterfaceDereference),
              "the record starts with the standard interface header");
static_assert(offsetof(PRODUCT_RESET_INTERFACE, PeerCallback) == 32 &&
                  offsetof(PRODUCT_RESET_INTERFACE, CommandEntry) == 40 &&
                  offsetof(PRODUCT_RESET_INTERFACE, PeerContext) == 48 &&
                  offsetof(PRODUCT_RESET_INTERFACE, Device) == 56,
              "product-reset routines at their fixed offsets");

#pragma pack(push, 1)

// A capability entry and the list that carries them (input of types 0 to 3, output of type 0).
// A list's length counts 1 + 5 bytes per entry.
typedef struct _PRODUCT_RESET_CAPABILITY {
    ULONG Id;
    UCHAR Value;
} PRODUCT_RESET_CAPABILITY, *PPRODUCT_RESET_CAPABILITY;
static_assert(sizeof(PRODUCT_RESET_CAPABILITY) == 5, "capability entry is 5 bytes");

typedef struct _PRODUCT_RESET_CAPABILITY_LIST {
    UCHAR Count;
    PPRODUCT_RESET_CAPABILITY Entries;
} PRODUCT_RESET_CAPABILITY_LIST, *PPRODUCT_RESET_CAPABILITY_LIST;
static_assert(sizeof(PRODUCT_RESET_CAPABILITY_LIST) == 9, "capability list is 9 bytes");

#define PRODUCT_RESET_LIST_LENGTH(entries) (1u + 5u * (ULONG)(entries))

// The reset request the driver sends: a 5-byte header and 8 bytes of request data.
typedef struct _PRODUCT_RESET_REQUEST_HEADER {
    ULONG Command;
    UCHAR Version;
} PRODUCT_RESET_REQUEST_HEADER;
static_assert(sizeof(PRODUCT_RESET_REQUEST_HEADER) == 5, "request header is 5 bytes");

// The peer's reset response (type 11): version 1 is the first 8 bytes.
typedef struct _PRODUCT_RESET_RESPONSE {
    ULONG Status;
    ULONG Detail;
    ULONG Reason;
} PRODUCT_RESET_RESPONSE, *PPRODUCT_RESET_RESPONSE;
static_assert(sizeof(PRODUCT_RESET_RESPONSE) == 12, "response record is 12 bytes");
#define PRODUCT_RESET_RESPONSE_V1_LENGTH 8
#define PRODUCT_RESET_RESPONSE_V2_LENGTH 12

#pragma pack(pop)

// The device's reactions, handed over at registration.
typedef NTSTATUS PRODUCT_RESET_CAPABILITY_CHANGED(WDFDRIVER Driver, WDFDEVICE Device, ULONG Type,
                                                  ULONG Result);
typedef NTSTATUS PRODUCT_RESET_QUERY_CHECK(WDFDRIVER Driver, WDFDEVICE Device);
typedef VOID PRODUCT_RESET_INDICATION(WDFDEVICE Device, ULONG Value);
typedef VOID PRODUCT_RESET_PEER_CLEANUP(WDFDRIVER Driver, WDFDEVICE Device);

typedef struct _PRODUCT_RESET_OPS {
    PRODUCT_RESET_CAPABILITY_CHANGED* CapabilityChanged;
    PRODUCT_RESET_QUERY_CHECK* QueryInterfaceCheck;
    PRODUCT_RESET_INDICATION* ResetIndication;
    PRODUCT_RESET_PEER_CLEANUP* PeerCleanup;
} PRODUCT_RESET_OPS, *PPRODUCT_RESET_OPS;

// The driver-global state behind the interface.
typedef struct _PRODUCT_RESET_STATE {
    WDFDEVICE OwnerDevice;
    PPRODUCT_RESET_COMMAND_ROUTINE PeerCallback;
    PVOID PeerContext;
    struct {
        ULONG Id;
        UCHAR Value;
        ULONG Active;
    } Capability;
    UCHAR InterfaceRegistered;
    RECORDER_LOG IfrLog;
    PRODUCT_RESET_OPS Ops;
} PRODUCT_RESET_STATE, *PPRODUCT_RESET_STATE;

// Capability interface (PASSIVE_LEVEL unless said otherwise).
NTSTATUS ProductResetRegisterInterface(WDFDEVICE Device, const PRODUCT_RESET_OPS* Ops,
                                       RECORDER_LOG IfrLog);
EVT_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST ProductResetEvtProcessQueryInterface;
PRODUCT_RESET_COMMAND_ROUTINE ProductResetCommand;
VOID ProductResetInterfaceReference(PVOID Context);
VOID ProductResetInterfaceDereference(PVOID Context);
VOID ProductResetDropPeer(VOID);
VOID ProductResetClearState(VOID);
// A load starts with no link and nothing agreed.
VOID ProductResetDriverInit(VOID);
ULONG ProductResetNotifyPeer(VOID);
BOOLEAN ProductResetIsInterfaceActive(VOID); // any IRQL
// The values agreed for capabilities 10 and 11 in the last exchange (0: none).
UCHAR ProductResetAgreedValue(ULONG CapabilityId);

// The device's side of the exchange.
NTSTATUS RegisterProductResetCapability(WDFDEVICE Device);
PRODUCT_RESET_CAPABILITY_CHANGED ProductResetCapabilityChanged;
PRODUCT_RESET_QUERY_CHECK ProductResetQueryCheck;
PRODUCT_RESET_INDICATION ProductResetIndication;
PRODUCT_RESET_PEER_CLEANUP ProductResetPeerCleanup;
VOID SetProductResetCapability(WDFDEVICE Device, BOOLEAN On);

#define EVTLOG_PRODUCT_RESET_INDICATION ((NTSTATUS)0x80060750L)
#define RESET_CAPABILITY_PEER_BIT 0x2u
