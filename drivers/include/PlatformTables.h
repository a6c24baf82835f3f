// Platform transmit-power tables and the fixed-size records of the platform, app-service and
// power-sensor code that live inside the device context. All byte-packed, little-endian.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <wpp.h>

#pragma pack(push, 1)

typedef struct _SAR_BRDS_LEGACY {
    LONG Revision;
    LONG Domain;
    LONG Enable;
    UCHAR Values[6];
} SAR_BRDS_LEGACY, *PSAR_BRDS_LEGACY;
static_assert(sizeof(SAR_BRDS_LEGACY) == 18, "SAR_BRDS_LEGACY is 18 bytes");

typedef struct _SAR_BRDS_TABLE {
    LONG Revision;
    LONG Domain;
    LONG Enable;
    LONG Mode;
    UCHAR Values[7];
} SAR_BRDS_TABLE, *PSAR_BRDS_TABLE;
static_assert(sizeof(SAR_BRDS_TABLE) == 23, "SAR_BRDS_TABLE is 23 bytes");

typedef struct _SAR_BRDS_REV2_TABLE {
    LONG Revision;
    LONG Domain;
    LONG Enable;
    LONG Mode;
    UCHAR Values[10]; // chain A values 0..4, then chain B values 0..4
} SAR_BRDS_REV2_TABLE, *PSAR_BRDS_REV2_TABLE;
static_assert(sizeof(SAR_BRDS_REV2_TABLE) == 26, "SAR_BRDS_REV2_TABLE is 26 bytes");

typedef struct _SAR_EBRD_TABLE {
    LONG Revision;
    LONG Domain;
    LONG Enable;
    LONG SetCount;
    UCHAR Sets[3][7];
} SAR_EBRD_TABLE, *PSAR_EBRD_TABLE;
static_assert(sizeof(SAR_EBRD_TABLE) == 37, "SAR_EBRD_TABLE is 37 bytes");

typedef struct _SAR_EBRD_REV1_TABLE {
    LONG Revision;
    LONG Domain;
    LONG Enable;
    LONG SetCount;
    UCHAR Values[30]; // value v of set s for chain c at 6*v + 2*s + c
} SAR_EBRD_REV1_TABLE, *PSAR_EBRD_REV1_TABLE;
static_assert(sizeof(SAR_EBRD_REV1_TABLE) == 46, "SAR_EBRD_REV1_TABLE is 46 bytes");

// One platform setting (revision, domain, value).
typedef struct _PLATFORM_VALUE_BLOCK {
    LONG Revision;
    LONG Domain;
    LONG Value;
} PLATFORM_VALUE_BLOCK, *PPLATFORM_VALUE_BLOCK;
static_assert(sizeof(PLATFORM_VALUE_BLOCK) == 12, "PLATFORM_VALUE_BLOCK is 12 bytes");

// Antenna diversity selection: a valid byte, then the value block.
typedef struct _SADS_SETTING {
    UCHAR Valid;
    PLATFORM_VALUE_BLOCK Block;
} SADS_SETTING, *PSADS_SETTING;
static_assert(sizeof(SADS_SETTING) == 13, "SADS_SETTING is 13 bytes");

// Tile configuration block, held in the device context and saved whole as "Tile Config".
// AdvParams are the LE Set Extended Advertising Parameters after the handle; TilePayload is
// the vendor payload, whose bytes 16..17 carry the re-arm reply.
#define TILE_CONFIG_SIZE 332
#define TILE_ADV_DATA_MAX 251
#define TILE_PAYLOAD_SIZE 40
#define TILE_PAYLOAD_REARM_OFFSET 16
typedef struct _TILE_CONFIG {
    UCHAR Enabled;
    UCHAR AdvHandle;
    UCHAR AdvParams[24];
    UCHAR TilePayload[TILE_PAYLOAD_SIZE];
    UCHAR Operation;
    UCHAR FragmentPreference;
    UCHAR AdvDataLength;
    UCHAR AdvData[TILE_ADV_DATA_MAX];
    UCHAR AppData[8];
    USHORT LedWord1;
    USHORT LedWord2;
} TILE_CONFIG, *PTILE_CONFIG;
static_assert(sizeof(TILE_CONFIG) == TILE_CONFIG_SIZE, "TILE_CONFIG is 332 bytes");
static_assert(offsetof(TILE_CONFIG, AdvHandle) == 1, "TILE_CONFIG AdvHandle");
static_assert(offsetof(TILE_CONFIG, AdvParams) == 2, "TILE_CONFIG AdvParams");
static_assert(offsetof(TILE_CONFIG, TilePayload) == 26, "TILE_CONFIG TilePayload");
static_assert(offsetof(TILE_CONFIG, TilePayload) + TILE_PAYLOAD_REARM_OFFSET == 42,
              "TILE_CONFIG re-arm bytes at 42");
static_assert(offsetof(TILE_CONFIG, Operation) == 66, "TILE_CONFIG Operation");
static_assert(offsetof(TILE_CONFIG, FragmentPreference) == 67, "TILE_CONFIG FragmentPreference");
static_assert(offsetof(TILE_CONFIG, AdvDataLength) == 68, "TILE_CONFIG AdvDataLength");
static_assert(offsetof(TILE_CONFIG, AdvData) == 69, "TILE_CONFIG AdvData");
static_assert(offsetof(TILE_CONFIG, AppData) == 320, "TILE_CONFIG AppData");
static_assert(offsetof(TILE_CONFIG, LedWord1) == 328, "TILE_CONFIG LedWord1");
static_assert(offsetof(TILE_CONFIG, LedWord2) == 330, "TILE_CONFIG LedWord2");

// The platform's Tile policy (ACPI BTLC or the registry overrides). Bytes 15..16 are either
// PulseDuration and PulseInterval or, at Revision 0, the little-endian LedDuration.
typedef struct _TILE_BTLC_BLOCK {
    UCHAR Valid;
    ULONG FirstElement;
    ULONG Revision;
    UCHAR TileMode;
    UCHAR ModeS0;
    UCHAR ModeS0ix;
    UCHAR ModeS4;
    UCHAR ModeS5;
    UCHAR LedConfig;
    union {
        struct {
            UCHAR PulseDuration;
            UCHAR PulseInterval;
        } Pulse;
        USHORT LedDuration;
    } Led;
    UCHAR TileInAPM;
    UCHAR Reserved;
} TILE_BTLC_BLOCK, *PTILE_BTLC_BLOCK;
#define TILE_BTLC_SETTINGS_OFFSET 5
#define TILE_BTLC_SETTINGS_SIZE 14
static_assert(sizeof(TILE_BTLC_BLOCK) == 19, "TILE_BTLC_BLOCK is 19 bytes");
static_assert(offsetof(TILE_BTLC_BLOCK, FirstElement) == 1, "TILE_BTLC_BLOCK FirstElement");
static_assert(offsetof(TILE_BTLC_BLOCK, Revision) == TILE_BTLC_SETTINGS_OFFSET,
              "TILE_BTLC_BLOCK Revision");
static_assert(offsetof(TILE_BTLC_BLOCK, TileMode) == 9, "TILE_BTLC_BLOCK TileMode");
static_assert(offsetof(TILE_BTLC_BLOCK, ModeS0) == 10, "TILE_BTLC_BLOCK ModeS0");
static_assert(offsetof(TILE_BTLC_BLOCK, ModeS0ix) == 11, "TILE_BTLC_BLOCK ModeS0ix");
static_assert(offsetof(TILE_BTLC_BLOCK, ModeS4) == 12, "TILE_BTLC_BLOCK ModeS4");
static_assert(offsetof(TILE_BTLC_BLOCK, ModeS5) == 13, "TILE_BTLC_BLOCK ModeS5");
static_assert(offsetof(TILE_BTLC_BLOCK, LedConfig) == 14, "TILE_BTLC_BLOCK LedConfig");
static_assert(offsetof(TILE_BTLC_BLOCK, Led.Pulse.PulseDuration) == 15, "PulseDuration");
static_assert(offsetof(TILE_BTLC_BLOCK, Led.Pulse.PulseInterval) == 16, "PulseInterval");
static_assert(offsetof(TILE_BTLC_BLOCK, Led.LedDuration) == 15, "LedDuration");
static_assert(offsetof(TILE_BTLC_BLOCK, TileInAPM) == 17, "TILE_BTLC_BLOCK TileInAPM");
static_assert(offsetof(TILE_BTLC_BLOCK, Reserved) == 18, "TILE_BTLC_BLOCK Reserved");
static_assert(TILE_BTLC_SETTINGS_OFFSET + TILE_BTLC_SETTINGS_SIZE == sizeof(TILE_BTLC_BLOCK),
              "the settings run to the end of the block");

// Platform and feature configuration snapshot of one controller. A wire format: the debug
// interface returns it whole and the app services read single fields, so every offset is fixed.
// ConfigSourceBits is the device's one copy of the configuration-source bits.
typedef struct _CONFIG_REPORT {
    UCHAR NotTestMode;
    UCHAR CustomFw;
    UCHAR WwanSkuSupport;
    UCHAR FwApiUnlocker;
    UCHAR EventLogEnabled;
    UCHAR PpagEu;
    UCHAR PpagChina;
    UCHAR PpagBit2;
    UCHAR PpagBit3;
    UCHAR PpagBit5;
    UCHAR DeviceResetInterfacePresent;
    UCHAR DebugInterfaceEnabled;
    UCHAR RecoveryDisabled;
    UCHAR BrdsLegacyEnabled;
    UCHAR SarModeFlag;
    UCHAR FixedEventMask;
    UCHAR A2dpOffloadDisabled;
    UCHAR ScoTypeZeroWritten;
    UCHAR TileConfigured;
    UCHAR CfaConfigured;
    ULONG CfaServiceMask;
    UCHAR AudioOffloadEnabled;
    UCHAR AoldModeSet;
    UCHAR CtrlFeatureBit0;
    UCHAR CtrlFeatureA2dp;
    UCHAR CtrlFeatureBit2;
    UCHAR DclEnabled;
    UCHAR DclLastLoadedCodec;
    UCHAR ProductResetActive;
    UCHAR ProductResetReserved;
    UCHAR PldrDuration;
    UCHAR SadsValid;
    PLATFORM_VALUE_BLOCK Sads;
    UCHAR BrdsValid;
    UCHAR SarModeFlagCopy;
    UCHAR EbrdValid;
    SAR_BRDS_TABLE BrdsTable; // bytes 67..70 also carry the controller's OTP values
    SAR_BRDS_REV2_TABLE BrdsRev2Table;
    SAR_EBRD_TABLE EbrdTable;
    SAR_EBRD_REV1_TABLE EbrdRev1Table;
    UCHAR DockEnabled;
    UCHAR DockAdvEnable;
    UCHAR DockSet0Enabled;
    UCHAR DockSet1Enabled;
    UCHAR DockAdvPowerStates;
    UCHAR BtscBlock[19];
    TILE_BTLC_BLOCK TileBtlcBlock;
    ULONG ConfigSourceBits;
    ULONG RadioState;
    ULONG GlaiValue;
    UCHAR FipsBytes[4];
} CONFIG_REPORT, *PCONFIG_REPORT;
static_assert(sizeof(CONFIG_REPORT) == 241, "CONFIG_REPORT is 241 bytes");
static_assert(offsetof(CONFIG_REPORT, CfaServiceMask) == 20, "report offset 20");
static_assert(offsetof(CONFIG_REPORT, AudioOffloadEnabled) == 24, "report offset 24");
static_assert(offsetof(CONFIG_REPORT, PldrDuration) == 33, "report offset 33");
static_assert(offsetof(CONFIG_REPORT, Sads) == 35, "report offset 35");
static_assert(offsetof(CONFIG_REPORT, BrdsValid) == 47, "report offset 47");
static_assert(offsetof(CONFIG_REPORT, BrdsTable) == 50, "report offset 50");
static_assert(offsetof(CONFIG_REPORT, BrdsRev2Table) == 73, "report offset 73");
static_assert(offsetof(CONFIG_REPORT, EbrdTable) == 99, "report offset 99");
static_assert(offsetof(CONFIG_REPORT, EbrdRev1Table) == 136, "report offset 136");
static_assert(offsetof(CONFIG_REPORT, DockEnabled) == 182, "report offset 182");
static_assert(offsetof(CONFIG_REPORT, BtscBlock) == 187, "report offset 187");
static_assert(offsetof(CONFIG_REPORT, TileBtlcBlock) == 206, "report offset 206");
static_assert(offsetof(CONFIG_REPORT, ConfigSourceBits) == 225, "report offset 225");
static_assert(offsetof(CONFIG_REPORT, RadioState) == 229, "report offset 229");
static_assert(offsetof(CONFIG_REPORT, GlaiValue) == 233, "report offset 233");
static_assert(offsetof(CONFIG_REPORT, FipsBytes) == 237, "report offset 237");

// Offset of the four OTP value bytes inside the report (within BrdsTable).
#define CONFIG_REPORT_OTP_VALUES_OFFSET 67

// One dock advertising set of the OEM configuration.
typedef struct _CFA_DOCK_SET_ENTRY {
    UCHAR Enabled;        // 1 = program this set
    UCHAR ControllerByte; // passed through in DOCK_CONFIG_CMD
    USHORT Interval;      // doubled when the blob is copied in; the HCI interval
    UCHAR SetData[48];    // for the controller only
} CFA_DOCK_SET_ENTRY, *PCFA_DOCK_SET_ENTRY;

// Dock advertising configuration: the two set handles, then the 112-byte blob of the OEM UEFI
// variable.
typedef struct _CFA_DOCK_CONFIG {
    UCHAR AdvHandle[2];
    UCHAR Version; // blob byte 0: must be 1
    UCHAR AdvEnable;
    UCHAR Reserved2;
    UCHAR AdvPowerStates;
    UCHAR CmdPowerStates;
    UCHAR ControllerFlags;
    UCHAR Reserved6[2];
    CFA_DOCK_SET_ENTRY Set[2];
} CFA_DOCK_CONFIG, *PCFA_DOCK_CONFIG;
#define CFA_DOCK_BLOB_SIZE 112
#define CFA_DOCK_BLOB_OFFSET 2
static_assert(sizeof(CFA_DOCK_SET_ENTRY) == 52, "CFA_DOCK_SET_ENTRY is 52 bytes");
static_assert(offsetof(CFA_DOCK_SET_ENTRY, Interval) == 2, "dock set Interval");
static_assert(offsetof(CFA_DOCK_SET_ENTRY, SetData) == 4, "dock set SetData");
static_assert(sizeof(CFA_DOCK_CONFIG) == 114, "CFA_DOCK_CONFIG is 114 bytes");
static_assert(offsetof(CFA_DOCK_CONFIG, Version) == CFA_DOCK_BLOB_OFFSET + 0, "blob Version");
static_assert(offsetof(CFA_DOCK_CONFIG, AdvEnable) == CFA_DOCK_BLOB_OFFSET + 1, "blob AdvEnable");
static_assert(offsetof(CFA_DOCK_CONFIG, AdvPowerStates) == CFA_DOCK_BLOB_OFFSET + 3,
              "blob AdvPowerStates");
static_assert(offsetof(CFA_DOCK_CONFIG, CmdPowerStates) == CFA_DOCK_BLOB_OFFSET + 4,
              "blob CmdPowerStates");
static_assert(offsetof(CFA_DOCK_CONFIG, ControllerFlags) == CFA_DOCK_BLOB_OFFSET + 5,
              "blob ControllerFlags");
static_assert(offsetof(CFA_DOCK_CONFIG, Set) == CFA_DOCK_BLOB_OFFSET + 8, "blob Set[0]");
static_assert(offsetof(CFA_DOCK_CONFIG, Set[1]) == CFA_DOCK_BLOB_OFFSET + 60, "blob Set[1]");
static_assert(sizeof(CFA_DOCK_CONFIG) == CFA_DOCK_BLOB_OFFSET + CFA_DOCK_BLOB_SIZE, "blob size");

typedef struct _POWER_SENSOR_DESCRIPTOR POWER_SENSOR_DESCRIPTOR, *PPOWER_SENSOR_DESCRIPTOR;

// Power-sensor record: the sensor module's own instance and the copy in the device context,
// which also serves as the wait block of the transmit-power senders.
typedef struct _POWER_SENSOR_CONTEXT {
    WDFDEVICE Device;
    LONG LastDevicePowerState;
    ULONG VersionMajor;
    ULONG VersionMinor;
    PVOID NotificationBlock;
    PPOWER_SENSOR_DESCRIPTOR Descriptor;
    USHORT SelectedSetA;
    USHORT SelectedSetB;
    LONG StartCount;
    KEVENT Event;          // SAR wait block
    USHORT PendingOpcode;  // opcode the SAR sender awaits
    USHORT ReceivedOpcode; // opcode the matcher took
    UCHAR Status;          // status byte of that Command Complete
    ULONG SendState;       // 0 idle, 1 awaiting a reply, 2 done
    UCHAR Synchronous;
    UCHAR EbrdInvalid;
    ULONG Mode;
    UCHAR Record[61];
    UCHAR BrdsValid;
    SAR_BRDS_LEGACY BrdsLegacy;
    SAR_BRDS_TABLE BrdsTable;
    UCHAR SarModeFlag;
    SAR_EBRD_TABLE EbrdTable;
    UCHAR EbrdValid;
    SAR_BRDS_REV2_TABLE BrdsRev2Table;
    SAR_EBRD_REV1_TABLE EbrdRev1Table;
    UCHAR SensorRegistered;
    RECORDER_LOG IfrLog;
    ULONG GlaiValue;
    UCHAR HoldPowerReference;
    UCHAR Reserved[25];
} POWER_SENSOR_CONTEXT, *PPOWER_SENSOR_CONTEXT;
static_assert(sizeof(POWER_SENSOR_CONTEXT) == 336, "POWER_SENSOR_CONTEXT is 336 bytes");

// The sensor's two operations on a context.
typedef NTSTATUS POWER_SENSOR_QUERY(PPOWER_SENSOR_CONTEXT Context,
                                    const POWER_SENSOR_DESCRIPTOR* Descriptor);
typedef VOID POWER_SENSOR_APPLY(PPOWER_SENSOR_CONTEXT Context);

// One constant record per sensor type: its WMI event and method blocks and its operations.
struct _POWER_SENSOR_DESCRIPTOR {
    PCSTR Name; // traces only
    GUID NotificationGuid;
    GUID MethodGuid;
    POWER_SENSOR_QUERY* Query;
    POWER_SENSOR_APPLY* Apply;
};

// The client callbacks the driver hands the sensor at registration, in slot order.
typedef NTSTATUS POWER_SENSOR_SET_POWER(WDFDEVICE Device, ULONG Async);
typedef NTSTATUS POWER_SENSOR_WAKE(WDFDEVICE Device);
typedef VOID POWER_SENSOR_TAKE_RESULT(PPOWER_SENSOR_CONTEXT Context, WDFDEVICE Device);
typedef LONG POWER_SENSOR_DEVICE_QUERY(WDFDEVICE Device);

typedef struct _POWER_SENSOR_CALLBACKS {
    POWER_SENSOR_SET_POWER* SetDynamicSar;
    POWER_SENSOR_SET_POWER* SetDefaultPower;
    POWER_SENSOR_SET_POWER* SetBiosPower;
    POWER_SENSOR_WAKE* WakeController;
    POWER_SENSOR_TAKE_RESULT* TakeBrdsResult;
    POWER_SENSOR_TAKE_RESULT* TakeEbrdResult;
    POWER_SENSOR_DEVICE_QUERY* GetDevicePowerState;   // WDF numbering: 1 D0 .. 4 D3, 5 D3 final
    POWER_SENSOR_DEVICE_QUERY* MayPowerUp;            // 1: a notification may power the device up
    POWER_SENSOR_DEVICE_QUERY* IsNotificationBlocked; // non-zero: ignore the notification
} POWER_SENSOR_CALLBACKS, *PPOWER_SENSOR_CALLBACKS;
static_assert(sizeof(POWER_SENSOR_CALLBACKS) == 9 * sizeof(PVOID), "nine callback slots");
static_assert(offsetof(POWER_SENSOR_CALLBACKS, TakeBrdsResult) == 4 * sizeof(PVOID), "slot 4");
static_assert(offsetof(POWER_SENSOR_CALLBACKS, IsNotificationBlocked) == 8 * sizeof(PVOID),
              "slot 8");

#pragma pack(pop)
