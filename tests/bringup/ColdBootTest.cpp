// Power-up from the bootloader and back: the cold boot in reply and streamed mode, the
// post-download sequence, re-entries with up-to-date firmware, resumes, the image sources on
// disk, and the failures of a download.
#include "support/BringUpWorld.h"

#include <filesystem>
#include <fstream>

#include <kmhost/Pnp.h>

#include "AvqStatus.h"
#include "sim/BringUpStats.h"
#include "DriverContext.h"

using namespace bringup;

namespace {

constexpr uint16_t kOnOff = 0xFC0B;
constexpr uint16_t kReadVersion = 0xFC05;
constexpr uint16_t kVendorReset = 0xFC01;
constexpr uint16_t kDriverVersion = 0xFE24;
constexpr uint16_t kDdcWrite = 0xFC8B;
constexpr uint16_t kHciReset = 0x0C03;

class ColdBoot : public BringUpWorld, public ::testing::WithParamInterface<bool> {};

// Reply mode (CceEnable 1) answers each secure-send command on bulk-IN; streamed mode first
// writes the pre-download DDC entry and gets no reply per command.
TEST_P(ColdBoot, FromBootloaderToHostTraffic)
{
    const bool replyMode = GetParam();
    Make(ControllerJson("FENWRIK_A0", "bootloader"),
         {{"WevSupport", 1}, {"CceEnable", replyMode ? 1u : 0u}});
    ASSERT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());

    EXPECT_EQ(Controller().Mode(), sim::ControllerMode::Operational);
    EXPECT_EQ(Fw().Downloads(), 1);
    EXPECT_EQ(Fw().Boots(), 1);
    EXPECT_EQ(Fw().BuildId(), fwgen::FindVariant("FENWRIK_A0")->buildId);

    size_t fragments = Transfers(sim::PipeKind::BulkOut);
    EXPECT_GT(fragments, 10u);
    EXPECT_EQ(Transfers(sim::PipeKind::BulkIn, true), replyMode ? fragments : 0u);

    // ON, version, (pre-write), boot, version again, driver version, version: in that order.
    std::vector<uint16_t> ops = OpcodesSince(0);
    ASSERT_GE(ops.size(), 5u);
    EXPECT_EQ(ops[0], kOnOff);
    EXPECT_EQ(ops[1], kReadVersion);
    size_t i = 2;
    if (!replyMode) {
        EXPECT_EQ(ops[i++], kDdcWrite);
    }
    EXPECT_EQ(ops[i++], kVendorReset); // the boot command
    auto dv = std::find(ops.begin(), ops.end(), kDriverVersion);
    ASSERT_NE(dv, ops.end());

    // The controller keeps the running driver's record.
    PAVQUSB_DRIVER_EXTENSION drv = GetDriverExtension(w->Driver()->Handle());
    ASSERT_EQ(Fw().DriverVersion().size(), sizeof(DRIVER_VERSION_RECORD));
    EXPECT_EQ(0, std::memcmp(Fw().DriverVersion().data(), &drv->CurrentDriverVersion,
                             sizeof(DRIVER_VERSION_RECORD)));

    EXPECT_EQ(EventLogCount(0x40060726, "VER"), 1u);
    EXPECT_EQ(EtwCount(52021), 1u);
    EXPECT_EQ(Ctx()->DbgInterfaceActive, 1);

    // Where the D0 entry's time went. The download's bus time is within 10% of the full-speed
    // bulk limit for the image's bytes: 19 packets of 64 bytes per 1 ms frame.
    sim::D0EntryStats stats =
        sim::MeasureD0Entries(kmhost::Sink().Traces(), w->Usb(), kmhost::Sched().Waits());
    EXPECT_EQ(stats.count, 1);
    size_t imageBytes = 0;
    for (const sim::UrbRecord& u : w->Usb().Urbs()) {
        if (u.pipe == sim::PipeKind::BulkOut && u.time >= stats.lastBegin &&
            u.time <= stats.lastEnd && u.transferred > 4)
            imageBytes += u.transferred - 4; // less the command header and the fragment type
    }
    double limitUs = double(imageBytes) / (19.0 * 64.0) * 1000.0;
    double downloadUs = double(stats.busByPipe["bulk-out"]) / 10.0;
    EXPECT_NEAR(downloadUs, limitUs, limitUs * 0.10) << imageBytes << " image bytes";
    RecordProperty("image_bytes", int(imageBytes));
    RecordProperty("download_bus_us", int(downloadUs));
    RecordProperty("full_speed_limit_us", int(limitUs));
    EXPECT_GE(stats.deviceBusy, 30 * 10000); // the firmware's boot at least
    EXPECT_GT(stats.prescribedWait, 0);      // the platform-reset wait
    EXPECT_GT(stats.DriverIdle(), 0);
    EXPECT_GE(stats.accounted, std::max({stats.busBusy, stats.deviceBusy, stats.prescribedWait}));
    EXPECT_LE(stats.accounted, stats.busBusy + stats.deviceBusy + stats.prescribedWait);

    ASSERT_TRUE(w->HostInit()) << ::testing::PrintToString(w->Failures());
    ASSERT_TRUE(w->PowerDown());
    ASSERT_TRUE(w->Remove());
    ASSERT_TRUE(w->Unload()) << ::testing::PrintToString(w->VerifierFindings());
    EXPECT_TRUE(w->ChecksHeld()) << ::testing::PrintToString(w->Failures());
}

INSTANTIATE_TEST_SUITE_P(ReplyAndStreamed, ColdBoot, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Reply" : "Streamed"; });

class ReEntry : public BringUpWorld {
  protected:
    void BootOnce()
    {
        Make(ControllerJson("FENWRIK_A0", "bootloader"));
        ASSERT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());
        ASSERT_EQ(Fw().Boots(), 1);
    }
};

// A D3Final entry with firmware and driver record up to date: no reset, no download.
TEST_F(ReEntry, D3FinalWithUpToDateFirmwareDownloadsNothing)
{
    BootOnce();
    size_t before = Controller().CommandsReceived().size();
    ASSERT_TRUE(w->StopStart()) << ::testing::PrintToString(w->Failures());

    EXPECT_EQ(Fw().Boots(), 1);
    EXPECT_EQ(Fw().BootloaderResets(), 0);
    std::vector<uint16_t> ops = OpcodesSince(before);
    // D0 exit's HCI_Reset, then D0 entry: ON and the version, no driver version (nothing changed).
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops[0], kHciReset);
    EXPECT_NE(std::find(ops.begin(), ops.end(), kOnOff), ops.end());
    EXPECT_EQ(std::count(ops.begin(), ops.end(), kDriverVersion), 0);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), kVendorReset), 0);
}

// The update decision at a D3Final entry: a different build or driver record resets the
// controller to its bootloader and downloads again; damaged metadata does too while recovery
// is allowed.
TEST_F(ReEntry, D3FinalUpdateDecision)
{
    struct Case {
        const char* name;
        std::function<void(sim::FirmwareModel&)> change;
        int boots;
        size_t invalidMetaData;
    };
    const std::vector<Case> cases = {
        {"new image build", [](sim::FirmwareModel& f) { f.SetBuildId(0x11111111); }, 2, 0},
        {"other driver record",
         [](sim::FirmwareModel& f) {
             sim::Bytes r = f.DriverVersion();
             r[0] ^= 0xFF;
             f.SetDriverVersion(r);
         },
         2, 0},
        {"record of 5 bytes", [](sim::FirmwareModel& f) { f.SetDriverVersion(sim::Bytes(5, 1)); },
         2, 1},
        {"unchanged", [](sim::FirmwareModel&) {}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootOnce();
        c.change(Fw());
        ASSERT_TRUE(w->StopStart()) << ::testing::PrintToString(w->Failures());
        EXPECT_EQ(Fw().Boots(), c.boots);
        EXPECT_EQ(Fw().BootloaderResets(), c.boots == 2 ? 1 : 0);
        EXPECT_EQ(EventLogCount(0xC006073E, "Invalid Meta Data"), c.invalidMetaData);
        EXPECT_EQ(Controller().Mode(), sim::ControllerMode::Operational);
    }
}

// Resumes: D2 with Sleep and D3 run the full bring-up without a reset to the bootloader, even
// when an update is due; D2 without a system transition only runs the tail.
TEST_F(ReEntry, ResumesFromD2AndD3)
{
    BootOnce();
    PAVQUSB_DRIVER_EXTENSION drv = GetDriverExtension(w->Driver()->Handle());
    struct Case {
        DEVICE_POWER_STATE from;
        POWER_ACTION action;
        bool full;
    };
    for (Case c :
         {Case{PowerDeviceD2, PowerActionSleep, true}, Case{PowerDeviceD2, PowerActionNone, false},
          Case{PowerDeviceD3, PowerActionHibernate, true}}) {
        SCOPED_TRACE(int(c.from) * 10 + int(c.action));
        // An update is due: the driver record differs.
        sim::Bytes r(reinterpret_cast<const uint8_t*>(&drv->CurrentDriverVersion),
                     reinterpret_cast<const uint8_t*>(&drv->CurrentDriverVersion) + 23);
        r[1] ^= 0x5A;
        Fw().SetDriverVersion(r);
        size_t before = Controller().CommandsReceived().size();
        ASSERT_TRUE(w->PowerDown(0, c.from, c.action));
        size_t afterExit = Controller().CommandsReceived().size();
        ASSERT_TRUE(PowerUpWith(c.action)) << ::testing::PrintToString(w->Failures());
        std::vector<uint16_t> entry = OpcodesSince(afterExit);
        EXPECT_EQ(std::count(entry.begin(), entry.end(), kOnOff), c.full ? 1 : 0);
        EXPECT_EQ(std::count(entry.begin(), entry.end(), kVendorReset), 0);
        EXPECT_EQ(std::count(entry.begin(), entry.end(), kDriverVersion), c.full ? 1 : 0);
        // D2 sends nothing on the way down.
        if (c.from == PowerDeviceD2) {
            EXPECT_EQ(afterExit, before);
        }
    }
    EXPECT_EQ(Fw().Boots(), 1);
}

// A rejected image: validation failure, 2 s wait, next attempt; three attempts then failure.
// With recovery off the loop ends at once and the power-up goes on.
TEST_F(BringUpWorld, RejectedImageRetriedThenFailed)
{
    for (bool recoveryOff : {false, true}) {
        SCOPED_TRACE(recoveryOff ? "recovery off" : "recovery on");
        Make(ControllerJson("TERNA_A0", "bootloader", "\"firmware\":{\"reject_images\":3}"),
             {{"WevSupport", 1}, {"DisableRecovery", recoveryOff ? 1u : 0u}});
        int64_t start = w->Now();
        bool started = w->Start();
        EXPECT_EQ(EventLogCount(0xC006073B, "FW Validation failed"), recoveryOff ? 1u : 3u);
        EXPECT_EQ(EtwCount(54021), recoveryOff ? 1u : 3u);
        EXPECT_EQ(Fw().Boots(), 0);
        if (recoveryOff) {
            EXPECT_TRUE(started);
            EXPECT_EQ(Fw().Downloads(), 1);
        } else {
            EXPECT_FALSE(started);
            EXPECT_EQ(Fw().Downloads(), 3);
            // A wait of 2 s after every attempt: a TLV controller gets the short wait, not 8 s.
            EXPECT_GE(w->Now() - start, 3 * 2000 * 10000LL);
            EXPECT_LT(w->Now() - start, (3 * 2000 + 1000) * 10000LL);
            EXPECT_FALSE(w->Node()->Failed());
        }
    }
}

// No image for the controller: 0xC0060009, one attempt, the device failed without restart.
TEST_F(BringUpWorld, MissingImageFailsTheDevice)
{
    sim::Bytes reply =
        fwgen::BuildVersionReply(*fwgen::FindVariant("FENWRIK_A0"), fwgen::Mode::Bootloader);
    reply[6 + 2] ^= 0x05; // hardware id A 0x915: no image for this controller
    std::string json =
        "{\"mode\":\"bootloader\",\"version_reply\":{\"bootloader\":\"" + HexOf(reply) + "\"}}";
    Make(json);
    EXPECT_FALSE(w->Start());
    EXPECT_EQ(EventLogCount(0xC006073C, "FW Download failed - FW Not Found"), 1u);
    EXPECT_TRUE(w->Node()->Failed());
    EXPECT_EQ(Transfers(sim::PipeKind::BulkOut), 0u);
    EXPECT_EQ(Sent(kVendorReset), 0u);
}

// A Hardware Error in the middle of the download: the result read fails, which this controller
// reports as lockdown. With recovery on the device is restarted (recovery reset, the controller
// leaves the bus and comes back) and the new devnode boots it; with recovery off the device is
// failed without restart and the Hardware Error is kept for the stack.
TEST_F(BringUpWorld, HardwareErrorDuringDownload)
{
    for (bool recoveryOff : {false, true}) {
        SCOPED_TRACE(recoveryOff ? "recovery off" : "recovery on");
        Make(ControllerJson("FENWRIK_A0", "bootloader",
                            "\"firmware\":{\"hardware_error_after_fragments\":5}"),
             {{"WevSupport", 1}, {"DisableRecovery", recoveryOff ? 1u : 0u}});
        bool started = w->Start();
        EXPECT_EQ(EventLogCount(0xC006073C, "FW Download failed - Lockdown"), 1u);
        EXPECT_EQ(EtwCount(54022), 1u);
        if (recoveryOff) {
            EXPECT_FALSE(started);
            EXPECT_TRUE(w->Node()->Failed());
            EXPECT_EQ(Fw().Boots(), 0);
            EXPECT_EQ(Ctx()->LastHardwareErrorCode, 0x13);
            EXPECT_GE(WdfCollectionGetCount(Ctx()->PendingEvents), 1u);
        } else {
            EXPECT_EQ(Fw().RecoveryResets(), 1);
            EXPECT_EQ(Fw().Boots(), 1);
            EXPECT_EQ(Controller().Mode(), sim::ControllerMode::Operational);
        }
    }
}

// Images from disk (CustomFw): the install folder's container is searched before the single
// file; a damaged single file is used (and rejected) only when no container holds the image.
TEST_F(BringUpWorld, ImageFromContainerBeforeSingleFile)
{
    const fwgen::Image* img = nullptr;
    for (const fwgen::Image& i : fwgen::Images())
        if (std::string(i.name) == "sfi_TERNA_A0")
            img = &i;
    ASSERT_NE(img, nullptr);

    for (bool withContainer : {true, false}) {
        SCOPED_TRACE(withContainer ? "container and damaged single file" : "damaged single file");
        namespace fs = std::filesystem;
        fs::path root = fs::temp_directory_path() /
                        ("avq-bringup-" + std::to_string(::getpid()) + (withContainer ? "c" : "s"));
        fs::path folder = root / "Program Files" / "Arvex" / "Bluetooth";
        fs::remove_all(root);
        fs::create_directories(folder);
        std::vector<uint8_t> damaged = fwgen::BuildImage(*img);
        damaged[damaged.size() - 10] ^= 0xFF;
        std::ofstream(folder / fwgen::ImageFileName(*img), std::ios::binary)
            .write(reinterpret_cast<const char*>(damaged.data()), long(damaged.size()));
        if (withContainer) {
            std::vector<uint8_t> c = fwgen::BuildContainer({img});
            std::ofstream(folder / "avqfw.dat", std::ios::binary)
                .write(reinterpret_cast<const char*>(c.data()), long(c.size()));
        }
        Make(ControllerJson("TERNA_A0", "bootloader"),
             {{"WevSupport", 1}, {"CustomFw", 1}, {"DisableRecovery", 1}}, {}, root.string());
        EXPECT_TRUE(w->Start());
        EXPECT_EQ(Fw().Boots(), withContainer ? 1 : 0);
        EXPECT_EQ(EventLogCount(0xC006073B, "FW Validation failed"), withContainer ? 0u : 1u);
        w.reset();
        fs::remove_all(root);
    }
}

} // namespace
