// Shared helpers of the controller-access code: little-endian reads of the
// version copies, the trace macros (default recorder plus the device log) and
// the reply loop of the polled senders.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <wpp.h>

#include "ControllerAccess.h"
#include "FilterExtension.h"
#include "HciTransport.h"
#include "HciTypes.h"

#include "AvqTrace.h"

#define CTL_TRACE_FLAG TRACE_PLATFORM

// Trace to the default recorder only.
#define CtlTrace(level, ...)                                                                       \
    WppTraceMessage(WppRecorderLogGetDefault(), (level), CTL_TRACE_FLAG, __func__, __VA_ARGS__)

// Trace to the default recorder and, when the device has one, its own log.
#define CtlTraceDev(ctx, level, ...)                                                               \
    do {                                                                                           \
        CtlTrace(level, __VA_ARGS__);                                                              \
        if ((ctx) != NULL && (ctx)->IfrLog != NULL) {                                              \
            WppTraceMessage((ctx)->IfrLog, (level), CTL_TRACE_FLAG, __func__, __VA_ARGS__);        \
        }                                                                                          \
    } while (0)

static inline USHORT CtlReadLe16(const UCHAR* p)
{
    return (USHORT)(p[0] | (p[1] << 8));
}

static inline VOID CtlWriteLe32(PUCHAR p, ULONG v)
{
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
    p[2] = (UCHAR)(v >> 16);
    p[3] = (UCHAR)(v >> 24);
}

// The version copies as bytes, whatever record type the context gives them.
static inline PUCHAR CtlBootCopy(tFILTER_EXTENSION* ctx)
{
    return (PUCHAR)&ctx->BootVersionTlv;
}

static inline PUCHAR CtlOperCopy(tFILTER_EXTENSION* ctx)
{
    return (PUCHAR)&ctx->OperationalVersionTlv;
}

static inline PUCHAR CtlLegacyCopy(tFILTER_EXTENSION* ctx)
{
    return (PUCHAR)&ctx->LegacyVersion;
}

// Hardware id (bits 0..11) of a hardware-id word.
static inline USHORT CtlHwId(ULONG word)
{
    return (USHORT)(word & HWID_ID_MASK);
}

// Copies a fixed command into a zeroed packet buffer.
static inline VOID CtlBuildCommand(HCI_PACKET_BUFFER* Packet, const UCHAR* Bytes, ULONG Length)
{
    RtlZeroMemory(Packet, sizeof(*Packet));
    RtlCopyMemory(Packet->Bytes, Bytes, Length);
}

// What a polled sender does with an event it read: the transport's reply actions.
typedef HCI_REPLY_ACTION CTL_REPLY_ACTION;
inline constexpr CTL_REPLY_ACTION CtlReplyDrop = HciReplyDrop;   // not the reply: read on
inline constexpr CTL_REPLY_ACTION CtlReplyQueue = HciReplyQueue; // the stack's: keep it, read on
inline constexpr CTL_REPLY_ACTION CtlReplyDone = HciReplyDone;   // the exchange ends with *Result

typedef CTL_REPLY_ACTION CTL_REPLY_JUDGE(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                         const UCHAR* Event, ULONG64 Length, NTSTATUS ReadStatus,
                                         NTSTATUS* Result);

// PASSIVE_LEVEL. The transport's reply loop (HciPollForReply) for a controller judge; stops
// the command timer unless it fired. Reply, when not NULL, receives the event that ended it.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    CtlPollForReply(_In_ WDFDEVICE Device, _Inout_ tFILTER_EXTENSION* ctx, _In_ WDFIOTARGET target,
                    _In_ CTL_REPLY_JUDGE* judge, _Out_ HCI_PACKET_BUFFER* Reply);

// PASSIVE_LEVEL. Sends with retries and the command timer armed, then CtlPollForReply.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    CtlSendAndPoll(_In_ WDFDEVICE Device, _Inout_ tFILTER_EXTENSION* ctx, _In_ WDFIOTARGET target,
                   _Inout_ HCI_PACKET_BUFFER* command, _In_ ULONG length, _In_ PCSTR name,
                   _In_ CTL_REPLY_JUDGE* judge, _Out_ HCI_PACKET_BUFFER* Reply);
