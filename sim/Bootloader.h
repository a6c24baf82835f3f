// The controller's firmware side: its bootloader (secure-send download on bulk-OUT, result and
// boot-up events, the vendor resets) and the operational firmware's vendor commands (ON and
// OFF, the driver-version record, the build id it reports, DDC writes and the other commands
// the bring-up sends). Installed into a ControllerModel's handler tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/Bytes.h"
#include "sim/ControllerModel.h"

namespace sim {

// Scriptable faults of the firmware model.
struct FirmwareFaults {
    int rejectImages = 0;                 // the next N complete images get a non-zero result
    int hardwareErrorAfterFragments = -1; // Hardware Error after this many fragments of a download
    bool silentResult = false;            // no result event at all
    bool silentBoot = false;              // no boot-up event after the boot command
    uint8_t rejectResult = 0x03;          // the result code of a rejected image
    int rejectPatchCommand = -1;          // the patch command with this index (0 first) fails
    int rejectMemoryPatch = -1;           // the memory patch with this index (0 first) fails
    bool rebootDuringLoad = false;        // a requested image ends in a boot-up event, not a result
};

// A ROM controller's patch RAM: manufacturer mode, the patch records under way, the level the
// controller reports (FirmwarePatchNum) and the fixed memory patches it took.
struct PatchState {
    bool manufacturerMode = false;
    int manufacturerEntries = 0;
    int manufacturerExits = 0;
    uint8_t lastExitVariant = 0; // second parameter byte of the last exit
    uint8_t level = 0;           // reported in the legacy Read Version reply
    uint8_t initialLevel = 0;    // what the ROM reports after a power cycle
    uint8_t pendingLevel = 0;
    uint32_t expectedBytes = 0;
    uint32_t expectedCrc = 0;
    Bytes payload;
    bool started = false;
    int commands = 0;
    int patchesApplied = 0;
    int memoryPatches = 0;
};

// What the bootloader made of the download under way.
struct DownloadState {
    bool haveHeader = false;
    bool failed = false;
    bool resultSent = false;
    bool accepted = false;
    bool streamed = false; // the pre-download DDC write came first: no per-command reply
    uint32_t dataLength = 0;
    uint32_t dataCrc = 0;
    uint32_t sectionCrc = 0;
    uint32_t buildId = 0;
    uint32_t lastOffset = 0;
    int records = 0;
    Bytes data;     // type-1 fragment bytes in the order received
    Bytes sections; // types 3, 2, 5, 4 in the order received
    int fragments = 0;
    std::string why;       // reason of a rejection, for the timeline
    std::string imageName; // as its header names it
};

// One image's end at the bootloader: the result it gave and, for a rejection, why.
struct DownloadResult {
    int64_t time = 0; // virtual time, 100 ns units
    uint8_t result = 0;
    bool silent = false; // no result event was sent
    std::string why;
    std::string imageName; // from the image's header, when it names itself
};

class FirmwareModel {
  public:
    explicit FirmwareModel(ControllerModel& controller);

    FirmwareFaults& Faults() { return faults_; }
    const DownloadState& Download() const { return download_; }
    // Build id and driver-version record the operational firmware reports (tags 0x32, 0x34).
    uint32_t BuildId() const { return buildId_; }
    void SetBuildId(uint32_t id) { buildId_ = id; }
    const Bytes& DriverVersion() const { return driverVersion_; }
    void SetDriverVersion(Bytes record) { driverVersion_ = std::move(record); }
    int Downloads() const { return downloads_; } // complete images received
    const std::vector<DownloadResult>& Results() const { return results_; }
    int Boots() const { return boots_; }
    int BootloaderResets() const { return bootloaderResets_; }
    int RecoveryResets() const { return recoveryResets_; }
    uint8_t LastBootVariant() const { return lastBootVariant_; }
    // Host-state notices (0xFCDA) taken, as {sub-command, value}, and the last local time
    // (0xFCD4 parameters) the host set; the preset of sub-command 7 (-1: none, or control
    // disabled since).
    const std::vector<std::pair<uint8_t, int>>& HostNotices() const { return hostNotices_; }
    int HostPreset() const { return hostPreset_; }
    const Bytes& LocalTime() const { return localTime_; }
    const PatchState& Patch() const { return patch_; }
    // The controller lost power: a ROM controller forgets its patch.
    void PowerCycle();

    // Applies the "firmware" object of a controller JSON (empty: nothing).
    void Configure(const std::string& json);
    // Dynamic loading: the operational firmware takes a requested image over secure-send.
    bool DynamicLoading() const { return dynamicLoading_; }
    // Sends the image-reload request (VS_EVT_IMAGE_RELOAD) for a flavour.
    void RequestImageReload(uint8_t flavour);
    int ImageLoads() const { return imageLoads_; }

    // The operational Read Version reply with the booted build id and the kept record.
    Bytes OperationalVersionReply() const;

  private:
    void Install();
    bool OnBulkOut(ByteSpan packet);
    void OnSecureSend(ByteSpan params, bool fromBulk);
    void OnFragment(uint8_t type, ByteSpan bytes);
    void CheckComplete();
    void SendResult(uint8_t result);
    void OnVendorReset(ByteSpan params);
    void ResetDownload();
    void OnPatchRecord(uint16_t opcode, ByteSpan params);
    void OnManufacturerMode(uint16_t opcode, ByteSpan params);
    void OnMemoryPatch(uint16_t opcode, ByteSpan params);

    ControllerModel& c_;
    PatchState patch_;
    bool dynamicLoading_ = false;
    int imageLoads_ = 0; // requested images received whole
    FirmwareFaults faults_;
    DownloadState download_;
    uint32_t buildId_ = 0;
    Bytes driverVersion_;
    int downloads_ = 0;
    int boots_ = 0;
    int bootloaderResets_ = 0;
    int recoveryResets_ = 0;
    uint8_t lastBootVariant_ = 0;
    std::vector<std::pair<uint8_t, int>> hostNotices_;
    int hostPreset_ = -1;
    Bytes localTime_;
    std::vector<DownloadResult> results_;
};

// Installs the firmware model on a controller; call once per controller (the world does).
FirmwareModel& InstallBringUpModel(ControllerModel& controller);
// The model installed on a controller, or nullptr.
FirmwareModel* FindBringUpModel(const ControllerModel& controller);

// TLV helpers over a Read Version Command Complete (no packet-type byte).
// Replaces the value of `tag` or appends the item; plen is fixed up.
Bytes SetVersionTlv(const Bytes& reply, uint8_t tag, const Bytes& value);
// The value of `tag`, empty when absent.
Bytes GetVersionTlv(const Bytes& reply, uint8_t tag);

} // namespace sim
