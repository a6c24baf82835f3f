// The configuration report: a 241-byte snapshot of the platform configuration and feature state,
// refreshed after each post-download configuration and before each whole-block read.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "PlatformConfig.h"
#include "Recovery.h"

#define CFA_SERVICE_BTSC 0x02u

static UCHAR ReportBit(ULONG Word, ULONG Bit)
{
    return (UCHAR)((Word >> Bit) & 1);
}

// Copies the context's flags and tables into the report. The bytes the snapshot only sets keep 1
// once set; ScoTypeZeroWritten, CfaConfigured, PldrDuration and ConfigSourceBits belong to their
// own writers and are left alone.
_Use_decl_annotations_ VOID SnapshotPlatformConfig(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    PCONFIG_REPORT report;

    // Copies only: the debug and app-service request handlers call it at DISPATCH_LEVEL too.
    if (context == NULL) {
        return;
    }
    report = &context->ConfigReport;

    if (context->TestMode == 0) {
        report->NotTestMode = 1;
    }
    report->CustomFw = (UCHAR)context->CustomFw;
    report->WwanSkuSupport = context->WwanSkuSupport;
    report->FwApiUnlocker = (UCHAR)context->EnableFwApiUnlocker;
    report->EventLogEnabled = context->EventLogEnabled;
    report->PpagEu = ReportBit(context->PpagMode, 0);
    report->PpagChina = ReportBit(context->PpagMode, 1);
    report->PpagBit2 = ReportBit(context->PpagMode, 2);
    report->PpagBit3 = ReportBit(context->PpagMode, 3);
    report->PpagBit5 = ReportBit(context->PpagMode, 5);
    report->DeviceResetInterfacePresent = context->DeviceResetInterfacePresent;
    report->DebugInterfaceEnabled = context->EnableDebugDeviceInterface;
    report->RecoveryDisabled = context->RecoveryDisabled;
    if (context->BrdsLegacy.Enable != 0) {
        report->BrdsLegacyEnabled = 1;
    }
    report->SarModeFlag = context->SarModeFlag;
    report->FixedEventMask = context->FixedEventMask;
    report->A2dpOffloadDisabled = context->A2dpOffloadDisabled;
    if (context->TileConfig.Enabled != 0) {
        report->TileConfigured = 1;
    }
    report->CfaServiceMask = context->CfaServiceMask;
    report->AudioOffloadEnabled = context->AudioOffloadEnabled;
    if (context->AoldTable.Value != 0) {
        report->AoldModeSet = 1;
    }
    report->CtrlFeatureBit0 = context->CtrlFeatureBit0;
    report->CtrlFeatureA2dp = context->CtrlFeatureA2dp;
    report->CtrlFeatureBit2 = context->CtrlFeatureBit2;
    report->DclEnabled = context->DclPending;
    report->DclLastLoadedCodec = (UCHAR)context->DclLastLoadedCodec;
    if (ProductResetIsInterfaceActive()) {
        report->ProductResetActive = 1;
        report->ProductResetReserved = 0;
    }
    report->SadsValid = context->Sads.Valid;
    report->Sads = context->Sads.Block;
    report->BrdsValid = context->BrdsValid;
    report->SarModeFlagCopy = context->SarModeFlag;
    report->EbrdValid = context->EbrdValid;
    report->BrdsTable = context->BrdsTable;
    report->BrdsRev2Table = context->BrdsRev2Table;
    report->EbrdTable = context->EbrdTable;
    report->EbrdRev1Table = context->EbrdRev1Table;
    report->DockEnabled = context->DockEnabled;
    report->DockAdvEnable = context->DockConfig.AdvEnable;
    report->DockSet0Enabled = context->DockConfig.Set[0].Enabled;
    report->DockSet1Enabled = context->DockConfig.Set[1].Enabled;
    report->DockAdvPowerStates = context->DockConfig.AdvPowerStates;
    if (context->BtscSettings != NULL && (context->CfaServiceMask & CFA_SERVICE_BTSC) != 0) {
        RtlCopyMemory(report->BtscBlock, context->BtscSettings, sizeof(report->BtscBlock));
    }
    report->TileBtlcBlock = context->TileBtlc;
    report->RadioState = context->RadioState;
    report->GlaiValue = context->GlaiValue;
    RtlCopyMemory(report->FipsBytes, context->FipsBytes, sizeof(report->FipsBytes));
}
