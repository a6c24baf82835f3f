// What the driver holds of the platform and of the controller's configuration, read from the
// filter's device context for the summary, as a debugger's view of it: it drives nothing.
#pragma once

#include <nlohmann/json.hpp>

// Kit headers after the standard ones: they define names the standard headers use.
#include <ntddk.h>
#include <wdf.h>

namespace sim {

// {"config_report": hex of its 241 bytes, "config_source_bits", "reset_method_type",
// "pldr_duration", ...}; null without a device context.
nlohmann::json PlatformReportOf(WDFDEVICE device);

} // namespace sim
