// Software tracing with the in-flight recorder, as plain macros and calls (no trace preprocessor).
// Messages go to the host's trace sink with the name of the log they were written to.
#pragma once
#include "wdm.h"
#include "evntrace.h"

typedef struct _RECORDER_LOG_OPAQUE* RECORDER_LOG;
typedef RECORDER_LOG* PRECORDER_LOG;

#define RECORDER_LOG_IDENTIFIER_MAX_CHARS 16
#define WPP_RECORDER_DEFAULT_LOG_SIZE 4096

typedef struct _RECORDER_LOG_CREATE_PARAMS {
  ULONG Size;
  ULONG TotalBufferSize;
  ULONG ErrorPartitionSize;
  CHAR LogIdentifier[RECORDER_LOG_IDENTIFIER_MAX_CHARS];
  BOOLEAN UseTimeStamp;
  BOOLEAN PreciseTimeStamp;
} RECORDER_LOG_CREATE_PARAMS, *PRECORDER_LOG_CREATE_PARAMS;

FORCEINLINE VOID RECORDER_LOG_CREATE_PARAMS_INIT(PRECORDER_LOG_CREATE_PARAMS Params, PCSTR LogIdentifier) {
  RtlZeroMemory(Params, sizeof(RECORDER_LOG_CREATE_PARAMS));
  Params->Size = sizeof(RECORDER_LOG_CREATE_PARAMS);
  Params->TotalBufferSize = 1024;
  Params->ErrorPartitionSize = 200;
  if (LogIdentifier != NULL) {
    size_t n = strnlen(LogIdentifier, RECORDER_LOG_IDENTIFIER_MAX_CHARS - 1);
    memcpy(Params->LogIdentifier, LogIdentifier, n);
  }
}

typedef struct _RECORDER_CONFIGURE_PARAMS {
  ULONG Size;
  BOOLEAN CreateDefaultLog;
  BOOLEAN UseTimeStamp;
  BOOLEAN PreciseTimeStamp;
} RECORDER_CONFIGURE_PARAMS, *PRECORDER_CONFIGURE_PARAMS;

FORCEINLINE VOID RECORDER_CONFIGURE_PARAMS_INIT(PRECORDER_CONFIGURE_PARAMS Params) {
  RtlZeroMemory(Params, sizeof(RECORDER_CONFIGURE_PARAMS));
  Params->Size = sizeof(RECORDER_CONFIGURE_PARAMS);
  Params->CreateDefaultLog = TRUE;
}

EXTERN_C_START
VOID WppKmInitTracing(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
VOID WppKmCleanup(PDRIVER_OBJECT DriverObject);
NTSTATUS WppRecorderConfigure(PRECORDER_CONFIGURE_PARAMS ConfigureParams);
NTSTATUS WppRecorderLogCreate(PRECORDER_LOG_CREATE_PARAMS CreateParams, RECORDER_LOG* RecorderLog);
VOID WppRecorderLogDelete(RECORDER_LOG RecorderLog);
RECORDER_LOG WppRecorderLogGetDefault(VOID);
BOOLEAN WppRecorderIsDefaultLogAvailable(VOID);
NTSTATUS WppRecorderLogSetIdentifier(RECORDER_LOG RecorderLog, PCSTR LogIdentifier);
// printf-style message; besides the usual conversions, %!STATUS!, %!HRESULT!, %!FUNC!, %!bool!, %!GUID! (GUID*)
// and the Windows forms %ws/%S/%ls (UTF-16 strings) and %wZ (UNICODE_STRING*) are understood.
VOID WppTraceMessage(RECORDER_LOG Log, UCHAR Level, ULONG Flags, PCSTR Function, PCSTR Format, ...);
VOID WppTraceMessageV(RECORDER_LOG Log, UCHAR Level, ULONG Flags, PCSTR Function, PCSTR Format, va_list Args);
EXTERN_C_END

#define WPP_INIT_TRACING(DriverObject, RegistryPath) WppKmInitTracing((DriverObject), (RegistryPath))
#define WPP_CLEANUP(DriverObject) WppKmCleanup((DriverObject))
#define WPP_RECORDER_LEVEL_FLAGS_ARGS(lvl, flags) WppRecorderLogGetDefault(), lvl, flags
// Whether messages of this level and flags are collected (kmhost::SetTraceLevel; verbose and all flags by default).
EXTERN_C BOOLEAN WppKmLevelFlagsEnabled(UCHAR Level, ULONG Flags);
#define WPP_LEVEL_FLAGS_ENABLED(level, flags) WppKmLevelFlagsEnabled((UCHAR)(level), (ULONG)(flags))
#define WPP_LEVEL_ENABLED(flags) WppKmLevelFlagsEnabled(TRACE_LEVEL_VERBOSE, (ULONG)(flags))
