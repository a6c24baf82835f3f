// How D0 entry turns failures into its result: invalid image data never becomes success, a
// hardware error or a vanished device asks for recovery or (with recovery off) fails the device
// for good, and a secure-send reply too short to hold its status is not read.
#include "support/BringUpWorld.h"

#include <filesystem>
#include <fstream>

#include <kmhost/Pnp.h>

#include "AvqStatus.h"

using namespace bringup;

namespace {

const fwgen::Image& ImageNamed(const char* name)
{
    for (const fwgen::Image& i : fwgen::Images())
        if (std::string(i.name) == name)
            return i;
    throw std::runtime_error(name);
}

// A C:\ tree with one single image file for the variant.
class DiskImage {
  public:
    explicit DiskImage(const std::vector<uint8_t>& bytes, const fwgen::Image& img)
    {
        namespace fs = std::filesystem;
        root_ = fs::temp_directory_path() / ("avq-bringup-img-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::path folder = root_ / "Program Files" / "Arvex" / "Bluetooth";
        fs::create_directories(folder);
        std::ofstream(folder / fwgen::ImageFileName(img), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    }
    ~DiskImage() { std::filesystem::remove_all(root_); }
    std::string Root() const { return root_.string(); }

  private:
    std::filesystem::path root_;
};

// The last data record runs past the end of the image: the loader reports a format error in
// the middle of the stream. The vendor reset follows and the power-up fails; it used to go on
// with the version read and succeed.
TEST_F(BringUpWorld, InvalidImageDataFailsThePowerUp)
{
    const fwgen::Image& img = ImageNamed("sfi_TERNA_A0");
    std::vector<uint8_t> bytes = fwgen::BuildImage(img);
    bytes.resize(bytes.size() - 2);
    DiskImage disk(bytes, img);
    for (bool recoveryOff : {false, true}) {
        SCOPED_TRACE(recoveryOff ? "recovery off" : "recovery on");
        Make(ControllerJson("TERNA_A0", "bootloader"),
             {{"WevSupport", 1}, {"CustomFw", 1}, {"DisableRecovery", recoveryOff ? 1u : 0u}}, {},
             disk.Root());
        EXPECT_FALSE(w->Start());
        EXPECT_EQ(EventLogCount(0xC006073C, "FW Download failed - Invalid FW Data"), 1u);
        EXPECT_EQ(Fw().Boots(), 0);
        EXPECT_EQ(Fw().BootloaderResets(), 1); // the vendor reset after the bad stream
        EXPECT_EQ(Sent(0xFE24), 0u);           // nothing of a successful bring-up follows
        EXPECT_EQ(w->Node()->Failed(), recoveryOff);
    }
}

// A Hardware Error met while the ON command waits, and a device that vanishes under it.
TEST_F(BringUpWorld, HardwareErrorAndVanishedDeviceAtPowerOn)
{
    struct Case {
        const char* name;
        bool vanish;
        uint8_t hardwareCode;
        bool recoveryOff;
    } cases[] = {
        {"hardware error 0x05, recovery on", false, 0x05, false},
        {"hardware error 0x05, recovery off", false, 0x05, true},
        {"device gone, recovery on", true, 0, false},
        {"device gone, recovery off", true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(ControllerJson("FENWRIK_A0", "bootloader"),
             {{"WevSupport", 1}, {"DisableRecovery", c.recoveryOff ? 1u : 0u}});
        if (c.vanish) {
            sim::TransferFault gone;
            gone.pipe = sim::PipeKind::Control;
            gone.opcode = 0xFC0B;
            gone.status = STATUS_NO_SUCH_DEVICE;
            gone.usbd = USBD_STATUS_DEV_NOT_RESPONDING;
            w->Usb().AddFault(gone);
        } else {
            sim::ReplyOverride error;
            error.silent = true;
            error.times = 1;
            error.before = {{0x10, 0x01, c.hardwareCode}};
            Controller().ReplyWith(0xFC0B, error);
        }
        bool started = w->Start();
        if (c.recoveryOff) {
            // Every failed power-up fails the device for good while recovery is off.
            EXPECT_FALSE(started);
            EXPECT_TRUE(w->Node()->Failed());
        } else {
            // Handed to the recovery: the reason is recorded, the power-up succeeds (a vanished
            // device waits for the peer's product reset) and the device is not failed.
            EXPECT_FALSE(w->Node()->Failed());
            EXPECT_TRUE(started);
            if (c.vanish) {
                EXPECT_EQ(Ctx()->ResetPending, 1);
                EXPECT_EQ(Ctx()->ProductResetCapabilityRegistered, 1);
            }
        }
    }
}

// In reply mode a secure-send reply of five bytes has no status byte to read: the download
// fails as an unknown error and is tried again.
TEST_F(BringUpWorld, ShortSecureSendReplyIsNotRead)
{
    Make(ControllerJson("TERNA_A0", "bootloader",
                        "\"replies\":{\"0xFC09\":{\"event\":\"0e 03 01 09 fc\",\"times\":1}}"),
         {{"WevSupport", 1}, {"CceEnable", 1}});
    EXPECT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());
    EXPECT_EQ(EventLogCount(0xC006073C, "FW Download failed - Unknown Error"), 1u);
    EXPECT_EQ(Fw().Boots(), 1);
}

// Two switches keep D0 entry off the wire: "SetBootloaderMode" (success) and a recovery counter
// that reached four restarts (failure, and the record is cleared for the next power-up).
TEST_F(BringUpWorld, PowerUpsThatSendNothing)
{
    struct Case {
        const char* name;
        bool started;
    } cases[] = {{"SetBootloaderMode", true}, {"LastRecoveryCounter", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(ControllerJson("FENWRIK_A0", "bootloader"), {{"WevSupport", 1}},
             {{c.name, std::string(c.name) == "LastRecoveryCounter" ? 4u : 1u}});
        EXPECT_EQ(w->Start(), c.started);
        EXPECT_TRUE(Controller().CommandsReceived().empty());
        EXPECT_EQ(Controller().Mode(), sim::ControllerMode::Bootloader);
        EXPECT_EQ(Ctx()->DbgInterfaceActive, 1);
    }
}

// The ON command goes unanswered: its read time-out becomes 0xC006000E and the FIPS check runs.
// With recovery off it fails the device at once; with recovery on it reads the version first.
TEST_F(BringUpWorld, UnansweredOnCommand)
{
    for (bool recoveryOff : {true, false}) {
        SCOPED_TRACE(recoveryOff ? "recovery off" : "recovery on");
        Make(ControllerJson("FENWRIK_A0", "bootloader"),
             {{"WevSupport", 1}, {"DisableRecovery", recoveryOff ? 1u : 0u}});
        sim::ReplyOverride silent;
        silent.silent = true;
        silent.times = 1;
        Controller().ReplyWith(0xFC0B, silent);
        EXPECT_FALSE(w->Start());
        std::vector<uint16_t> ops = OpcodesSince(0);
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(ops[0], 0xFC0B);
        if (recoveryOff) {
            EXPECT_EQ(ops.size(), 1u);
            EXPECT_TRUE(w->Node()->Failed());
        } else {
            ASSERT_GE(ops.size(), 2u);
            EXPECT_EQ(ops[1], 0xFC05);
        }
    }
}

} // namespace
