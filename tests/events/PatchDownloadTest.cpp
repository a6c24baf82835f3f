// The legacy patch download on a ROM controller (HardwareVariant 7, patch bseq_MELVIX_B of
// level 5): the power-up's patch, and the download called again on the running device to
// see its status.
#include "support/BringUpWorld.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace bringup;

namespace {

// Opcodes looked for in the simulated controller's command log. One opcode both enters and leaves
// manufacturer mode, so a completed session shows 0xFC11 twice, around the commands sent inside
// it. 0x0C03 is the standard HCI Reset; the 0xFC.. values lie in the vendor-specific group.
constexpr uint16_t kManufacturerMode = 0xFC11;
constexpr uint16_t kPatchRecord = 0xFC2F;
constexpr uint16_t kMemoryPatch = 0xFC8E;
constexpr uint16_t kHciReset = 0x0C03;

// `firmware` is a run of JSON members without outer braces, such as "patch_level":3; when it is
// empty the whole "firmware" object is left out. Both version replies are always present and
// differ in one byte, 06 in the bootloader and 23 in operational mode.
std::string RomJson(const std::string& firmware = "", const std::string& mode = "operational")
{
    return R"({"mode":")" + mode +
           R"(","version_reply":{"bootloader":"0e0d0105fc00370710060e1d1a1200",)"
           R"("operational":"0e0d0105fc00370710230e1d1a1200"})" +
           (firmware.empty() ? std::string() : ",\"firmware\":{" + firmware + "}") + "}";
}

class RomPatch : public BringUpWorld {
  protected:
    // A failed ASSERT here returns from Up only, and the calling test runs on with the failure
    // recorded.
    void Up(const std::string& firmware = "")
    {
        Make(RomJson(firmware));
        ASSERT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());
        // The expected 0xFC11 entries and exits below rest on this flag being set for the
        // controller.
        ASSERT_EQ(Ctx()->ManufacturerModeNeeded, 1);
    }
    // Runs the download again on a driver thread with the controller's current version.
    NTSTATUS Download()
    {
        // No test expects STATUS_PENDING, so a download that never ran cannot pass for a result.
        NTSTATUS status = STATUS_PENDING;
        // Taken before the call, so that OpcodesSince(mark) shows this download's commands without
        // those of the power-up.
        mark = Controller().CommandsReceived().size();
        OnDriverThread([&] { status = FwDownloadPatch(w->Device(), 0); });
        return status;
    }
    size_t mark = 0;
};

TEST_F(RomPatch, ColdBootPatchesInManufacturerMode)
{
    Up();
    const sim::PatchState& p = Fw().Patch();
    EXPECT_EQ(p.level, 5);
    EXPECT_EQ(p.patchesApplied, 1);
    EXPECT_FALSE(p.manufacturerMode);
    EXPECT_EQ(p.manufacturerEntries, 1);
    EXPECT_EQ(p.manufacturerExits, 1);
    EXPECT_EQ(p.lastExitVariant, 2); // the exit after a patch
    EXPECT_EQ(p.memoryPatches, 0);
    std::vector<uint16_t> ops = OpcodesSince(0);
    auto enter = std::find(ops.begin(), ops.end(), kManufacturerMode);
    ASSERT_NE(enter, ops.end());
    // From level 0 the patch records follow the entry directly, with no memory patches or reset
    // between.
    EXPECT_EQ(*(enter + 1), kPatchRecord);

    // The level survives a soft reset and the next download has nothing to do.
    EXPECT_EQ(Download(), STATUS_SUCCESS);
    // Level 5 already matches the image, so not even manufacturer mode is entered.
    EXPECT_TRUE(OpcodesSince(mark).empty());
}

TEST_F(RomPatch, OlderPatchGetsTheMemoryPatchesFirst)
{
    // Level 3 is below the image's 5 but not 0, which is what brings in the memory patches. They
    // get a session of their own, then a reset, then a second session for the patch itself: hence
    // two entries and two exits.
    Up("\"patch_level\":3");
    const sim::PatchState& p = Fw().Patch();
    EXPECT_EQ(p.level, 5);
    EXPECT_EQ(p.memoryPatches, 2);
    EXPECT_EQ(p.manufacturerEntries, 2);
    EXPECT_EQ(p.manufacturerExits, 2);
    std::vector<uint16_t> ops = OpcodesSince(0);
    auto first = std::find(ops.begin(), ops.end(), kManufacturerMode);
    // Guards the six-element range below; if no entry was found the distance is 0 and this fails
    // as well.
    ASSERT_GE(std::distance(first, ops.end()), 6);
    EXPECT_EQ(std::vector<uint16_t>(first, first + 6),
              (std::vector<uint16_t>{kManufacturerMode, kMemoryPatch, kMemoryPatch,
                                     kManufacturerMode, kHciReset, kManufacturerMode}));
}

TEST_F(RomPatch, RejectedMemoryPatchSkipsTheSecondAndTheReset)
{
    // The index counts from 0, so the very first memory patch is rejected. The power-up still
    // succeeds, with the level left at 3.
    Up("\"patch_level\":3,\"reject_memory_patch\":0");
    const sim::PatchState& p = Fw().Patch();
    EXPECT_EQ(p.level, 3);
    // The rejected command is counted too, and the second one is never sent.
    EXPECT_EQ(p.memoryPatches, 1);
    EXPECT_EQ(p.manufacturerExits, 1);
    EXPECT_FALSE(p.manufacturerMode);
    EXPECT_EQ(Sent(kPatchRecord), 0u);
    // The simulator's count runs on across downloads: with one memory patch seen so far, index 1
    // is the first of the next download.
    Fw().Configure("{\"reject_memory_patch\":" + std::to_string(p.memoryPatches) + "}");
    EXPECT_EQ(Download(), STATUS_UNSUCCESSFUL); // the first patch is rejected again
    std::vector<uint16_t> ops = OpcodesSince(mark);
    EXPECT_EQ(ops, (std::vector<uint16_t>{kManufacturerMode, kMemoryPatch, kManufacturerMode}));
}

// A rejected patch record fails the download and leaves manufacturer mode.
TEST_F(RomPatch, RejectedRecordFailsAndLeavesManufacturerMode)
{
    Up("\"reject_patch_command\":2");
    EXPECT_EQ(Fw().Patch().level, 0);
    EXPECT_FALSE(Fw().Patch().manufacturerMode);

    // The index is again cumulative. With n commands counted so far, n + 1 is the second of the
    // next download, so one record is accepted before the rejection and two appear in the log.
    Fw().Configure("{\"reject_patch_command\":" + std::to_string(Fw().Patch().commands + 1) + "}");
    EXPECT_EQ(Download(), STATUS_UNSUCCESSFUL);
    const sim::PatchState& p = Fw().Patch();
    EXPECT_FALSE(p.manufacturerMode);
    EXPECT_EQ(p.level, 0);
    std::vector<uint16_t> ops = OpcodesSince(mark);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front(), kManufacturerMode);
    EXPECT_EQ(ops.back(), kManufacturerMode);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), kPatchRecord), 2);
    // The cold boot, where the patch was applied, ends with variant 2 instead.
    EXPECT_EQ(p.lastExitVariant, 1); // left without a patch
}

} // namespace

namespace {

// With "CustomFw" the patch after a download comes from disk: the single file named after the
// legacy key, or the install folder's container.
TEST_F(RomPatch, PatchFromDiskAfterTheDownload)
{
    const fwgen::Image* sfi = nullptr;
    const fwgen::Image* bseq = nullptr;
    for (const fwgen::Image& i : fwgen::Images()) {
        if (std::string(i.name) == "sfi_MELVIX_B")
            sfi = &i;
        if (std::string(i.name) == "bseq_MELVIX_B")
            bseq = &i;
    }
    ASSERT_NE(sfi, nullptr);
    ASSERT_NE(bseq, nullptr);
    // The name is the last nine bytes of the operational version reply in RomJson, so this is the
    // file that matches the controller once it has left the bootloader.
    EXPECT_EQ(fwgen::ImageFileName(*bseq), "370710230e1d1a1200.bseq");
    auto write = [](const std::filesystem::path& p, const std::vector<uint8_t>& b) {
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the device starts.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), long(b.size()));
    };
    for (bool container : {false, true}) {
        SCOPED_TRACE(container ? "container" : "single files");
        namespace fs = std::filesystem;
        // The process id keeps parallel runs apart, and the suffix keeps the two rounds apart.
        fs::path root = fs::temp_directory_path() /
                        ("avq-rom-" + std::to_string(::getpid()) + (container ? "c" : "s"));
        fs::path folder = root / "Program Files" / "Arvex" / "Bluetooth";
        fs::remove_all(root);
        fs::create_directories(folder);
        if (container) {
            write(folder / "avqfw.dat", fwgen::BuildContainer({sfi, bseq}));
        } else {
            write(folder / fwgen::ImageFileName(*sfi), fwgen::BuildImage(*sfi));
            write(folder / fwgen::ImageFileName(*bseq), fwgen::BuildImage(*bseq));
        }
        // Starting in the bootloader forces the sfi download first; the patch is then chosen for
        // the booted firmware.
        std::string json = RomJson("", "bootloader");
        Make(json, {{"WevSupport", 1}, {"CustomFw", 1}}, {}, root.string());
        ASSERT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());
        EXPECT_EQ(Fw().Boots(), 1);
        EXPECT_EQ(Fw().Patch().level, 5);
        EXPECT_EQ(Fw().Patch().patchesApplied, 1);
        // Level 5 alone does not tell where the patch came from, so the traces are searched for
        // the use of an embedded image.
        bool embedded = false;
        for (const auto& t : kmhost::Sink().Traces())
            embedded = embedded || t.text.find("embedded image bseq") != std::string::npos;
        EXPECT_FALSE(embedded);
        // The world goes before the folder it was given as its root.
        w.reset();
        fs::remove_all(root);
    }
}

} // namespace
