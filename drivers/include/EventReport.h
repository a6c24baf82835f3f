// Event reporting: the system event-log writer and the BtFdEvents ETW provider with its event
// table and payload templates.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <evntprov.h>

// Event-log codes (severity, facility 6, message number).
#define EVTLOG_USBD_XACT_ERROR ((NTSTATUS)0xC0060730L)
#define EVTLOG_NO_SUCH_DEVICE ((NTSTATUS)0xC0060731L)
#define EVTLOG_PRODUCT_RESET_FAILED ((NTSTATUS)0xC006074AL)
#define EVTLOG_CORE_RESET_TRIGGERED ((NTSTATUS)0x8006074FL)
#define EVTLOG_PRODUCT_RESET_REQUESTED ((NTSTATUS)0x80060751L)

// Limits of one entry.
#define EVTLOG_ENTRY_MAX_SIZE 240
#define EVTLOG_ENTRY_MIN_SIZE 48
#define EVTLOG_HEADER_SIZE 40
#define EVTLOG_STRING_MAX_BYTES 200

VOID WriteErrorLogEntry(WDFDEVICE Device, NTSTATUS ErrorCode, const VOID* DumpData,
                        ULONG DumpLength, PCWSTR InsertionString);

// The provider. Register at driver start, unregister at driver-object cleanup; both are safe to
// call again.
extern const GUID BtFdEventsProviderGuid;
NTSTATUS EventRegisterBtFdEvents(VOID);
VOID EventUnregisterBtFdEvents(VOID);
BOOLEAN BtFdEventsIsEnabled(VOID);

// TRUE while a session has the provider enabled for this event (its level and keyword).
BOOLEAN BtFdEventEnabled(PCEVENT_DESCRIPTOR Descriptor);

// Event descriptors (version 1, channel, level, opcode and task 0).
extern const EVENT_DESCRIPTOR TlvFwReadVersionEvent;
extern const EVENT_DESCRIPTOR UsbdXactErrorEvent;
extern const EVENT_DESCRIPTOR NoSuchDeviceErrorEvent;
extern const EVENT_DESCRIPTOR IoTimeoutErrorEvent;
extern const EVENT_DESCRIPTOR TelemetryRecordEvent;
extern const EVENT_DESCRIPTOR PerformanceCounterRecordEvent;
extern const EVENT_DESCRIPTOR FatalExceptionEvent;
extern const EVENT_DESCRIPTOR SystemExceptionEvent;
extern const EVENT_DESCRIPTOR FwValidationFailedEvent;
extern const EVENT_DESCRIPTOR FwDownloadFailedEvent;
extern const EVENT_DESCRIPTOR FwResetFailedEvent;
extern const EVENT_DESCRIPTOR InvalidMetaDataEvent;
extern const EVENT_DESCRIPTOR FseqErrorInfoEvent;
extern const EVENT_DESCRIPTOR DriveStrengthConfigFailedEvent;
extern const EVENT_DESCRIPTOR ProductResetCapabilityCompletedEvent;
extern const EVENT_DESCRIPTOR ProductResetCapabilityPausedEvent;
extern const EVENT_DESCRIPTOR ProductResetCapabilityRestartedEvent;
extern const EVENT_DESCRIPTOR PerformanceCountersEvent;
extern const EVENT_DESCRIPTOR TopNonFatalCountersEvent;
extern const EVENT_DESCRIPTOR RadioStateEvent;
extern const EVENT_DESCRIPTOR SensorRegisteredEvent;
extern const EVENT_DESCRIPTOR SensorUnregisteredEvent;
extern const EVENT_DESCRIPTOR TxPowerConfiguredEvent;
extern const EVENT_DESCRIPTOR CfaConfiguredEvent;
extern const EVENT_DESCRIPTOR CfaStoppedEvent;
extern const EVENT_DESCRIPTOR CoreResetTriggeredEvent;
extern const EVENT_DESCRIPTOR ProductResetIndicationEvent;
extern const EVENT_DESCRIPTOR ProductResetRequestedEvent;
extern const EVENT_DESCRIPTOR SensorRegistrationFailedEvent;
extern const EVENT_DESCRIPTOR DeviceResetFailedEvent;
extern const EVENT_DESCRIPTOR ProductResetFailedEvent;
extern const EVENT_DESCRIPTOR FipsErrorInfoEvent;

// Payload templates. Texts are ANSI with their NUL (NULL is written as "NULL"); a binary field
// takes its length from the field before it. Writers test BtFdEventEnabled first.
NTSTATUS EtwWriteEventS(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity, PCSTR Text);
NTSTATUS EtwWriteEventSD(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity, PCSTR Text, ULONG Value);
NTSTATUS EtwWriteEventSB(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity, PCSTR Text, ULONG Length,
                         const VOID* Data);
NTSTATUS EtwWriteEventSD4(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity, PCSTR Text, ULONG V1,
                          ULONG V2, ULONG V3, ULONG V4);
NTSTATUS EtwWriteEventSD6(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity, PCSTR Text, ULONG V1,
                          ULONG V2, ULONG V3, ULONG V4, ULONG V5, ULONG V6);
NTSTATUS EtwWriteEventSD2SDSD3(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity, PCSTR Text,
                               ULONG V1, ULONG V2, PCSTR Text2, ULONG V3, PCSTR Text3, ULONG V4,
                               ULONG V5, ULONG V6);
NTSTATUS EtwWriteEventSQDSDSD3(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity, PCSTR Text,
                               ULONG64 Q1, ULONG V2, PCSTR Text2, ULONG V3, PCSTR Text3, ULONG V4,
                               ULONG V5, ULONG V6);
NTSTATUS EtwWriteEventHD3SD(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity, USHORT H1, ULONG V2,
                            ULONG V3, ULONG V4, PCSTR Text, ULONG V5);
NTSTATUS EtwWriteEventD3SB(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity, ULONG V1, ULONG V2,
                           ULONG V3, PCSTR Text, ULONG Length, const VOID* Data);
