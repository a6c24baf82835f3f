// Hardware-id family tests and the bit-field helper: pure, any IRQL. (IsReleaseBuild
// lives in BuildInfo.cpp.)
#include "CtlInternal.h"
#include "HwIdTables.h"

static inline ULONG HwIdStep(ULONG word)
{
    return (word >> HWID_STEP_SHIFT) & HWID_STEP_MASK;
}

_Use_decl_annotations_ BOOLEAN IsHwIdInList9(ULONG HwIdWord)
{
    USHORT id = CtlHwId(HwIdWord);

    if (!HwIdTables::Contains(HwIdTables::DsbrHwIdTable, id)) {
        return FALSE;
    }
    // The first stepping of 0x900 lacks the drive-strength setting.
    return id != 0x900 || HwIdStep(HwIdWord) != 0;
}

_Use_decl_annotations_ BOOLEAN IsHwId900Step0(ULONG HwIdWord)
{
    return CtlHwId(HwIdWord) == 0x900 && HwIdStep(HwIdWord) == 0;
}

_Use_decl_annotations_ UCHAR GetBits3To7(UCHAR Value)
{
    return (UCHAR)(Value >> 3);
}
