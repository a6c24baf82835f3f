// The trace printers of the stack's USB requests read only inside the URB's and the
// descriptors' own lengths, and give the texts the system uses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <kmhost/Kernel.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>
#include <ntddk.h>
#include <usb.h>

#include "UsbTrace.h"

namespace {

// Gives each test a freshly reset kernel, runs a printer on a copy of a URB and hands back the
// trace lines it wrote.
class UsbTraceTest : public ::testing::Test {
  protected:
    void SetUp() override { kmhost::ResetKernel(2); }

    // The messages one printer call writes; the URB lives in a buffer of exactly `bytes`.
    std::vector<std::string> Print(void (*printer)(PURB), const std::vector<uint8_t>& urb)
    {
        // The copy is a separate heap block with no spare bytes, so a read beyond the URB leaves
        // the allocation. Pointers inside the URB are copied as they are and must stay valid
        // during the call.
        auto buffer = std::make_unique<uint8_t[]>(urb.size());
        std::memcpy(buffer.get(), urb.data(), urb.size());
        // The sink keeps the traces of earlier calls as well; remembering the count here lets the
        // loop below return only the new ones.
        size_t before = kmhost::Sink().Traces().size();
        bool done = false;
        // The printer runs as a scheduled thread at PASSIVE_LEVEL. Capturing locals by reference
        // works because RunUntilIdle is called before they go out of scope, and done shows that
        // the printer really returned.
        kmhost::Sched().Spawn("test", PASSIVE_LEVEL, [&] {
            printer(reinterpret_cast<PURB>(buffer.get()));
            done = true;
        });
        kmhost::Sched().RunUntilIdle();
        EXPECT_TRUE(done);
        std::vector<std::string> out;
        const auto& all = kmhost::Sink().Traces();
        for (size_t i = before; i < all.size(); ++i)
            out.push_back(all[i].text);
        return out;
    }

    // Looks for the text anywhere in a line. Callers end a number with a space where it matters:
    // "pipe 1 " does not match "pipe 10".
    static bool Has(const std::vector<std::string>& lines, const std::string& text)
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    // A select-configuration URB of `bytes` bytes whose first interface claims `pipes` pipes.
    std::vector<uint8_t> SelectConfiguration(size_t bytes, UCHAR interfaces, ULONG pipes,
                                             ULONG type)
    {
        std::vector<uint8_t> urb(bytes);
        auto* s = reinterpret_cast<struct _URB_SELECT_CONFIGURATION*>(urb.data());
        s->Hdr.Length = USHORT(bytes);
        s->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        // The URB stores the address of this member, so the descriptor outlives the function, but
        // a second call overwrites it for URBs built earlier.
        config_ = {};
        config_.bLength = sizeof(config_);
        config_.bDescriptorType = 2;
        config_.bNumInterfaces = interfaces;
        s->ConfigurationDescriptor = &config_;
        // 88 bytes is the smallest size with room for one interface and one pipe. Below that the
        // interface fields are left alone, as writing them would run past the vector.
        if (bytes >= 88) {
            s->Interface.Length =
                USHORT(bytes - offsetof(struct _URB_SELECT_CONFIGURATION, Interface));
            s->Interface.NumberOfPipes = pipes;
            // Copying the bytes allows a value such as 7, which is no named pipe type, to be
            // stored without converting it to the enum.
            std::memcpy(&s->Interface.Pipes[0].PipeType, &type, sizeof(type));
        }
        return urb;
    }

    USB_CONFIGURATION_DESCRIPTOR config_{};
};

TEST_F(UsbTraceTest, SelectConfigurationStaysInsideTheUrb)
{
    // One byte short of 88: the printer must write a single message with the length and none of
    // the fields.
    auto lines = Print(UsbTraceSelectConfiguration, SelectConfiguration(87, 1, 1, 2));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Has(lines, "87")) << lines[0];

    // Five interfaces and forty pipes claimed, room for one of each: one interface, one pipe.
    lines = Print(UsbTraceSelectConfiguration, SelectConfiguration(88, 5, 40, 7));
    EXPECT_TRUE(Has(lines, "config bNumInterfaces 5"));
    EXPECT_TRUE(Has(lines, "if 0 pipe 0 PipeType 7 UNIDENTIFIED"));
    EXPECT_FALSE(Has(lines, "if 0 pipe 1 "));
    EXPECT_FALSE(Has(lines, "if 1 "));

    // A deconfiguration: the length is enough, there is no descriptor.
    auto urb = SelectConfiguration(88, 1, 1, 2);
    reinterpret_cast<struct _URB_SELECT_CONFIGURATION*>(urb.data())->ConfigurationDescriptor =
        nullptr;
    EXPECT_TRUE(Print(UsbTraceSelectConfiguration, urb).empty());
}

TEST_F(UsbTraceTest, SelectInterfaceBoundsItsPipes)
{
    std::vector<uint8_t> urb(80);
    auto* s = reinterpret_cast<struct _URB_SELECT_INTERFACE*>(urb.data());
    // The buffer has 80 bytes but the header claims 79. The header's length decides, so one
    // message is expected.
    s->Hdr.Length = 79;
    EXPECT_EQ(Print(UsbTraceSelectInterface, urb).size(), 1u);

    s->Hdr.Length = 80;
    // 48 bytes leave room for one pipe, so the count of 40 is printed as claimed but only pipe 0
    // is listed.
    s->Interface.Length = 48;
    s->Interface.NumberOfPipes = 40;
    ULONG seven = 7;
    std::memcpy(&s->Interface.Pipes[0].PipeType, &seven, sizeof(seven));
    auto lines = Print(UsbTraceSelectInterface, urb);
    EXPECT_TRUE(Has(lines, "NumberOfPipes 40"));
    // The same unknown type 7 reads INVALID here and UNIDENTIFIED in the select-configuration
    // trace, so the two printers cannot share one text.
    EXPECT_TRUE(Has(lines, "if 0 pipe 0 PipeType 7 INVALID"));
    EXPECT_FALSE(Has(lines, "pipe 1 "));

    // Thirty pipes claimed inside an 80-byte URB: only the one that is there.
    s->Interface.NumberOfPipes = 30;
    lines = Print(UsbTraceSelectInterface, urb);
    EXPECT_TRUE(Has(lines, "pipe 0 "));
    EXPECT_FALSE(Has(lines, "pipe 1 "));
}

TEST_F(UsbTraceTest, DescriptorTypesFunctionsAndIoctls)
{
    // The texts are matched letter for letter, fallback spelling included; 0x21 stands for a type
    // without a name of its own.
    struct Case {
        UCHAR type;
        const char* text;
    } cases[] = {{1, "USB_DEVICE_DESCRIPTOR_TYPE"},
                 {2, "USB_CONFIGURATION_DESCRIPTOR_TYPE"},
                 {3, "USB_STRING_DESCRIPTOR_TYPE"},
                 {0x21, "Unkown descriptor type"}};
    for (const Case& c : cases) {
        std::vector<uint8_t> urb(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        auto* d = reinterpret_cast<struct _URB_CONTROL_DESCRIPTOR_REQUEST*>(urb.data());
        d->Hdr.Length = USHORT(urb.size());
        d->Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        d->DescriptorType = c.type;
        EXPECT_TRUE(Has(Print(UsbTraceDescriptorType, urb), c.text)) << c.text;
    }

    std::vector<uint8_t> urb(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    auto* b = reinterpret_cast<struct _URB_BULK_OR_INTERRUPT_TRANSFER*>(urb.data());
    b->Hdr.Length = USHORT(urb.size());
    b->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    // Bit 0 is the IN direction and bit 1 allows short transfers, so 3 prints as "in 1 short-ok
    // 1".
    b->TransferFlags = 3;
    b->TransferBufferLength = 1021;
    EXPECT_TRUE(Has(Print(UsbTraceUrb, urb),
                    "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER in 1 short-ok 1 length 1021"));
    // A function code without a name must be printed as four hex digits.
    b->Hdr.Function = 0x0016;
    EXPECT_TRUE(Has(Print(UsbTraceUrb, urb), "URB function 0x0016"));
}

} // namespace

#include "support/WorldFixture.h"

namespace {

class UsbTraceWorld : public avqtest::WorldTest {};

// The stack's configuration selection, traced in a default run: the descriptor, both
// interfaces and their pipes.
TEST_F(UsbTraceWorld, DefaultRunTracesTheStacksConfigurationSelection)
{
    sim::World& w = MakeWorld({.seed = 1, .controllerJson = R"({"mode": "bootloader"})"});
    ASSERT_TRUE(w.RunDefaultScenario());
    std::string trace;
    for (const auto& e : w.Log().Entries())
        if (e.source == "trace")
            trace += e.text + "\n";
    // Each search starts at the beginning of the joined trace, so this proves that the lines are
    // present, not their order.
    for (const char* line : {"URB_FUNCTION_SELECT_CONFIGURATION", "config bNumInterfaces 2",
                             "if 0 Class 0xE0", "if 0 pipe 0 PipeType 3 UsbdPipeTypeInterrupt",
                             "if 1 Length", "PipeType 2 UsbdPipeTypeBulk"})
        EXPECT_NE(trace.find(line), std::string::npos) << line;
}

} // namespace
