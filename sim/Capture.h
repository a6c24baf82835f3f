// HCI traffic seen at one place of the stack (below or above the filter), kept in memory
// and written as a btsnoop file (HCI H4 datalink) that Wireshark, tshark and btmon read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Bytes.h"
#include "sim/Hci.h"

namespace sim {

enum class Direction : uint8_t { HostToController = 0, ControllerToHost = 1 };

struct CapturedPacket {
    int64_t time = 0; // virtual time, 100 ns units
    HciType type = HciType::Command;
    Direction direction = Direction::HostToController;
    Bytes data; // without the H4 type byte

    // Same HCI packet, whatever the time.
    bool SamePacket(const CapturedPacket& o) const
    {
        return type == o.type && direction == o.direction && data == o.data;
    }
};

class Capture {
  public:
    void Record(int64_t time, HciType type, Direction direction, ByteSpan data);
    const std::vector<CapturedPacket>& Packets() const { return packets_; }
    void Clear() { packets_.clear(); }

    // Virtual time 0 maps to this wall-clock time (microseconds since the Unix epoch).
    void SetEpochUs(int64_t unixUs) { epochUs_ = unixUs; }
    Bytes SerializeBtsnoop() const;
    // Returns false (with errno set by the stream) when the file cannot be written.
    bool WriteBtsnoop(const std::string& path) const;

  private:
    std::vector<CapturedPacket> packets_;
    int64_t epochUs_ = 1735689600LL * 1000000; // 2025-01-01 00:00:00 UTC
};

} // namespace sim
