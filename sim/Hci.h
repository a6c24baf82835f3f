// HCI packet vocabulary of the simulated world: what travels over USB, without the
// packet-type byte (the pipe tells what a packet is), and how to name it in a timeline.
#pragma once

#include <cstdint>
#include <string>

#include "sim/Bytes.h"

namespace sim {

// H4 packet types, also used to label captured packets.
enum class HciType : uint8_t { Command = 1, Acl = 2, Sco = 3, Event = 4 };

namespace hci {

constexpr uint16_t kSetEventMask = 0x0C01;
constexpr uint16_t kReset = 0x0C03;
constexpr uint16_t kReadLocalVersion = 0x1001;
constexpr uint16_t kReadLocalCommands = 0x1002;
constexpr uint16_t kReadLocalFeatures = 0x1003;
constexpr uint16_t kReadLocalExtFeatures = 0x1004;
constexpr uint16_t kReadBufferSize = 0x1005;
constexpr uint16_t kReadBdAddr = 0x1009;
constexpr uint16_t kLeSetEventMask = 0x2001;
constexpr uint16_t kLeReadBufferSize = 0x2002;
constexpr uint16_t kLeReadLocalFeatures = 0x2003;
constexpr uint16_t kVendorReadVersion = 0xFC05;

constexpr uint8_t kEvtCommandComplete = 0x0E;
constexpr uint8_t kEvtCommandStatus = 0x0F;
constexpr uint8_t kEvtHardwareError = 0x10;
constexpr uint8_t kEvtVendor = 0xFF;

constexpr uint8_t kStatusSuccess = 0x00;
constexpr uint8_t kStatusUnknownCommand = 0x01;
constexpr uint8_t kStatusInvalidParameters = 0x12;

// Builds a Command Complete event: code, plen, credits, opcode, status, return parameters.
Bytes CommandComplete(uint16_t opcode, uint8_t status, ByteSpan params = {}, uint8_t credits = 1);
Bytes CommandStatus(uint16_t opcode, uint8_t status, uint8_t credits = 1);
Bytes Command(uint16_t opcode, ByteSpan params = {});

// Opcode of a command packet (0 when too short).
inline uint16_t OpcodeOf(ByteSpan command)
{
    return GetLe16(command, 0);
}

// "HCI_Reset" for known opcodes, "opcode 0xFC99" otherwise.
std::string OpcodeName(uint16_t opcode);
// One readable line for a packet: "HCI_Reset (0x0c03) plen 0", "Command Complete HCI_Reset status
// 0x00".
std::string Describe(HciType type, ByteSpan packet);

} // namespace hci
} // namespace sim
