// Controller configuration commands sent after a download (DDC items, the feature query, the
// vendor event mask, the MSFT feature mask, audio offload) and the new-generation ON and OFF
// command. Every routine runs at PASSIVE_LEVEL on the caller's thread and owns the event pipe
// and the command timer while it waits; every reply is the controller's, so each byte used is
// checked against the reply's opcode, status and length first.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "FilterExtension.h"
#include "HciTransport.h"
#include "PlatformConfig.h"
#include "VendorCmdHelpers.h"

// The vendor opcodes here are kept as host numbers and travel low byte first, so 0xFC8C goes out
// as 8C FC. The write commands below carry the same order as literal bytes, 8B FC.
#define DDC_READ_OPCODE 0xFC8C
#define DDC_WRITE_OPCODE 0xFC8B
#define DDC_READ_RSP_HEADER 8 // code, length, count, opcode, status, id echo
#define DDC_ID_BD_ADDRESS 0x0122
#define DDC_ID_ANTENNA_DIVERSITY_SUPPORT 0x018A
#define DDC_ID_ANTENNA_SELECTION 0x027F
#define DDC_ID_MSFT_FEATURE_MASK 0x02A5
#define MSFT_MASK_BYTES 14

#define FEATURE_QUERY_OPCODE 0xFCA6
// The feature byte sits at index 8, so nine bytes is the least that lets CfgJudgeFeatureReply read
// it.
#define FEATURE_QUERY_REPLY_BYTES 9
#define EVENT_MASK_OPCODE 0xFC52
#define NEWGEN_ON_OFF_OPCODE 0xFC9F
#define NEWGEN_OFF_SEND_TIMEOUT_MS 200

#define HCI_CC_MIN_BYTES 6 // code, length, count, opcode, status
// DdcRead turns these two status codes into STATUS_INVALID_DEVICE_REQUEST, so a caller can tell
// them from other refusals, which come back as STATUS_UNSUCCESSFUL.
#define HCI_ERR_COMMAND_DISALLOWED 0x0C
#define HCI_ERR_UNSUPPORTED_FEATURE 0x11

// Both build limits are inclusive. Build 22000 already qualifies for A2DP offload and 21999 does
// not; build 22620 still gets byte 1 bit 2 cleared and 22621 does not.
#define OS_BUILD_A2DP_OFFLOAD_MIN 22000
#define OS_BUILD_MSFT_BYTE1_BIT2_MAX 22620

#define VENDOR_PARAM_A 0x18
#define VENDOR_PARAM_B 0x1C

// Biquad filter bypass and DCL enable: one DDC entry of one data byte each.
static const UCHAR DdcEntryBiquadBypass[4] = {0x03, 0x3C, 0x02, 0x01};
// The leading 3 counts the bytes that follow it: two for the id, low byte first, and one for the
// value. Here 50 02 is id 0x0250 and the value is 1. A longer value would need a new count here
// and a new parameter length in DdcWriteEntry.
static const UCHAR DdcEntryDclEnable[4] = {0x03, 0x50, 0x02, 0x01};

// The vendor events a controller that asks for the fixed mask may send, and the command that
// completes that set-up.
static const UCHAR FixedVendorEventMask[8] = {0xA7, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
static const UCHAR EventMaskFollowUpCmd[14] = {0x53, 0xFC, 0x0B, 0x01, 0x00, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Audio interface synchronisation, the PCM link set-up and the NHLT-2 audio command. The PCM
// templates and the vendor parameter command are written by the sequence and keep the change.
static const UCHAR SyncInterfaceReq[6] = {0x39, 0xFC, 0x03, 0x00, 0x01, 0x01};
// Each row is a whole command: three header bytes, then the 0x14 (20) parameter bytes the third
// byte announces, 23 in all. The rows are static to the module rather than held per device, and
// SendAudioInterfaceConfig changes byte 17 of the first two in place.
static UCHAR PcmConfigReq[5][23] = {
    {0x3C, 0xFC, 0x14, 0x01, 0x00, 0x01, 0x40, 0x1F, 0x00, 0x00, 0x10, 0x00,
     0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x3C, 0xFC, 0x14, 0x02, 0x00, 0x01, 0x80, 0x3E, 0x00, 0x00, 0x10, 0x00,
     0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x3C, 0xFC, 0x14, 0x03, 0x01, 0x01, 0x80, 0x3E, 0x00, 0x00, 0x10, 0x00,
     0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x3C, 0xFC, 0x14, 0x04, 0x01, 0x01, 0x00, 0x7D, 0x00, 0x00, 0x10, 0x00,
     0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x3C, 0xFC, 0x14, 0x05, 0x02, 0x01, 0x80, 0xBB, 0x00, 0x00, 0x18, 0x00,
     0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
};
static const UCHAR NhltAudioCmd[7] = {0x3D, 0xFC, 0x04, 0x02, 0x01, 0x00, 0x00};
// SendVendorParamCmd overwrites the last byte before each send, so the initial value is just a
// placeholder for one of the two accepted parameters.
static UCHAR VendorParamCmd[7] = {0x59, 0xFC, 0x04, 0x01, 0x00, 0x00, VENDOR_PARAM_A};

static const UCHAR NewGenOnCmd[4] = {0x9F, 0xFC, 0x01, 0x01};
static const UCHAR NewGenOffCmd[4] = {0x9F, 0xFC, 0x01, 0x00};

// Reads the opcode where a Command Complete holds it, bytes 3 and 4, low byte first: 8C FC gives
// 0xFC8C. A Command Status holds it one byte later, so this must not be used on one. The caller
// has to know that at least five bytes arrived.
static USHORT CfgOpcodeOf(const UCHAR* Event)
{
    return (USHORT)(Event[3] | (Event[4] << 8));
}

// Sends a fixed command and waits for the first Command Complete. The reply's length is in
// *ReplyLength (0 when a 2-byte event or nothing usable came).
static NTSTATUS CfgSendWait(WDFDEVICE Device, const UCHAR* Bytes, ULONG Length,
                            PHCI_PACKET_BUFFER Reply, PULONG64 ReplyLength)
{
    // Length is not checked against the buffer, so callers must pass a command that fits; the
    // longest one in this file is 23 bytes. *ReplyLength goes in as the capacity of Reply and
    // comes back as the received count. The reply's opcode and status are not judged here, which
    // leaves that to the callers that depend on them.
    HCI_PACKET_BUFFER command;

    RtlZeroMemory(&command, sizeof(command));
    // Clearing the reply means that bytes the controller did not send read as zero and not as
    // stack contents. Zero is also the success status, so callers must test the length before they
    // trust byte 5.
    RtlZeroMemory(Reply, sizeof(*Reply));
    RtlCopyMemory(command.Bytes, Bytes, Length);
    *ReplyLength = sizeof(*Reply);
    return HciSendCommandWaitEvent(Device, &command, Length, Reply, ReplyLength,
                                   HCI_EVENT_COMMAND_COMPLETE);
}

// A fixed command whose reply is only dumped: the send status is the result.
static NTSTATUS CfgSendDumped(WDFDEVICE Device, tFILTER_EXTENSION* Context, const UCHAR* Bytes,
                              ULONG Length, PCSTR CmdLabel, PCSTR RspLabel)
{
    HCI_PACKET_BUFFER reply;
    ULONG64 replyLength = 0;
    NTSTATUS status;

    // A NULL CmdLabel leaves the request out of the dump, and the failure trace then falls back to
    // RspLabel. At least one label must therefore be given, and RspLabel is needed for the reply
    // dump anyway.
    if (CmdLabel != NULL) {
        TraceHexDump(Context, CmdLabel, Bytes, Length, FALSE);
    }
    status = CfgSendWait(Device, Bytes, Length, &reply, &replyLength);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "%s failed: %#x",
                    CmdLabel != NULL ? CmdLabel : RspLabel, (unsigned)status);
        return status;
    }
    // The status byte of the reply is not examined, so a command the controller refused still
    // returns success here and the refusal shows up only in this dump.
    TraceHexDump(Context, RspLabel, reply.Bytes, (ULONG)replyLength, FALSE);
    return status;
}

// Reads one DDC item by id. *Length is the capacity of Buffer on entry and the number of data
// bytes on success; on failure neither is touched, because the copy comes after the last check.
// Reading the one-byte item 0x018A sends 8C FC 02 8A 01. A good answer has parameter length 7, so
// 7 - 6 = 1 data byte is copied from offset 8.
_Use_decl_annotations_ NTSTATUS DdcRead(WDFDEVICE Device, USHORT Id, PUCHAR Buffer, PULONG Length)
{
    PAGED_CODE();
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    UCHAR request[5];
    HCI_PACKET_BUFFER reply;
    ULONG64 replyLength = 0;
    ULONG dataLength;
    USHORT echo;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL || Buffer == NULL || Length == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    request[0] = (UCHAR)(DDC_READ_OPCODE & 0xFF);
    request[1] = (UCHAR)(DDC_READ_OPCODE >> 8);
    request[2] = 2;
    request[3] = (UCHAR)(Id & 0xFF);
    request[4] = (UCHAR)(Id >> 8);
    TraceHexDump(context, "DDC_READ_REQ", request, sizeof(request), FALSE);
    status = CfgSendWait(Device, request, sizeof(request), &reply, &replyLength);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "DDC read 0x%04X failed: %#x", (unsigned)Id,
                    (unsigned)status);
        return status;
    }
    TraceHexDump(context, "DDC_READ_RSP", reply.Bytes, (ULONG)replyLength, FALSE);

    // Opcode, status, then the id echo: each only from bytes that arrived. A reply too short
    // for them is no answer, and the caller's buffer is not taken as read.
    if (replyLength < HCI_CC_MIN_BYTES || CfgOpcodeOf(reply.Bytes) != DDC_READ_OPCODE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM,
                    "DDC read 0x%04X: reply of %u bytes for 0x%04X", (unsigned)Id,
                    (unsigned)replyLength,
                    replyLength >= 5 ? (unsigned)CfgOpcodeOf(reply.Bytes) : 0u);
        return STATUS_UNSUCCESSFUL;
    }
    // The status is judged before the full header length is required, because a refusal may end
    // right after the status byte. Testing for eight bytes first would turn such a six-byte
    // refusal into a plain failure and lose the distinction made here.
    if (reply.Bytes[5] != 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "DDC read 0x%04X: status 0x%02X",
                    (unsigned)Id, reply.Bytes[5]);
        return (reply.Bytes[5] == HCI_ERR_COMMAND_DISALLOWED ||
                reply.Bytes[5] == HCI_ERR_UNSUPPORTED_FEATURE)
                   ? STATUS_INVALID_DEVICE_REQUEST
                   : STATUS_UNSUCCESSFUL;
    }
    if (replyLength < DDC_READ_RSP_HEADER) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "DDC read 0x%04X: reply of %u bytes",
                    (unsigned)Id, (unsigned)replyLength);
        return STATUS_UNSUCCESSFUL;
    }
    // The echo ties the data to the item asked for. Without this test, an answer to a read of
    // another id would pass the opcode check and be stored as this item.
    echo = (USHORT)(reply.Bytes[6] | (reply.Bytes[7] << 8));
    if (echo != Id) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "DDC read 0x%04X: id echo 0x%04X",
                    (unsigned)Id, (unsigned)echo);
        return STATUS_UNSUCCESSFUL;
    }
    // The data length is the parameter length's; a parameter length below 6 wraps and is
    // refused as too large. It must also lie within what was received.
    dataLength = (ULONG)reply.Bytes[1] - 6;
    // With parameter length 4 the subtraction gives 0xFFFFFFFE, which is above the capacity and is
    // refused here. This test must stay ahead of the copy, since it is what keeps dataLength
    // within the caller's buffer.
    if (dataLength > *Length) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "DDC read 0x%04X: %u data bytes for %u",
                    (unsigned)Id, (unsigned)dataLength, (unsigned)*Length);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The controller's claimed length is compared with what really came in. A parameter length of
    // 20 claims 14 data bytes and so needs 22 received bytes; with fewer, the copy would take
    // bytes that were not part of the reply.
    if ((ULONG64)dataLength + DDC_READ_RSP_HEADER > replyLength) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM,
                    "DDC read 0x%04X: %u data bytes claimed, %u received", (unsigned)Id,
                    (unsigned)dataLength, (unsigned)(replyLength - DDC_READ_RSP_HEADER));
        return STATUS_UNSUCCESSFUL;
    }
    // A data length of zero is legal here and copies nothing: the call succeeds with *Length set
    // to 0. A caller that needs a value has to test the length as well as the status.
    RtlCopyMemory(Buffer, reply.Bytes + DDC_READ_RSP_HEADER, dataLength);
    *Length = dataLength;
    return STATUS_SUCCESS;
}

// Has no result to return: a missing address or a failed send is only traced, and the caller
// carries on either way.
_Use_decl_annotations_ VOID DdcWriteBdAddress(WDFDEVICE Device)
{
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    // The 9 parameter bytes are the entry's count byte plus the 8 it announces: the id 0x0122 as
    // 22 01 and six address bytes. The initialiser leaves the last six at zero, and they are
    // filled from offset 6 before the send.
    UCHAR command[12] = {0x8B, 0xFC, 0x09, 0x08, 0x22, 0x01};

    PAGED_CODE();

    if (context == NULL) {
        return;
    }
    if (context->RegistryBdAddressValid == 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "no registry BD address to write");
        return;
    }
    // The address goes in the order the registry value holds it.
    RtlCopyMemory(command + 6, context->RegistryBdAddress, 6);
    (VOID) CfgSendDumped(Device, context, command, sizeof(command), NULL,
                         "DDC Config write BdAddress resp");
}

// Writes one fixed DDC entry (id, length, value) with the vendor write command.
static NTSTATUS DdcWriteEntry(WDFDEVICE Device, tFILTER_EXTENSION* Context, const UCHAR Entry[4],
                              PCSTR CommandLabel, PCSTR ReplyLabel)
{
    UCHAR command[7] = {0x8B, 0xFC, 0x04};

    // Entry is a pointer in spite of its array notation, so sizeof would give the pointer size;
    // the 4 is written out for that reason. It matches the parameter length 0x04 in the header,
    // and the DCL entry goes out as 8B FC 04 03 50 02 01.
    RtlCopyMemory(command + 3, Entry, 4);
    return CfgSendDumped(Device, Context, command, sizeof(command), CommandLabel, ReplyLabel);
}

_Use_decl_annotations_ NTSTATUS DdcWriteBiquadFilterBypass(WDFDEVICE Device)
{
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The bypass is sent only to devices whose hardware ids are in this list. For others nothing
    // goes to the controller, and STATUS_NOT_SUPPORTED tells the caller that the step did not
    // apply, not that a command failed.
    if (!IsHwIdPairInList11x2(Device)) {
        return STATUS_NOT_SUPPORTED;
    }
    return DdcWriteEntry(Device, context, DdcEntryBiquadBypass,
                         "DDC_WRITE_BIQUAD_FILTER_BYPASS_CMD",
                         "DDC_WRITE_BIQUAD_FILTER_BYPASS_RSP");
}

_Use_decl_annotations_ NTSTATUS DdcWriteEnableDclFeature(WDFDEVICE Device)
{
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return DdcWriteEntry(Device, context, DdcEntryDclEnable, "DDC_WRITE_ENABLE_DCL_FEATURE_CMD",
                         "DDC_WRITE_ENABLE_DCL_FEATURE_RSP");
}

// Sends the antenna selection held in the SADS block. It does not ask the controller whether
// diversity is supported; ConfigureAntennaDiversity does that first and is the route to use when
// support is unknown.
_Use_decl_annotations_ NTSTATUS DdcWriteAntennaDiversity(WDFDEVICE Device)
{
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    UCHAR command[7] = {0x8B, 0xFC, 0x04, 0x03, 0x7F, 0x02, 0x00};
    ULONG value;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    value = (ULONG)context->Sads.Block.Value;
    // Only 0 and 1 have a controller value. Anything from 2 up is skipped and reported as success,
    // so a table with another selection does not fail the configuration.
    if (value >= 2) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "antenna selection %u not sent",
                    (unsigned)value);
        return STATUS_SUCCESS;
    }
    // The controller's numbering starts one higher than the table's: table value 0 is sent as 1,
    // and 1 as 2.
    command[6] = (UCHAR)(value + 1);
    return CfgSendDumped(Device, context, command, sizeof(command), "ANT_DIV_DDC_CMD",
                         "ANT_DIV_DDC_RSP");
}

// Reads the support item first and writes the selection only when it is non-zero. Lack of support
// counts as success, while a failed read is returned and nothing is written. The buffer is one
// byte, so an answer with more data fails in DdcRead with STATUS_BUFFER_TOO_SMALL.
_Use_decl_annotations_ NTSTATUS ConfigureAntennaDiversity(WDFDEVICE Device)
{
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    UCHAR supported = 0;
    ULONG length = sizeof(supported);
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = DdcRead(Device, DDC_ID_ANTENNA_DIVERSITY_SUPPORT, &supported, &length);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "antenna diversity not read: %#x",
                    (unsigned)status);
        return status;
    }
    // A successful read may carry no data at all, in which case supported still holds its initial
    // 0; both cases are taken as not supported.
    if (length == 0 || supported == 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "antenna diversity not supported");
        return STATUS_SUCCESS;
    }
    status = DdcWriteAntennaDiversity(Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "antenna diversity write failed: %#x",
                 (unsigned)status);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Feature query, vendor event mask, MSFT feature mask

typedef struct _CFG_FEATURE_QUERY {
    UCHAR Selector;
} CFG_FEATURE_QUERY;

// Judges each event that HciPollForReply hands over while a feature query is open. HciReplyDone
// ends the wait with *Result set; HciReplyDrop passes over an unrelated event and leaves *Result
// alone. JudgeContext is the query on the caller's stack, so it must outlive the poll, which it
// does because CfgQueryFeatures polls before it returns.
static HCI_REPLY_ACTION CfgJudgeFeatureReply(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                             const UCHAR* Event, ULONG64 Length,
                                             NTSTATUS ReadStatus, PVOID JudgeContext,
                                             NTSTATUS* Result)
{
    const CFG_FEATURE_QUERY* query = (const CFG_FEATURE_QUERY*)JudgeContext;
    UCHAR bits;

    UNREFERENCED_PARAMETER(Device);

    // With two bytes or fewer there is no reply to parse, so the status of the read itself becomes
    // the result and no feature flag changes. The test also has to come before the first look at
    // Event[0].
    if (Length <= 2) {
        *Result = ReadStatus;
        return HciReplyDone;
    }
    // A Command Status ends the query as a failure at once, since the feature byte is only taken
    // from a Command Complete.
    if (Event[0] == HCI_EVENT_COMMAND_STATUS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "feature query %u: Command Status",
                    (unsigned)query->Selector);
        *Result = STATUS_INVALID_PARAMETER;
        return HciReplyDone;
    }
    if (Event[0] != HCI_EVENT_COMMAND_COMPLETE) {
        return HciReplyDrop;
    }
    // Opcode, status, selector echo and the feature byte: nine bytes before any is used.
    if (Length < FEATURE_QUERY_REPLY_BYTES || CfgOpcodeOf(Event) != FEATURE_QUERY_OPCODE ||
        Event[5] != 0 || Event[6] != query->Selector) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM,
                    "feature query %u refused: %u bytes, opcode 0x%04X, status 0x%02X",
                    (unsigned)query->Selector, (unsigned)Length,
                    Length >= 5 ? (unsigned)CfgOpcodeOf(Event) : 0u,
                    Length >= 6 ? (unsigned)Event[5] : 0u);
        *Result = STATUS_UNSUCCESSFUL;
        return HciReplyDone;
    }
    bits = Event[8];
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "feature query %u: 0x%02X 0x%02X",
                (unsigned)query->Selector, Event[7], bits);
    // The selector decides which flags the byte feeds. Bits only set flags and do not clear them,
    // so a clear bit leaves an earlier 1 in place. For selector 2, a byte of 0x06 sets
    // CtrlFeatureA2dp and CtrlFeatureBit2 and leaves CtrlFeatureBit0 as it was.
    if (query->Selector == 1) {
        if (bits & 0x01) {
            Context->FixedEventMask = 1;
        }
    } else {
        if (bits & 0x01) {
            Context->CtrlFeatureBit0 = 1;
        }
        if (bits & 0x02) {
            Context->CtrlFeatureA2dp = 1;
        }
        if (bits & 0x04) {
            Context->CtrlFeatureBit2 = 1;
        }
    }
    *Result = STATUS_SUCCESS;
    return HciReplyDone;
}

// Sends the query and then polls with CfgJudgeFeatureReply, in place of CfgSendWait, so that the
// selector echo and a Command Status can be judged while waiting. The feature flags in the context
// are the real output; the status says only whether they could be read.
static NTSTATUS CfgQueryFeatures(WDFDEVICE Device, UCHAR Selector)
{
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFIOTARGET target = (Device != NULL) ? WdfDeviceGetIoTarget(Device) : NULL;
    HCI_PACKET_BUFFER command;
    HCI_PACKET_BUFFER event;
    ULONG64 length = sizeof(event);
    CFG_FEATURE_QUERY query = {Selector};
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL || target == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(&command, sizeof(command));
    command.Bytes[0] = (UCHAR)(FEATURE_QUERY_OPCODE & 0xFF);
    command.Bytes[1] = (UCHAR)(FEATURE_QUERY_OPCODE >> 8);
    command.Bytes[2] = 1;
    command.Bytes[3] = Selector;
    // Four bytes are sent: the opcode, the parameter length 1 and the selector.
    status = HciSendCommandWithRetry(target, &command, 4, TRUE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "feature query %u not sent: %#x",
                    (unsigned)Selector, (unsigned)status);
        return status;
    }
    return HciPollForReply(Device, context, target, CfgJudgeFeatureReply, &query, 0, &event,
                           &length);
}

// Fills FixedEventMask, which SetVendorEventMask consults. It must run before that routine, or the
// mask already in the context is sent and the follow-up command is left out.
_Use_decl_annotations_ NTSTATUS QueryControllerFeatures1(WDFDEVICE Device)
{
    PAGED_CODE();
    return CfgQueryFeatures(Device, 1);
}

// Fills the three CtrlFeature flags. MsftFeatureConfigA2dpOffload and MsftFeatureClearByte1Bit2
// send nothing while their flag is 0, so this query has to come before them.
_Use_decl_annotations_ NTSTATUS QueryControllerFeatures2(WDFDEVICE Device)
{
    PAGED_CODE();
    return CfgQueryFeatures(Device, 2);
}

// Second half of the fixed-mask set-up, which SetVendorEventMask sends once the controller has
// accepted the mask. The result is that of the send and wait; the reply's own status byte is not
// looked at.
_Use_decl_annotations_ NTSTATUS SendEventMaskFollowUpCmd(WDFDEVICE Device)
{
    HCI_PACKET_BUFFER reply;
    ULONG64 replyLength = 0;
    NTSTATUS status;

    PAGED_CODE();

    if (Device == NULL || GetFilterExtension(Device) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = CfgSendWait(Device, EventMaskFollowUpCmd, sizeof(EventMaskFollowUpCmd), &reply,
                         &replyLength);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "event mask follow-up failed: %#x",
                    (unsigned)status);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS SetVendorEventMask(WDFDEVICE Device)
{
    PAGED_CODE();
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    UCHAR command[11] = {0x52, 0xFC, 0x08};
    HCI_PACKET_BUFFER reply;
    ULONG64 replyLength = 0;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The fixed mask replaces the one stored in the context, not just the one in the command, so
    // the context keeps showing what was sent and the earlier mask is lost.
    if (context->FixedEventMask == 1) {
        RtlCopyMemory(context->VendorEventMask, FixedVendorEventMask,
                      sizeof(context->VendorEventMask));
    }
    RtlCopyMemory(command + 3, context->VendorEventMask, 8);
    status = CfgSendWait(Device, command, sizeof(command), &reply, &replyLength);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "vendor event mask not sent: %#x",
                    (unsigned)status);
        return status;
    }
    if (replyLength < HCI_CC_MIN_BYTES || CfgOpcodeOf(reply.Bytes) != EVENT_MASK_OPCODE ||
        reply.Bytes[5] != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM,
                    "vendor event mask refused: %u bytes, opcode 0x%04X, status 0x%02X",
                    (unsigned)replyLength,
                    replyLength >= 5 ? (unsigned)CfgOpcodeOf(reply.Bytes) : 0u,
                    replyLength >= 6 ? (unsigned)reply.Bytes[5] : 0u);
        return STATUS_UNSUCCESSFUL;
    }
    // The follow-up goes out only after the mask was accepted, and only for the fixed mask. The
    // comparison is with STATUS_SUCCESS itself, so another success code counts as failure too. The
    // mask is not taken back when this step fails.
    if (context->FixedEventMask == 1 && SendEventMaskFollowUpCmd(Device) != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS MsftFeatureMaskUpdate(WDFDEVICE Device, ULONG ByteIndex,
                                                      ULONG BitIndex, BOOLEAN Set)
{
    PAGED_CODE();
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    UCHAR mask[MSFT_MASK_BYTES];
    ULONG length = sizeof(mask);
    UCHAR command[20] = {0x8B, 0xFC, 0x11, 0x0A, 0xA5, 0x02};
    UCHAR bit;
    NTSTATUS status;

    PAGED_CODE();

    // The bit is addressed as a byte 0 to 13 and a bit 0 to 7. The check protects the mask array
    // and the shift below, so it must stay ahead of both.
    if (context == NULL || ByteIndex >= MSFT_MASK_BYTES || BitIndex > 7) {
        return STATUS_INVALID_PARAMETER;
    }
    // The read may return fewer than 14 bytes. Clearing the array first makes a byte that was not
    // returned count as zero in the test and the toggle below, where it would otherwise be stack
    // contents.
    RtlZeroMemory(mask, sizeof(mask));
    status = DdcRead(Device, DDC_ID_MSFT_FEATURE_MASK, mask, &length);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "MSFT feature mask not read: %#x",
                    (unsigned)status);
        return status;
    }
    TraceHexDump(context, "ARVEX_MSFT_FEATURE_MASK", mask, length, FALSE);
    bit = (UCHAR)(1u << BitIndex);
    // Nothing is written when the bit already has the wanted state. For bit 7 the mask is 0x80; if
    // the byte reads 0x80 and Set is TRUE, the routine returns success after the read alone.
    if (((mask[ByteIndex] & bit) != 0) == (Set != FALSE)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM,
                    "MSFT feature byte %u bit %u already %s", (unsigned)ByteIndex,
                    (unsigned)BitIndex, Set ? "set" : "clear");
        return STATUS_SUCCESS;
    }
    // A toggle is enough because the test above has shown that the bit differs from the wanted
    // state. Clearing bit 2 of 0x84 gives 0x80, and the other bits keep the values just read.
    mask[ByteIndex] ^= bit;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "%s byte %u bit %u",
                Set ? "Enable feature" : "Disable feature", (unsigned)ByteIndex,
                (unsigned)BitIndex);
    // Bytes past those the read returned stay zero.
    RtlCopyMemory(command + 6, mask, sizeof(mask));
    return CfgSendDumped(Device, context, command, sizeof(command),
                         "DDC_WRITE_ARVEX_MSFT_FEATURE_MASK_CMD",
                         "DDC_WRITE_ARVEX_MSFT_FEATURE_MASK_RSP");
}

_Use_decl_annotations_ NTSTATUS MsftFeatureConfigA2dpOffload(WDFDEVICE Device)
{
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    BOOLEAN set;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Without this feature bit from the second query the mask is left alone, and that counts as
    // success.
    if (context->CtrlFeatureA2dp == 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "no A2DP offload bit to update");
        return STATUS_SUCCESS;
    }
    set = TRUE;
    // The bit is set only if all three hold: an offload source exists (a non-zero AOLD value or
    // NHLT setting), the registry has not disabled offload, and the build is at least 22000.
    // Otherwise it is actively cleared, so a bit left set in the controller does not survive. With
    // NhltBtConfig 1 and no disable, build 22000 sets it and build 19045 clears it.
    if ((context->AoldTable.Value == 0 && context->NhltBtConfig == 0) ||
        context->A2dpOffloadDisabled != 0 ||
        context->OsVersion.dwBuildNumber < OS_BUILD_A2DP_OFFLOAD_MIN) {
        set = FALSE;
    }
    status = MsftFeatureMaskUpdate(Device, 0, 7, set);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "A2DP offload bit not updated: %#x",
                    (unsigned)status);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS MsftFeatureClearByte1Bit2(WDFDEVICE Device)
{
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Unlike the A2DP routine, a missing feature bit is reported as STATUS_NOT_SUPPORTED, so a
    // caller has to expect that status on such controllers.
    if (context->CtrlFeatureBit2 == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    // On later builds the bit is not set either; it stays as the controller holds it.
    if (context->OsVersion.dwBuildNumber > OS_BUILD_MSFT_BYTE1_BIT2_MAX) {
        return STATUS_SUCCESS;
    }
    return MsftFeatureMaskUpdate(Device, 1, 2, FALSE);
}

// ---------------------------------------------------------------------------------------------
// Audio offload

_Use_decl_annotations_ NTSTATUS SendNhltAudioCmd(WDFDEVICE Device)
{
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return CfgSendDumped(Device, context, NhltAudioCmd, sizeof(NhltAudioCmd), NULL,
                         "NHLT_AUDIO_RSP");
}

// Sends the set-up in a fixed order: interface synchronisation, then the NHLT audio command if it
// applies, then the PCM links. A failure in either of the first two ends the sequence before any
// link is configured.
_Use_decl_annotations_ NTSTATUS SendAudioInterfaceConfig(WDFDEVICE Device)
{
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    BOOLEAN nhlt2;
    ULONG count;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = CfgSendDumped(Device, context, SyncInterfaceReq, sizeof(SyncInterfaceReq),
                           "SYNC_INTERFACE_REQ", "SYNC_INTERFACE_RSP");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Both values must be 2. An NhltBtConfig of 2 from another configuration source takes the
    // ordinary path with four links.
    nhlt2 = (context->AudioConfigSource == 2 && context->NhltBtConfig == 2) ? TRUE : FALSE;
    if (nhlt2) {
        status = SendNhltAudioCmd(Device);
        if (status != STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "NHLT audio command failed: %#x",
                        (unsigned)status);
            return status;
        }
        // Byte 17 of the first two links starts as 0x00 and becomes 0x03. Since the templates are
        // static, the bits stay set for later calls; OR makes repeating the step harmless.
        PcmConfigReq[0][17] |= 0x03;
        PcmConfigReq[1][17] |= 0x03;
    }
    count = nhlt2 ? 5 : 4;
    if (!nhlt2) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "fifth PCM configuration skipped");
    }
    // A failed link does not stop the others; the last one's status is the result.
    for (ULONG i = 0; i < count; i++) {
        status = CfgSendDumped(Device, context, PcmConfigReq[i], sizeof(PcmConfigReq[i]),
                               "PCM_CONFIG_REQ", "PCM_CONFIG_RSP");
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS ConfigureAudioOffload(WDFDEVICE Device)
{
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // AOLD values 1 and 3 lead to the set-up, as does any non-zero NhltBtConfig. An AOLD value of
    // 2 with NhltBtConfig 0 sends nothing and succeeds. This is narrower than the test for the
    // A2DP bit, which accepts any non-zero AOLD value.
    if (context->AoldTable.Value != 1 && context->AoldTable.Value != 3 &&
        context->NhltBtConfig == 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "no audio offload path");
        return STATUS_SUCCESS;
    }
    status = SendAudioInterfaceConfig(Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "audio offload set-up failed: %#x",
                 (unsigned)status);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS SendVendorParamCmd(WDFDEVICE Device, ULONG Value)
{
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    PAGED_CODE();

    // Only the two known parameters are let through, so the narrowing to one byte below loses
    // nothing.
    if (context == NULL || (Value != VENDOR_PARAM_A && Value != VENDOR_PARAM_B)) {
        return STATUS_INVALID_PARAMETER;
    }
    VendorParamCmd[6] = (UCHAR)Value;
    status = CfgSendDumped(Device, context, VendorParamCmd, sizeof(VendorParamCmd), NULL,
                           "VENDOR_PARAM_RSP");
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "vendor parameter failed: %#x",
                 (unsigned)status);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// New-generation ON and OFF

_Use_decl_annotations_ BOOLEAN IsNewGenOnOffComplete(const UCHAR* Event, ULONG64 Length)
{
    // Both answers that count are exactly six bytes long, so this one test makes every index used
    // below valid. A longer or shorter event is not taken as the answer.
    if (Event == NULL || Length != 6) {
        return FALSE;
    }
    // Any status in a Command Complete for this opcode counts as complete. The switch only picks
    // the trace text, so TRUE means answered and not accepted.
    if (Event[0] == HCI_EVENT_COMMAND_COMPLETE && CfgOpcodeOf(Event) == NEWGEN_ON_OFF_OPCODE) {
        switch (Event[5]) {
        case 0x00:
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "ON/OFF done");
            break;
        case 0x01:
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "ON/OFF: unknown command");
            break;
        case 0x02:
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "ON/OFF: no connection");
            break;
        case 0xFF:
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "ON/OFF: vendor failure");
            break;
        default:
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "ON/OFF status 0x%02X", Event[5]);
            break;
        }
        return TRUE;
    }
    // A Command Status puts status and count ahead of the opcode, so the opcode is in bytes 4 and
    // 5 and CfgOpcodeOf would read the wrong pair. For example, 0F 04 00 01 9F FC matches.
    return (Event[0] == HCI_EVENT_COMMAND_STATUS &&
            (USHORT)(Event[4] | (Event[5] << 8)) == NEWGEN_ON_OFF_OPCODE)
               ? TRUE
               : FALSE;
}

// Ends the wait with STATUS_SUCCESS on the first ON/OFF answer, whatever status it carries.
// Anything else, a short read included, is dropped, and ReadStatus is not consulted.
static HCI_REPLY_ACTION CfgJudgeOnOff(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                      const UCHAR* Event, ULONG64 Length, NTSTATUS ReadStatus,
                                      PVOID JudgeContext, NTSTATUS* Result)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(ReadStatus);
    UNREFERENCED_PARAMETER(JudgeContext);

    if (IsNewGenOnOffComplete(Event, Length)) {
        *Result = STATUS_SUCCESS;
        return HciReplyDone;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "ON/OFF wait: event 0x%02X dropped",
                Length != 0 ? Event[0] : 0u);
    return HciReplyDrop;
}

// Sends ON or OFF and optionally waits for the answer. Success means that the command was sent or,
// with WaitForReply, that an answer came; a refusal by the controller is visible only in the trace
// of IsNewGenOnOffComplete.
_Use_decl_annotations_ NTSTATUS SendVendorOnOffCmdFC9F(WDFDEVICE Device, BOOLEAN On,
                                                       BOOLEAN WaitForReply)
{
    PAGED_CODE();
    tFILTER_EXTENSION* context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFIOTARGET target = (Device != NULL) ? WdfDeviceGetIoTarget(Device) : NULL;
    HCI_PACKET_BUFFER command;
    HCI_PACKET_BUFFER event;
    ULONG64 length = sizeof(event);
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL || target == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A removed device is turned away before any command is built or sent.
    if (context->Removed) {
        return STATUS_DEVICE_REMOVED;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "new-generation %s", On ? "ON" : "OFF");
    RtlZeroMemory(&command, sizeof(command));
    if (On) {
        RtlCopyMemory(command.Bytes, NewGenOnCmd, sizeof(NewGenOnCmd));
        status = HciSendCommandWithRetry(target, &command, sizeof(NewGenOnCmd), TRUE);
    } else {
        // OFF gets a single attempt limited to 200 ms, while ON goes through the retrying send. A
        // caller must therefore expect OFF to fail sooner.
        RtlCopyMemory(command.Bytes, NewGenOffCmd, sizeof(NewGenOffCmd));
        status = HciSendCommandOnce(target, &command, sizeof(NewGenOffCmd),
                                    NEWGEN_OFF_SEND_TIMEOUT_MS, TRUE);
    }
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "new-generation %s not sent: %#x",
                    On ? "ON" : "OFF", (unsigned)status);
        // No poll follows a failed send, so the command timer is stopped here; the path without a
        // wait below does the same for the same reason.
        HciStopCmdTimer(context);
        return status;
    }
    if (!WaitForReply) {
        HciStopCmdTimer(context);
        return status;
    }
    status = HciPollForReply(Device, context, target, CfgJudgeOnOff, NULL, 0, &event, &length);
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "new-generation %s unanswered: %#x",
                 On ? "ON" : "OFF", (unsigned)status);
    }
    return status;
}
