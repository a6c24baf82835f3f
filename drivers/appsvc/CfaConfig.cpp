// CFA configuration sources, records, the FID list and its registry store.
#include <ntddk.h>
#include <wdf.h>

#include <acpiioct.h>
#include <ntstrsafe.h>

#include "AppSvc.h"
#include "AppSvcCfa.h"
#include "AppSvcPower.h"
#include "AvqTrace.h"
#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "DriverUtils.h"
#include "FilterExtension.h"

// Gathers the settings that switch the CFA feature on, keeps one configuration record per FID in a
// list on the filter extension, and saves two of those FIDs to the registry. The source readers
// fill one shared settings block and OR their bits into CfaServiceMask; the query functions
// combine mask, settings and record flags into yes or no answers. Records come from requests or
// from the registry, are checked for id and size, and are copied into nodes guarded by a spin
// lock. CfaCreateDeviceData has to run first for a device to have its own locks.
#define BTSC_ELEMENT_HEADER 4
// The elements follow three ULONGs (signature, length, count), hence 12. An integer element is a
// 4-byte header plus 4 data bytes, which gives the stride of 8. The package holds 9 nested
// elements of that same shape, so its data is 9 * 8 = 72 bytes.
#define BTSC_FIRST_ELEMENT 12
#define BTSC_ELEMENT_STRIDE 8
#define BTSC_PACKAGE_LENGTH 72
#define BTSC_PACKAGE_ARGUMENTS 9

// The values are stored signed: 0xFBE8 (64488) sits in the table as -1048, so a comparison with a
// USHORT has to cast the entry back first.
static const SHORT CfaOemFids[CFA_OEM_FID_COUNT] = {(SHORT)0xFBE8, (SHORT)0xFBE9, (SHORT)0xFBEB,
                                                    (SHORT)0xFBED, (SHORT)0xFBEF};

// What the loader looks for. Only 0xFFEE and 0xFFEC are ever written; the first OEM FID is
// looked for too, in its own sizes.
static const USHORT CfaStoredFids[3] = {CFA_FID_S0, CFA_FID_SMART, 0xFBE8};

// Looks the FID up in the table instead of testing a range, because the ids have gaps: 0xFBE9 and
// 0xFBEB match, while 0xFBEA between them does not.
BOOLEAN CfaIsOemFid(USHORT Fid)
{
    for (ULONG i = 0; i < CFA_OEM_FID_COUNT; i++) {
        // Without the cast both sides would be promoted to int, and -1048 would not equal 64488,
        // so no OEM FID would match.
        if ((USHORT)CfaOemFids[i] == Fid) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN CfaIsKnownFid(USHORT Fid)
{
    return (Fid == CFA_FID_S0 || Fid == CFA_FID_SMART || CfaIsOemFid(Fid)) ? TRUE : FALSE;
}

// The one source of record sizes: parsing, copying and loading all rely on it, and nodes hold no
// length of their own. Zero means that the FID has no record in that form, so callers have to
// treat 0 as "none" and not as an empty record.
ULONG CfaRecordSize(USHORT Fid, BOOLEAN Extended)
{
    if (CfaIsOemFid(Fid)) {
        return Extended ? CFA_OEM_EX_RECORD_SIZE : CFA_OEM_RECORD_SIZE;
    }
    if (Fid == CFA_FID_S0) {
        return Extended ? CFA_EX_RECORD_SIZE : CFA_RECORD_SIZE;
    }
    if (Fid == CFA_FID_SMART) {
        // This FID exists in the extended form only; its plain size of 0 is what the callers test
        // for.
        return Extended ? CFA_EX_RECORD_SIZE : 0;
    }
    return 0;
}

// Works out the form of a stored value from its length alone, since the registry value carries no
// form marker. The match has to be exact, and Extended is written only when the result is TRUE.
BOOLEAN CfaIsStoredValueLength(USHORT Fid, ULONG Length, PBOOLEAN Extended)
{
    ULONG plain = CfaRecordSize(Fid, FALSE);
    ULONG extended = CfaRecordSize(Fid, TRUE);

    // The zero test keeps a form that does not exist from matching an empty value. The extended
    // form is tried first.
    if (extended != 0 && Length == extended) {
        *Extended = TRUE;
        return TRUE;
    }
    if (plain != 0 && Length == plain) {
        *Extended = FALSE;
        return TRUE;
    }
    return FALSE;
}

// Stands in for a device's list lock where records are handled without one (a context that
// no device carries).
static KSPIN_LOCK CfaDetachedListLock;

// Attaches the CFA context to the device and sets up both of its locks. A failure in the second
// step leaves the context in place with no advertising lock, a case that AdvLockAcquire and
// AdvLockRelease test for.
NTSTATUS CfaCreateDeviceData(WDFDEVICE Device)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    PCFA_DEVICE_DATA data = NULL;
    NTSTATUS status;

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CFA_DEVICE_DATA);
    status = WdfObjectAllocateContext(Device, &attributes, (PVOID*)&data);
    if (!NT_SUCCESS(status) || data == NULL) {
        // A success status without a context pointer is turned into a failure, so that callers
        // need to test only the status.
        return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    }
    KeInitializeSpinLock(&data->FidListLock);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // With the device as parent, the framework deletes the wait lock together with the device, and
    // no explicit cleanup is needed.
    attributes.ParentObject = Device;
    return WdfWaitLockCreate(&attributes, &data->AdvertisingLock);
}

// Returns NULL for a context without a device as well as for a device without CFA data; the lock
// functions below take both cases as "no own lock".
static PCFA_DEVICE_DATA CfaData(tFILTER_EXTENSION* Context)
{
    return (Context != NULL && Context->Device != NULL) ? GetCfaDeviceData(Context->Device) : NULL;
}

// Raises to DISPATCH_LEVEL and returns the previous IRQL, which has to go back to CfaListUnlock.
// The lock is not recursive: calling CfaHasConfig, CfaGetState or any other function here that
// takes it while already holding it would deadlock.
KIRQL CfaListLock(tFILTER_EXTENSION* Context)
{
    PCFA_DEVICE_DATA data = CfaData(Context);
    KIRQL irql;

    KeAcquireSpinLock((data != NULL) ? &data->FidListLock : &CfaDetachedListLock, &irql);
    return irql;
}

VOID CfaListUnlock(tFILTER_EXTENSION* Context, KIRQL Irql)
{
    // The lock is looked up again instead of being passed along, so Context->Device and its CFA
    // data must not change between lock and unlock, or a different lock would be released.
    PCFA_DEVICE_DATA data = CfaData(Context);

    KeReleaseSpinLock((data != NULL) ? &data->FidListLock : &CfaDetachedListLock, Irql);
}

// Waits without a timeout, so it belongs at PASSIVE_LEVEL and must not be called under the list
// spin lock. When the device has no advertising lock it returns without having locked anything.
_Use_decl_annotations_ VOID AdvLockAcquire(tFILTER_EXTENSION* Context)
{
    PCFA_DEVICE_DATA data = CfaData(Context);

    if (data != NULL && data->AdvertisingLock != NULL) {
        (VOID) WdfWaitLockAcquire(data->AdvertisingLock, NULL);
    }
}

_Use_decl_annotations_ VOID AdvLockRelease(tFILTER_EXTENSION* Context)
{
    PCFA_DEVICE_DATA data = CfaData(Context);

    // Uses the same test as the acquire, so a call that took no lock releases none.
    if (data != NULL && data->AdvertisingLock != NULL) {
        WdfWaitLockRelease(data->AdvertisingLock);
    }
}

// ---------------------------------------------------------------------------------------------
// Sources

static PBTSC_SETTINGS CfaEnsureBtsc(tFILTER_EXTENSION* Context)
{
    // The block is allocated on first use and then shared by all the sources. ExAllocatePool2
    // returns zeroed memory, so Valid and the mode fields start at 0 until a source fills them. A
    // failed allocation leaves the pointer NULL, and the next call tries again.
    if (Context->BtscSettings == NULL) {
        Context->BtscSettings =
            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(BTSC_SETTINGS), CFA_BTSC_POOL_TAG);
    }
    return (PBTSC_SETTINGS)Context->BtscSettings;
}

// On success the caller owns the key handle and has to close it. The handle is cleared first, so a
// failed open leaves NULL behind.
static NTSTATUS CfaOpenDeviceKey(WDFDEVICE Device, ACCESS_MASK Access, WDFKEY* Key)
{
    *Key = NULL;
    return WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, Access,
                                    WDF_NO_OBJECT_ATTRIBUTES, Key);
}

//
// The evaluation output is read only as far as both its own Length and the allocation reach;
// the element count bounds nothing.
//
static BOOLEAN CfaParseBtscOutput(tFILTER_EXTENSION* Context, PBTSC_SETTINGS Btsc,
                                  const UCHAR* Output, ULONG Allocated)
{
    ULONG declared;
    ULONG limit;
    BOOLEAN taken = FALSE;

    // The declared length lies in bytes 4 to 7, so anything shorter than 8 bytes cannot even state
    // its own size.
    if (Allocated < 8) {
        return FALSE;
    }
    RtlCopyMemory(&declared, Output + 4, sizeof(declared));
    // With an integer first and the package second, the headers lie at 12 and 20 and the package
    // data runs from 24 to 95, so the limit has to be at least 96 for the package to be taken.
    limit = (declared < Allocated) ? declared : Allocated;

    for (ULONG at = BTSC_FIRST_ELEMENT; at + BTSC_ELEMENT_HEADER <= limit;
         at += BTSC_ELEMENT_STRIDE) {
        USHORT type = (USHORT)(Output[at] | (Output[at + 1] << 8));
        USHORT dataLength = (USHORT)(Output[at + 2] | (Output[at + 3] << 8));
        const UCHAR* data = Output + at + BTSC_ELEMENT_HEADER;

        // The loop condition guarantees that the header fits, so this subtraction cannot wrap.
        // Comparing with the bytes that remain also avoids adding an unchecked length to the
        // offset.
        if ((ULONG)dataLength > limit - (at + BTSC_ELEMENT_HEADER)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM,
                     "BTSC element at %u: %u data bytes past the output", (unsigned)at,
                     (unsigned)dataLength);
            break;
        }
        TraceHexDump(Context, "BTSC_ACPI", data, dataLength, FALSE);
        // An integer element updates only the revision; it does not count as settings, so output
        // without a package still yields FALSE.
        if (type == ACPI_METHOD_ARGUMENT_INTEGER && dataLength >= sizeof(ULONG)) {
            RtlCopyMemory(&Btsc->Revision, data, sizeof(ULONG));
        } else if (type == ACPI_METHOD_ARGUMENT_PACKAGE) {
            ULONG v[BTSC_PACKAGE_ARGUMENTS];
            // The copy loop below reads a fixed 72 bytes, so a package of another length is passed
            // over before any of it is used.
            if (dataLength != BTSC_PACKAGE_LENGTH) {
                TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM,
                         "BTSC package of %u bytes skipped", (unsigned)dataLength);
                continue;
            }
            for (ULONG k = 0; k < BTSC_PACKAGE_ARGUMENTS; k++) {
                // Each nested element is 4 header bytes followed by its value, so value k lies at
                // 8 * k + 4: StMode (k = 1) at offset 12, StAux (k = 8) at offset 68, ending
                // exactly at 72. Value 0 is not stored.
                RtlCopyMemory(&v[k], data + 8 * k + 4, sizeof(ULONG));
            }
            Btsc->StMode = (UCHAR)v[1];
            Btsc->StModeS0 = (UCHAR)v[2];
            Btsc->StModeS0ix = (UCHAR)v[3];
            Btsc->StModeS4 = (UCHAR)v[4];
            Btsc->StModeS5 = (UCHAR)v[5];
            Btsc->StLedSpConfig = (UCHAR)v[6];
            Btsc->StLedDuration = (USHORT)v[7];
            Btsc->StAux = (USHORT)v[8];
            Btsc->Valid = 1;
            taken = TRUE;
        }
    }
    return taken;
}

// Evaluates the device's BTSC method and replaces the settings with what it returns. Success does
// not prove that settings exist: an evaluation without output also succeeds, with Valid at 0 and
// no service bit added.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CfaReadBtscAcpi(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PACPI_EVAL_OUTPUT_BUFFER output = NULL;
    ULONG outputLength = 0;
    PBTSC_SETTINGS btsc;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    btsc = CfaEnsureBtsc(ctx);
    if (btsc == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Cleared before the evaluation, so settings from an earlier read do not stay in force when
    // this one fails or returns nothing.
    btsc->Valid = 0;

    status =
        AcpiEvaluateMethod(Device, ACPI_METHOD_NAME('B', 'T', 'S', 'C'), &output, &outputLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (output == NULL || outputLength == 0) {
        FreeAcpiOutputBuffer(output);
        return STATUS_SUCCESS;
    }
    if (!CfaParseBtscOutput(ctx, btsc, (const UCHAR*)output, outputLength)) {
        btsc->Valid = 0;
        status = STATUS_UNSUCCESSFUL;
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "BTSC: no settings package %#x",
                 (unsigned)status);
    } else {
        // The bit is set only after a package was taken, because the queries treat it as the sign
        // that Valid and the mode fields are to be consulted.
        ctx->CfaServiceMask |= CFA_SERVICE_BTSC;
        btsc->Reserved = 0;
        btsc->Valid = 1;
        TraceHexDump(ctx, "CFA-BTSC", (const UCHAR*)btsc, sizeof(*btsc), FALSE);
    }
    FreeAcpiOutputBuffer(output);
    return status;
}

// Fills the same block as the ACPI reader, from values under the device key. Four values are
// required and four are optional; the mask bit and Valid are set only once all the required ones
// have been read.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CfaReadBtscRegistry(WDFDEVICE Device)
{
    static const PCWSTR optional[] = {L"StModeS4", L"StModeS5", L"StLedSpConfig", L"StLedDuration"};
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PBTSC_SETTINGS btsc;
    WDFKEY key;
    ULONG value;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    btsc = CfaEnsureBtsc(ctx);
    if (btsc == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = CfaOpenDeviceKey(Device, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Each query runs only if the one before succeeded, and each value is stored before the
    // variable is reused. The first failure therefore falls through the remaining steps to the
    // single error exit, carrying its own status.
    status = RegKeyQueryDword(key, L"Revision", &value);
    if (NT_SUCCESS(status)) {
        btsc->Revision = value;
        status = RegKeyQueryDword(key, L"StMode", &value);
    }
    if (NT_SUCCESS(status)) {
        btsc->StMode = (UCHAR)value;
        status = RegKeyQueryDword(key, L"StModeS0", &value);
    }
    if (NT_SUCCESS(status)) {
        btsc->StModeS0 = (UCHAR)value;
        status = RegKeyQueryDword(key, L"StModeS0ix", &value);
    }
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_REGISTRY, "BTSC registry: required value %#x",
                 (unsigned)status);
        WdfRegistryClose(key);
        return status;
    }
    btsc->StModeS0ix = (UCHAR)value;

    // A missing optional value is not an error: its field keeps what it held, which is 0 in a new
    // block or the value from an earlier source.
    for (ULONG i = 0; i < ARRAYSIZE(optional); i++) {
        if (!NT_SUCCESS(RegKeyQueryDword(key, optional[i], &value))) {
            TraceDev(ctx, TRACE_LEVEL_VERBOSE, TRACE_REGISTRY, "%ls not present", optional[i]);
            continue;
        }
        // The case numbers are positions in the array of optional names, so both have to be
        // changed together. The default case serves index 3, StLedDuration.
        switch (i) {
        case 0:
            btsc->StModeS4 = (UCHAR)value;
            break;
        case 1:
            btsc->StModeS5 = (UCHAR)value;
            break;
        case 2:
            btsc->StLedSpConfig = (UCHAR)value;
            break;
        default:
            btsc->StLedDuration = (USHORT)value;
            break;
        }
    }
    WdfRegistryClose(key);

    btsc->Valid = 1;
    ctx->CfaServiceMask |= CFA_SERVICE_BTSC;
    TraceHexDump(ctx, "BTSC", (const UCHAR*)&btsc->Revision, 14, FALSE);
    return STATUS_SUCCESS;
}

// Tries the three value names in order and stops at the first that can be read, even if it holds
// 0. In that case the word is still copied to the settings block but no service bit is added. If
// none can be read, the status of the last query is returned.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CfaReadOemEnable(WDFDEVICE Device)
{
    static const PCWSTR names[] = {L"KolvarCfaEnabled", L"VamdoCfaEnabled", L"RendixCfaEnabled"};
    static const ULONG bits[] = {CFA_SERVICE_KOLVAR, CFA_SERVICE_VAMDO, CFA_SERVICE_RENDIX};
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PBTSC_SETTINGS btsc;
    WDFKEY key;
    ULONG value = 0;
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    btsc = CfaEnsureBtsc(ctx);
    if (btsc == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = CfaOpenDeviceKey(Device, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0; i < ARRAYSIZE(names); i++) {
        status = RegKeyQueryDword(key, names[i], &value);
        if (!NT_SUCCESS(status)) {
            continue;
        }
        // The OEM word lies over Valid and the first bytes of Reserved.
        RtlCopyMemory(btsc, &value, sizeof(value));
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "%ls = %#x", names[i],
                 (unsigned)value);
        if (value != 0) {
            // names and bits run in parallel: the index of the name that was found selects its
            // service bit.
            ctx->CfaServiceMask |= bits[i];
        }
        break;
    }
    WdfRegistryClose(key);
    return status;
}

// Keeps the value in the extension rather than in the settings block, so this source works without
// one; CfaIsFeatureEnabled accepts its bit even when BtscSettings is NULL.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CfaReadOemToolsSarEnabled(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFKEY key;
    ULONG value = 0;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = CfaOpenDeviceKey(Device, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = RegKeyQueryDword(key, L"oemToolsSarEnabled", &value);
    if (NT_SUCCESS(status)) {
        ctx->OemToolsSarEnabled = value;
        if (value != 0) {
            ctx->CfaServiceMask |= CFA_SERVICE_OEM_TOOLS;
        }
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "oemToolsSarEnabled = %#x",
                 (unsigned)value);
    }
    WdfRegistryClose(key);
    return status;
}

// ---------------------------------------------------------------------------------------------
// The FID list. The spin lock covers one walk or change; nothing is sent, awaited or allocated
// under it.

static PCFA_FID_NODE CfaFirstNodeLocked(tFILTER_EXTENSION* Context, USHORT Fid)
{
    for (PSINGLE_LIST_ENTRY e = Context->CfaFidList.Next; e != NULL; e = e->Next) {
        PCFA_FID_NODE node = CONTAINING_RECORD(e, CFA_FID_NODE, Next);
        if (node->Record != NULL && *(const USHORT*)node->Record == Fid) {
            return node;
        }
    }
    return NULL;
}

// Both parts come from non-paged pool because they are read under the spin lock, at
// DISPATCH_LEVEL. The caller gets a complete node or NULL: if the record cannot be allocated, the
// node is freed again.
static PCFA_FID_NODE CfaAllocNode(ULONG RecordLength)
{
    PCFA_FID_NODE node = (PCFA_FID_NODE)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CFA_FID_NODE),
                                                        CFA_NODE_POOL_TAG);
    if (node == NULL) {
        return NULL;
    }
    node->Record = (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, RecordLength, CFA_NODE_POOL_TAG);
    if (node->Record == NULL) {
        ExFreePoolWithTag(node, CFA_NODE_POOL_TAG);
        return NULL;
    }
    return node;
}

static VOID CfaFreeNode(PCFA_FID_NODE Node)
{
    // A node may arrive without a record: CfaStoreRecord moves the new record into the existing
    // node and then frees only the empty shell.
    if (Node->Record != NULL) {
        ExFreePoolWithTag(Node->Record, CFA_NODE_POOL_TAG);
    }
    ExFreePoolWithTag(Node, CFA_NODE_POOL_TAG);
}

//
// Stores Length bytes of a record as the FID's one node: in place over an existing record of
// the same size, else into a new allocation made before the lock; the old record is freed
// after it. Nothing changes on an allocation failure.
//
static NTSTATUS CfaStoreRecord(tFILTER_EXTENSION* Context, USHORT Fid, const UCHAR* Buffer,
                               ULONG Length, BOOLEAN Extended)
{
    // Allocated even when the FID already has a node, because that is known only under the lock,
    // where nothing may be allocated.
    PCFA_FID_NODE fresh = CfaAllocNode(Length);
    PUCHAR oldRecord = NULL;
    PCFA_FID_NODE node;
    KIRQL irql;

    if (fresh == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(fresh->Record, Buffer, Length);

    irql = CfaListLock(Context);
    node = CfaFirstNodeLocked(Context, Fid);
    if (node != NULL) {
        // The node keeps its state and timers; its record is the new one.
        oldRecord = node->Record;
        // Only pointers and the form flag change under the lock, so a reader sees the old record
        // with its old form or the new one with its new form, and no mixture of the two.
        node->Record = fresh->Record;
        node->Extended = Extended ? 1 : 0;
        // Gives up ownership of the record; otherwise CfaFreeNode below would free memory that the
        // list now uses.
        fresh->Record = NULL;
    } else {
        fresh->Extended = Extended ? 1 : 0;
        fresh->State = CFA_FID_IDLE;
        fresh->Timer = NULL;
        PushEntryList(&Context->CfaFidList, &fresh->Next);
        // The list owns the node from here on; NULL keeps the cleanup after the unlock from
        // freeing it.
        fresh = NULL;
    }
    CfaListUnlock(Context, irql);

    // Freed after the unlock. By then no walk under the lock can reach the old record, since the
    // node already points to the new one.
    if (oldRecord != NULL) {
        ExFreePoolWithTag(oldRecord, CFA_NODE_POOL_TAG);
    }
    if (fresh != NULL) {
        CfaFreeNode(fresh);
    }
    return STATUS_SUCCESS;
}

// What both record forms check first: a known id and a buffer that holds the whole record.
static NTSTATUS CfaCheckRecordStart(tFILTER_EXTENSION* Context, const UCHAR* Buffer, SIZE_T Length,
                                    PCSTR Label, BOOLEAN Extended, PUSHORT Fid, PULONG Required)
{
    if (Context == NULL || Buffer == NULL || Length < 2) {
        return STATUS_INVALID_PARAMETER;
    }
    // The dump runs before validation, so rejected input is traced as well; its length is capped
    // at 1025 bytes.
    TraceHexDump(Context, Label, Buffer, (ULONG)((Length > 1025) ? 1025 : Length), FALSE);
    *Fid = (USHORT)(Buffer[0] | (Buffer[1] << 8));
    if (!CfaIsKnownFid(*Fid)) {
        return STATUS_INVALID_PARAMETER;
    }
    *Required = CfaRecordSize(*Fid, Extended);
    // A required size of 0, as for CFA_FID_SMART in the plain form, passes this test with any
    // length, so the caller has to reject that case itself.
    if (Length < *Required) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Stores a plain record and hands back its FID and third byte. Both outputs are optional and are
// written only after the record is in the list.
_Use_decl_annotations_ NTSTATUS CfaParseConfigBuffer(tFILTER_EXTENSION* Context,
                                                     const UCHAR* Buffer, SIZE_T Length,
                                                     PUSHORT Fid, PUCHAR Enable)
{
    USHORT fid;
    ULONG required;
    NTSTATUS status;

    status = CfaCheckRecordStart(Context, Buffer, Length, "Cfg:", FALSE, &fid, &required);
    // CFA_FID_SMART has no plain form and its size of 0 passes the start check, so it is stopped
    // here before a record of zero bytes is stored. Failures of the start check are reported with
    // this same status.
    if (!NT_SUCCESS(status) || fid == CFA_FID_SMART) {
        return STATUS_INVALID_PARAMETER;
    }
    status = CfaStoreRecord(Context, fid, Buffer, required, FALSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Fid != NULL) {
        *Fid = fid;
    }
    if (Enable != NULL) {
        *Enable = Buffer[2];
    }
    return STATUS_SUCCESS;
}

// Stores an extended record after checking its delay and flags. Both checks come before the store,
// so a rejected buffer leaves the existing record of that FID in place.
_Use_decl_annotations_ NTSTATUS CfaParseConfigExBuffer(tFILTER_EXTENSION* Context,
                                                       const UCHAR* Buffer, SIZE_T Length,
                                                       PUSHORT Fid, PSHORT Delay)
{
    USHORT fid;
    SHORT delay;
    USHORT flags;
    ULONG required;
    NTSTATUS status;

    status = CfaCheckRecordStart(Context, Buffer, Length, "Cfg_Ex:", TRUE, &fid, &required);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    delay = (SHORT)(Buffer[2] | (Buffer[3] << 8));
    flags = (USHORT)(Buffer[4] | (Buffer[5] << 8));
    // OEM records skip the range checks, so their delay and flags are stored as they came.
    if (!CfaIsOemFid(fid)) {
        // Flags have to lie between 1 and 15. The queries below use these four bits: 0x3 for S0,
        // 0x4 for S4 and 0x8 for S5.
        if (flags == 0 || flags >= 16) {
            return STATUS_INVALID_PARAMETER;
        }
        // The delay is compared as a signed number: the bytes FF FF mean -1, which is accepted for
        // CFA_FID_S0 and refused for CFA_FID_SMART, whose lower bound is 0.
        if (delay < ((fid == CFA_FID_SMART) ? 0 : -1) || delay > CFA_DELAY_MAX) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    status = CfaStoreRecord(Context, fid, Buffer, required, TRUE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Fid != NULL) {
        *Fid = fid;
    }
    if (Delay != NULL) {
        *Delay = delay;
    }
    return STATUS_SUCCESS;
}

// Shared front end of the two request parsers. The returned pointer refers to the request's own
// buffer, so it may be used only until the request is completed.
static NTSTATUS CfaRetrieveConfigInput(ULONG InputLength, WDFREQUEST Request, WDFDEVICE Device,
                                       tFILTER_EXTENSION** Context, const UCHAR** Buffer,
                                       SIZE_T* Length)
{
    PVOID buffer = NULL;
    size_t length = 0;
    NTSTATUS status;

    *Context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    if (*Context == NULL || InputLength < 2) {
        return STATUS_INVALID_PARAMETER;
    }
    // InputLength is passed as the minimum size, so a request with a smaller buffer fails here
    // instead of being read past its end.
    status = WdfRequestRetrieveInputBuffer(Request, InputLength, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Only what the caller said it sent, and only what the buffer holds.
    *Buffer = (const UCHAR*)buffer;
    *Length = (length > InputLength) ? InputLength : length;
    return STATUS_SUCCESS;
}

// Takes the plain record from a request. The record is copied into the list, so nothing refers to
// the request's buffer after the return.
NTSTATUS CfaParseConfig(ULONG InputLength, WDFREQUEST Request, WDFDEVICE Device, PUSHORT Fid,
                        PUCHAR Enable)
{
    tFILTER_EXTENSION* ctx;
    const UCHAR* buffer;
    SIZE_T length;
    NTSTATUS status;

    status = CfaRetrieveConfigInput(InputLength, Request, Device, &ctx, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CfaParseConfigBuffer(ctx, buffer, length, Fid, Enable);
}

NTSTATUS CfaParseConfigEx(ULONG InputLength, WDFREQUEST Request, WDFDEVICE Device, PUSHORT Fid,
                          PSHORT Delay)
{
    tFILTER_EXTENSION* ctx;
    const UCHAR* buffer;
    SIZE_T length;
    NTSTATUS status;

    status = CfaRetrieveConfigInput(InputLength, Request, Device, &ctx, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CfaParseConfigExBuffer(ctx, buffer, length, Fid, Delay);
}

// Copies the whole record, header included, while the lock is held, so the result stays valid
// whatever happens to the node later. It returns 0 if the FID is absent or Capacity is too small,
// and then leaves Buffer and Extended untouched.
ULONG CfaCopyRecord(tFILTER_EXTENSION* Context, USHORT Fid, PUCHAR Buffer, ULONG Capacity,
                    PBOOLEAN Extended)
{
    PCFA_FID_NODE node;
    ULONG length = 0;
    KIRQL irql;

    if (Context == NULL) {
        return 0;
    }
    irql = CfaListLock(Context);
    node = CfaFirstNodeLocked(Context, Fid);
    if (node != NULL) {
        // The length is derived from the FID and the form flag. This holds because the code that
        // adds or replaces records allocates exactly the size that CfaRecordSize gives for that
        // form.
        length = CfaRecordSize(Fid, node->Extended ? TRUE : FALSE);
        if (length == 0 || length > Capacity) {
            length = 0;
        } else {
            RtlCopyMemory(Buffer, node->Record, length);
            if (Extended != NULL) {
                *Extended = node->Extended ? TRUE : FALSE;
            }
        }
    }
    CfaListUnlock(Context, irql);
    return length;
}

// Copies the record without its header. The body has the same size in both forms, so only the
// number of header bytes to skip depends on the form flag. An absent FID gives success with
// Returned at 0.
NTSTATUS CfaCopyBody(tFILTER_EXTENSION* Context, USHORT Fid, PUCHAR Buffer, ULONG Capacity,
                     PULONG Returned)
{
    PCFA_FID_NODE node;
    ULONG body = CfaIsOemFid(Fid)
                     ? CFA_OEM_BODY_SIZE
                     : ((Fid == CFA_FID_S0 || Fid == CFA_FID_SMART) ? CFA_BODY_SIZE : 0);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;

    *Returned = 0;
    // Tested before the lookup, so a buffer that is too small is refused even if the FID has no
    // record.
    if (Capacity < body) {
        return STATUS_INVALID_PARAMETER;
    }
    irql = CfaListLock(Context);
    node = CfaFirstNodeLocked(Context, Fid);
    if (node != NULL && body != 0) {
        RtlCopyMemory(Buffer,
                      node->Record + (node->Extended ? CFA_EX_HEADER_SIZE : CFA_PLAIN_HEADER_SIZE),
                      body);
        *Returned = body;
    }
    CfaListUnlock(Context, irql);
    return status;
}

// Answers a request with the body of the FID's record. A FID without a record gives success and 0
// bytes, even for a short output buffer, because presence is tested before the size.
NTSTATUS CfaGetConfig(WDFDEVICE Device, USHORT Fid, ULONG OutputLength, WDFREQUEST Request,
                      PULONG Returned)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    ULONG body = CfaIsOemFid(Fid)
                     ? CFA_OEM_BODY_SIZE
                     : ((Fid == CFA_FID_S0 || Fid == CFA_FID_SMART) ? CFA_BODY_SIZE : 0);
    PVOID buffer = NULL;
    NTSTATUS status;

    if (ctx == NULL || Returned == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Returned = 0;
    if (!CfaHasConfig(Device, Fid)) {
        return STATUS_SUCCESS;
    }
    if (OutputLength < body) {
        return STATUS_INVALID_PARAMETER;
    }
    status = WdfRequestRetrieveOutputBuffer(Request, body, &buffer, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The lock was free since the presence test, so the record may be gone by now; CfaCopyBody
    // looks it up again and then reports 0 bytes.
    status = CfaCopyBody(ctx, Fid, (PUCHAR)buffer, body, Returned);
    if (NT_SUCCESS(status)) {
        TraceHexDump(ctx, "Cfg", (const UCHAR*)buffer, *Returned, FALSE);
    }
    return status;
}

// Returns a pointer into the list after the lock is released. The pointer holds only until the FID
// is stored again or the list is freed; where the contents are needed, CfaCopyRecord and
// CfaCopyBody copy them under the lock. Extended is left unchanged if nothing is found.
PUCHAR CfaFindRecord(WDFDEVICE Device, USHORT Fid, PULONG Extended)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PCFA_FID_NODE node;
    PUCHAR record = NULL;
    KIRQL irql;

    if (ctx == NULL) {
        return NULL;
    }
    irql = CfaListLock(ctx);
    node = CfaFirstNodeLocked(ctx, Fid);
    if (node != NULL) {
        record = node->Record;
        if (Extended != NULL) {
            *Extended = node->Extended;
        }
    }
    CfaListUnlock(ctx, irql);
    return record;
}

// Uses the pointer only for a NULL test and does not read through it. The answer can be out of
// date as soon as it is returned, so callers still have to handle a missing record.
BOOLEAN CfaHasConfig(WDFDEVICE Device, USHORT Fid)
{
    return (CfaFindRecord(Device, Fid, NULL) != NULL) ? TRUE : FALSE;
}

// A FID without a node is silently ignored, so a state can be kept only after a record has been
// stored or loaded. Replacing the record later keeps the state.
VOID CfaSetState(WDFDEVICE Device, USHORT Fid, ULONG State)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PCFA_FID_NODE node;
    KIRQL irql;

    if (ctx == NULL) {
        return;
    }
    irql = CfaListLock(ctx);
    node = CfaFirstNodeLocked(ctx, Fid);
    if (node != NULL) {
        node->State = State;
    }
    CfaListUnlock(ctx, irql);
}

ULONG CfaGetState(WDFDEVICE Device, USHORT Fid)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PCFA_FID_NODE node;
    // Also the answer for a missing device or FID, so a caller cannot tell "no record" from "idle"
    // by this value.
    ULONG state = CFA_FID_IDLE;
    KIRQL irql;

    if (ctx == NULL) {
        return state;
    }
    irql = CfaListLock(ctx);
    node = CfaFirstNodeLocked(ctx, Fid);
    if (node != NULL) {
        state = node->State;
    }
    CfaListUnlock(ctx, irql);
    return state;
}

static BOOLEAN CfaAnyNodeInState(WDFDEVICE Device, USHORT Fid, ULONG State)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    BOOLEAN found = FALSE;
    KIRQL irql;

    if (ctx == NULL) {
        return FALSE;
    }
    irql = CfaListLock(ctx);
    for (PSINGLE_LIST_ENTRY e = ctx->CfaFidList.Next; e != NULL && !found; e = e->Next) {
        PCFA_FID_NODE node = CONTAINING_RECORD(e, CFA_FID_NODE, Next);
        // Record is read without a NULL test: nodes enter the list with a record, and
        // CfaStoreRecord swaps it in one step under the lock. FID and state are compared in the
        // same lock hold, so they belong together.
        found = (*(const USHORT*)node->Record == Fid && node->State == State) ? TRUE : FALSE;
    }
    CfaListUnlock(ctx, irql);
    return found;
}

BOOLEAN CfaIsConfigured(WDFDEVICE Device, USHORT Fid)
{
    return CfaAnyNodeInState(Device, Fid, CFA_FID_CONFIGURED);
}

BOOLEAN CfaIsTimerPending(WDFDEVICE Device, USHORT Fid)
{
    return CfaAnyNodeInState(Device, Fid, CFA_FID_TIMER_PENDING);
}

// Returns 0 if the FID is absent or has a plain record, which is also a valid delay. A stored
// delay of -1 comes back as 0xFFFF, so a caller that expects -1 has to cast the result to SHORT.
USHORT CfaGetFidDelay(WDFDEVICE Device, USHORT Fid)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    USHORT delay = 0;
    KIRQL irql;

    if (ctx == NULL) {
        return 0;
    }
    irql = CfaListLock(ctx);
    for (PSINGLE_LIST_ENTRY e = ctx->CfaFidList.Next; e != NULL; e = e->Next) {
        PCFA_FID_NODE node = CONTAINING_RECORD(e, CFA_FID_NODE, Next);
        if (node->Extended && *(const USHORT*)node->Record == Fid) {
            delay = (USHORT)((const CFA_CONFIG_EX_RECORD*)node->Record)->Delay;
        }
    }
    CfaListUnlock(ctx, irql);
    return delay;
}

static PBTSC_SETTINGS CfaBtsc(tFILTER_EXTENSION* Context)
{
    return (PBTSC_SETTINGS)Context->BtscSettings;
}

// First asks whether a source permits S0, then lets the records veto it. With an empty list, or
// with plain records only, the source's answer stands.
BOOLEAN CfaIsS0Allowed(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PBTSC_SETTINGS btsc;
    BOOLEAN allowed = TRUE;
    KIRQL irql;

    if (ctx == NULL || (ctx->CfaServiceMask & CFA_SERVICE_ALL) == 0) {
        return FALSE;
    }
    btsc = CfaBtsc(ctx);
    // The OEM bits are tested before BTSC: if one is set, an allocated settings block is enough,
    // and the BTSC mode fields are not consulted even when that bit is set too.
    if ((ctx->CfaServiceMask & CFA_SERVICE_OEM_ANY) != 0) {
        if (btsc == NULL) {
            return FALSE;
        }
    } else if ((ctx->CfaServiceMask & CFA_SERVICE_BTSC) != 0) {
        // For BTSC alone, the general mode and both the S0 and S0ix modes have to be nonzero; a
        // single zero refuses S0.
        if (btsc == NULL || btsc->Valid == 0 || btsc->StMode == 0 || btsc->StModeS0 == 0 ||
            btsc->StModeS0ix == 0) {
            return FALSE;
        }
    } else {
        return FALSE;
    }
    irql = CfaListLock(ctx);
    for (PSINGLE_LIST_ENTRY e = ctx->CfaFidList.Next; e != NULL; e = e->Next) {
        PCFA_FID_NODE node = CONTAINING_RECORD(e, CFA_FID_NODE, Next);
        USHORT fid = *(const USHORT*)node->Record;
        // One extended record with both low flag bits clear is enough to refuse. Flags 0x4 give
        // 0x4 & 0x3 = 0 and veto, while 0x5 gives 1 and does not. CFA_FID_SMART records have no
        // say here.
        if (node->Extended && (fid == CFA_FID_S0 || CfaIsOemFid(fid)) &&
            (((const CFA_CONFIG_EX_RECORD*)node->Record)->Flags & 0x3) == 0) {
            allowed = FALSE;
            break;
        }
    }
    CfaListUnlock(ctx, irql);
    return allowed;
}

// Needs consent from both sides: the BTSC settings have to allow the sleep state, and an extended
// CFA_FID_SMART record has to ask for it. Unlike CfaIsS0Allowed, the default without a record is
// FALSE.
static BOOLEAN CfaIsSmartEnabled(WDFDEVICE Device, BOOLEAN S5)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PBTSC_SETTINGS btsc;
    BOOLEAN enabled = FALSE;
    // With Flags 0x9, for example, bit 0x8 is set and bit 0x4 is not, so S5 is enabled and S4 is
    // not.
    USHORT bit = S5 ? 0x8 : 0x4;
    KIRQL irql;

    if (ctx == NULL || (ctx->CfaServiceMask & CFA_SERVICE_BTSC) == 0) {
        return FALSE;
    }
    btsc = CfaBtsc(ctx);
    // StMode is the general switch: at 0 it turns off both states, whatever StModeS4 and StModeS5
    // say.
    if (btsc == NULL || btsc->Valid == 0 || btsc->StMode == 0 ||
        (S5 ? btsc->StModeS5 : btsc->StModeS4) == 0) {
        return FALSE;
    }
    irql = CfaListLock(ctx);
    for (PSINGLE_LIST_ENTRY e = ctx->CfaFidList.Next; e != NULL; e = e->Next) {
        PCFA_FID_NODE node = CONTAINING_RECORD(e, CFA_FID_NODE, Next);
        if (node->Extended && *(const USHORT*)node->Record == CFA_FID_SMART &&
            (((const CFA_CONFIG_EX_RECORD*)node->Record)->Flags & bit) != 0) {
            enabled = TRUE;
            break;
        }
    }
    CfaListUnlock(ctx, irql);
    return enabled;
}

BOOLEAN CfaIsSmartS4Enabled(WDFDEVICE Device)
{
    return CfaIsSmartEnabled(Device, FALSE);
}

BOOLEAN CfaIsSmartS5Enabled(WDFDEVICE Device)
{
    return CfaIsSmartEnabled(Device, TRUE);
}

// Judges by the sources alone, without looking at any record. It differs from CfaIsFeatureActive
// in not calling IsFeatureSupported.
BOOLEAN CfaIsFeatureEnabled(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PBTSC_SETTINGS btsc;

    if (ctx == NULL || (ctx->CfaServiceMask & CFA_SERVICE_ALL) == 0) {
        return FALSE;
    }
    btsc = CfaBtsc(ctx);
    // When the BTSC bit is set, Valid alone decides: with Valid at 0 the result is FALSE even if
    // the OEM tools bit is set as well.
    if ((ctx->CfaServiceMask & CFA_SERVICE_BTSC) != 0) {
        return (btsc != NULL && btsc->Valid != 0) ? TRUE : FALSE;
    }
    if ((ctx->CfaServiceMask & CFA_SERVICE_OEM_TOOLS) != 0) {
        return TRUE;
    }
    // Other sources need the settings block to exist, but its contents are not tested.
    return (btsc != NULL) ? TRUE : FALSE;
}

BOOLEAN CfaIsFeatureActive(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PBTSC_SETTINGS btsc;

    if (ctx == NULL || (ctx->CfaServiceMask & CFA_SERVICE_ALL) == 0) {
        return FALSE;
    }
    // Passes the low 16 bits of the service mask, so a source whose bit lay above 0xFFFF would not
    // be seen by this check.
    if (!IsFeatureSupported(Device, (USHORT)(ctx->CfaServiceMask & 0xFFFF))) {
        return FALSE;
    }
    btsc = CfaBtsc(ctx);
    if ((ctx->CfaServiceMask & CFA_SERVICE_BTSC) != 0) {
        return (btsc != NULL && btsc->Valid != 0) ? TRUE : FALSE;
    }
    if ((ctx->CfaServiceMask & CFA_SERVICE_OEM_ANY) != 0) {
        return (btsc != NULL) ? TRUE : FALSE;
    }
    return TRUE;
}

// Up to DISPATCH_LEVEL (the URB filter): only the list lock.
VOID CfaResetAllStates(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    KIRQL irql;

    if (ctx == NULL) {
        return;
    }
    irql = CfaListLock(ctx);
    // Only the state goes back to idle. Records, form flags and timer pointers stay, so the
    // configurations remain usable without being sent or loaded again.
    for (PSINGLE_LIST_ENTRY e = ctx->CfaFidList.Next; e != NULL; e = e->Next) {
        CONTAINING_RECORD(e, CFA_FID_NODE, Next)->State = CFA_FID_IDLE;
    }
    CfaListUnlock(ctx, irql);
}

// Empties the list one node at a time, taking the lock anew for each pop and freeing after the
// unlock. Nodes pushed meanwhile are removed too, as the loop ends only when it finds the list
// empty. A NULL context is accepted.
VOID CfaFreeNodes(tFILTER_EXTENSION* Context)
{
    PSINGLE_LIST_ENTRY e;
    KIRQL irql;

    if (Context == NULL) {
        return;
    }
    for (;;) {
        irql = CfaListLock(Context);
        e = PopEntryList(&Context->CfaFidList);
        CfaListUnlock(Context, irql);
        if (e == NULL) {
            break;
        }
        // The timer objects belong to the device and go with it.
        CfaFreeNode(CONTAINING_RECORD(e, CFA_FID_NODE, Next));
    }
}

VOID CfaFreeConfigList(WDFDEVICE Device)
{
    CfaFreeNodes((Device != NULL) ? GetFilterExtension(Device) : NULL);
}

// ---------------------------------------------------------------------------------------------
// Registry store

static VOID CfaValueName(USHORT Fid, PWCHAR Buffer, SIZE_T Count, PUNICODE_STRING Name)
{
    (VOID) RtlStringCchPrintfW(Buffer, Count, L"FID%4x", (unsigned)Fid);
    RtlInitUnicodeString(Name, Buffer);
}

// Opens the device key and its CFA subkey together. On success the caller owns both handles and
// returns them through CfaCloseKeys; on failure neither is left open. DeviceAccess applies to the
// device key only.
static NTSTATUS CfaOpenCfaKey(WDFDEVICE Device, ACCESS_MASK DeviceAccess, BOOLEAN Create,
                              WDFKEY* DeviceKey, WDFKEY* CfaKey)
{
    DECLARE_CONST_UNICODE_STRING(subkey, L"CFA");
    NTSTATUS status;

    *CfaKey = NULL;
    status = CfaOpenDeviceKey(Device, DeviceAccess, DeviceKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Create) {
        status =
            WdfRegistryCreateKey(*DeviceKey, &subkey, KEY_READ | KEY_WRITE, REG_OPTION_NON_VOLATILE,
                                 NULL, WDF_NO_OBJECT_ATTRIBUTES, CfaKey);
    } else {
        status = WdfRegistryOpenKey(*DeviceKey, &subkey, KEY_ALL_ACCESS, WDF_NO_OBJECT_ATTRIBUTES,
                                    CfaKey);
    }
    if (!NT_SUCCESS(status)) {
        // The device key was opened for this call alone, so it is closed here; callers return at
        // once on failure and would otherwise leak it.
        WdfRegistryClose(*DeviceKey);
        *DeviceKey = NULL;
        *CfaKey = NULL;
    }
    return status;
}

static VOID CfaCloseKeys(WDFKEY DeviceKey, WDFKEY CfaKey)
{
    if (CfaKey != NULL) {
        WdfRegistryClose(CfaKey);
    }
    if (DeviceKey != NULL) {
        WdfRegistryClose(DeviceKey);
    }
}

// Writes the record that is in memory now, not one passed in, so it has to follow a successful
// parse. The subkey is opened or created before the FID is checked, so it can exist even when
// nothing is saved.
NTSTATUS CfaSaveConfig(WDFDEVICE Device, USHORT Fid)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WCHAR nameBuffer[16];
    UNICODE_STRING name;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFKEY deviceKey = NULL;
    WDFKEY cfaKey = NULL;
    WDFMEMORY memory = NULL;
    PVOID buffer;
    BOOLEAN extended = FALSE;
    ULONG length;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = CfaOpenCfaKey(Device, KEY_WRITE, TRUE, &deviceKey, &cfaKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A FID without a record is an error here, whereas an OEM FID with a record gives success
    // without writing anything.
    if (!CfaHasConfig(Device, Fid)) {
        CfaCloseKeys(deviceKey, cfaKey);
        return STATUS_UNSUCCESSFUL;
    }
    if (Fid != CFA_FID_S0 && Fid != CFA_FID_SMART) {
        // OEM records live only in memory.
        CfaCloseKeys(deviceKey, cfaKey);
        return STATUS_SUCCESS;
    }
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    status = WdfMemoryCreate(&attributes, PagedPool, CFA_NODE_POOL_TAG, CFA_EX_RECORD_SIZE, &memory,
                             &buffer);
    if (NT_SUCCESS(status)) {
        // Works on a copy, so the list lock is not held during the registry write. A length of 0
        // here means that the record disappeared after the check above.
        length = CfaCopyRecord(ctx, Fid, (PUCHAR)buffer, CFA_EX_RECORD_SIZE, &extended);
        if (length == 0) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            // Limits the value to the bytes in use instead of the whole buffer. The loader tells
            // the two forms apart by exact length, so padding would make a plain record
            // unreadable.
            WDFMEMORY_OFFSET offsets = {0, length};
            CfaValueName(Fid, nameBuffer, ARRAYSIZE(nameBuffer), &name);
            status = WdfRegistryAssignMemory(cfaKey, &name, REG_BINARY, memory, &offsets);
        }
        // The device is the parent, so without this delete each save would keep its buffer until
        // the device goes away.
        WdfObjectDelete(memory);
    }
    CfaCloseKeys(deviceKey, cfaKey);
    return status;
}

// Adds one registry value to the list unless the FID is already there. A record in memory is left
// alone, so calling this again is harmless and gives a collision status.
_Use_decl_annotations_ NTSTATUS CfaAddStoredValue(tFILTER_EXTENSION* Context, USHORT NameFid,
                                                  const UCHAR* Value, ULONG Length)
{
    PCFA_FID_NODE node;
    BOOLEAN extended = FALSE;
    BOOLEAN exists;
    KIRQL irql;

    if (Context == NULL || Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The length test comes first, so the header bytes are compared only once the length fits a
    // record. The FID in the header also has to match the one in the value name, because lookups
    // in the list go by the header.
    if (!CfaIsStoredValueLength(NameFid, Length, &extended) ||
        (USHORT)(Value[0] | (Value[1] << 8)) != NameFid) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_REGISTRY,
                 "FID%4x: %u bytes, header FID %#x: skipped", (unsigned)NameFid, (unsigned)Length,
                 (unsigned)((Length >= 2) ? (Value[0] | (Value[1] << 8)) : 0));
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // After a stop and start the list still holds the FID, as new as the value or newer.
    irql = CfaListLock(Context);
    // An early exit that spares the allocation; it is not the final word, as the lock is released
    // again before the node is built.
    exists = (CfaFirstNodeLocked(Context, NameFid) != NULL) ? TRUE : FALSE;
    CfaListUnlock(Context, irql);
    if (exists) {
        TraceDev(Context, TRACE_LEVEL_INFORMATION, TRACE_REGISTRY,
                 "FID%4x: in memory already, value skipped", (unsigned)NameFid);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    node = CfaAllocNode(Length);
    if (node == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Copied before taking the lock: the loader passes a paged pool buffer, which must not be
    // touched at DISPATCH_LEVEL.
    RtlCopyMemory(node->Record, Value, Length);
    node->Extended = extended ? 1 : 0;
    node->State = CFA_FID_IDLE;
    node->Timer = NULL;
    irql = CfaListLock(Context);
    // Checked again under the same lock hold as the push, since a request may have stored the FID
    // during the allocation. This keeps the list at one node per FID.
    if (CfaFirstNodeLocked(Context, NameFid) == NULL) {
        PushEntryList(&Context->CfaFidList, &node->Next);
        node = NULL;
    }
    CfaListUnlock(Context, irql);
    // Still non-NULL means that the other record got in first; this node was never linked and is
    // freed here.
    if (node != NULL) {
        CfaFreeNode(node);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    TraceHexDump(Context, "Cfg", Value, Length, FALSE);
    return STATUS_SUCCESS;
}

// Fills the list from the registry. One FID that is missing or refused does not stop the others,
// and a single loaded value is enough for success.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CfaLoadStoredConfigs(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WCHAR nameBuffer[16];
    UNICODE_STRING name;
    WDFKEY deviceKey = NULL;
    WDFKEY cfaKey = NULL;
    NTSTATUS status;
    NTSTATUS last = STATUS_OBJECT_NAME_NOT_FOUND;
    ULONG loaded = 0;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = CfaOpenCfaKey(Device, KEY_READ, FALSE, &deviceKey, &cfaKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0; i < ARRAYSIZE(CfaStoredFids); i++) {
        WDFMEMORY memory = NULL;
        size_t size = 0;
        PUCHAR value;

        CfaValueName(CfaStoredFids[i], nameBuffer, ARRAYSIZE(nameBuffer), &name);
        // Keeps the result of the registry query only; a value that is read but then refused by
        // CfaAddStoredValue does not change it.
        last = WdfRegistryQueryMemory(cfaKey, &name, PagedPool, WDF_NO_OBJECT_ATTRIBUTES, &memory,
                                      NULL);
        if (!NT_SUCCESS(last)) {
            continue;
        }
        value = (PUCHAR)WdfMemoryGetBuffer(memory, &size);
        // The size is checked before it is narrowed to ULONG, since a larger size_t would be cut
        // off and could pass for a valid record length.
        if (value != NULL && size <= MAXULONG &&
            NT_SUCCESS(CfaAddStoredValue(ctx, CfaStoredFids[i], value, (ULONG)size))) {
            loaded++;
        }
        // The list node holds its own copy, so the registry buffer can go whether or not the value
        // was accepted.
        WdfObjectDelete(memory);
    }
    CfaCloseKeys(deviceKey, cfaKey);
    return (loaded != 0) ? STATUS_SUCCESS : last;
}

// Removes only the registry value; the record in memory stays in the list and in effect. If the
// subkey or the value does not exist, the error status is passed on to the caller.
NTSTATUS CfaDeleteStoredConfig(WDFDEVICE Device, USHORT Fid)
{
    WCHAR nameBuffer[16];
    UNICODE_STRING name;
    WDFKEY deviceKey = NULL;
    WDFKEY cfaKey = NULL;
    NTSTATUS status;

    if (Device == NULL || GetFilterExtension(Device) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = CfaOpenCfaKey(Device, KEY_WRITE, FALSE, &deviceKey, &cfaKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CfaValueName(Fid, nameBuffer, ARRAYSIZE(nameBuffer), &name);
    status = WdfRegistryRemoveValue(cfaKey, &name);
    CfaCloseKeys(deviceKey, cfaKey);
    return status;
}
