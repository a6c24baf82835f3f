// Description of a simulated controller: what it answers and how it behaves.
// Loaded from the JSON of `avqsim --controller` or built in code by tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/Bytes.h"
#include "sim/UsbBus.h"
#include "sim/Faults.h"

namespace sim {

enum class ControllerMode { Bootloader, Operational };
enum class AclMode { Loopback, Sink };

const char* ToString(ControllerMode mode);
const char* ToString(AclMode mode);

// A per-opcode override of the controller's reply.
struct ReplyOverride {
    Bytes raw;           // whole event bytes sent as they are (no packet-type byte)
    int status = -1;     // when raw is empty: a Command Complete with this status and no parameters
    bool silent = false; // no reply at all
    std::vector<Bytes> before; // unrelated events sent ahead of the reply
    int times = -1; // how many commands it answers before the normal reply returns (-1: always)
    uint32_t delayUs = 0; // extra time before the controller answers
};

struct ControllerConfig {
    // Built in code the controller is operational; a controller file without "mode" is a
    // bootloader, as the default run's controller is.
    ControllerMode mode = ControllerMode::Operational;
    // Raw Read Version (0xFC05) Command Complete events, per mode.
    Bytes versionReplyBootloader;
    Bytes versionReplyOperational;
    std::map<uint16_t, ReplyOverride> replies;
    std::array<uint8_t, 6> bdAddr{0x56, 0x34, 0x12,
                                  0xEF, 0xCD, 0xAB}; // least significant byte first
    AclMode acl = AclMode::Loopback;
    uint16_t aclMtu = 1021;
    uint16_t aclPackets = 8;
    uint8_t scoMtu = 96;
    uint16_t scoPackets = 6;
    uint16_t leAclMtu = 251;
    uint8_t leAclPackets = 8;
    uint8_t hciVersion = 0x0C;
    uint16_t hciRevision = 0x2201;
    uint16_t manufacturer = 0xFFFF; // reserved for no company
    uint16_t lmpSubversion = 0x2201;
    // The controller's own processing, apart from bus time: per command class, per download
    // fragment (secure send), and the firmware's boot after the boot command.
    uint32_t commandDelayUs = 150;       // standard HCI commands
    uint32_t vendorCommandDelayUs = 150; // vendor commands (OGF 0x3F)
    uint32_t fragmentDelayUs = 20;
    uint32_t bootTimeMs = 30;
    UsbSpeed speed = UsbSpeed::Full;
    std::string firmwareJson; // the "firmware" object, read by the firmware model
    // Bus faults the world applies to the controller's USB device ("faults").
    std::vector<TransferFault> faults;
    // The synthetic variant whose Read Version replies the controller gives ("variant"), and
    // the "config" object read by the configuration model (DDC items, feature set).
    std::string variant;
    std::string configJson;
    // The outcome the file says the run should have ("expect"), checked by avqsim.
    std::string expectJson;

    // The embedded default: an operational controller of the default variant.
    static ControllerConfig Default();
    // Throws std::runtime_error with a readable reason on malformed input.
    static ControllerConfig FromJson(const std::string& text);
    static ControllerConfig FromFile(const std::string& path);

    const Bytes& VersionReply(ControllerMode m) const
    {
        return m == ControllerMode::Bootloader ? versionReplyBootloader : versionReplyOperational;
    }
};

// Well-formed Read Version replies of the default variant, in both layouts.
Bytes DefaultTlvVersionReply(ControllerMode mode, const std::array<uint8_t, 6>& bdAddr);

// Why a "firmware" object (JSON text) would be refused ("" when it is fine): the controller
// file's and the script's "firmware" share one check.
std::string CheckFirmwareJson(const std::string& text);

} // namespace sim
