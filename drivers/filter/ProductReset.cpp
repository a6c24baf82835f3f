// Product-reset capability interface offered to the peer driver.
#include <ntddk.h>
#include <wdf.h>

#include "Filter.h"

// not yet built
VOID ProductResetClearState(VOID) {}
