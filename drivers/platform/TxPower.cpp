// Transmit-power and SAR table programming: the legacy twelve-item series, and for each SAR
// generation a dynamic, a BIOS and a default series of DDC writes (0xFC8B, one item each),
// followed by the apply command (0xFE25). PASSIVE_LEVEL, in the caller's thread.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "BringUp.h"
#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "EventReport.h"
#include "FilterExtension.h"
#include "HciTransport.h"
#include "PendingEvents.h"
#include "PlatformConfig.h"
#include "PlatformSources.h"
#include "TxPower.h"
#include "VendorCmdHelpers.h"

// Turns the SAR table views held in the device context into DDC writes. Each series setter picks
// limits from one view, fills a TXPWR_SERIES on its stack and gives it to TxPwrRunSarSeries, which
// sends the items in order, either polling the event pipe or waiting on the sensor event, and then
// sends the apply command. Reports, the sensor record and the success events follow a completed
// apply, so they describe limits that were applied. The legacy table goes another way: its items
// are sent directly, with no apply. TxPwrApplyBiosTable chooses between these paths by controller
// generation, and the views must be filled before it runs.
#define TXPWR_SEND_TIMEOUT_MS 200
#define TXPWR_WAIT_100NS (10 * 1000 * 1000)
#define TXPWR_SERIES_BUDGET 3
#define TXPWR_STATUS_DISALLOWED 0x0C
#define TXPWR_SET_FIRST 2
#define TXPWR_SET_LAST 4
#define EVTLOG_TX_POWER_CONFIGURED ((NTSTATUS)0x4006072FL)

// Legacy items: ids 0x0131..0x013C with their entry lengths; five of the twelve are not sent.
static const UCHAR TxPwrLegacyEntryLength[TXPWR_LEGACY_STEPS] = {3, 3, 3, 3, 6, 3,
                                                                 5, 5, 3, 3, 5, 5};
// The index is the step, and the id is 0x0131 plus the step, so the ids left out are 0x0134 to
// 0x0136, 0x0139 and 0x013A. Both legacy arrays must keep the same order.
static const BOOLEAN TxPwrLegacySkipped[TXPWR_LEGACY_STEPS] = {
    FALSE, FALSE, FALSE, TRUE, TRUE, TRUE, FALSE, FALSE, TRUE, TRUE, FALSE, FALSE};

// Older generation: one value byte for 0x019E, a chain A and B pair for 0x0311..0x0316.
static const UCHAR TxPwrOldGenEntryLength[TXPWR_OLDGEN_STEPS] = {3, 4, 4, 4, 4, 4, 4};

// Count must be at least 1, because the first value is read before the count is looked at.
static UCHAR TxPwrMin(const UCHAR* Values, ULONG Count)
{
    UCHAR m = Values[0];
    for (ULONG i = 1; i < Count; i++) {
        if (Values[i] < m) {
            m = Values[i];
        }
    }
    return m;
}

// Drops the low three bits, which divides the limit by eight and rounds down: 80 gives 10, and 87
// gives 10 as well. The result fits in five bits.
static UCHAR TxPwrLegacyByte(UCHAR Value)
{
    return (UCHAR)((Value >> 3) & 0x1F);
}

// Appends at Count and then raises it, so the series must be zeroed before the first call. There
// is no check against the size of Items; the longest series built here has seven items. B matters
// only for entries of length 4, since an entry of length 3 carries one value byte.
static VOID TxPwrSeriesAdd(PTXPWR_SERIES Series, USHORT Id, UCHAR EntryLength, UCHAR A, UCHAR B)
{
    PTXPWR_ITEM item = &Series->Items[Series->Count++];
    item->Id = Id;
    item->EntryLength = EntryLength;
    item->Values[0] = A;
    item->Values[1] = B;
}

// Lays out one write as opcode, parameter length, entry length, id and values, and returns the
// number of bytes to send. EntryLength counts the two id bytes and the values, so it must not be
// below 2, or the unsigned subtraction wraps.
_Use_decl_annotations_ ULONG TxPwrBuildItemCommand(const TXPWR_ITEM* Item,
                                                   PHCI_PACKET_BUFFER Command)
{
    ULONG valueBytes = (ULONG)Item->EntryLength - 2;
    // Six bytes precede the values: three of command header, one entry length and two of id. An
    // entry length of 3 gives one value and a total of 7, with 4 in the parameter length; an entry
    // length of 4 gives 8 and 5.
    ULONG total = 6 + valueBytes;

    RtlZeroMemory(Command, sizeof(*Command));
    Command->Bytes[0] = (UCHAR)(DDC_WRITE_OPCODE_FC8B & 0xFF);
    Command->Bytes[1] = (UCHAR)(DDC_WRITE_OPCODE_FC8B >> 8);
    Command->Bytes[2] = (UCHAR)(total - 3);
    Command->Bytes[3] = Item->EntryLength;
    Command->Bytes[4] = (UCHAR)(Item->Id & 0xFF);
    Command->Bytes[5] = (UCHAR)(Item->Id >> 8);
    // The second bound keeps the read inside Values; value bytes past it stay zero from the
    // clearing above but still count in the total.
    for (ULONG i = 0; i < valueBytes && i < sizeof(Item->Values); i++) {
        Command->Bytes[6 + i] = Item->Values[i];
    }
    return total;
}

// A set number below 2 reads as 2 and is written back so.
static USHORT TxPwrRaiseSet(PUSHORT Set)
{
    // The raised number is stored through the pointer, so later readers of the sensor context see
    // the set that was really used.
    if (*Set < TXPWR_SET_FIRST) {
        *Set = TXPWR_SET_FIRST;
    }
    return *Set;
}

// A set number names an EBRD set only from 2 to 4 and within the table's sets.
static BOOLEAN TxPwrSetUsable(USHORT Set, LONG SetCount)
{
    // The range test comes first because a set below 2 would give a negative difference, which
    // would pass the count test. With two sets in the table, sets 2 and 3 are usable and 4 is not;
    // a count of zero or less allows none.
    return Set >= TXPWR_SET_FIRST && Set <= TXPWR_SET_LAST &&
           (LONG)(Set - TXPWR_SET_FIRST) < SetCount;
}

//
// The synchronous form of one item: send once with the command timer armed and read the event
// pipe until the DDC write's reply. Returns the item's status; *EndSeries is set when the
// series must end now (a failed send, or an expired timer for the members that end on it).
//
static NTSTATUS TxPwrSendItemPolled(WDFDEVICE Device, tFILTER_EXTENSION* Ctx, WDFIOTARGET Target,
                                    const TXPWR_SERIES* Series, PHCI_PACKET_BUFFER Command,
                                    ULONG Length, PBOOLEAN EndSeries)
{
    HCI_PACKET_BUFFER event;
    NTSTATUS status;

    status = HciSendCommandOnce(Target, Command, Length, TXPWR_SEND_TIMEOUT_MS, TRUE);
    if (!NT_SUCCESS(status)) {
        TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "%s send failed: 0x%08X",
                 Series->CommandLabel, (unsigned)status);
        *EndSeries = TRUE;
        return status;
    }
    // The loop ends on the reply to this write, an expired timer, a failed read or an event that
    // could not be queued. Events for others are passed on and the reading continues.
    for (;;) {
        // Set afresh on each pass, because the read takes the length by address and the previous
        // event may have been shorter.
        ULONG64 length = sizeof(event);
        UCHAR code = 0;

        // Tested before each read, so that a stream of unrelated events cannot keep the loop going
        // after the timer has expired. A series whose EndOnTimerExpiry is FALSE loses just this
        // item and goes on to the next one.
        if (Ctx->CmdTimerExpired == 1) {
            TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "%s: command timer expired",
                     Series->CommandLabel);
            *EndSeries = Series->EndOnTimerExpiry;
            return STATUS_UNSUCCESSFUL;
        }
        RtlZeroMemory(&event, sizeof(event));
        status = HciReadEventWithRetry(Target, &event, &length, Ctx->InterruptInPipe);
        if (!NT_SUCCESS(status)) {
            TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "%s read failed: 0x%08X",
                     Series->CommandLabel, (unsigned)status);
            return status;
        }
        // Either of two events can answer the write, and code tells which one came; the status
        // byte lies at a different place in each.
        if (IsCmdResponseForOpcode(event.Bytes, length, DDC_WRITE_OPCODE_FC8B, &code)) {
            if (code == HCI_EVENT_COMMAND_COMPLETE) {
                TraceHexDump(Ctx, Series->ReplyLabel, event.Bytes, (ULONG)length, FALSE);
                // In Command Complete the status follows the event code, the length, the packet
                // count and the two opcode bytes, hence index 5.
                if (event.Bytes[5] != 0) {
                    TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "%s status 0x%02X",
                             Series->ReplyLabel, event.Bytes[5]);
                }
            } else {
                // Command Status carries its status right after the event code and length, hence
                // index 2.
                TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "%s: Command Status 0x%02X",
                         Series->CommandLabel, event.Bytes[2]);
            }
            return status;
        }
        // Not ours: the stack still gets it.
        status = QueuePendingHciEvent(Device, event.Bytes, (SIZE_T)length);
        if (!NT_SUCCESS(status)) {
            TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "%s: event not kept: 0x%08X",
                     Series->CommandLabel, (unsigned)status);
            return status;
        }
    }
}

//
// The event-wait form of one item: the stack's event reads carry the reply to the SAR matcher.
// Only Command Disallowed replies use up the series' budget.
//
static NTSTATUS TxPwrSendItemEventWait(tFILTER_EXTENSION* Ctx, WDFIOTARGET Target,
                                       const TXPWR_SERIES* Series, PHCI_PACKET_BUFFER Command,
                                       ULONG Length, PULONG Budget, PBOOLEAN EndSeries)
{
    PPOWER_SENSOR_CONTEXT sensor = &Ctx->PowerSensor;
    NTSTATUS status = STATUS_SUCCESS;
    LARGE_INTEGER timeout;

    // SendState is 1 while this function sends and waits, and 2 on both ways out.
    sensor->SendState = 1;
    while (*Budget > 0) {
        // Armed before every send, so that a resent item is matched too.
        sensor->Status = 0;
        // The opcode, the cleared status and the cleared event must be in place before the send. A
        // reply can arrive before the wait begins, and clearing the event after the send could
        // wipe out its signal.
        sensor->PendingOpcode = DDC_WRITE_OPCODE_FC8B;
        KeClearEvent(&sensor->Event);
        status = HciSendCommandWithRetry(Target, Command, Length, FALSE);
        if (!NT_SUCCESS(status)) {
            // Nothing is on its way: no reply may be taken for this sender.
            sensor->PendingOpcode = 0;
            sensor->SendState = 2;
            TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "%s send failed: 0x%08X",
                     Series->CommandLabel, (unsigned)status);
            *EndSeries = TRUE;
            return status;
        }
        // A negative value is a relative time in units of 100 ns, so 10,000,000 units make one
        // second for each attempt.
        timeout.QuadPart = -(LONGLONG)TXPWR_WAIT_100NS;
        status = KeWaitForSingleObject(&sensor->Event, Executive, KernelMode, FALSE, &timeout);
        // Compared with STATUS_SUCCESS and not tested with NT_SUCCESS, because STATUS_TIMEOUT also
        // counts as a success code. A time-out is not retried.
        if (status != STATUS_SUCCESS) {
            TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "%s: no reply (0x%08X)",
                     Series->CommandLabel, (unsigned)status);
            break;
        }
        // Any other status ends the attempts, whether good or bad; the test after the loop tells
        // the two apart.
        if (sensor->Status != TXPWR_STATUS_DISALLOWED) {
            break;
        }
        (*Budget)--;
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "%s disallowed, %u tries left",
                 Series->CommandLabel, (unsigned)*Budget);
    }
    sensor->SendState = 2;
    // This also catches the case where the last try was refused: the wait itself succeeded, but
    // Status still holds 0x0C.
    if (status != STATUS_SUCCESS || sensor->Status != 0) {
        // A late reply after a time-out belongs to nobody.
        sensor->PendingOpcode = 0;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Sends the items of a series one after another and then the apply command. A setter needs
// STATUS_SUCCESS from here before it records anything as configured.
_Use_decl_annotations_ NTSTATUS TxPwrRunSarSeries(WDFDEVICE Device, const TXPWR_SERIES* Series,
                                                  ULONG Async)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    HCI_PACKET_BUFFER command;
    NTSTATUS status;
    // Starts as a failure, so that an empty series does not reach the apply command.
    NTSTATUS item = STATUS_UNSUCCESSFUL;
    // Shared by all items of the series. If the first item is refused twice and then accepted, one
    // try is left, and a single refusal of a later item stops the sending.
    ULONG budget = TXPWR_SERIES_BUDGET;
    BOOLEAN eventWait = Series->EventWait;

    // Returns directly and not through Exit, because the exit code needs the context that this
    // call supplies.
    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    for (ULONG i = 0; i < Series->Count; i++) {
        ULONG length = TxPwrBuildItemCommand(&Series->Items[i], &command);
        BOOLEAN endSeries = FALSE;

        // Polled items do not draw on the budget, so the test concerns the event-wait form.
        if (eventWait && budget == 0) {
            // The budget is spent: the rest of the series is not sent.
            item = STATUS_UNSUCCESSFUL;
            continue;
        }
        TraceHexDump(ctx, Series->CommandLabel, command.Bytes, length, FALSE);
        if (eventWait) {
            item =
                TxPwrSendItemEventWait(ctx, target, Series, &command, length, &budget, &endSeries);
        } else {
            item = TxPwrSendItemPolled(Device, ctx, target, Series, &command, length, &endSeries);
        }
        // Jumps past the apply command with the item's own status, leaving the remaining items
        // unsent.
        if (endSeries) {
            status = item;
            goto Exit;
        }
    }
    // item holds the outcome of the last item handled, and that outcome decides whether the apply
    // command goes out.
    if (item != STATUS_SUCCESS) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "%s: last item failed 0x%08X, no apply",
                 Series->CommandLabel, (unsigned)item);
        status = item;
        goto Exit;
    }
    // The apply is asynchronous for an Async of exactly 1, whereas the series setters choose the
    // event wait for other nonzero values too.
    status = SendVendorCmdFE25(Device, TRUE, (Async == 1) ? TRUE : FALSE);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "SAR apply failed: 0x%08X",
                 (unsigned)status);
    }

Exit:
    // Reached by the completed series and by the early ends alike, so a timer still running is
    // stopped before the caller goes on.
    if (ctx->CmdTimerExpired != 1) {
        HciStopCmdTimer(ctx);
    }
    return status;
}

// The informational event of a successful series.
static VOID TxPwrReportConfigured(WDFDEVICE Device, tFILTER_EXTENSION* Ctx, PCSTR Text,
                                  PCWSTR WideText)
{
    // The trace is written on each call, while the other two outputs have their own switches. Text
    // and WideText should say the same thing, as the error log takes the wide form.
    TraceDev(Ctx, TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "%s", Text);
    if (BtFdEventEnabled(&TxPowerConfiguredEvent)) {
        (VOID) EtwWriteEventS(&TxPowerConfiguredEvent, NULL, Text);
    }
    if (Ctx->EventLogEnabled == 1) {
        WriteErrorLogEntry(Device, EVTLOG_TX_POWER_CONFIGURED, NULL, 0, WideText);
    }
}

// The sensor Tx-limits record: header, the chain-A set number, then the generation's values.
static VOID TxPwrBuildRecord(tFILTER_EXTENSION* Ctx, USHORT Set, const UCHAR* NewGenSet)
{
    // Layout: two 32-bit words at 0 and 4, the six letters without a terminator at 8, the set
    // number at 14, seven limits at 16 and the older table at 23. One of the last two areas is
    // filled and the other stays zero.
    PUCHAR r = Ctx->PowerSensor.Record;
    static const CHAR chain[6] = {'C', 'H', 'A', 'I', 'N', 'A'};
    ULONG v;

    RtlZeroMemory(r, sizeof(Ctx->PowerSensor.Record));
    v = 1;
    RtlCopyMemory(r + 0, &v, sizeof(v));
    v = 5;
    RtlCopyMemory(r + 4, &v, sizeof(v));
    RtlCopyMemory(r + 8, chain, sizeof(chain));
    RtlCopyMemory(r + 14, &Set, sizeof(Set));
    if (NewGenSet != NULL) {
        RtlCopyMemory(r + 16, NewGenSet, 7);
    } else {
        // Offset 23 is odd, so the table is copied as bytes and not stored through a typed
        // pointer.
        RtlCopyMemory(r + 23, &Ctx->EbrdRev1Table.Enable,
                      sizeof(SAR_EBRD_REV1_TABLE) - FIELD_OFFSET(SAR_EBRD_REV1_TABLE, Enable));
    }
}

// The 38 bytes that start at offset 23 end at 61. A change to the table's size would move the end
// of the record, and the build stops here instead.
static_assert(sizeof(SAR_EBRD_REV1_TABLE) - FIELD_OFFSET(SAR_EBRD_REV1_TABLE, Enable) == 38,
              "the record carries the older EBRD table from its Enable on");

// A dynamic series and, once it is applied, the EBRD report, the sensor record and the event.
static NTSTATUS TxPwrRunDynamicSeries(WDFDEVICE Device, tFILTER_EXTENSION* Ctx,
                                      const TXPWR_SERIES* Series, ULONG Async, USHORT Set,
                                      const UCHAR* NewGenSet)
{
    NTSTATUS status = TxPwrRunSarSeries(Device, Series, Async);
    // Any code other than STATUS_SUCCESS, even another success code, returns here and leaves the
    // report and the record as they were.
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // The report takes the seven-limit view for both generations, also when the series was built
    // from the chain-pair view. The SarStoreEbrd functions fill both views, so the two belong to
    // the same platform table.
    RtlCopyMemory(&Ctx->ConfigReport.EbrdTable, &Ctx->EbrdTable, sizeof(SAR_EBRD_TABLE));
    TxPwrBuildRecord(Ctx, Set, NewGenSet);
    Ctx->ConfigReport.ConfigSourceBits |= TXPWR_CONFIG_SOURCE_DYNAMIC;
    TxPwrReportConfigured(Device, Ctx, "Dynamic Tx Power configured",
                          L"Dynamic Tx Power configured");
    return STATUS_SUCCESS;
}

// A BIOS series and, once it is applied, the BRDS table kept for the report (when given) and
// the event.
static NTSTATUS TxPwrRunBiosSeries(WDFDEVICE Device, tFILTER_EXTENSION* Ctx,
                                   const TXPWR_SERIES* Series, ULONG Async,
                                   const SAR_BRDS_TABLE* Reported)
{
    NTSTATUS status = TxPwrRunSarSeries(Device, Series, Async);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // The revision-2 setters pass NULL, which leaves the BRDS table in the report unchanged.
    if (Reported != NULL) {
        RtlCopyMemory(&Ctx->ConfigReport.BrdsTable, Reported, sizeof(SAR_BRDS_TABLE));
    }
    TxPwrReportConfigured(Device, Ctx, "Tx Power Updated from BIOS", L"Tx Power Updated from BIOS");
    return STATUS_SUCCESS;
}

// Drops the target, since TxPwrRunSarSeries looks it up again for itself.
static NTSTATUS TxPwrContext(WDFDEVICE Device, tFILTER_EXTENSION** Ctx)
{
    WDFIOTARGET target;
    return FilterGetTargetAndContext(Device, &target, Ctx);
}

// The flag is 1 when the platform's mode word is 0, as SarStoreBrdsRev1 and SarStoreBrdsRev2 set
// it. Any stored value other than 1 is sent as 0.
static UCHAR TxPwrModeFlag(const tFILTER_EXTENSION* Ctx)
{
    return (Ctx->SarModeFlag == 1) ? 1 : 0;
}

// Clearing the series also sets Count to 0, which TxPwrSeriesAdd relies on. Only the low byte of
// Async selects the event wait, so 0x100 would give a polled series.
static VOID TxPwrNewGenSeries(PTXPWR_SERIES Series, PCSTR CommandLabel, PCSTR ReplyLabel,
                              BOOLEAN EndOnTimer, ULONG Async)
{
    RtlZeroMemory(Series, sizeof(*Series));
    Series->CommandLabel = CommandLabel;
    Series->ReplyLabel = ReplyLabel;
    Series->EndOnTimerExpiry = EndOnTimer;
    Series->EventWait = ((Async & 0xFF) != 0) ? TRUE : FALSE;
}

// Programs the sensor's chosen EBRD set on the newer generation. Seven limits go into five ids
// after the mode flag, with the last three sharing one id.
_Use_decl_annotations_ NTSTATUS TxPwrSetDynSar(WDFDEVICE Device, ULONG Async)
{
    tFILTER_EXTENSION* ctx;
    TXPWR_SERIES series;
    const UCHAR* e;
    USHORT s;
    NTSTATUS status;

    status = TxPwrContext(Device, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Chain A's number alone selects the set here; chain B's is raised as well, so both stored
    // numbers are at least 2 afterwards.
    s = TxPwrRaiseSet(&ctx->PowerSensor.SelectedSetA);
    (VOID) TxPwrRaiseSet(&ctx->PowerSensor.SelectedSetB);
    if (!TxPwrSetUsable(s, ctx->EbrdTable.SetCount)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "dynamic SAR: set %u not in the table",
                 (unsigned)s);
        return STATUS_INVALID_PARAMETER;
    }
    // Set numbers start at 2 and rows at 0, so set 3 reads row 1. The check above keeps the row
    // inside the table.
    e = ctx->EbrdTable.Sets[s - TXPWR_SET_FIRST];

    TxPwrNewGenSeries(&series, "TX_PWR_DYN_SAR_DDC_CMD", "TX_PWR_DYN_SAR_DDC_RSP", TRUE, 0);
    // Replaces the helper's choice: the dynamic setters take the event wait for any nonzero Async,
    // not just for a nonzero low byte.
    series.EventWait = (Async != 0) ? TRUE : FALSE;
    TxPwrSeriesAdd(&series, 0x019E, 3, TxPwrModeFlag(ctx), 0);
    TxPwrSeriesAdd(&series, 0x019F, 3, e[0], 0);
    TxPwrSeriesAdd(&series, 0x01A0, 3, e[1], 0);
    TxPwrSeriesAdd(&series, 0x01A1, 3, e[2], 0);
    TxPwrSeriesAdd(&series, 0x01A2, 3, e[3], 0);
    // One id stands for limits 4 to 6, so the smallest is sent and none of the three is exceeded:
    // 60, 52 and 56 give 52.
    TxPwrSeriesAdd(&series, 0x01A3, 3, TxPwrMin(&e[4], 3), 0);

    return TxPwrRunDynamicSeries(Device, ctx, &series, Async, s, e);
}

// Programs the four default values from DdcParams with the mode flag fixed at 0 and no write for
// 0x019F. An expired timer does not end this series.
_Use_decl_annotations_ NTSTATUS TxPwrSetOtpPwrModeSar(WDFDEVICE Device, ULONG Async)
{
    tFILTER_EXTENSION* ctx;
    TXPWR_SERIES series;
    const UCHAR* p;
    NTSTATUS status;

    status = TxPwrContext(Device, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    p = ctx->DdcParams;
    TxPwrNewGenSeries(&series, "TX_PWR_OTP_PWR_MODE_SAR_DDC_CMD", "TX_PWR_OTP_PWR_MODE_SAR_DDC_RSP",
                      FALSE, Async);
    TxPwrSeriesAdd(&series, 0x019E, 3, 0, 0);
    TxPwrSeriesAdd(&series, 0x01A0, 3, p[0], 0);
    TxPwrSeriesAdd(&series, 0x01A1, 3, p[1], 0);
    TxPwrSeriesAdd(&series, 0x01A2, 3, p[2], 0);
    TxPwrSeriesAdd(&series, 0x01A3, 3, p[3], 0);

    status = TxPwrRunSarSeries(Device, &series, Async);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // The report keeps the four bytes as they were sent, at a byte offset into the structure.
    RtlCopyMemory((PUCHAR)&ctx->ConfigReport + CONFIG_REPORT_OTP_VALUES_OFFSET, p, 4);
    // The two source bits are changed together: the BRDS bit is set and the platform bit cleared,
    // which marks these limits as defaults and not as the platform's.
    ctx->ConfigReport.ConfigSourceBits |= CONFIG_SOURCE_BRDS;
    ctx->ConfigReport.ConfigSourceBits &= ~TXPWR_CONFIG_SOURCE_PLATFORM_BRDS;
    TxPwrReportConfigured(Device, ctx, "Default Tx Power configured",
                          L"Default Tx Power configured");
    return STATUS_SUCCESS;
}

// Programs the platform's BRDS limits on the newer generation. Its series has six items when the
// mode flag is 1 and five otherwise.
_Use_decl_annotations_ NTSTATUS TxPwrSetIncPwrModeSar(WDFDEVICE Device, ULONG Async)
{
    tFILTER_EXTENSION* ctx;
    TXPWR_SERIES series;
    const UCHAR* b;
    const UCHAR* l;
    UCHAR f;
    NTSTATUS status;

    status = TxPwrContext(Device, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    b = ctx->BrdsTable.Values;
    l = ctx->BrdsLegacy.Values;
    f = TxPwrModeFlag(ctx);
    TxPwrNewGenSeries(&series, "TX_PWR_INC_PWR_MODE_SAR_DDC_CMD", "TX_PWR_INC_PWR_MODE_SAR_DDC_RSP",
                      TRUE, Async);
    TxPwrSeriesAdd(&series, 0x019E, 3, f, 0);
    // Value 0 is the extra limit that applies in mode 0, the mode in which the flag is 1;
    // otherwise its id is left out.
    if (f == 1) {
        TxPwrSeriesAdd(&series, 0x019F, 3, b[0], 0);
    }
    TxPwrSeriesAdd(&series, 0x01A0, 3, b[1], 0);
    TxPwrSeriesAdd(&series, 0x01A1, 3, b[2], 0);
    TxPwrSeriesAdd(&series, 0x01A2, 3, b[3], 0);
    // The legacy view lacks the extra limit, so its values 3 to 5 match values 4 to 6 of the BRDS
    // table. The SarStoreBrds functions fill the two views in step.
    TxPwrSeriesAdd(&series, 0x01A3, 3, TxPwrMin(&l[3], 3), 0);

    return TxPwrRunBiosSeries(Device, ctx, &series, Async, &ctx->BrdsTable);
}

// Builds the seven items of the older generation: the flag, then one chain A and B pair for each
// id from 0x0311 on. EventWait is left FALSE by the clearing, so a caller must set it after this
// call and not before.
static VOID TxPwrOldGenSeries(PTXPWR_SERIES Series, PCSTR CommandLabel, PCSTR ReplyLabel,
                              BOOLEAN EndOnTimer, UCHAR Flag, const UCHAR Pairs[6][2])
{
    RtlZeroMemory(Series, sizeof(*Series));
    Series->CommandLabel = CommandLabel;
    Series->ReplyLabel = ReplyLabel;
    Series->EndOnTimerExpiry = EndOnTimer;
    TxPwrSeriesAdd(Series, 0x019E, TxPwrOldGenEntryLength[0], Flag, 0);
    for (ULONG i = 0; i < 6; i++) {
        // Entry length 0 belongs to the flag item, so pair i uses length i + 1; pair 5 goes to id
        // 0x0316.
        TxPwrSeriesAdd(Series, (USHORT)(0x0311 + i), TxPwrOldGenEntryLength[i + 1], Pairs[i][0],
                       Pairs[i][1]);
    }
}

_Use_decl_annotations_ NTSTATUS TxPwrSetDynSarEbrdRev1(WDFDEVICE Device, ULONG Async)
{
    tFILTER_EXTENSION* ctx;
    TXPWR_SERIES series;
    UCHAR pairs[6][2];
    USHORT a;
    USHORT b;
    NTSTATUS status;

    status = TxPwrContext(Device, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    a = TxPwrRaiseSet(&ctx->PowerSensor.SelectedSetA);
    b = TxPwrRaiseSet(&ctx->PowerSensor.SelectedSetB);
    // The two chains may use different sets, and both numbers must be valid before either one is
    // used as an index.
    if (!TxPwrSetUsable(a, ctx->EbrdRev1Table.SetCount) ||
        !TxPwrSetUsable(b, ctx->EbrdRev1Table.SetCount)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "dynamic SAR: sets %u/%u not in the table",
                 (unsigned)a, (unsigned)b);
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < 6; i++) {
        // Values holds an A and B pair for each set, and value 0 of the chosen sets goes to all
        // six ids. With set 3 for chain A and set 4 for chain B, the pair is Values[2] and
        // Values[5].
        pairs[i][0] = ctx->EbrdRev1Table.Values[2 * (a - TXPWR_SET_FIRST)];
        pairs[i][1] = ctx->EbrdRev1Table.Values[2 * (b - TXPWR_SET_FIRST) + 1];
    }
    TxPwrOldGenSeries(&series, "TX_PWR_EBRD_REV1_SAR_DDC_CMD", "TX_PWR_DYN_SAR_DDC_RSP", TRUE,
                      TxPwrModeFlag(ctx), pairs);
    series.EventWait = (Async != 0) ? TRUE : FALSE;

    // NULL makes the record carry the chain-pair table in place of a single row, with chain A's
    // number in its header.
    return TxPwrRunDynamicSeries(Device, ctx, &series, Async, a, NULL);
}

_Use_decl_annotations_ NTSTATUS TxPwrSetDefaultBrdsRev2Sar(WDFDEVICE Device, ULONG Async)
{
    tFILTER_EXTENSION* ctx;
    TXPWR_SERIES series;
    SAR_BRDS_REV2_TABLE table;
    // Just the first pair receives a limit below; the other five go out as zeros, so the
    // initializer matters.
    UCHAR pairs[6][2] = {};
    NTSTATUS status;

    status = TxPwrContext(Device, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Built apart: the platform's revision-2 table stays as the BIOS writer needs it.
    RtlZeroMemory(&table, sizeof(table));
    table.Enable = ctx->BrdsTable.Enable;
    // The smallest of the six ordinary limits serves both chains; the extra limit at index 0 is
    // left out. Index 5 is chain B's first value.
    table.Values[0] = TxPwrMin(&ctx->BrdsTable.Values[1], 6);
    table.Values[5] = table.Values[0];
    pairs[0][0] = table.Values[0];
    pairs[0][1] = table.Values[5];
    TxPwrOldGenSeries(&series, "TX_PWR_BRDS_REV2_SAR_DDC_CMD", "TX_PWR_BRDS_REV2_SAR_DDC_RSP",
                      FALSE, TxPwrModeFlag(ctx), pairs);
    series.EventWait = ((Async & 0xFF) != 0) ? TRUE : FALSE;

    return TxPwrRunBiosSeries(Device, ctx, &series, Async, NULL);
}

_Use_decl_annotations_ NTSTATUS TxPwrSetBrdsRev2Sar(WDFDEVICE Device, ULONG Async)
{
    tFILTER_EXTENSION* ctx;
    TXPWR_SERIES series;
    const UCHAR* v;
    UCHAR pairs[6][2];
    NTSTATUS status;

    status = TxPwrContext(Device, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (ctx->BrdsRev2Table.Enable == 0) {
        // A table the platform did not enable holds no limits to program.
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "BRDS revision-2 table not enabled");
        return STATUS_UNSUCCESSFUL;
    }
    // Chain A has values 0 to 4 and chain B has 5 to 9, so the two halves of a pair lie five
    // apart.
    v = ctx->BrdsRev2Table.Values;
    pairs[0][0] = v[0];
    pairs[0][1] = v[5];
    pairs[1][0] = v[1];
    pairs[1][1] = v[6];
    // Five platform values cover six ids: value 2 goes twice.
    pairs[2][0] = v[2];
    pairs[2][1] = v[7];
    pairs[3][0] = v[2];
    pairs[3][1] = v[7];
    pairs[4][0] = v[3];
    pairs[4][1] = v[8];
    pairs[5][0] = v[4];
    pairs[5][1] = v[9];
    TxPwrOldGenSeries(&series, "TX_PWR_BRDS_REV2_SAR_DDC_CMD", "TX_PWR_BRDS_REV2_SAR_DDC_RSP",
                      FALSE, TxPwrModeFlag(ctx), pairs);
    series.EventWait = ((Async & 0xFF) != 0) ? TRUE : FALSE;

    return TxPwrRunBiosSeries(Device, ctx, &series, Async, NULL);
}

// Sends the legacy items one by one, each waiting for its Command Complete. The first failed
// exchange ends the run, and items sent before it are not undone.
_Use_decl_annotations_ NTSTATUS TxPwrSetLegacyTable(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx;
    const UCHAR* l;
    UCHAR triple[3];
    NTSTATUS status;

    status = TxPwrContext(Device, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    l = ctx->BrdsLegacy.Values;
    // These scaled values serve several ids: limits of 80, 72 and 64 become 10, 9 and 8.
    triple[0] = TxPwrLegacyByte(l[0]);
    triple[1] = TxPwrLegacyByte(l[1]);
    triple[2] = TxPwrLegacyByte(l[2]);

    for (ULONG step = 0; step < TXPWR_LEGACY_STEPS; step++) {
        HCI_PACKET_BUFFER command;
        HCI_PACKET_BUFFER event;
        ULONG64 eventLength = sizeof(event);
        UCHAR entry = TxPwrLegacyEntryLength[step];
        USHORT id = (USHORT)(0x0131 + step);
        ULONG total;

        if (TxPwrLegacySkipped[step]) {
            continue;
        }
        RtlZeroMemory(&command, sizeof(command));
        // The entry length already includes the id, so four more bytes cover the command header
        // and the length byte: 3 gives 7, and 5 gives 9.
        total = 4 + (ULONG)entry;
        command.Bytes[0] = (UCHAR)(DDC_WRITE_OPCODE_FC8B & 0xFF);
        command.Bytes[1] = (UCHAR)(DDC_WRITE_OPCODE_FC8B >> 8);
        command.Bytes[2] = (UCHAR)(total - 3);
        command.Bytes[3] = entry;
        command.Bytes[4] = (UCHAR)(id & 0xFF);
        command.Bytes[5] = (UCHAR)(id >> 8);
        // Ids 0x0131 and 0x0132 both take the first limit. Id 0x0133 takes the smallest of limits
        // 3 to 5, scaled after the choice.
        if (id == 0x0131 || id == 0x0132) {
            command.Bytes[6] = triple[0];
        } else if (id == 0x0133) {
            command.Bytes[6] = TxPwrLegacyByte(TxPwrMin(&l[3], 3));
        } else {
            // What remains after the skips is 0x0137, 0x0138, 0x013B and 0x013C. Their entry
            // length is 5, which is the id and exactly these three bytes.
            RtlCopyMemory(&command.Bytes[6], triple, sizeof(triple));
        }
        TraceHexDump(ctx, "TX_PWR_DDC_CMD", command.Bytes, total, FALSE);
        RtlZeroMemory(&event, sizeof(event));
        status = HciSendCommandWaitEvent(Device, &command, total, &event, &eventLength,
                                         HCI_EVENT_COMMAND_COMPLETE);
        if (!NT_SUCCESS(status)) {
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "TX_PWR_DDC_CMD 0x%04X: 0x%08X",
                     (unsigned)id, (unsigned)status);
            return status;
        }
        TraceHexDump(ctx, "TX_PWR_DDC_RSP", event.Bytes, (ULONG)eventLength, FALSE);
    }
    return status;
}

// Picks the writer for the controller and runs it with Async 0, so the series are polled and
// finish before this returns.
_Use_decl_annotations_ NTSTATUS TxPwrApplyBiosTable(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A table that is not enabled is no error. Each SarStoreBrds function sets this Enable,
    // whichever revision the platform supplied.
    if (ctx->BrdsLegacy.Enable == 0) {
        return STATUS_SUCCESS;
    }
    // The order matters: a controller that passes this test gets the legacy items, whatever the
    // generation tests would say about it.
    if (IsSecondHwIdBelow910(ctx)) {
        status = TxPwrSetLegacyTable(Device);
    } else if (IsNewGenController(ctx)) {
        status = TxPwrSetIncPwrModeSar(Device, 0);
    } else if (IsOldGenController(ctx)) {
        status = TxPwrSetBrdsRev2Sar(Device, 0);
    } else {
        // A controller that matches none of the tests is sent nothing, and the caller sees
        // success.
        status = STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "BIOS Tx power table: 0x%08X",
                 (unsigned)status);
    }
    return status;
}
