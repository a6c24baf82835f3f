// Driver traces: every message goes to the driver's default recorder log and, for a
// device that has one, to its own recorder log as well.
#pragma once

#include <ntddk.h>
#include <wpp.h>

#ifndef TRACE_LEVEL_CRITICAL
#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5
#endif

// Trace flags, one per area of the driver.
#define TRACE_DRIVER 0x00000001u
#define TRACE_DEVICE 0x00000002u
#define TRACE_PNP 0x00000004u
#define TRACE_QUEUE 0x00000008u
#define TRACE_REGISTRY 0x00000010u
#define TRACE_ETW 0x00000020u
#define TRACE_PLATFORM 0x00000040u
#define TRACE_IFR 0x00000080u
#define TRACE_PACKET 0x00000100u // packet dumps of the traffic inspection

// Driver-wide trace, default log only.
#define TraceEvents(level, flags, ...)                                                             \
    WppTraceMessage(WppRecorderLogGetDefault(), (level), (flags), __func__, __VA_ARGS__)

// Device trace: default log, plus the device's recorder log while it exists. `ctx` is a
// tFILTER_EXTENSION pointer or NULL.
#define TraceDev(ctx, level, flags, ...)                                                           \
    do {                                                                                           \
        WppTraceMessage(WppRecorderLogGetDefault(), (level), (flags), __func__, __VA_ARGS__);      \
        if ((ctx) != NULL && (ctx)->IfrLog != NULL) {                                              \
            WppTraceMessage((ctx)->IfrLog, (level), (flags), __func__, __VA_ARGS__);               \
        }                                                                                          \
    } while (0)
