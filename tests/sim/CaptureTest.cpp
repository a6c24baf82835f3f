// btsnoop files: the layout readers expect, and tshark's reading of them.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/Tshark.h"
#include "sim/Capture.h"

namespace sim {
namespace {

// Records five made-up packets in a Capture and checks the btsnoop file made from them twice: byte
// by byte against the expected layout, and through tshark where it is installed. Both tests start
// from the same sample, which has a command, an event, ACL data in both directions and SCO data,
// in rising time order. Numbers in the file are big-endian and are read through one helper that
// does no bounds check, so its callers must first know that four bytes are there.
uint32_t Be32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

Capture SampleCapture()
{
    Capture c;
    c.Record(0, HciType::Command, Direction::HostToController, hci::Command(hci::kReset));
    c.Record(1500, HciType::Event, Direction::ControllerToHost,
             hci::CommandComplete(hci::kReset, 0));
    c.Record(2500, HciType::Acl, Direction::HostToController,
             Bytes{0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00});
    c.Record(3500, HciType::Acl, Direction::ControllerToHost,
             Bytes{0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00});
    c.Record(4500, HciType::Sco, Direction::ControllerToHost, Bytes{0x01, 0x00, 0x02, 0xAA, 0xBB});
    return c;
}

TEST(Capture, BtsnoopLayout)
{
    Capture c = SampleCapture();
    Bytes b = c.SerializeBtsnoop();
    ASSERT_GE(b.size(), 16u);
    // The length 8 is passed explicitly because the identifier ends in a zero byte, where a string
    // built from the bare literal would stop.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), std::string("btsnoop\0", 8));
    EXPECT_EQ(Be32(b, 8), 1u);
    EXPECT_EQ(Be32(b, 12), 1002u);
    // Records: lengths include the H4 type byte; flags say direction and command/event.
    struct Expect {
        uint32_t len, flags;
        uint8_t type;
    } expect[] = {{4, 2, 1}, {7, 3, 4}, {9, 0, 2}, {9, 1, 2}, {6, 1, 3}};
    // Records start after the 16-byte file header. Each has 24 bytes of fields and then its data,
    // so the first, with 4 data bytes, puts the second at 16 + 24 + 4 = 44.
    size_t at = 16;
    uint64_t prevTs = 0;
    for (const Expect& e : expect) {
        ASSERT_LE(at + 24, b.size());
        // The original and the stored length are equal, since packets are kept whole.
        EXPECT_EQ(Be32(b, at), e.len);
        EXPECT_EQ(Be32(b, at + 4), e.len);
        EXPECT_EQ(Be32(b, at + 8), e.flags);
        uint64_t ts = uint64_t(Be32(b, at + 16)) << 32 | Be32(b, at + 20);
        EXPECT_GE(ts, prevTs);
        prevTs = ts;
        EXPECT_EQ(b[at + 24], e.type);
        at += 24 + e.len;
    }
    EXPECT_EQ(at, b.size());
    // 150 us between the first two packets (virtual time is in 100 ns).
    uint64_t ts0 = uint64_t(Be32(b, 32)) << 32 | Be32(b, 36);
    uint64_t ts1 = uint64_t(Be32(b, 16 + 28 + 16)) << 32 | Be32(b, 16 + 28 + 20);
    EXPECT_EQ(ts1 - ts0, 150u);
}

TEST(Capture, TsharkReadsItWithoutMalformedPackets)
{
    if (!avqtest::TsharkAvailable())
        GTEST_SKIP() << "tshark not installed";
    std::string path = avqtest::TempPath(".btsnoop");
    ASSERT_TRUE(SampleCapture().WriteBtsnoop(path));
    bool ok = false;
    std::string all = avqtest::RunTshark(path, "-T fields -e frame.number -e frame.protocols", ok);
    EXPECT_TRUE(ok) << all;
    EXPECT_NE(all.find("bthci_cmd"), std::string::npos) << all;
    EXPECT_NE(all.find("bthci_evt"), std::string::npos) << all;
    EXPECT_NE(all.find("bthci_acl"), std::string::npos) << all;
    EXPECT_NE(all.find("bthci_sco"), std::string::npos) << all;
    std::string malformed = avqtest::RunTshark(path, "-Y _ws.malformed", ok);
    EXPECT_TRUE(ok);
    // The filter prints only packets tshark finds malformed, so empty output is the pass.
    EXPECT_EQ(malformed, "");
    std::remove(path.c_str());
}

} // namespace
} // namespace sim
