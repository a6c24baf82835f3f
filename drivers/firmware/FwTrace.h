// Trace macro of the firmware loader: every failure is traced with its status
// to the driver's default recorder log.
#pragma once

#include "AvqTrace.h"

#ifndef TRACE_FIRMWARE
#define TRACE_FIRMWARE 0x00000400u
#endif

#define FwTrace(level, ...) TraceEvents((level), TRACE_FIRMWARE, __VA_ARGS__)
