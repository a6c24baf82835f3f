// The debug device interface on a filter device: a tool opens the raw child device's channels,
// owns the command channel beside the stack, and sends the debug I/O controls.
#include <gtest/gtest.h>

#include "sim/DebugTool.h"
#include "sim/HostTransport.h"
#include "sim/Script.h"
#include "sim/UsbDevice.h"
#include "support/WorldFixture.h"

#include <ntddk.h>
#include <wdf.h>
#include <kmhost/Files.h>

#include "DbgDevIfc.h"
#include "FilterExtension.h"

namespace {

using nlohmann::json;

// Plays the part of a debug tool against the filter driver in a simulated world whose registry
// enables the debug interface. Bring has to come first, since the other helpers work on the world
// it makes. Steps then plays JSON actions such as open, read, write and I/O control, and Tool
// returns what each named handle got back, with statuses as hex text. Where the tool's view is not
// enough, the tests look at the driver's own record through Dbg, at the packets the host stack
// captured and at the simulated USB device.
class DebugWorld : public avqtest::WorldTest {
  protected:
    bool Bring(const std::string& extraParameters = "")
    {
        sim::WorldOptions options;
        options.registryText =
            avqtest::RegText(avqtest::ParametersKeyLine() +
                             "\"EnableDebugDeviceInterface\"=dword:00000001\n" + extraParameters);
        sim::World& w = MakeWorld(options);
        // The order is fixed: the driver is loaded before a device is added, and the device is
        // started before the host stack initialises over it. The chain stops at the first stage
        // that fails.
        return w.LoadDriver() && w.AddDevice() && w.Start() && w.HostInit();
    }

    // Runs script steps (a JSON array) one after the other, then lets the world settle.
    bool Steps(const std::string& steps)
    {
        // The parser takes a whole script object, so the bare array is wrapped first. A false
        // result means a step could not be run. A request the driver refuses is no such failure:
        // its status is kept in the summary, which is why the tests can assert Steps and still
        // expect error codes.
        sim::Script s = sim::ParseScript("{\"steps\": " + steps + "}", "test", "");
        for (const sim::ScriptStep& step : s.steps)
            if (!W().RunStep(step))
                return false;
        return W().RunUntilIdle();
    }

    // Each call takes a new snapshot. A json value fetched before a later Steps call does not show
    // that call's results, so the tests fetch it again.
    json Tool() { return W().Summary()["debug"]; }
    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(W().Device()); }
    PDBG_DEVICE_IFC_DATA Dbg() { return static_cast<PDBG_DEVICE_IFC_DATA>(Ctx()->DbgDevice); }
};

// The names show how a channel is matched: case does not matter, and \cmdX opens while \cm does
// not, so \cmd is needed in full and a tail after it is tolerated.
TEST_F(DebugWorld, ChannelsOpenByTheirReferenceStringsAndOnlyForPrivilegedCallers)
{
    ASSERT_TRUE(Bring());
    ASSERT_TRUE(Steps(R"([
        {"at_ms": 0, "do": "dbg_open", "handle": "A", "channel": "CMD"},
        {"at_ms": 0, "do": "dbg_open", "handle": "U", "channel": "CMD", "privileged": false},
        {"at_ms": 0, "do": "dbg_open", "handle": "N", "channel": ""},
        {"at_ms": 0, "do": "dbg_open", "handle": "X", "channel": "", "name": "\\cmdX"},
        {"at_ms": 0, "do": "dbg_open", "handle": "L", "channel": "", "name": "\\acl"},
        {"at_ms": 0, "do": "dbg_open", "handle": "S", "channel": "", "name": "\\cm"},
        {"at_ms": 0, "do": "dbg_open", "handle": "Q", "channel": "", "name": "\\foo"},
        {"at_ms": 0, "do": "dbg_open", "handle": "I", "channel": "ISOC"}
    ])"));
    json t = Tool();
    EXPECT_EQ(t["A"]["open_status"], "0x00000000") << "upper-case reference string opens";
    EXPECT_EQ(t["U"]["open_status"], "0xC0000022") << "SYSTEM and Administrators only";
    EXPECT_EQ(t["N"]["open_status"], "0x00000000");
    EXPECT_EQ(t["X"]["open_status"], "0x00000000");
    EXPECT_EQ(t["L"]["open_status"], "0xC00000BB") << "no data channels on a filter";
    EXPECT_EQ(t["S"]["open_status"], "0xC000000D");
    EXPECT_EQ(t["Q"]["open_status"], "0xC000000D");
    EXPECT_EQ(t["I"]["open_status"], "0xC0000034") << "no ISOC interface on a filter";
    // A and X hold the first two command slots; N, opened without a name, takes none. C3, C4 and
    // C5 below fill the five slots, C6 is turned away, and closing C3 makes room for C7.
    EXPECT_EQ(Dbg()->CommandFiles[0] != nullptr, true);
    EXPECT_EQ(Dbg()->CommandFiles[1] != nullptr, true);

    // A handle without a name has no store; five command files at most.
    ASSERT_TRUE(Steps(R"([
        {"at_ms": 0, "do": "dbg_read", "handle": "N"},
        {"at_ms": 0, "do": "dbg_open", "handle": "C3", "channel": "CMD"},
        {"at_ms": 0, "do": "dbg_open", "handle": "C4", "channel": "CMD"},
        {"at_ms": 0, "do": "dbg_open", "handle": "C5", "channel": "CMD"},
        {"at_ms": 0, "do": "dbg_open", "handle": "C6", "channel": "CMD"},
        {"at_ms": 0, "do": "dbg_close", "handle": "C3"},
        {"at_ms": 0, "do": "dbg_open", "handle": "C7", "channel": "CMD"}
    ])"));
    t = Tool();
    EXPECT_EQ(t["N"]["reads"][0]["status"], "0xC0000001");
    EXPECT_EQ(t["C5"]["open_status"], "0x00000000");
    EXPECT_EQ(t["C6"]["open_status"], "0xC000009A") << "sixth command file";
    EXPECT_EQ(t["C7"]["open_status"], "0x00000000") << "a slot was freed";
    ASSERT_TRUE(W().Remove());
    EXPECT_TRUE(W().Unload());
    EXPECT_TRUE(W().ChecksHeld()) << ::testing::PrintToString(W().Failures());
}

TEST_F(DebugWorld, ToolOwnsTheCommandChannelBesideTheStack)
{
    ASSERT_TRUE(Bring());
    // All steps fall at the same time, so three commands compete for one channel. A's first read
    // is posted before its write, so the reply completes a waiting read. B has no read posted,
    // which sends its reply to the store.
    ASSERT_TRUE(Steps(R"([
        {"at_ms": 0, "do": "dbg_open", "handle": "A", "channel": "CMD"},
        {"at_ms": 0, "do": "dbg_open", "handle": "B", "channel": "CMD"},
        {"at_ms": 0, "do": "dbg_read", "handle": "A", "count": 1},
        {"at_ms": 0, "do": "dbg_read", "handle": "A", "count": 1},
        {"at_ms": 0, "do": "dbg_write", "handle": "A", "hex": "14 0c 00"},
        {"at_ms": 0, "do": "dbg_write", "handle": "B", "hex": "23 0c 00"},
        {"at_ms": 0, "do": "host_command", "hex": "03 10 00"}
    ])"));
    json t = Tool();
    ASSERT_EQ(t["A"]["reads"].size(), 2u);
    EXPECT_EQ(t["A"]["reads"][1]["status"], "0xC0000010") << "second read while one waits";
    // The data is hex text with three characters for each byte, so byte n starts at offset 3n. The
    // event code 0e is at offset 0, and the opcode, bytes 3 and 4, is the five characters from
    // offset 9: "14 0c" is 0x0C14, low byte first.
    std::string reply = t["A"]["reads"][0]["data"];
    EXPECT_EQ(reply.substr(0, 2), "0e");
    EXPECT_EQ(reply.substr(9, 5), "14 0c") << reply;
    EXPECT_EQ(t["A"]["writes"][0]["status"], "0x00000000");
    // B's command waited for A's reply and went next; its reply sits in B's store.
    EXPECT_EQ(t["B"]["writes"][0]["status"], "0x00000000");
    ASSERT_TRUE(Steps(R"([{"at_ms": 0, "do": "dbg_read", "handle": "B"}])"));
    t = Tool();
    std::string bReply = t["B"]["reads"][0]["data"];
    EXPECT_EQ(bReply.substr(9, 5), "23 0c") << t["B"].dump();
    // The stack's own command went on, and the stack saw the tool's replies only as credits.
    json host = W().Summary()["host"];
    bool hostGotFeatures = false, hostSawToolOpcode = false;
    for (const auto& e : W().HostCapture().Packets()) {
        // Only Command Complete events going up to the host matter here. The length test comes
        // before the indexing because the opcode is read from bytes 3 and 4.
        if (e.direction != sim::Direction::ControllerToHost || e.data.size() < 5 ||
            e.data[0] != 0x0E)
            continue;
        uint16_t op = uint16_t(e.data[3] | (e.data[4] << 8));
        hostGotFeatures |= op == 0x1003;
        if (op == 0x0C14 || op == 0x0C23) {
            hostSawToolOpcode = true;
            ADD_FAILURE() << "the stack saw " << sim::ToHex(e.data) << " at " << e.time;
        }
    }
    // Without this check a host that received nothing at all would also pass the next one.
    EXPECT_TRUE(hostGotFeatures);
    EXPECT_FALSE(hostSawToolOpcode);
    // With every reply in, no owner may be left; a stale one would hold back the next command.
    EXPECT_FALSE(DbgDevIfcIsCommandPending(Dbg()));
    ASSERT_TRUE(W().Remove());
    EXPECT_TRUE(W().Unload());
    EXPECT_TRUE(W().ChecksHeld()) << ::testing::PrintToString(W().Failures());
}

TEST_F(DebugWorld, OwnershipEndsAfterAFailedTransferAndAfterASilentController)
{
    ASSERT_TRUE(Bring());
    sim::TransferFault fault;
    fault.pipe = sim::PipeKind::Control;
    // The fault matches the opcode of the first write only, "14 0c", so the second command reaches
    // the controller undisturbed.
    fault.opcode = 0x0C14;
    W().Usb().AddFault(fault);
    // The silent reply is set up here but plays no part until 0x1009 is written in the second
    // half. It applies once.
    ASSERT_TRUE(Steps(R"([
        {"at_ms": 0, "do": "controller", "replies": {"0x1009": {"silent": true, "times": 1}}},
        {"at_ms": 0, "do": "dbg_open", "handle": "A", "channel": "CMD"},
        {"at_ms": 0, "do": "dbg_write", "handle": "A", "hex": "14 0c 00"},
        {"at_ms": 0, "do": "dbg_write", "handle": "A", "hex": "01 10 00"},
        {"at_ms": 0, "do": "dbg_read", "handle": "A"}
    ])"));
    json t = Tool();
    EXPECT_NE(t["A"]["writes"][0]["status"], "0x00000000") << "the transfer failed";
    ASSERT_EQ(t["A"]["reads"].size(), 1u) << "the next command was not blocked";
    EXPECT_EQ(std::string(t["A"]["reads"][0]["data"]).substr(9, 5), "01 10");

    // The controller never answers: the owner lets go after the time-out.
    ASSERT_TRUE(Steps(R"([
        {"at_ms": 0, "do": "dbg_write", "handle": "A", "hex": "09 10 00"},
        {"at_ms": 0, "do": "dbg_write", "handle": "A", "hex": "02 10 00"},
        {"at_ms": 0, "do": "dbg_read", "handle": "A"}
    ])"));
    t = Tool();
    ASSERT_EQ(t["A"]["reads"].size(), 2u);
    // A handle's reads pile up over Steps calls, so index 1 is the new one. Its opcode is 0x1002,
    // which shows that the command behind the unanswered 0x1009 was sent in the end.
    EXPECT_EQ(std::string(t["A"]["reads"][1]["data"]).substr(9, 5), "02 10");
    EXPECT_FALSE(DbgDevIfcIsCommandPending(Dbg()));
    ASSERT_TRUE(W().Remove());
    EXPECT_TRUE(W().Unload());
    EXPECT_TRUE(W().ChecksHeld()) << ::testing::PrintToString(W().Failures());
}

// A command whose transfer never completes stays with the driver until the tool lets go: its
// close cancels it (as the tool's exit would), so the child's removal does not wait for good.
TEST_F(DebugWorld, ACommandThatNeverCompletesEndsWhenTheToolCloses)
{
    // Each pass brings up a new world. With closeFirst false the handle is still open at removal,
    // so Remove itself has to get past the outstanding transfer.
    for (bool closeFirst : {true, false}) {
        SCOPED_TRACE(closeFirst ? "closed before the removal" : "open at the removal");
        ASSERT_TRUE(Bring());
        sim::TransferFault fault;
        fault.pipe = sim::PipeKind::Control;
        fault.opcode = 0x0C23;
        // Unlike a failed transfer, this one never reports back, so ownership cannot end through
        // its completion.
        fault.action = sim::TransferFault::Action::NoCompletion;
        W().Usb().AddFault(fault);
        ASSERT_TRUE(Steps(R"([
            {"at_ms": 0, "do": "dbg_open", "handle": "A", "channel": "CMD"},
            {"at_ms": 0, "do": "dbg_write", "handle": "A", "hex": "23 0c 00"},
            {"at_ms": 0, "do": "dbg_write", "handle": "A", "hex": "14 0c 00"}
        ])"));
        // Proves the set-up: if the write had already completed, the rest of the pass would show
        // nothing about cancelling.
        EXPECT_EQ(Tool()["A"]["writes"][0]["status"], "pending") << "still with the driver";
        if (closeFirst) {
            ASSERT_TRUE(Steps(R"([{"at_ms": 0, "do": "dbg_close", "handle": "A"}])"));
        }
        ASSERT_TRUE(W().Remove());
        EXPECT_TRUE(W().Unload());
        EXPECT_TRUE(W().ChecksHeld()) << ::testing::PrintToString(W().Failures());
    }
}

TEST_F(DebugWorld, EachIoControlWithGoodAndBadInput)
{
    ASSERT_TRUE(Bring());
    // The input is hex text and the output is the size of the caller's buffer in bytes. The
    // information field is the byte count the request reports, 0 for every refused case in the
    // table.
    struct Case {
        const char* name;
        uint32_t code;
        const char* input;
        uint32_t output;
        const char* status;
        uint64_t information;
    };
    // Inputs are 32-bit values, low byte first, so "05000000" is 5. Sizes are tried on both sides
    // of the limit: the platform config fills 241 bytes of a 300-byte buffer and is refused at
    // 240. The last case flips bit 16 of the code, turning device type 0x22 into 0x23. Reset type
    // 1 is left out because it really resets the device, and is tried on its own further down.
    const Case cases[] = {
        {"version", IOCTL_DBGIFC_GET_VERSION, "", 4, "0x00000000", 4},
        {"version, short buffer", IOCTL_DBGIFC_GET_VERSION, "", 2, "0xC000000D", 0},
        {"platform config", IOCTL_DBGIFC_GET_PLATFORM_CONFIG, "", 300, "0x00000000", 241},
        {"platform config, 240", IOCTL_DBGIFC_GET_PLATFORM_CONFIG, "", 240, "0xC000000D", 0},
        {"reset 0", IOCTL_DBGIFC_TRIGGER_RESET, "00000000", 0, "0xC0000002", 0},
        {"reset 5", IOCTL_DBGIFC_TRIGGER_RESET, "05000000", 0, "0xC000000D", 0},
        {"reset, no input", IOCTL_DBGIFC_TRIGGER_RESET, "", 0, "0xC000000D", 0},
        {"reset 2, no peer", IOCTL_DBGIFC_TRIGGER_RESET, "02000000", 0, "0xC00000BB", 0},
        {"wait without test firmware", IOCTL_DBGIFC_WAIT_NOTIFICATION, "", 0, "0xC00000BB", 0},
        {"reset method 3", IOCTL_DBGIFC_SET_RESET_METHOD, "03000000", 0, "0xC000000D", 0},
        {"reset method, short", IOCTL_DBGIFC_SET_RESET_METHOD, "0100", 0, "0xC000000D", 0},
        {"get reset method", IOCTL_DBGIFC_GET_RESET_METHOD, "", 4, "0x00000000", 4},
        {"get reset method, short", IOCTL_DBGIFC_GET_RESET_METHOD, "", 3, "0xC000000D", 0},
        {"unknown code", 0x223968, "", 16, "0xC00000BB", 0},
        {"unknown device type", 0x00223940 ^ 0x00010000, "", 16, "0xC00000BB", 0},
    };
    std::string steps =
        "[{\"at_ms\": 0, \"do\": \"dbg_open\", \"handle\": \"N\", \"channel\": \"\"}";
    for (const Case& c : cases)
        steps += ",{\"at_ms\": 0, \"do\": \"dbg_ioctl\", \"handle\": \"N\", \"code\": " +
                 std::to_string(c.code) + ", \"hex\": \"" + c.input +
                 "\", \"output_size\": " + std::to_string(c.output) + "}";
    steps += "]";
    ASSERT_TRUE(Steps(steps));
    json ioctls = Tool()["N"]["ioctls"];
    // Results are matched to cases by position, so a missing or extra one would shift all that
    // follow.
    ASSERT_EQ(ioctls.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(ioctls[i]["status"], cases[i].status);
        EXPECT_EQ(ioctls[i]["information"], cases[i].information);
    }
    EXPECT_EQ(ioctls[0]["data"], "01 00 00 00");

    // The device reset from the tool runs at PASSIVE_LEVEL in a work item.
    size_t before = W().Usb().ResetCalls().size();
    ASSERT_TRUE(Steps(R"([
        {"at_ms": 0, "do": "dbg_ioctl", "handle": "N", "code": "0x223940", "hex": "01000000"}
    ])"));
    ioctls = Tool()["N"]["ioctls"];
    EXPECT_EQ(ioctls.back()["status"], "0x00000000");
    ASSERT_GT(W().Usb().ResetCalls().size(), before);
    ASSERT_TRUE(W().RunUntilIdle());
    // The transfers the reset failed start no second reset: the recovery was marked under way.
    EXPECT_EQ(W().Usb().ResetCalls().size(), before + 1);
    EXPECT_EQ(W().Usb().ResetCalls()[before].irql, PASSIVE_LEVEL);
    EXPECT_EQ(W().Usb().ResetCalls()[before].type, PlatformLevelDeviceReset);
    EXPECT_TRUE(W().VerifierFindings().empty());
}

// A closed handle and one never opened give the same status. Refused requests are still recorded
// under the handle's name, which is why Z has an entry to read.
TEST_F(DebugWorld, ClosedAndUnknownHandlesAreRefused)
{
    ASSERT_TRUE(Bring());
    ASSERT_TRUE(Steps(R"([
        {"at_ms": 0, "do": "dbg_open", "handle": "A", "channel": "CMD"},
        {"at_ms": 0, "do": "dbg_close", "handle": "A"},
        {"at_ms": 0, "do": "dbg_write", "handle": "A", "hex": "03 0c 00"},
        {"at_ms": 0, "do": "dbg_ioctl", "handle": "A", "code": "0x223944", "output_size": 4},
        {"at_ms": 0, "do": "dbg_read", "handle": "Z"}
    ])"));
    json t = Tool();
    EXPECT_EQ(t["A"]["writes"][0]["status"], "0xC0000008");
    EXPECT_EQ(t["A"]["ioctls"][0]["status"], "0xC0000008");
    EXPECT_EQ(t["Z"]["reads"][0]["status"], "0xC0000008");
}

} // namespace
