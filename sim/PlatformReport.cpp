/*
 * Takes a snapshot of a device's filter extension as JSON, so that a script can check what the
 * driver made of the platform's settings. The configuration report appears twice as raw bytes,
 * once as a hex string and once as an array, and selected fields follow under their own names.
 * Everything is read from the live extension at the time of the call, and nothing in it is
 * changed.
 */
#include "sim/PlatformReport.h"

#include <cstring>
#include <string>
#include <vector>

#include "sim/Bytes.h"

#include "FilterExtension.h"

namespace sim {

namespace {

// Pads to eight upper-case digits, so 26 becomes "0x0000001A" and equal values always compare
// equal as text.
std::string Hex32Text(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

std::string BytesHex(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return ToHex(Bytes(b, b + n));
}

} // namespace

// A null device, or one without an extension, gives JSON null instead of an object, so a caller
// must allow for both.
nlohmann::json PlatformReportOf(WDFDEVICE device)
{
    tFILTER_EXTENSION* c = device ? GetFilterExtension(device) : nullptr;
    if (c == nullptr)
        return nullptr;
    // A reference, not a copy: the raw bytes below follow the struct's memory layout, so moving a
    // field in CONFIG_REPORT shifts the offsets that scripts use.
    const CONFIG_REPORT& r = c->ConfigReport;
    nlohmann::json j;
    j["config_report"] = BytesHex(&r, sizeof r);
    // The same bytes by offset, so that an expect names one ("config_report_bytes[225]").
    const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
    j["config_report_bytes"] = std::vector<int>(bytes, bytes + sizeof r);
    j["config_source_bits"] = Hex32Text(r.ConfigSourceBits);
    j["glai_value"] = c->GlaiValue;
    j["brds_valid"] = c->BrdsValid;
    j["ebrd_valid"] = c->EbrdValid;
    j["sads_valid"] = c->Sads.Valid;
    j["sads_value"] = c->Sads.Block.Value;
    j["dsbr_value"] = c->Dsbr.Value;
    j["wwan_sku_support"] = c->WwanSkuSupport;
    j["audio_offload_enabled"] = c->AudioOffloadEnabled;
    j["audio_config_source"] = c->AudioConfigSource;
    j["nhlt_bt_config"] = c->NhltBtConfig;
    j["ppag_mode"] = Hex32Text(c->PpagMode);
    j["device_reset_interface_present"] = c->DeviceResetInterfacePresent;
    j["reset_capability_bits"] = Hex32Text(c->ResetCapabilityBits);
    j["reset_method_type"] = c->ResetMethodType;
    j["pldr_duration"] = r.PldrDuration;
    j["ctrl_feature_bit0"] = c->CtrlFeatureBit0;
    j["ctrl_feature_a2dp"] = c->CtrlFeatureA2dp;
    j["ctrl_feature_bit2"] = c->CtrlFeatureBit2;
    j["fixed_event_mask"] = c->FixedEventMask;
    j["vendor_event_mask"] = BytesHex(c->VendorEventMask, sizeof c->VendorEventMask);
    j["dcl_pending"] = c->DclPending;
    j["ddc_params"] = BytesHex(c->DdcParams, sizeof c->DdcParams);
    return j;
}

} // namespace sim
