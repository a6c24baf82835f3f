/*
 * Plays the controller's firmware: a bootloader that takes in an image fragment by fragment, and
 * an operational firmware that answers vendor commands and accepts patches. Install hangs the
 * handlers on the controller per mode. An image travels through OnSecureSend, OnFragment,
 * CheckComplete and SendResult, as header, sections, then data; a boot reset works only once that
 * path has accepted it. The steps share download_, which vendor resets clear, while the patch
 * level in patch_ lasts until PowerCycle. Configure sets the injected faults that bend single
 * steps.
 */
#include "sim/Bootloader.h"

#include <algorithm>
#include <kmhost/Scheduler.h>

#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sim/Hci.h"
#include "catalogue/FwVariants.h"

namespace sim {

namespace {

constexpr uint16_t kSecureSend = 0xFC09;
constexpr uint16_t kVendorReset = 0xFC01;
constexpr uint16_t kOnOff = 0xFC0B;
constexpr uint16_t kNewGenOnOff = 0xFC9F;
constexpr uint16_t kDdcWrite = 0xFC8B;
constexpr uint16_t kDdcRead = 0xFC8C;
constexpr uint16_t kBootParams = 0xFC0D;
constexpr uint16_t kStatusQuery = 0xFC0F;
constexpr uint16_t kDsbr = 0xFC0A;
constexpr uint16_t kFc3f = 0xFC3F;
constexpr uint16_t kFseq = 0xFCA4;
constexpr uint16_t kFseqExt = 0xFCB3;
constexpr uint16_t kHostNotify = 0xFCDA;
constexpr uint16_t kLocalTime = 0xFCD4;
// Sub-commands of the host-state notice: a preset (0..3), control disabled, S5 entered or left.
constexpr uint8_t kNotifyPreset = 7;
constexpr uint8_t kNotifyControlOff = 8;
constexpr uint8_t kNotifyS5 = 9;
constexpr uint16_t kDriverVersion = 0xFE24;
constexpr uint16_t kPatchRecord = 0xFC2F;
constexpr uint16_t kManufacturerMode = 0xFC11;
constexpr uint16_t kMemoryPatch = 0xFC8E;
constexpr uint8_t kPatchResultSubCode = 0x19;
constexpr size_t kMemoryPatchParams = 206;
constexpr size_t kLegacyReplySize = 15;
constexpr size_t kLegacyPatchNumAt = 14;
constexpr uint8_t kTagBuildId = 0x32;
constexpr uint8_t kTagDriverVersion = 0x34;
constexpr size_t kDriverRecordSize = 23;
constexpr size_t kHeaderSize = 128;

// Reset kinds (first parameter byte of 0xFC01).
constexpr uint8_t kResetToBootloader = 0;
// The recovery kind answers by detaching from the bus, and the boot kind needs an accepted image
// first; see OnVendorReset.
constexpr uint8_t kResetRecovery = 1;
constexpr uint8_t kResetBoot = 2;

// Vendor commands whose whole answer is a success status, in either mode; the platform
// configuration's commands are among them until their behaviour is modelled.
constexpr uint16_t kStatusOnlyVendor[] = {
    kOnOff, kNewGenOnOff, kDsbr, kFc3f, 0xFCA6, 0xFC52, 0xFE0B, 0xFE25, 0xFE3A,
};

// The caller must make sure that four bytes exist at `at`. Bytes 04 03 02 01 give 0x01020304;
// widening before the shift keeps a top byte of 0x80 or more out of signed arithmetic.
uint32_t Le32(ByteSpan b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// Owns the models, keyed by controller address. The key is only compared, so an entry left from a
// controller that is gone does no harm until its address is reused.
std::map<const ControllerModel*, std::unique_ptr<FirmwareModel>>& Registry()
{
    static std::map<const ControllerModel*, std::unique_ptr<FirmwareModel>> models;
    return models;
}

} // namespace

// A missing tag and an entry with an empty value both come back as empty bytes, so callers cannot
// tell them apart.
Bytes GetVersionTlv(const Bytes& reply, uint8_t tag)
{
    // The entries start after the six bytes of a Command Complete event: event code, length,
    // packet count, two opcode bytes and status. An entry 32 04 plus four bytes at 6 puts the next
    // one at 12.
    for (size_t at = 6; at + 2 <= reply.size();) {
        size_t n = reply[at + 1];
        if (at + 2 + n > reply.size())
            break;
        if (reply[at] == tag)
            return Bytes(reply.begin() + long(at) + 2, reply.begin() + long(at + 2 + n));
        at += 2 + n;
    }
    return {};
}

// Replaces the first entry with this tag in place, or appends one when there is none, so the other
// entries keep their order. The value's length goes into one byte, which limits it to 255 bytes.
Bytes SetVersionTlv(const Bytes& reply, uint8_t tag, const Bytes& value)
{
    Bytes out(reply.begin(), reply.begin() + long(std::min<size_t>(6, reply.size())));
    bool placed = false;
    size_t at = 6;
    for (; at + 2 <= reply.size();) {
        size_t n = reply[at + 1];
        // An entry that runs past the end stops the copy, and the cut tail is left out of the
        // result.
        if (at + 2 + n > reply.size())
            break;
        if (reply[at] == tag && !placed) {
            out.push_back(tag);
            out.push_back(uint8_t(value.size()));
            out.insert(out.end(), value.begin(), value.end());
            placed = true;
        } else {
            out.insert(out.end(), reply.begin() + long(at), reply.begin() + long(at + 2 + n));
        }
        at += 2 + n;
    }
    if (!placed) {
        out.push_back(tag);
        out.push_back(uint8_t(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    // The event's length byte leaves out itself and the event code: a reply grown to 12 bytes
    // carries 10 here. Without this the host would read the old length.
    if (out.size() >= 2)
        out[1] = uint8_t(out.size() - 2);
    return out;
}

// The handlers registered here capture `this`, so the model must stay at one address for as long
// as the controller can call them. A refused configuration throws out of the constructor.
FirmwareModel::FirmwareModel(ControllerModel& controller) : c_(controller)
{
    Install();
    Configure(c_.Config().firmwareJson);
}

void FirmwareModel::Configure(const std::string& text)
{
    if (text.empty())
        return;
    // The check runs before the loop, so a text it objects to throws with no field changed yet.
    std::string why = CheckFirmwareJson(text);
    if (!why.empty())
        throw std::runtime_error(why);
    nlohmann::json j = nlohmann::json::parse(text);
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        if (k == "reject_images") {
            faults_.rejectImages = it.value().get<int>();
        } else if (k == "hardware_error_after_fragments") {
            faults_.hardwareErrorAfterFragments = it.value().get<int>();
        } else if (k == "silent_result") {
            faults_.silentResult = it.value().get<bool>();
        } else if (k == "silent_boot") {
            faults_.silentBoot = it.value().get<bool>();
        } else if (k == "build_id") {
            buildId_ = it.value().get<uint32_t>();
        } else if (k == "reject_patch_command") {
            faults_.rejectPatchCommand = it.value().get<int>();
        } else if (k == "reject_memory_patch") {
            faults_.rejectMemoryPatch = it.value().get<int>();
        } else if (k == "patch_level") {
            // The initial level is kept apart from the current one because PowerCycle goes back to
            // it after patches have raised the level.
            patch_.initialLevel = patch_.level = it.value().get<uint8_t>();
        } else if (k == "reboot_during_load") {
            faults_.rebootDuringLoad = it.value().get<bool>();
        } else if (k == "dynamic_loading") {
            // Lets the running firmware take an image too. It arrives as commands, so the
            // fragments get no acknowledgement of their own and the verdict event is the only
            // answer.
            dynamicLoading_ = it.value().get<bool>();
            if (dynamicLoading_) {
                c_.SetHandler(
                    ControllerMode::Operational, kSecureSend,
                    [this](ControllerModel&, uint16_t, ByteSpan p) { OnSecureSend(p, false); });
            }
        } else if (k == "driver_version") {
            driverVersion_ = ParseHex(it.value().get<std::string>());
        }
    }
}

void FirmwareModel::RequestImageReload(uint8_t flavour)
{
    // A new request starts a new image.
    ResetDownload();
    // Length 2 covers the sub-code 0x96 and the flavour.
    c_.Emit(Bytes{hci::kEvtVendor, 0x02, 0x96, flavour});
}

Bytes FirmwareModel::OperationalVersionReply() const
{
    // Works on a copy of the configured reply and overlays what has changed since, so a patch or a
    // driver record shows up in the next version query.
    Bytes reply = c_.Config().versionReplyOperational;
    // The legacy form reports the patch level in its last byte.
    if (reply.size() == kLegacyReplySize && reply[0] == 0x0E) {
        reply[kLegacyPatchNumAt] = patch_.level;
        return reply;
    }
    // Only the TLV form carries the build id and the driver record.
    if (reply.size() < 7 || reply[6] != 0x10)
        return reply;
    // Zero means no build id is known, and the configured entry then stays as it is. After a boot
    // the id comes from the downloaded header.
    if (buildId_ != 0) {
        Bytes id;
        PutLe32(id, buildId_);
        reply = SetVersionTlv(reply, kTagBuildId, id);
    }
    if (!driverVersion_.empty())
        reply = SetVersionTlv(reply, kTagDriverVersion, driverVersion_);
    return reply;
}

// This clears the streamed flag as well; callers that continue in the same mode save it and put it
// back.
void FirmwareModel::ResetDownload()
{
    download_ = DownloadState{};
}

// Gives the one verdict a download gets; further calls do nothing until the state is reset.
void FirmwareModel::SendResult(uint8_t result)
{
    if (download_.resultSent)
        return;
    download_.resultSent = true;
    // Set before the faults are looked at, so an image whose result event is suppressed can still
    // be booted.
    download_.accepted = (result == 0);
    // In operational mode the image was loaded into running firmware, which counts as an image
    // load and can be answered with a reboot instead.
    const bool requested = (c_.Mode() == ControllerMode::Operational);
    if (requested && result == 0)
        ++imageLoads_;
    std::string why = result == 0 ? std::string() : download_.why;
    if (faults_.silentResult)
        why = "no result event sent (injected fault \"firmware\".\"silent_result\")";
    results_.push_back(
        {kmhost::Sched().Now(), result, faults_.silentResult, why, download_.imageName});
    // The verdict is already in results_ at this point, so a silent one can still be found there.
    // This fault also wins over rebootDuringLoad.
    if (faults_.silentResult)
        return;
    if (requested && faults_.rebootDuringLoad) {
        // The controller restarts instead of answering.
        c_.Emit(Bytes{hci::kEvtVendor, 0x07, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
        return;
    }
    // Vendor event 0xFF, sub-code 0x06: result, then three reserved bytes.
    c_.Emit(Bytes{hci::kEvtVendor, 0x05, 0x06, result, 0x00, 0x00, 0x00});
}

// The type is the first parameter byte of the secure-send command: 0 header, 1 data, 2 to 5
// sections. A broken rule sets `failed` and a reason, and CheckComplete at the end turns that into
// a rejection at once.
void FirmwareModel::OnFragment(uint8_t type, ByteSpan bytes)
{
    DownloadState& d = download_;
    if (type == 0 && d.resultSent) {
        // A new image after a verdict: the bootloader starts over (the streamed mode stays).
        bool streamed = d.streamed;
        ResetDownload();
        d.streamed = streamed;
    }
    // After a verdict the remaining fragments of the image are swallowed; only a header gets past
    // this point, through the reset above.
    if (d.resultSent || d.failed)
        return;
    switch (type) {
    case 0:
        // The size test also protects the fixed offsets read below.
        if (bytes.size() != kHeaderSize || d.haveHeader) {
            d.failed = true;
            d.why = "header fragment malformed or repeated";
            break;
        }
        d.haveHeader = true;
        d.dataLength = Le32(bytes, 12);
        d.dataCrc = Le32(bytes, 16);
        d.sectionCrc = Le32(bytes, 20);
        d.buildId = Le32(bytes, 24);
        // The synthetic images carry their name at 48..127 (for the download summary).
        for (size_t i = 48; i < kHeaderSize && bytes[i] >= 0x20 && bytes[i] < 0x7F; ++i)
            d.imageName += char(bytes[i]);
        break;
    case 1: {
        if (!d.haveHeader) {
            d.failed = true;
            d.why = "data before the header";
            break;
        }
        // Each data fragment holds whole records [opcode][L][u32 offset][payload]; the offsets
        // must follow each other.
        for (size_t at = 0; at + 3 <= bytes.size();) {
            // The length byte counts the four offset bytes and the payload, so less than 4 is
            // malformed. A record with length 0xF8 takes 3 + 248 = 251 bytes in the fragment.
            size_t n = bytes[at + 2];
            if (at + 3 + n > bytes.size() || n < 4) {
                d.failed = true;
                d.why = "data record cut";
                break;
            }
            uint32_t offset = Le32(bytes, at + 3);
            // The first record must sit at offset 0 and later ones strictly higher, across
            // fragments too: 0, 0xF4, 0x1E8 passes, a second 0xF4 fails. Gaps are accepted.
            if (d.records == 0 ? offset != 0 : offset <= d.lastOffset) {
                d.failed = true;
                d.why = "data records out of order";
                break;
            }
            d.lastOffset = offset;
            d.records++;
            at += 3 + n;
        }
        // Whole fragments are kept, record headers included, because the header's length and CRC
        // are compared with exactly these bytes. A failed record also ends up here, but `failed`
        // already decides the verdict.
        d.data.insert(d.data.end(), bytes.begin(), bytes.end());
        break;
    }
    case 2:
    case 3:
    case 4:
    case 5:
        // Sections belong between the header and the first data. They are joined in the order they
        // arrive, so swapping two different ones changes the section CRC.
        if (!d.haveHeader || !d.data.empty()) {
            d.failed = true;
            d.why = "section out of place";
            break;
        }
        d.sections.insert(d.sections.end(), bytes.begin(), bytes.end());
        break;
    default:
        d.failed = true;
        d.why = "unknown fragment type";
        break;
    }
    CheckComplete();
}

void FirmwareModel::CheckComplete()
{
    DownloadState& d = download_;
    if (d.resultSent)
        return;
    // A broken sequence is rejected without waiting for the rest of the data and is not counted in
    // downloads_.
    if (d.failed) {
        SendResult(faults_.rejectResult);
        return;
    }
    if (!d.haveHeader || d.data.size() < d.dataLength)
        return;
    // Counts images whose data arrived in full, including those rejected below.
    ++downloads_;
    bool whole = true;
    // Data can overshoot because it grows by whole fragments: with 1000 bytes announced and 996
    // present, a further fragment of 12 gives 1008 and a rejection. The first check that fails
    // supplies the reason.
    if (d.data.size() != d.dataLength) {
        whole = false;
        d.why = "data length " + std::to_string(d.data.size()) + " bytes, header says " +
                std::to_string(d.dataLength);
    } else if (fwgen::Crc32(d.data.data(), d.data.size()) != d.dataCrc) {
        whole = false;
        d.why = "data CRC mismatch";
    } else if (fwgen::Crc32(d.sections.data(), d.sections.size()) != d.sectionCrc) {
        whole = false;
        d.why = "section CRC mismatch (sections damaged or out of order)";
    }
    // Only an image that passed the checks uses up an injected rejection, so a value of 2 refuses
    // the next two good images.
    if (whole && faults_.rejectImages > 0) {
        --faults_.rejectImages;
        whole = false;
        d.why = "injected fault (\"firmware\".\"reject_images\")";
    }
    SendResult(whole ? 0 : faults_.rejectResult);
}

// Takes a fragment from either pipe. `fromBulk` tells whether the host expects an acknowledgement
// on bulk-IN, which it gets unless the download is streamed.
void FirmwareModel::OnSecureSend(ByteSpan params, bool fromBulk)
{
    download_.fragments++;
    // A negative limit switches the fault off. With a limit of 3, three fragments go through and
    // the fourth brings the error; 0 hits the first one.
    if (faults_.hardwareErrorAfterFragments >= 0 &&
        download_.fragments > faults_.hardwareErrorAfterFragments) {
        // The bootloader fails: it reports once and ignores the rest of this image; a new
        // header or a reset starts over.
        results_.push_back({kmhost::Sched().Now(), 0, true,
                            "Hardware Error event after " +
                                std::to_string(faults_.hardwareErrorAfterFragments) +
                                " fragments (injected fault "
                                "\"firmware\".\"hardware_error_after_fragments\")",
                            download_.imageName});
        // Disarmed here, so the host's next attempt runs normally.
        faults_.hardwareErrorAfterFragments = -1;
        c_.Emit(Bytes{hci::kEvtHardwareError, 0x01, 0x13});
        bool streamed = download_.streamed;
        ResetDownload();
        download_.streamed = streamed;
        // Has to follow the reset, which clears it. With it set and `accepted` false, the
        // remaining fragments are ignored and a boot reset is refused.
        download_.resultSent = true;
        return;
    }
    // A scripted reply for the secure-send command, counted as the control pipe counts it.
    std::optional<ReplyOverride> scripted;
    auto over = c_.Config().replies.find(kSecureSend);
    if (fromBulk && !download_.streamed && over != c_.Config().replies.end() &&
        over->second.times != 0) {
        // A negative count means without limit, and a positive one is written back one lower
        // through ReplyWith. With a count of 1 this fragment gets the scripted reply and the next
        // one the normal reply.
        ReplyOverride r = over->second;
        scripted = r;
        if (r.times > 0) {
            --r.times;
            c_.ReplyWith(kSecureSend, r);
        }
    }
    // The fragment is taken in even when a scripted reply will report an error or stay silent; the
    // script changes only the acknowledgement.
    if (!params.empty())
        OnFragment(params[0], params.subspan(1));
    if (!fromBulk || download_.streamed)
        return;
    Bytes reply = hci::CommandComplete(kSecureSend, hci::kStatusSuccess);
    if (scripted) {
        if (scripted->silent)
            return;
        // Raw bytes take precedence over a scripted status.
        reply = !scripted->raw.empty()
                    ? scripted->raw
                    : hci::CommandComplete(kSecureSend, uint8_t(scripted->status));
    }
    // The bootloader takes in the fragment before it answers.
    c_.Process(c_.Config().fragmentDelayUs, "controller",
               [&c = c_, reply] { c.EmitBulkInEvent(reply); });
}

// False leaves the packet to the controller's own handling, which is the case outside bootloader
// mode. True means it was used up, even if it was dropped.
bool FirmwareModel::OnBulkOut(ByteSpan packet)
{
    if (c_.Mode() != ControllerMode::Bootloader)
        return false;
    // Two opcode bytes, a length byte, then exactly that many parameters: 09 FC FD must be
    // followed by 253 bytes, 256 in all. The size test comes first because the others read the
    // three leading bytes.
    if (packet.size() < 3 || hci::OpcodeOf(packet) != kSecureSend ||
        size_t(packet[2]) + 3 != packet.size()) {
        return true; // nothing else is taken on bulk-OUT by the bootloader
    }
    OnSecureSend(packet.subspan(3), true);
    return true;
}

void FirmwareModel::OnVendorReset(ByteSpan params)
{
    // A reset without parameters counts as kind 0.
    uint8_t kind = params.empty() ? kResetToBootloader : params[0];
    switch (kind) {
    case kResetBoot:
        // Booting needs an image accepted since the last reset of the download state; otherwise
        // the command completes with 0x0C, Command Disallowed.
        if (c_.Mode() != ControllerMode::Bootloader || !download_.accepted) {
            c_.Complete(kVendorReset, 0x0C); // nothing to boot
            return;
        }
        ++boots_;
        lastBootVariant_ = params.size() > 1 ? params[1] : 0;
        // Must be read before ResetDownload wipes it. That reset also clears `accepted`, so one
        // download allows one boot.
        buildId_ = download_.buildId;
        ResetDownload();
        // The firmware boots for a while before it reports.
        c_.Process(uint64_t(c_.Config().bootTimeMs) * 1000, "controller-boot", [this] {
            // Until the boot time is over the controller is still in bootloader mode. An accepted
            // boot gets no Command Complete; this vendor event is its only sign, and silentBoot
            // takes that away while the mode still changes.
            c_.SetMode(ControllerMode::Operational);
            if (!faults_.silentBoot)
                c_.Emit(Bytes{hci::kEvtVendor, 0x07, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
        });
        return;
    case kResetRecovery:
        // No Command Complete is sent here: the controller goes back to its bootloader and asks to
        // be detached.
        ++recoveryResets_;
        ResetDownload();
        c_.SetMode(ControllerMode::Bootloader);
        c_.RequestDetach();
        return;
    default:
        // Kinds other than boot and recovery land here too. The command is completed before the
        // mode changes.
        ++bootloaderResets_;
        ResetDownload();
        c_.Complete(kVendorReset, hci::kStatusSuccess);
        c_.SetMode(ControllerMode::Bootloader);
        return;
    }
}

// A patch lives in memory that power loss clears, so the counters and any half-sent patch go, and
// the level returns to the configured one: configured 3, patched to 5, it is 3 again.
void FirmwareModel::PowerCycle()
{
    PatchState fresh;
    fresh.initialLevel = fresh.level = patch_.initialLevel;
    patch_ = fresh;
}

// One bseq patch record: start [00][u32 bytes][u32 CRC][level], data [01][u32 offset][bytes],
// end [02][u32 CRC]. Answered with VS_EVT_PATCH_RESULT; the level takes effect at a good end.
void FirmwareModel::OnPatchRecord(uint16_t, ByteSpan p)
{
    PatchState& s = patch_;
    // Each record counts, refused ones too, and the index starts at 0: a reject_patch_command of 2
    // refuses the third record. That record is not applied, so the patch state stays as it was.
    int index = s.commands++;
    uint8_t status = 0x00;
    if (index == faults_.rejectPatchCommand) {
        status = 0x01;
    } else if (p.empty()) {
        status = hci::kStatusInvalidParameters;
    } else if (p[0] == 0x00 && p.size() == 10) {
        // A start record is accepted at any moment and discards what an unfinished patch had
        // collected.
        s.started = true;
        s.expectedBytes = Le32(p, 1);
        s.expectedCrc = Le32(p, 5);
        s.pendingLevel = p[9];
        s.payload.clear();
    } else if (p[0] == 0x01 && p.size() >= 5 && s.started && Le32(p, 1) == s.payload.size()) {
        // The offset had to equal the bytes collected so far, which rules out gaps and repeats:
        // after 200 bytes the next record must say 200.
        s.payload.insert(s.payload.end(), p.begin() + 5, p.end());
    } else if (p[0] == 0x02 && p.size() == 5 && s.started) {
        // The size, the CRC from the start record, the one in the end record and the one computed
        // over the payload must agree. A bad end leaves the level alone, and a new start is needed
        // either way.
        bool good = s.payload.size() == s.expectedBytes && Le32(p, 1) == s.expectedCrc &&
                    fwgen::Crc32(s.payload.data(), s.payload.size()) == s.expectedCrc;
        s.started = false;
        if (good) {
            s.level = s.pendingLevel;
            ++s.patchesApplied;
        } else {
            status = 0x01;
        }
    } else {
        // Reached by malformed records and by data or an end outside a started patch; what was
        // collected so far is kept.
        status = hci::kStatusInvalidParameters;
    }
    c_.Emit(Bytes{hci::kEvtVendor, 0x03, kPatchResultSubCode, status, 0x00});
}

// Enter [01 xx], exit [00 v] with v the exit variant.
void FirmwareModel::OnManufacturerMode(uint16_t opcode, ByteSpan p)
{
    // The second byte is required in both directions but only kept on exit, as the variant; on
    // entry its value is not looked at.
    if (p.size() != 2 || p[0] > 1)
        return c_.Complete(opcode, hci::kStatusInvalidParameters);
    if (p[0] == 1) {
        patch_.manufacturerMode = true;
        ++patch_.manufacturerEntries;
    } else {
        patch_.manufacturerMode = false;
        ++patch_.manufacturerExits;
        patch_.lastExitVariant = p[1];
    }
    c_.Complete(opcode, hci::kStatusSuccess);
}

void FirmwareModel::OnMemoryPatch(uint16_t opcode, ByteSpan p)
{
    // Counted before the checks, so refused commands move the index that reject_memory_patch is
    // compared with.
    int index = patch_.memoryPatches++;
    if (!patch_.manufacturerMode || p.size() != kMemoryPatchParams)
        return c_.Complete(opcode, 0x0C); // Command Disallowed
    // The patch bytes are not stored; only their number and the mode are checked.
    c_.Complete(opcode, index == faults_.rejectMemoryPatch ? 0x01 : hci::kStatusSuccess);
}

void FirmwareModel::Install()
{
    c_.SetBulkOutHandler([this](ControllerModel&, ByteSpan p) { return OnBulkOut(p); });
    for (ControllerMode mode : {ControllerMode::Bootloader, ControllerMode::Operational}) {
        // Registered for both modes, so the host gets the same answer before and after the boot.
        for (uint16_t op : kStatusOnlyVendor) {
            c_.SetHandler(mode, op, [](ControllerModel& c, uint16_t opcode, ByteSpan) {
                c.Complete(opcode, hci::kStatusSuccess);
            });
        }
        c_.SetHandler(mode, kVendorReset,
                      [this](ControllerModel&, uint16_t, ByteSpan p) { OnVendorReset(p); });
        // A soft reset ends manufacturer mode; the patch stays.
        c_.SetHandler(mode, hci::kReset, [this](ControllerModel& c, uint16_t opcode, ByteSpan) {
            patch_.manufacturerMode = false;
            // A half-sent patch is dropped, so its next data record is refused. The download state
            // is not touched by this reset.
            patch_.started = false;
            c.Complete(opcode, hci::kStatusSuccess);
        });
        c_.SetHandler(mode, kStatusQuery, [](ControllerModel& c, uint16_t opcode, ByteSpan) {
            c.Complete(opcode, hci::kStatusSuccess, Bytes(16, 0));
        });
    }

    // Bootloader.
    c_.SetHandler(ControllerMode::Bootloader, kSecureSend,
                  [this](ControllerModel&, uint16_t, ByteSpan p) { OnSecureSend(p, false); });
    c_.SetHandler(ControllerMode::Bootloader, kDdcWrite,
                  [this](ControllerModel& c, uint16_t opcode, ByteSpan) {
                      // The pre-download DDC write: the image follows streamed.
                      if (download_.resultSent)
                          ResetDownload();
                      // From here on OnSecureSend sends no acknowledgement for bulk fragments,
                      // only the final verdict. Only a finished download is cleared above; one
                      // under way keeps its data.
                      download_.streamed = true;
                      c.Complete(opcode, hci::kStatusSuccess);
                  });
    c_.SetHandler(ControllerMode::Bootloader, kBootParams,
                  [](ControllerModel& c, uint16_t opcode, ByteSpan) {
                      Bytes p(22, 0);
                      p[0] = 12;
                      p[1] = 5;
                      for (int i = 0; i < 6; ++i)
                          p[11 + i] = c.Config().bdAddr[size_t(i)];
                      c.Complete(opcode, hci::kStatusSuccess, p);
                  });

    // Operational firmware.
    c_.SetHandler(ControllerMode::Operational, kPatchRecord,
                  [this](ControllerModel&, uint16_t op, ByteSpan p) { OnPatchRecord(op, p); });
    c_.SetHandler(ControllerMode::Operational, kManufacturerMode,
                  [this](ControllerModel&, uint16_t op, ByteSpan p) { OnManufacturerMode(op, p); });
    c_.SetHandler(ControllerMode::Operational, kMemoryPatch,
                  [this](ControllerModel&, uint16_t op, ByteSpan p) { OnMemoryPatch(op, p); });
    c_.SetHandler(ControllerMode::Operational, hci::kVendorReadVersion,
                  [this](ControllerModel& c, uint16_t opcode, ByteSpan) {
                      // The configured reply is a complete event, so it is emitted as it stands
                      // instead of being wrapped by Complete. An empty one makes the command
                      // unknown.
                      Bytes reply = OperationalVersionReply();
                      if (reply.empty())
                          c.Complete(opcode, hci::kStatusUnknownCommand);
                      else
                          c.Emit(reply);
                  });
    c_.SetHandler(ControllerMode::Operational, kDriverVersion,
                  [this](ControllerModel& c, uint16_t opcode, ByteSpan p) {
                      if (p.size() != kDriverRecordSize)
                          return c.Complete(opcode, hci::kStatusInvalidParameters);
                      // The next TLV version reply returns this record under tag 0x34; a record of
                      // another size leaves the old one in place.
                      driverVersion_.assign(p.begin(), p.end());
                      c.Complete(opcode, hci::kStatusSuccess);
                  });
    c_.SetHandler(ControllerMode::Operational, kDdcWrite,
                  [](ControllerModel& c, uint16_t opcode, ByteSpan p) {
                      // One DDC entry: its length byte counts the id and the data.
                      bool ok = !p.empty() && size_t(p[0]) + 1 == p.size() && p[0] >= 2;
                      // 03 2A 00 01 passes: length 3, four bytes in all. Two entries in one
                      // command fail the size test, and a length below 2 leaves no room for the
                      // id. The data is not kept.
                      c.Complete(opcode, ok ? hci::kStatusSuccess : hci::kStatusInvalidParameters);
                  });
    c_.SetHandler(ControllerMode::Operational, kDdcRead,
                  [](ControllerModel& c, uint16_t opcode, ByteSpan p) {
                      if (p.size() != 2)
                          return c.Complete(opcode, hci::kStatusInvalidParameters);
                      // Echoes the id and adds one fixed data byte, whatever was written before.
                      Bytes r{p[0], p[1], 0x01};
                      c.Complete(opcode, hci::kStatusSuccess, r);
                  });
    c_.SetHandler(ControllerMode::Operational, kFseq,
                  [](ControllerModel& c, uint16_t opcode, ByteSpan) {
                      c.Complete(opcode, hci::kStatusSuccess, Bytes(16, 0));
                  });
    // 0xFCDA: {sub-command, 1, value} or {sub-command, 0}; anything else is refused.
    c_.SetHandler(ControllerMode::Operational, kHostNotify,
                  [this](ControllerModel& c, uint16_t opcode, ByteSpan p) {
                      // 07 01 02 selects preset 2, 07 01 04 is refused for its value, and 08 00
                      // disables control. The size is tested before the bytes are read.
                      bool withValue = p.size() == 3 && p[1] == 1;
                      bool without = p.size() == 2 && p[1] == 0;
                      bool ok =
                          (p.size() >= 1 && p[0] == kNotifyPreset && withValue && p[2] <= 3) ||
                          (p.size() >= 1 && p[0] == kNotifyControlOff && without) ||
                          (p.size() >= 1 && p[0] == kNotifyS5 && withValue && p[2] <= 1);
                      if (!ok)
                          return c.Complete(opcode, hci::kStatusInvalidParameters);
                      // Accepted notices are kept in order, with -1 for one without a value. An S5
                      // notice is recorded but leaves the preset alone.
                      hostNotices_.push_back({p[0], withValue ? int(p[2]) : -1});
                      if (p[0] == kNotifyPreset)
                          hostPreset_ = p[2];
                      else if (p[0] == kNotifyControlOff)
                          hostPreset_ = -1;
                      c.Complete(opcode, hci::kStatusSuccess);
                  });
    // 0xFCD4: year, month, day, hour, minute, second, milliseconds and a zero word.
    c_.SetHandler(ControllerMode::Operational, kLocalTime,
                  [this](ControllerModel& c, uint16_t opcode, ByteSpan p) {
                      // The milliseconds are little-endian: E7 03 is 999 and passes, E8 03 is
                      // refused. The year is not checked, nor is the day against the month.
                      bool ok = p.size() == 11 && p[2] >= 1 && p[2] <= 12 && p[3] >= 1 &&
                                p[3] <= 31 && p[4] <= 23 && p[5] <= 59 && p[6] <= 59 &&
                                (p[7] | p[8] << 8) <= 999 && p[9] == 0 && p[10] == 0;
                      if (!ok)
                          return c.Complete(opcode, hci::kStatusInvalidParameters);
                      // Only a valid time replaces the stored one.
                      localTime_.assign(p.begin(), p.end());
                      c.Complete(opcode, hci::kStatusSuccess);
                  });
    c_.SetHandler(ControllerMode::Operational, kFseqExt,
                  [](ControllerModel& c, uint16_t opcode, ByteSpan) {
                      c.Complete(opcode, hci::kStatusSuccess, Bytes(76, 0));
                  });
}

FirmwareModel& InstallBringUpModel(ControllerModel& controller)
{
    // A controller gets its model once, when the world builds it; a controller built later at
    // the same address replaces the stale entry.
    auto& models = Registry();
    // Allocated separately so that its address, which the handlers hold, survives the move into
    // the registry.
    auto model = std::make_unique<FirmwareModel>(controller);
    FirmwareModel& ref = *model;
    // Replacing an entry destroys the earlier model, so references and pointers to it end here.
    models[&controller] = std::move(model);
    return ref;
}

// Returns null for a controller without a model. The registry keeps ownership, so callers must not
// delete the result.
FirmwareModel* FindBringUpModel(const ControllerModel& controller)
{
    auto& models = Registry();
    auto it = models.find(&controller);
    return it == models.end() ? nullptr : it->second.get();
}

} // namespace sim
