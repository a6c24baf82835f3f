// Recovery records kept in the Parameters key.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegWriteLastRecoveryTime(_Inout_ tFILTER_EXTENSION* Context, _In_ WDFDRIVER Driver,
                             _In_ const TIME_FIELDS* Time);
// This may run at DISPATCH_LEVEL, where registry calls are not allowed, so any registry write it
// leads to must be left to PASSIVE_LEVEL code.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    ClearRecoveryCounterIfExpired(_Inout_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    CheckRecoveryWindowOnD0Entry(_Inout_ tFILTER_EXTENSION* Context);
