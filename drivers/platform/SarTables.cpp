// The SAR table views of the device context and the rules that derive one view from another when
// the platform supplies a different revision. The callers have checked every count they pass.
#include <ntddk.h>
#include <wdf.h>

#include "PlatformSources.h"

static UCHAR SarMinimum(const UCHAR* Values, ULONG Count)
{
    UCHAR minimum = Values[0];
    for (ULONG i = 1; i < Count; i++) {
        if (Values[i] < minimum) {
            minimum = Values[i];
        }
    }
    return minimum;
}

_Use_decl_annotations_ BOOLEAN PlatGlaiGateOpen(const tFILTER_EXTENSION* Context)
{
    return Context->GlaiValue == 1 || Context->GlaiValue == 2;
}

// Revision 0: six limits. The mode word and the extra limit keep their values.
_Use_decl_annotations_ VOID SarStoreBrdsRev0(tFILTER_EXTENSION* Context, LONG Domain, LONG Enable,
                                             const UCHAR Limits[6])
{
    Context->BrdsLegacy.Revision = 0;
    Context->BrdsLegacy.Domain = Domain;
    Context->BrdsLegacy.Enable = Enable;
    RtlCopyMemory(Context->BrdsLegacy.Values, Limits, 6);

    Context->BrdsTable.Revision = 0;
    Context->BrdsTable.Domain = Domain;
    Context->BrdsTable.Enable = Enable;
    RtlCopyMemory(&Context->BrdsTable.Values[1], Limits, 6);
}

// Revision 1: a mode word and seven limits; the older generation's view gets value 0 of chain A
// as the smallest limit that applies in that mode.
_Use_decl_annotations_ VOID SarStoreBrdsRev1(tFILTER_EXTENSION* Context, LONG Domain, LONG Enable,
                                             LONG Mode, const UCHAR Limits[7], BOOLEAN DeriveRev2)
{
    Context->BrdsLegacy.Revision = 1;
    Context->BrdsLegacy.Domain = Domain;
    Context->BrdsLegacy.Enable = Enable;
    RtlCopyMemory(Context->BrdsLegacy.Values, &Limits[1], 6);

    Context->BrdsTable.Revision = 1;
    Context->BrdsTable.Domain = Domain;
    Context->BrdsTable.Enable = Enable;
    Context->BrdsTable.Mode = Mode;
    RtlCopyMemory(Context->BrdsTable.Values, Limits, 7);

    Context->SarModeFlag = (Mode == 0) ? 1 : 0;
    if (!DeriveRev2) {
        return;
    }

    RtlZeroMemory(&Context->BrdsRev2Table, sizeof(Context->BrdsRev2Table));
    Context->BrdsRev2Table.Enable = Enable;
    Context->BrdsRev2Table.Mode = Mode;
    Context->BrdsRev2Table.Values[0] =
        (Mode == 0) ? SarMinimum(Limits, 7) : SarMinimum(&Limits[1], 6);
}

// Revision 2 (UEFI only): ten limits in two chains; the older views take value 0 of chain A
// everywhere and keep their revision and domain.
_Use_decl_annotations_ VOID SarStoreBrdsRev2(tFILTER_EXTENSION* Context, LONG Enable, LONG Mode,
                                             const UCHAR Values[10])
{
    Context->BrdsRev2Table.Revision = 2;
    Context->BrdsRev2Table.Domain = PLATFORM_DOMAIN_BLUETOOTH;
    Context->BrdsRev2Table.Enable = Enable;
    Context->BrdsRev2Table.Mode = Mode;
    RtlCopyMemory(Context->BrdsRev2Table.Values, Values, 10);

    Context->SarModeFlag = (Mode == 0) ? 1 : 0;

    Context->BrdsTable.Enable = Enable;
    Context->BrdsLegacy.Enable = Enable;
    Context->BrdsTable.Mode = Mode;
    RtlFillMemory(Context->BrdsTable.Values, sizeof(Context->BrdsTable.Values), Values[0]);
    RtlFillMemory(Context->BrdsLegacy.Values, sizeof(Context->BrdsLegacy.Values), Values[0]);
}

// EBRD revision 0: SetCount sets of seven limits; the older view's value 0 of each set, both
// chains, is the smallest of limits 1..6.
_Use_decl_annotations_ VOID SarStoreEbrdRev0(tFILTER_EXTENSION* Context, LONG Enable,
                                             ULONG SetCount, const UCHAR Sets[3][7])
{
    if (SetCount > 3) {
        return;
    }
    RtlZeroMemory(&Context->EbrdTable, sizeof(Context->EbrdTable));
    Context->EbrdTable.Revision = 0;
    Context->EbrdTable.Domain = PLATFORM_DOMAIN_BLUETOOTH;
    Context->EbrdTable.Enable = Enable;
    Context->EbrdTable.SetCount = (LONG)SetCount;
    for (ULONG s = 0; s < SetCount; s++) {
        RtlCopyMemory(Context->EbrdTable.Sets[s], Sets[s], 7);
    }

    RtlZeroMemory(&Context->EbrdRev1Table, sizeof(Context->EbrdRev1Table));
    Context->EbrdRev1Table.Revision = Context->EbrdTable.Revision;
    Context->EbrdRev1Table.Domain = Context->EbrdTable.Domain;
    Context->EbrdRev1Table.Enable = Enable;
    Context->EbrdRev1Table.SetCount = (LONG)SetCount;
    for (ULONG s = 0; s < SetCount; s++) {
        UCHAR minimum = SarMinimum(&Context->EbrdTable.Sets[s][1], 6);
        Context->EbrdRev1Table.Values[2 * s] = minimum;
        Context->EbrdRev1Table.Values[2 * s + 1] = minimum;
    }
}

// EBRD revision 1: chain pairs per value; the newer view's sets below SetCount take value 0 of
// chain A, later sets keep their bytes. The accepted table also enables the BRDS path.
_Use_decl_annotations_ VOID SarStoreEbrdRev1(tFILTER_EXTENSION* Context, LONG Enable,
                                             ULONG SetCount, const UCHAR Values[30])
{
    if (SetCount > 3) {
        return;
    }
    RtlZeroMemory(&Context->EbrdRev1Table, sizeof(Context->EbrdRev1Table));
    Context->EbrdRev1Table.Revision = 1;
    Context->EbrdRev1Table.Domain = PLATFORM_DOMAIN_BLUETOOTH;
    Context->EbrdRev1Table.Enable = Enable;
    Context->EbrdRev1Table.SetCount = (LONG)SetCount;
    for (ULONG s = 0; s < SetCount; s++) {
        for (ULONG v = 0; v < 5; v++) {
            Context->EbrdRev1Table.Values[6 * v + 2 * s] = Values[6 * v + 2 * s];
            Context->EbrdRev1Table.Values[6 * v + 2 * s + 1] = Values[6 * v + 2 * s + 1];
        }
    }

    Context->EbrdTable.Revision = 1;
    Context->EbrdTable.Domain = PLATFORM_DOMAIN_BLUETOOTH;
    Context->EbrdTable.Enable = Enable;
    Context->EbrdTable.SetCount = (LONG)SetCount;
    for (ULONG s = 0; s < SetCount; s++) {
        RtlFillMemory(Context->EbrdTable.Sets[s], 7, Context->EbrdRev1Table.Values[2 * s]);
    }

    Context->BrdsTable.Enable = Enable;
}
