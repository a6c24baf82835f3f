// Controller variant predicates. Pure reads of the identity the version
// parser recorded; any IRQL up to DISPATCH_LEVEL, no locks, no side effects.
#include "CtlInternal.h"
#include "HwIdTables.h"
#include "Recovery.h"

using namespace HwIdTables;

namespace {

// Current is settled at read time: SelectCopy turns it into one of the other two from
// BootloaderActive.
enum class VersionCopy { Current, Operational, Bootloader };

struct HwIdPair {
    USHORT A;
    USHORT B;
};

// Requirements a predicate puts on the recorded identity.
constexpr ULONG NeedTlv = 0x1;
constexpr ULONG NeedOperational = 0x2;

// Dereferences ctx without a test; GetHwIds has ruled out NULL before it calls this.
const UCHAR* SelectCopy(tFILTER_EXTENSION* ctx, VersionCopy copy)
{
    switch (copy) {
    case VersionCopy::Bootloader:
        return CtlBootCopy(ctx);
    case VersionCopy::Operational:
        return CtlOperCopy(ctx);
    case VersionCopy::Current:
    default:
        // Only the value 1 picks the bootloader copy, whereas NeedOperational demands 0. With
        // BootloaderActive at 2, a Current read uses the operational copy, yet predicates with
        // NeedOperational answer FALSE.
        return ctx->BootloaderActive == 1 ? CtlBootCopy(ctx) : CtlOperCopy(ctx);
    }
}

// Reads the hardware-id pair when the identity meets the requirements.
BOOLEAN GetHwIds(tFILTER_EXTENSION* ctx, ULONG needs, VersionCopy copy, HwIdPair* ids)
{
    const UCHAR* bytes;

    // Lets the predicates pass their own argument or the result of ContextOf straight in.
    if (ctx == NULL) {
        return FALSE;
    }
    if ((needs & NeedTlv) != 0 && ctx->TlvVersion != 1) {
        return FALSE;
    }
    if ((needs & NeedOperational) != 0 && ctx->BootloaderActive != 0) {
        return FALSE;
    }
    bytes = SelectCopy(ctx, copy);
    // ids is written only after the checks have passed, so on FALSE it stays uninitialised; the
    // predicates rely on && or an early return to leave it unread.
    ids->A = CtlHwId(HciReadLe32(bytes + TLV_POS_HWID_A));
    ids->B = CtlHwId(HciReadLe32(bytes + TLV_POS_HWID_B));
    return TRUE;
}

// Scans list A first and, for the matching A entry, list B.
template <size_t N, size_t M>
BOOLEAN PairIn(const HwIdPair& ids, const HwIdList<N>& listA, const HwIdList<M>& listB)
{
    for (size_t i = 0; i < N; ++i) {
        if (listA.Ids[i] == ids.A) {
            // The first match in list A settles the answer, and list B is searched as a whole: an
            // A entry goes with any B entry, not just the one at the same index.
            return Contains(listB, ids.B) ? TRUE : FALSE;
        }
    }
    return FALSE;
}

tFILTER_EXTENSION* ContextOf(WDFDEVICE Device)
{
    return (Device != NULL) ? GetFilterExtension(Device) : NULL;
}

} // namespace

// Without NeedOperational the question can also be asked while the bootloader is active; the ID
// then comes from the bootloader copy.
_Use_decl_annotations_ BOOLEAN IsHwIdInList10(tFILTER_EXTENSION* Context)
{
    HwIdPair ids;
    return GetHwIds(Context, NeedTlv, VersionCopy::Current, &ids) && Contains(List10, ids.A);
}

_Use_decl_annotations_ BOOLEAN IsHwIdInList10Checked(tFILTER_EXTENSION* Context)
{
    return Context != NULL && IsHwIdInList10(Context);
}

_Use_decl_annotations_ BOOLEAN IsHwIdInList10Checked2(tFILTER_EXTENSION* Context)
{
    return Context != NULL && IsHwIdInList10(Context);
}

_Use_decl_annotations_ BOOLEAN IsHwIdPairInList11x2(WDFDEVICE Device)
{
    HwIdPair ids;
    return GetHwIds(ContextOf(Device), NeedTlv | NeedOperational, VersionCopy::Operational, &ids) &&
           PairIn(ids, List11x2A, List11x2B);
}

_Use_decl_annotations_ BOOLEAN ClassifyUsbProductId(tFILTER_EXTENSION* Context)
{
    USHORT productId;

    if (Context == NULL || Context->TlvVersion != 1) {
        return FALSE;
    }
    // The product ID has its own position constant for each copy, so copy and position must be
    // chosen together.
    productId = (Context->BootloaderActive == 1)
                    ? CtlReadLe16(CtlBootCopy(Context) + TLV_BOOT_POS_PRODUCT_ID)
                    : CtlReadLe16(CtlOperCopy(Context) + TLV_OPER_POS_PRODUCT_ID);
    // 0x100 itself qualifies unless it is listed; 0xFF does not, whatever the list holds.
    return productId >= 0x100 && !Contains(ProductIdExceptions, productId);
}

// The form of the reply is not looked at: a legacy controller's operational
// copy stays zero.
_Use_decl_annotations_ BOOLEAN IsOldGenController(tFILTER_EXTENSION* Context)
{
    HwIdPair ids;
    return GetHwIds(Context, NeedOperational, VersionCopy::Operational, &ids) &&
           PairIn(ids, OldGenListA, OldGenListB);
}

_Use_decl_annotations_ BOOLEAN IsHwIdPairInList4x6(WDFDEVICE Device)
{
    HwIdPair ids;
    return GetHwIds(ContextOf(Device), NeedTlv, VersionCopy::Current, &ids) &&
           PairIn(ids, List4x6A, List4x6B);
}

_Use_decl_annotations_ BOOLEAN IsFeatureSupported(WDFDEVICE Device, USHORT Feature)
{
    enum { NoLists, Tile, Cfa, OemCfa, OemTools, Multi } lists = NoLists;
    HwIdPair ids;

    // The feature picks the lists first: an unknown feature reads nothing.
    if (Feature == FEATURE_TILE) {
        lists = Tile;
    } else if (Feature == FEATURE_CFA_FID || Feature == FEATURE_CFA_SMART_FID ||
               Feature == 0x0002) {
        lists = Cfa;
    } else if (Feature == 0x0004 || Feature == 0x0008 || Feature == 0x0010) {
        lists = OemCfa;
    } else if (Feature == 0x0020) {
        lists = OemTools;
    } else if ((Feature & 0x003C) != 0) {
        // The exact values were tested first, so this mask is left with combinations of bits 2 to
        // 5: 0x000C selects Multi unless a named constant above has that value, while 0x0040 &
        // 0x003C is 0 and leaves NoLists. Moved to the front, this test would take 0x0004 to
        // 0x0020 away from their own lists.
        lists = Multi;
    }
    if (lists == NoLists) {
        return FALSE;
    }
    // Each list is compared with the operational copy, so no feature is reported while
    // BootloaderActive is nonzero.
    if (!GetHwIds(ContextOf(Device), NeedTlv | NeedOperational, VersionCopy::Operational, &ids)) {
        return FALSE;
    }

    switch (lists) {
    case Tile:
        return PairIn(ids, TileListA, TileListB);
    case Cfa:
        return PairIn(ids, CfaListA, CfaListB);
    case OemCfa:
        return PairIn(ids, OemCfaListA, OemCfaListB);
    case OemTools:
        return PairIn(ids, OemToolsListA, OemToolsListB);
    case Multi:
        return PairIn(ids, MultiServiceListA, MultiServiceListB);
    default:
        return FALSE;
    }
}

_Use_decl_annotations_ BOOLEAN IsNewGenController(tFILTER_EXTENSION* Context)
{
    HwIdPair ids;
    return GetHwIds(Context, NeedTlv | NeedOperational, VersionCopy::Operational, &ids) &&
           PairIn(ids, NewGenListA, NewGenListB);
}

_Use_decl_annotations_ BOOLEAN IsHwIdPairInList13x5(WDFDEVICE Device)
{
    HwIdPair ids;
    return GetHwIds(ContextOf(Device), NeedTlv, VersionCopy::Current, &ids) &&
           PairIn(ids, List13x5A, List13x5B);
}

_Use_decl_annotations_ BOOLEAN IsHwIdPair400With410(tFILTER_EXTENSION* Context)
{
    HwIdPair ids;
    return GetHwIds(Context, NeedTlv, VersionCopy::Current, &ids) &&
           (ids.A == 0x400 || ids.A == 0x401) && ids.B == 0x410;
}

_Use_decl_annotations_ BOOLEAN IsSecondHwIdBelow910(tFILTER_EXTENSION* Context)
{
    HwIdPair ids;
    // Strict, and on B alone: 0x90F passes, 0x910 does not, and A is not looked at.
    return GetHwIds(Context, NeedTlv | NeedOperational, VersionCopy::Operational, &ids) &&
           ids.B < 0x910;
}

_Use_decl_annotations_ BOOLEAN IsTlvHwIdOrMode2(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = ContextOf(Device);
    VersionCopy copy;
    HwIdPair ids;

    // The boot copy is read below, before GetHwIds gets to test the context, so NULL must be ruled
    // out here.
    if (ctx == NULL) {
        return FALSE;
    }
    // An image type of 2 only redirects the read to the bootloader copy; TRUE still takes a
    // TlvVersion of 1 and an A found in List10.
    copy = (ctx->BootloaderActive == 1 || CtlBootCopy(ctx)[TLV_BOOT_POS_IMAGE_TYPE] == 2)
               ? VersionCopy::Bootloader
               : VersionCopy::Operational;
    return GetHwIds(ctx, NeedTlv, copy, &ids) && Contains(List10, ids.A);
}

_Use_decl_annotations_ BOOLEAN IsHwIdUpTo800With410(tFILTER_EXTENSION* Context)
{
    HwIdPair ids;
    // The bound on A is inclusive: 0x800 passes and 0x801 does not, while B must match exactly.
    return GetHwIds(Context, NeedTlv | NeedOperational, VersionCopy::Operational, &ids) &&
           ids.A <= 0x800 && ids.B == 0x410;
}

_Use_decl_annotations_ BOOLEAN IsSecondHwId410Or502(WDFDEVICE Device)
{
    HwIdPair ids;
    return GetHwIds(ContextOf(Device), NeedTlv | NeedOperational, VersionCopy::Operational, &ids) &&
           (ids.B == 0x410 || ids.B == 0x502);
}

_Use_decl_annotations_ BOOLEAN IsRecoveryPending(tFILTER_EXTENSION* Context)
{
    // Without an active reset interface the answer is FALSE, whatever the counter or the error
    // code says.
    if (Context == NULL || !ProductResetIsInterfaceActive()) {
        return FALSE;
    }
    // Either sign is enough. CaptureHardwareErrorEvent stores LastHardwareErrorCode from byte 2 of
    // the event; nothing is cleared here, so asking again gives the same answer until the state
    // changes.
    return Context->LastRecoveryCounter > 0 || Context->LastHardwareErrorCode == 0x13;
}

_Use_decl_annotations_ BOOLEAN IsHwIdInList7(tFILTER_EXTENSION* Context)
{
    HwIdPair ids;
    // Reads the bootloader copy whatever BootloaderActive says, so the answer does not depend on
    // the mode.
    return GetHwIds(Context, NeedTlv, VersionCopy::Bootloader, &ids) && Contains(List7, ids.A);
}

_Use_decl_annotations_ BOOLEAN IsHwIdInList7b(tFILTER_EXTENSION* Context)
{
    HwIdPair ids;
    return GetHwIds(Context, NeedTlv, VersionCopy::Bootloader, &ids) && Contains(List7b, ids.A);
}

_Use_decl_annotations_ BOOLEAN IsLegacyHwVariant11Or12(tFILTER_EXTENSION* Context)
{
    UCHAR variant;

    // Wants TlvVersion 0, the reverse of NeedTlv, because the variant is a byte of the legacy
    // copy. A TlvVersion of 2 would fail here and in the NeedTlv predicates alike.
    if (Context == NULL || Context->TlvVersion != 0) {
        return FALSE;
    }
    variant = CtlLegacyCopy(Context)[LEGACY_VER_HW_VARIANT];
    return variant == 11 || variant == 12;
}

// Despite its name this needs a TlvVersion of 1, so a context that passes IsLegacyHwVariant11Or12
// gets FALSE here.
_Use_decl_annotations_ BOOLEAN IsLegacyHwIdInList8(tFILTER_EXTENSION* Context)
{
    HwIdPair ids;
    return GetHwIds(Context, NeedTlv | NeedOperational, VersionCopy::Operational, &ids) &&
           Contains(List8a, ids.A);
}

// Differs from IsLegacyHwIdInList8 in list and in copy: it searches List8b and can also answer
// while the bootloader is active.
_Use_decl_annotations_ BOOLEAN IsHwIdInList8(tFILTER_EXTENSION* Context)
{
    HwIdPair ids;
    return GetHwIds(Context, NeedTlv, VersionCopy::Current, &ids) && Contains(List8b, ids.A);
}

// Compares A, whereas IsSecondHwIdBelow910 compares B.
_Use_decl_annotations_ BOOLEAN IsHwId910(tFILTER_EXTENSION* Context)
{
    HwIdPair ids;
    return GetHwIds(Context, NeedTlv, VersionCopy::Current, &ids) && ids.A == 0x910;
}
