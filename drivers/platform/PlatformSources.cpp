// Platform source selection: per setting, the UEFI variable while GLAI opens the gate, else or
// on its failure the ACPI method; PPAG falls back to the registry. Every failure is traced and
// absorbed by the callers.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "BringUp.h"
#include "Platform.h"
#include "PlatformSources.h"

// A gated UEFI reader, or STATUS_UNSUCCESSFUL without touching UEFI when the gate is closed.
static NTSTATUS PlatGatedUefi(WDFDEVICE Device, PFILTER_EXTENSION Context,
                              NTSTATUS (*Reader)(WDFDEVICE))
{
    if (!PlatGlaiGateOpen(Context)) {
        return STATUS_UNSUCCESSFUL;
    }
    return Reader(Device);
}

_Use_decl_annotations_ NTSTATUS PlatReadBrds(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = PlatGatedUefi(Device, context, UefiReadBrds);
    if (NT_SUCCESS(status)) {
        context->ConfigReport.ConfigSourceBits |= CONFIG_SOURCE_BRDS;
        context->ConfigReport.ConfigSourceBits |= CONFIG_SOURCE_BRDS_UEFI;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "BRDS from UEFI");
        return status;
    }
    status = AcpiReadBrds(Device);
    if (NT_SUCCESS(status)) {
        context->ConfigReport.ConfigSourceBits |= CONFIG_SOURCE_BRDS;
        context->ConfigReport.ConfigSourceBits |= CONFIG_SOURCE_BRDS_ACPI;
    }
    if (NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "BRDS from ACPI");
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "no BRDS table %#x", (unsigned)status);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS PlatReadEbrd(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return PlatGatedUefi(Device, context, UefiReadEbrd);
}

// A failed UEFI read clears the drive-strength value; a closed gate leaves it.
_Use_decl_annotations_ NTSTATUS PlatReadDsbr(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!PlatGlaiGateOpen(context)) {
        return STATUS_UNSUCCESSFUL;
    }
    status = UefiReadDsbr(Device);
    if (status != STATUS_SUCCESS) {
        context->Dsbr.Value = 0;
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS PlatReadSads(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = PlatGatedUefi(Device, context, UefiReadSads);
    if (NT_SUCCESS(status)) {
        return status;
    }
    return AcpiReadSads(Device);
}

// An accepted NHLT variable counts as audio offload configured and skips both AOLD sources.
_Use_decl_annotations_ NTSTATUS PlatReadAudioOffload(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (PlatGlaiGateOpen(context)) {
        status = UefiReadNhltBtConfig(Device);
        if (status == STATUS_SUCCESS) {
            context->AudioOffloadEnabled = 1;
            return STATUS_SUCCESS;
        }
        status = UefiReadAold(Device);
    }
    if (!NT_SUCCESS(status)) {
        status = AcpiReadAold(Device);
    }
    return status;
}

// The registry fallback word carries the marker 0xFFFFFE00 and the value's low byte only, so a
// wide registry value cannot forge the marker or the bits above it.
_Use_decl_annotations_ NTSTATUS PlatReadPpag(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    NTSTATUS status;
    ULONG mode;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    status = UefiReadPpagSupport(Device);
    if (status == STATUS_SUCCESS) {
        static const struct {
            ULONG ModeBit;
            ULONG Bits;
        } uefiBits[] = {
            {0x2, 0x200 | 0xC00},     {0x1, 0x1000 | 0x6000},     {0x4, 0x8000 | 0x10000},
            {0x8, 0x20000 | 0x40000}, {0x20, 0x80000 | 0x100000},
        };
        mode = context->PpagMode;
        if (mode == 0) {
            context->ConfigReport.ConfigSourceBits &= CONFIG_SOURCE_PPAG_CLEAR_MASK;
        }
        for (ULONG i = 0; i < ARRAYSIZE(uefiBits); i++) {
            if ((mode & uefiBits[i].ModeBit) != 0) {
                context->ConfigReport.ConfigSourceBits |= uefiBits[i].Bits;
            }
        }
    } else {
        ULONG registry = 0;

        status = RegReadPpagFeatureEnable(Device, &registry);
        mode = PPAG_MODE_REGISTRY | (registry & 0xFF);
        if (NT_SUCCESS(status)) {
            if ((mode & 0x2) != 0) {
                context->ConfigReport.ConfigSourceBits |= 0x200 | 0x400;
            }
            if ((mode & 0x1) != 0) {
                context->ConfigReport.ConfigSourceBits |= 0x1000 | 0x2000;
            }
        }
    }

    context->PpagMode = (status == STATUS_SUCCESS) ? mode : PPAG_MODE_INVALID;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "PPAG mode %#x (%#x)", context->PpagMode,
                (unsigned)status);
    return status;
}
