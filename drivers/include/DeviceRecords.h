// Recovery records kept in the Parameters key.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

NTSTATUS RegWriteLastRecoveryTime(tFILTER_EXTENSION* Context, WDFDRIVER Driver,
                                  const TIME_FIELDS* Time);
VOID ClearRecoveryCounterIfExpired(tFILTER_EXTENSION* Context);
VOID CheckRecoveryWindowOnD0Entry(tFILTER_EXTENSION* Context);
