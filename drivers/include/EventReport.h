// Event reporting: the system event-log writer and the BtFdEvents ETW provider with its event
// table and payload templates.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <evntprov.h>

// Event-log codes (severity, facility 6, message number).
#define EVTLOG_USBD_XACT_ERROR ((NTSTATUS)0xC0060730L)
// 0xC0060731 splits into severity 3 (error) in the top two bits, facility 6 and message number
// 0x731. The event viewer finds the text by the whole code, so changing a value here also means
// changing the message resource.
#define EVTLOG_NO_SUCH_DEVICE ((NTSTATUS)0xC0060731L)
#define EVTLOG_PRODUCT_RESET_FAILED ((NTSTATUS)0xC006074AL)
// A leading 8 instead of C gives severity 2, a warning. The value is still negative, so NT_SUCCESS
// is false for it.
#define EVTLOG_CORE_RESET_TRIGGERED ((NTSTATUS)0x8006074FL)
#define EVTLOG_PRODUCT_RESET_REQUESTED ((NTSTATUS)0x80060751L)

// Limits of one entry.
#define EVTLOG_ENTRY_MAX_SIZE 240
// The x64 size of IO_ERROR_LOG_PACKET, which already includes its first dump ULONG and the padding
// after it.
#define EVTLOG_ENTRY_MIN_SIZE 48
// The x64 offset of DumpData in IO_ERROR_LOG_PACKET, where the variable part of an entry begins.
#define EVTLOG_HEADER_SIZE 40
// What the header leaves of a full entry: 240 - 40 = 200 bytes, or 100 UTF-16 units. Dump data
// comes out of the same space, so a 52-byte dump leaves at most 148 bytes for the string.
#define EVTLOG_STRING_MAX_BYTES 200

// Nothing is returned, so a caller cannot learn whether the entry was logged and must not depend
// on it.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    WriteErrorLogEntry(_In_ WDFDEVICE Device, _In_ NTSTATUS ErrorCode,
                       _In_reads_bytes_opt_(DumpLength) const VOID* DumpData, _In_ ULONG DumpLength,
                       _In_opt_ PCWSTR InsertionString);

// The provider. Register at driver start, unregister at driver-object cleanup; both are safe to
// call again.
extern const GUID BtFdEventsProviderGuid;
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS EventRegisterBtFdEvents(VOID);
// Must run before the driver image is unloaded, because ETW must not be left with a registration
// that belongs to a driver that is gone.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID EventUnregisterBtFdEvents(VOID);
// Takes no descriptor, so it cannot answer for one event's level and keyword; BtFdEventEnabled
// does that.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN BtFdEventsIsEnabled(VOID);

// TRUE while a session has the provider enabled for this event (its level and keyword).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN BtFdEventEnabled(_In_ PCEVENT_DESCRIPTOR Descriptor);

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
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    EtwWriteEventS(_In_ PCEVENT_DESCRIPTOR Descriptor, _In_opt_ LPCGUID Activity,
                   _In_opt_ PCSTR Text);
// The suffix spells the payload in order: S a text, D a ULONG, Q a ULONG64, H a USHORT, B a length
// with its bytes, and a digit repeats the letter before it. A descriptor does not carry this
// layout, so an event written with the wrong template is decoded wrongly by its consumers.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    EtwWriteEventSD(_In_ PCEVENT_DESCRIPTOR Descriptor, _In_opt_ LPCGUID Activity,
                    _In_opt_ PCSTR Text, _In_ ULONG Value);
// Data must be readable for Length bytes and, like the text, must be in nonpaged memory when the
// call is made at DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    EtwWriteEventSB(_In_ PCEVENT_DESCRIPTOR Descriptor, _In_opt_ LPCGUID Activity,
                    _In_opt_ PCSTR Text, _In_ ULONG Length,
                    _In_reads_bytes_(Length) const VOID* Data);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    EtwWriteEventSD4(_In_ PCEVENT_DESCRIPTOR Descriptor, _In_opt_ LPCGUID Activity,
                     _In_opt_ PCSTR Text, _In_ ULONG V1, _In_ ULONG V2, _In_ ULONG V3,
                     _In_ ULONG V4);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    EtwWriteEventSD6(_In_ PCEVENT_DESCRIPTOR Descriptor, _In_opt_ LPCGUID Activity,
                     _In_opt_ PCSTR Text, _In_ ULONG V1, _In_ ULONG V2, _In_ ULONG V3,
                     _In_ ULONG V4, _In_ ULONG V5, _In_ ULONG V6);
// Reads as S, D2, S, D, S, D3: Text, V1 and V2, Text2, V3, Text3, then V4 to V6.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    EtwWriteEventSD2SDSD3(_In_ PCEVENT_DESCRIPTOR Descriptor, _In_opt_ LPCGUID Activity,
                          _In_opt_ PCSTR Text, _In_ ULONG V1, _In_ ULONG V2, _In_opt_ PCSTR Text2,
                          _In_ ULONG V3, _In_opt_ PCSTR Text3, _In_ ULONG V4, _In_ ULONG V5,
                          _In_ ULONG V6);
// Differs from the template above only in its first number, which is 64 bits wide. The numbering
// runs on across the types, so V2 follows Q1.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    EtwWriteEventSQDSDSD3(_In_ PCEVENT_DESCRIPTOR Descriptor, _In_opt_ LPCGUID Activity,
                          _In_opt_ PCSTR Text, _In_ ULONG64 Q1, _In_ ULONG V2, _In_opt_ PCSTR Text2,
                          _In_ ULONG V3, _In_opt_ PCSTR Text3, _In_ ULONG V4, _In_ ULONG V5,
                          _In_ ULONG V6);
// The payload starts with a 16-bit value, so the fields after it are not naturally aligned for a
// consumer that reads the raw bytes.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    EtwWriteEventHD3SD(_In_ PCEVENT_DESCRIPTOR Descriptor, _In_opt_ LPCGUID Activity,
                       _In_ USHORT H1, _In_ ULONG V2, _In_ ULONG V3, _In_ ULONG V4,
                       _In_opt_ PCSTR Text, _In_ ULONG V5);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    EtwWriteEventD3SB(_In_ PCEVENT_DESCRIPTOR Descriptor, _In_opt_ LPCGUID Activity, _In_ ULONG V1,
                      _In_ ULONG V2, _In_ ULONG V3, _In_opt_ PCSTR Text, _In_ ULONG Length,
                      _In_reads_bytes_(Length) const VOID* Data);
