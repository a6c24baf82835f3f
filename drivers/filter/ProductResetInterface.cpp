// Product-reset capability interface offered to the peer driver.
#include <ntddk.h>
#include <wdf.h>

#include "Filter.h"
#include "Recovery.h"

// not yet built
BOOLEAN ProductResetIsInterfaceActive(VOID)
{
    return FALSE;
}

// not yet built: no peer attached, nothing is called.
ULONG ProductResetNotifyPeer(VOID)
{
    return 0xEF;
}

// not yet built
VOID ProductResetClearState(VOID) {}
