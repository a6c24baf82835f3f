// Controller telemetry records.
#include <ntddk.h>

#include "TrafficInspection.h"

// not yet built
VOID TraceHexLine(PUCHAR Buffer, USHORT Length) {}
