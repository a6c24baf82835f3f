/*
 * Keeps packets in the order they were recorded and serializes them as btsnoop: a 16-byte file
 * header, then for each packet a 24-byte record header, the type byte and the data. WriteBtsnoop
 * builds all of it in memory before it opens the file.
 */
#include "sim/Capture.h"

#include <fstream>

namespace sim {

namespace {
constexpr uint32_t kVersion = 1;
constexpr uint32_t kDatalinkH4 = 1002;
// Microseconds from 0000-01-01 to 1970-01-01, the btsnoop time base.
constexpr int64_t kUnixEpochInBtsnoop = 0x00dcddb30f2f8000LL;

// The header fields of btsnoop are big-endian, so the PutLe helpers of Bytes.h do not fit.
void PutBe32(Bytes& out, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        out.push_back(uint8_t(v >> (8 * i)));
}
void PutBe64(Bytes& out, uint64_t v)
{
    for (int i = 7; i >= 0; --i)
        out.push_back(uint8_t(v >> (8 * i)));
}
} // namespace

void Capture::Record(int64_t time, HciType type, Direction direction, ByteSpan data)
{
    packets_.push_back({time, type, direction, Bytes(data.begin(), data.end())});
}

Bytes Capture::SerializeBtsnoop() const
{
    Bytes out{'b', 't', 's', 'n', 'o', 'o', 'p', 0};
    PutBe32(out, kVersion);
    PutBe32(out, kDatalinkH4);
    for (const CapturedPacket& p : packets_) {
        // Counts the H4 type byte, which CapturedPacket::data leaves out.
        uint32_t len = uint32_t(p.data.size() + 1);
        bool control = p.type == HciType::Command || p.type == HciType::Event;
        // Bit 0 marks controller to host and bit 1 a command or event: an event from the
        // controller gives 3, ACL data from the host 0.
        uint32_t flags =
            (p.direction == Direction::ControllerToHost ? 1u : 0u) | (control ? 2u : 0u);
        PutBe32(out, len); // original length
        PutBe32(out, len); // included length
        PutBe32(out, flags);
        PutBe32(out, 0); // cumulative drops
        PutBe64(out, uint64_t(kUnixEpochInBtsnoop + epochUs_ + p.time / 10));
        out.push_back(uint8_t(p.type));
        out.insert(out.end(), p.data.begin(), p.data.end());
    }
    return out;
}

bool Capture::WriteBtsnoop(const std::string& path) const
{
    Bytes b = SerializeBtsnoop();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return bool(f);
}

} // namespace sim
