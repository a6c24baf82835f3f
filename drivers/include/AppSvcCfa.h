// Low-power advertising (CFA): configuration sources, records, the FID list and its registry
// store, the advertising commands, S0 and Smart programming and the delayed configurations.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include <stddef.h>

#include "FilterExtension.h"

// Service bits of CfaServiceMask.
#define CFA_SERVICE_BTSC 0x02u
#define CFA_SERVICE_KOLVAR 0x04u
#define CFA_SERVICE_VAMDO 0x08u
#define CFA_SERVICE_RENDIX 0x10u
#define CFA_SERVICE_OEM_TOOLS 0x20u
#define CFA_SERVICE_OEM_ANY (CFA_SERVICE_KOLVAR | CFA_SERVICE_VAMDO | CFA_SERVICE_RENDIX)
#define CFA_SERVICE_ALL (CFA_SERVICE_BTSC | CFA_SERVICE_OEM_ANY | CFA_SERVICE_OEM_TOOLS)

// FIDs.
#define CFA_FID_S0 0xFFEE
#define CFA_FID_SMART 0xFFEC
#define CFA_OEM_FID_COUNT 5

// Pool tag of nodes and record copies.
#define CFA_NODE_POOL_TAG 0x49434641u

#pragma pack(push, 1)
// The platform's standby settings; also the OEM enable word over its first four bytes.
typedef struct _BTSC_SETTINGS {
    UCHAR Valid;
    ULONG Reserved;
    ULONG Revision;
    UCHAR StMode;
    UCHAR StModeS0;
    UCHAR StModeS0ix;
    UCHAR StModeS4;
    UCHAR StModeS5;
    UCHAR StLedSpConfig;
    USHORT StLedDuration;
    USHORT StAux;
} BTSC_SETTINGS, *PBTSC_SETTINGS;

// What follows a record's header.
typedef struct _CFA_RECORD_BODY {
    UCHAR AdvParams[24];
    UCHAR AdvData[254]; // Operation, Fragment_Preference, L, 251 data bytes
    union {
        UCHAR CfaAdvCmdBlock[40]; // 0xFFEE and 0xFFEC
        struct {
            ULONG OemFlags;
            UCHAR ScanRespData[254];
            UCHAR Bda[6];
        } Oem;
    } u;
} CFA_RECORD_BODY, *PCFA_RECORD_BODY;

// "Cfg:". Records of 0xFFEE hold only the first 318 body bytes.
typedef struct _CFA_CONFIG_RECORD {
    USHORT Fid;
    UCHAR Enable;
    CFA_RECORD_BODY Body;
} CFA_CONFIG_RECORD, *PCFA_CONFIG_RECORD;

// "Cfg_Ex:".
typedef struct _CFA_CONFIG_EX_RECORD {
    USHORT Fid;
    SHORT Delay;
    USHORT Flags;
    CFA_RECORD_BODY Body;
} CFA_CONFIG_EX_RECORD, *PCFA_CONFIG_EX_RECORD;
#pragma pack(pop)

static_assert(sizeof(BTSC_SETTINGS) == 19, "BTSC_SETTINGS is 19 bytes");
static_assert(offsetof(BTSC_SETTINGS, Revision) == 5, "BTSC Revision");
static_assert(offsetof(BTSC_SETTINGS, StMode) == 9, "BTSC StMode");
static_assert(offsetof(BTSC_SETTINGS, StModeS5) == 13, "BTSC StModeS5");
static_assert(offsetof(BTSC_SETTINGS, StLedSpConfig) == 14, "BTSC StLedSpConfig");
static_assert(offsetof(BTSC_SETTINGS, StLedDuration) == 15, "BTSC StLedDuration");
static_assert(offsetof(BTSC_SETTINGS, StAux) == 17, "BTSC StAux");
static_assert(offsetof(CFA_RECORD_BODY, AdvData) == 24, "AdvData");
static_assert(offsetof(CFA_RECORD_BODY, u.CfaAdvCmdBlock) == 278, "CfaAdvCmdBlock");
static_assert(offsetof(CFA_RECORD_BODY, u.Oem.OemFlags) == 278, "OemFlags");
static_assert(offsetof(CFA_RECORD_BODY, u.Oem.ScanRespData) == 282, "ScanRespData");
static_assert(offsetof(CFA_RECORD_BODY, u.Oem.Bda) == 536, "BDA");
static_assert(sizeof(CFA_RECORD_BODY) == 542, "OEM body");
static_assert(offsetof(CFA_CONFIG_RECORD, Body) == 3, "Cfg: header");
static_assert(offsetof(CFA_CONFIG_EX_RECORD, Delay) == 2, "Cfg_Ex: Delay");
static_assert(offsetof(CFA_CONFIG_EX_RECORD, Flags) == 4, "Cfg_Ex: Flags");
static_assert(offsetof(CFA_CONFIG_EX_RECORD, Body) == 6, "Cfg_Ex: header");
static_assert(sizeof(CFA_CONFIG_RECORD) == 545, "OEM Cfg: record");
static_assert(sizeof(CFA_CONFIG_EX_RECORD) == 548, "OEM Cfg_Ex: record");

#define CFA_PLAIN_HEADER_SIZE 3
#define CFA_EX_HEADER_SIZE 6
#define CFA_BODY_SIZE 318
#define CFA_OEM_BODY_SIZE 542
#define CFA_RECORD_SIZE (CFA_PLAIN_HEADER_SIZE + CFA_BODY_SIZE)         // 321
#define CFA_EX_RECORD_SIZE (CFA_EX_HEADER_SIZE + CFA_BODY_SIZE)         // 324
#define CFA_OEM_RECORD_SIZE (CFA_PLAIN_HEADER_SIZE + CFA_OEM_BODY_SIZE) // 545
#define CFA_OEM_EX_RECORD_SIZE (CFA_EX_HEADER_SIZE + CFA_OEM_BODY_SIZE) // 548
#define CFA_MAX_RECORD_SIZE CFA_OEM_EX_RECORD_SIZE
#define CFA_ADV_DATA_MAX 251
#define CFA_DELAY_MAX 1800

// Node states.
#define CFA_FID_IDLE 0u
#define CFA_FID_CONFIGURED 1u
#define CFA_FID_TIMER_PENDING 2u

// CfaWait.State.
#define CFA_NOT_CONFIGURED 0u
#define CFA_ADV_CONFIG_IN_PROGRESS 1u
#define CFA_ADV_DECONFIG_IN_PROGRESS 2u
#define CFA_ADV_CONFIG_COMPLETED 3u

typedef struct _CFA_FID_NODE {
    SINGLE_LIST_ENTRY Next;
    UCHAR Extended;
    PUCHAR Record;
    ULONG State;
    WDFTIMER Timer;      // armed delayed configuration
    WDFTIMER FiredTimer; // fired (or superseded) timer object, deleted at the next stop or arming
} CFA_FID_NODE, *PCFA_FID_NODE;

typedef struct _CFA_TIMER_DATA {
    USHORT Fid;
} CFA_TIMER_DATA, *PCFA_TIMER_DATA;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CFA_TIMER_DATA, GetCfaTimerData)

EXTERN_C_START

// FID classes.
BOOLEAN CfaIsOemFid(USHORT Fid);
BOOLEAN CfaIsKnownFid(USHORT Fid);
// Record size of a FID in a form (0 when the FID has none in that form).
ULONG CfaRecordSize(USHORT Fid, BOOLEAN Extended);
// Length of a stored registry value that the loader accepts for the FID (either form).
BOOLEAN CfaIsStoredValueLength(USHORT Fid, ULONG Length, PBOOLEAN Extended);

// Locks of the filter device's advertising state, a typed context of its own (the device
// context's layout is fixed).
typedef struct _CFA_DEVICE_DATA {
    KSPIN_LOCK FidListLock;      // one walk or change of CfaFidList
    WDFWAITLOCK AdvertisingLock; // one CFA, dock or Tile advertising sequence at a time
} CFA_DEVICE_DATA, *PCFA_DEVICE_DATA;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CFA_DEVICE_DATA, GetCfaDeviceData)

// Device add: the locks above. A failure fails the add.
NTSTATUS CfaCreateDeviceData(WDFDEVICE Device);
// The FID list lock, up to DISPATCH_LEVEL.
KIRQL CfaListLock(tFILTER_EXTENSION* Context);
VOID CfaListUnlock(tFILTER_EXTENSION* Context, KIRQL Irql);

// The advertising lock: one CFA, dock or Tile advertising sequence at a time. PASSIVE_LEVEL;
// never held across a timer wait.
_IRQL_requires_(PASSIVE_LEVEL) VOID AdvLockAcquire(tFILTER_EXTENSION* Context);
_IRQL_requires_(PASSIVE_LEVEL) VOID AdvLockRelease(tFILTER_EXTENSION* Context);

// Records and the FID list (buffer forms; the request forms fetch the input and call these).
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS
    CfaParseConfigBuffer(tFILTER_EXTENSION* Context, const UCHAR* Buffer, SIZE_T Length,
                         PUSHORT Fid, PUCHAR Enable);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS
    CfaParseConfigExBuffer(tFILTER_EXTENSION* Context, const UCHAR* Buffer, SIZE_T Length,
                           PUSHORT Fid, PSHORT Delay);
// One stored value named by NameFid: added when its length and header FID fit, skipped
// (STATUS_OBJECT_TYPE_MISMATCH) otherwise, kept out (STATUS_OBJECT_NAME_COLLISION) when the FID
// already has a node.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS
    CfaAddStoredValue(tFILTER_EXTENSION* Context, USHORT NameFid, const UCHAR* Value, ULONG Length);
// Copies a FID's record (header included) into Buffer; returns its length, 0 when none.
ULONG CfaCopyRecord(tFILTER_EXTENSION* Context, USHORT Fid, PUCHAR Buffer, ULONG Capacity,
                    PBOOLEAN Extended);
// Copies a FID's body into Buffer; STATUS_INVALID_PARAMETER when it does not fit.
NTSTATUS CfaCopyBody(tFILTER_EXTENSION* Context, USHORT Fid, PUCHAR Buffer, ULONG Capacity,
                     PULONG Returned);
VOID CfaFreeNodes(tFILTER_EXTENSION* Context);

NTSTATUS CfaParseConfig(ULONG InputLength, WDFREQUEST Request, WDFDEVICE Device, PUSHORT Fid,
                        PUCHAR Enable);
NTSTATUS CfaParseConfigEx(ULONG InputLength, WDFREQUEST Request, WDFDEVICE Device, PUSHORT Fid,
                          PSHORT Delay);
NTSTATUS CfaGetConfig(WDFDEVICE Device, USHORT Fid, ULONG OutputLength, WDFREQUEST Request,
                      PULONG Returned);
// The record pointer is only for tests and for "is there one": use CfaCopyRecord to read it.
PUCHAR CfaFindRecord(WDFDEVICE Device, USHORT Fid, PULONG Extended);
NTSTATUS CfaSaveConfig(WDFDEVICE Device, USHORT Fid);
NTSTATUS CfaDeleteStoredConfig(WDFDEVICE Device, USHORT Fid);
VOID CfaSetState(WDFDEVICE Device, USHORT Fid, ULONG State);
ULONG CfaGetState(WDFDEVICE Device, USHORT Fid);
BOOLEAN CfaIsConfigured(WDFDEVICE Device, USHORT Fid);
BOOLEAN CfaIsTimerPending(WDFDEVICE Device, USHORT Fid);
BOOLEAN CfaIsS0Allowed(WDFDEVICE Device);
USHORT CfaGetFidDelay(WDFDEVICE Device, USHORT Fid);
// Unlinks a FID's node and frees it, its timers stopped and deleted first. PASSIVE_LEVEL,
// never under the advertising lock.
NTSTATUS CfaRemoveNode(WDFDEVICE Device, USHORT Fid);

// Commands. The Locked forms run inside a sequence that holds the advertising lock.
NTSTATUS CfaSetAdvParams(WDFDEVICE Device, USHORT Fid, const UCHAR* AdvParams);
NTSTATUS CfaSetAdvParamsPolled(WDFDEVICE Device, USHORT Fid, const UCHAR* AdvParams);
NTSTATUS CfaSetAdvData(WDFDEVICE Device, USHORT Fid, const UCHAR* AdvData);
NTSTATUS CfaSetAdvDataPolled(WDFDEVICE Device, USHORT Fid, const UCHAR* AdvData);
NTSTATUS CfaSetScanRespData(WDFDEVICE Device, USHORT Fid, const UCHAR* ScanRespData);
NTSTATUS CfaSetAdvRandomAddress(WDFDEVICE Device, USHORT Fid, const UCHAR* Bda);
NTSTATUS CfaEnableAdv(WDFDEVICE Device, USHORT Fid);
NTSTATUS CfaEnableAdvPolled(WDFDEVICE Device, USHORT Fid);
NTSTATUS CfaSendAdvCmd(WDFDEVICE Device, USHORT Fid, const UCHAR* Body);
NTSTATUS CfaSendAdvCmdPolled(WDFDEVICE Device, USHORT Fid, const UCHAR* Body);
NTSTATUS CfaDisableAdv(WDFDEVICE Device, USHORT Fid);
NTSTATUS CfaRemoveAdvSet(WDFDEVICE Device, USHORT Fid);
NTSTATUS CfaSetExtScanParams(WDFDEVICE Device, const UCHAR* Request);
NTSTATUS CfaSetExtScanEnable(WDFDEVICE Device, const UCHAR* Request);
NTSTATUS CfaMsftMonitorAdv(WDFDEVICE Device, const UCHAR* Request);
NTSTATUS CfaMsftCancelMonitorAdv(WDFDEVICE Device, UCHAR MonitorHandle);
NTSTATUS CfaMsftSendFixedPacket(WDFDEVICE Device, ULONG Flag);

// Command builders: fill Command (at least 260 bytes) and return its length, 0 when refused.
ULONG CfaBuildAdvDataCmd(PUCHAR Command, USHORT Opcode, USHORT Fid, const UCHAR* Block);
ULONG CfaBuildAdvCmd(PUCHAR Command, USHORT Fid, const UCHAR* Body, USHORT Delay);

// S0 and Smart programming.
NTSTATUS CfaProgramS0Adv(WDFDEVICE Device, USHORT Fid);
NTSTATUS CfaProgramS0AdvLocked(WDFDEVICE Device, USHORT Fid);
NTSTATUS CfaConfigureS0(WDFDEVICE Device, USHORT Fid);
NTSTATUS CfaConfigureAllS0(WDFDEVICE Device);
NTSTATUS CfaConfigureAllS0Locked(WDFDEVICE Device);

// Delayed configurations.
NTSTATUS CfaStartFidTimer(WDFDEVICE Device, USHORT Fid, SHORT Delay);
BOOLEAN CfaStopFidTimer(WDFDEVICE Device, USHORT Fid);
EVT_WDF_TIMER CfaFidTimerFunc;

// Dock advertising. Mode 1 = S0 (event-wait, stack commands held), 0 = the way into a sleep
// state (polled). CfaDockConfigure runs under the advertising lock.
NTSTATUS CfaDockConfigure(WDFDEVICE Device, UCHAR Mode);
NTSTATUS CfaDockEnableAdvSets(WDFDEVICE Device, UCHAR Mode);
VOID CfaDockDisableAdv(WDFDEVICE Device, UCHAR Mode);
NTSTATUS CfaDockSendConfig(WDFDEVICE Device);
NTSTATUS CfaDockSendConfigPolled(WDFDEVICE Device);
NTSTATUS CfaDockSetAdvParams(WDFDEVICE Device, UCHAR Handle);
NTSTATUS CfaDockSetAdvParamsPolled(WDFDEVICE Device, UCHAR Handle);
NTSTATUS CfaDockSetAdvData(WDFDEVICE Device, UCHAR Handle);
NTSTATUS CfaDockSetAdvDataPolled(WDFDEVICE Device, UCHAR Handle);
NTSTATUS CfaDockSetAdvEnable(WDFDEVICE Device, UCHAR Enable, UCHAR Handle);
NTSTATUS CfaDockSetAdvEnablePolled(WDFDEVICE Device, UCHAR Enable, UCHAR Handle);
EVT_WDF_TIMER CfaDockTimerFunc;

EXTERN_C_END
