// The bring-up routines one by one, on a started device whose host has not begun its traffic
// (the driver owns the event pipe, as during bring-up): event classifiers, boot command
// choice, result and boot-up events, the DDC pair records, the ON command, the resets, the
// registry readers and the version decision.
#include "support/BringUpWorld.h"

#include <kmhost/Pnp.h>
#include <kmhost/Registry.h>

#include "AvqStatus.h"
#include "DriverContext.h"

using namespace bringup;

namespace {

using sim::Bytes;

TEST(BootUpEvent, AcceptsOnlyTheDocumentedForm)
{
    const Bytes good = {0xFF, 0x07, 0x02, 0x00, 0xAB, 0x01, 0x00, 0x00, 0xCD};
    struct Case {
        size_t at;
        uint8_t value;
        bool accepted;
    } cases[] = {
        {4, 0x55, true},  {8, 0x55, true},  {5, 0x02, true},  {6, 0x02, true},
        {7, 0xFF, true},  {3, 0x01, false}, {5, 0x03, false}, {7, 0x01, false},
        {6, 0x01, false}, {2, 0x06, false}, {1, 0x06, false},
    };
    for (const Case& c : cases) {
        Bytes e = good;
        e[c.at] = c.value;
        EXPECT_EQ(IsBootUpEvent(e.data(), e.size()), c.accepted ? TRUE : FALSE)
            << "byte " << c.at << " = " << int(c.value);
    }
    // Too short to hold the bytes the rule reads.
    EXPECT_FALSE(IsBootUpEvent(good.data(), 8));
}

TEST(BootTemplate, LegacyChoiceByVariantAndBuild)
{
    auto reply = [](uint8_t variant, const UCHAR* build) {
        Bytes r(15, 0);
        r[6] = 0x37;
        r[7] = variant;
        std::copy(build, build + 4, r.begin() + 11);
        return r;
    };
    UCHAR other[4];
    std::memcpy(other, BootLegacyReferenceBuild, 4);
    other[2] ^= 1;
    struct Case {
        uint8_t variant;
        const UCHAR* build;
        BOOT_TEMPLATE expected;
    } cases[] = {
        {19, other, BootTemplateLegacyA},
        {20, BootLegacyReferenceBuild, BootTemplateLegacyA},
        {20, other, BootTemplateLegacyB},
        {21, BootLegacyReferenceBuild, BootTemplateLegacyB},
        {18, BootLegacyReferenceBuild, BootTemplateLegacyC},
    };
    for (const Case& c : cases) {
        Bytes r = reply(c.variant, c.build);
        BOOT_TEMPLATE t = BootTemplateCount;
        ASSERT_EQ(SelectLegacyBootTemplate(r.data(), &t), STATUS_SUCCESS);
        EXPECT_EQ(t, c.expected) << "variant " << int(c.variant);
    }
    EXPECT_EQ(SelectLegacyBootTemplate(nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(ResetClassifiers, LookAtOpcodeAndLength)
{
    const Bytes reset = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    EXPECT_TRUE(IsHciResetComplete(reset.data(), 6));
    EXPECT_FALSE(IsHciResetComplete(reset.data(), 7));
    const Bytes status = {0x0F, 0x04, 0x00, 0x01, 0x01, 0xFC};
    EXPECT_FALSE(IsVendorResetComplete(status.data())); // opcode sits elsewhere in a Command Status
    const Bytes vendor = {0x0E, 0x04, 0x01, 0x01, 0xFC, 0x00};
    EXPECT_TRUE(IsVendorResetComplete(vendor.data()));
    EXPECT_FALSE(IsVendorCmdFC3FComplete(vendor.data()));
}

class Routines : public BringUpWorld {
  protected:
    void SetUp() override
    {
        Make(ControllerJson("FENWRIK_A0", "bootloader"));
        ASSERT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());
    }
    NTSTATUS Run(std::function<NTSTATUS()> fn)
    {
        NTSTATUS status = STATUS_PENDING;
        OnDriverThread([&] { status = fn(); });
        return status;
    }
    std::vector<Bytes> CommandsFrom(size_t from, uint16_t opcode)
    {
        std::vector<Bytes> out;
        const auto& all = Controller().CommandsReceived();
        for (size_t i = from; i < all.size(); ++i)
            if (uint16_t(all[i][0] | all[i][1] << 8) == opcode)
                out.push_back(all[i]);
        return out;
    }
    std::string DeviceKey() { return kmhost::DeviceHardwareKeyPath(sim::World::InstanceIdOf(0)); }
};

// Only the first event after the download counts, and only a whole result event.
TEST_F(Routines, SecureSendResultEvent)
{
    struct Case {
        const char* name;
        Bytes event;
        NTSTATUS expected;
    } cases[] = {
        {"accepted", {0xFF, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00}, STATUS_SUCCESS},
        // This controller knows the lockdown state: a rejection is reported as lockdown.
        {"rejected", {0xFF, 0x05, 0x06, 0x03, 0x00, 0x00, 0x00}, AVQ_STATUS_FW_LOCKDOWN},
        {"too short", {0xFF, 0x04, 0x06, 0x00, 0x00, 0x00}, STATUS_UNSUCCESSFUL},
        {"other vendor event", {0xFF, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00}, STATUS_UNSUCCESSFUL},
        {"disallowed", {0x0E, 0x04, 0x01, 0x09, 0xFC, 0x0C}, AVQ_STATUS_FW_LOCKDOWN},
        {"unrelated first", {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        Controller().Emit(c.event);
        EXPECT_EQ(Run([&] { return WaitSecureSendResult(w->Device()); }), c.expected) << c.name;
    }
    EXPECT_EQ(EventLogCount(0xC006073B, "FW Validation failed"), 1u);
}

// The records go again after every download: the context's length is left as it was, and only
// a Command Complete of the DDC write with status 0 counts.
TEST_F(Routines, DdcPairRecordsSentFromALocalWalk)
{
    const Bytes records = {0x03, 0x22, 0x01, 0x05, 0x04, 0x9E, 0x01, 0x01, 0x00};
    std::memcpy(Ctx()->DdcLvPairBuffer, records.data(), records.size());
    Ctx()->DdcLvPairLength = records.size();
    for (int round = 0; round < 2; ++round) {
        size_t from = Controller().CommandsReceived().size();
        EXPECT_EQ(Run([&] { return LoadDdcConfigBlob(Ctx()); }), STATUS_SUCCESS);
        EXPECT_EQ(CommandsFrom(from, 0xFC8B),
                  (std::vector<Bytes>{{0x8B, 0xFC, 0x04, 0x03, 0x22, 0x01, 0x05},
                                      {0x8B, 0xFC, 0x05, 0x04, 0x9E, 0x01, 0x01, 0x00}}));
        EXPECT_EQ(Ctx()->DdcLvPairLength, records.size());
    }

    struct Refusal {
        const char* name;
        sim::ReplyOverride reply;
    };
    sim::ReplyOverride status12;
    status12.status = 0x12;
    sim::ReplyOverride otherOpcode;
    otherOpcode.raw = {0x0E, 0x04, 0x01, 0x8C, 0xFC, 0x00};
    for (const Refusal& r :
         {Refusal{"status 0x12", status12}, Refusal{"another command's Complete", otherOpcode}}) {
        SCOPED_TRACE(r.name);
        Controller().ReplyWith(0xFC8B, r.reply);
        size_t from = Controller().CommandsReceived().size();
        EXPECT_LT(Run([&] { return LoadDdcConfigBlob(Ctx()); }), 0);
        EXPECT_EQ(CommandsFrom(from, 0xFC8B).size(), 1u); // the first record's failure ends it
        Controller().ClearReply(0xFC8B);
    }

    // Nothing to send, or a record that claims more than the chain holds: nothing on the wire.
    for (Bytes chain : {Bytes{}, Bytes{0x05, 0x22, 0x01, 0x05}}) {
        if (!chain.empty()) {
            std::copy(chain.begin(), chain.end(), Ctx()->DdcLvPairBuffer);
        }
        Ctx()->DdcLvPairLength = chain.size();
        size_t from = Controller().CommandsReceived().size();
        EXPECT_EQ(Run([&] { return LoadDdcConfigBlob(Ctx()); }), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(CommandsFrom(from, 0xFC8B).empty());
    }
}

// The ON command: status 0 or 1 is success, a Command Status a failure, and events met on the
// way are kept for the stack in order.
TEST_F(Routines, OnCommandAnswers)
{
    struct Case {
        const char* name;
        sim::ReplyOverride reply;
        NTSTATUS expected;
    };
    sim::ReplyOverride one;
    one.status = 1;
    sim::ReplyOverride two;
    two.status = 2;
    sim::ReplyOverride cs;
    cs.raw = {0x0F, 0x04, 0x00, 0x01, 0x0B, 0xFC};
    sim::ReplyOverride unrelatedFirst;
    unrelatedFirst.status = 0;
    unrelatedFirst.before = {{0x0E, 0x04, 0x01, 0x01, 0x10, 0x00}, {0x13, 0x01, 0x00}};
    for (const Case& c :
         {Case{"status 1", one, STATUS_SUCCESS}, Case{"status 2", two, STATUS_UNSUCCESSFUL},
          Case{"Command Status", cs, STATUS_UNSUCCESSFUL},
          Case{"two events first", unrelatedFirst, STATUS_SUCCESS}}) {
        SCOPED_TRACE(c.name);
        Controller().ReplyWith(0xFC0B, c.reply);
        ULONG pendingBefore = WdfCollectionGetCount(Ctx()->PendingEvents);
        EXPECT_EQ(Run([&] { return SendVendorOnOffCmdFC0B(w->Device(), TRUE); }), c.expected);
        EXPECT_EQ(WdfCollectionGetCount(Ctx()->PendingEvents) - pendingBefore,
                  c.reply.before.size());
        Controller().ClearReply(0xFC0B);
    }
    Ctx()->Removed = 1;
    EXPECT_EQ(Run([&] { return SendVendorOnOffCmdFC0B(w->Device(), TRUE); }),
              STATUS_DEVICE_REMOVED);
    Ctx()->Removed = 0;
}

// Old legacy firmware that cannot return to its bootloader gets the recovery reset; a
// controller that stays operational after the bootloader reset fails the device with restart.
TEST_F(Routines, ResetToBootloaderRefusals)
{
    // The controller acknowledges every reset and stays operational (and on the bus).
    Controller().SetHandler(
        sim::ControllerMode::Operational, 0xFC01,
        [](sim::ControllerModel& c, uint16_t op, sim::ByteSpan) { c.Complete(op, 0); });
    const size_t from = Controller().CommandsReceived().size();
    const uint8_t savedTlv = Ctx()->TlvVersion;
    UCHAR savedLegacy[15];
    std::memcpy(savedLegacy, Ctx()->LegacyVersion, 15);
    const UCHAR oldLegacy[15] = {0x0E, 0x0D, 0x01, 0x05, 0xFC, 0x00, 0x37, 0x13,
                                 0x01, 0x23, 0x10, 0x01, 27,   19,   0x00};
    Ctx()->TlvVersion = 0;
    std::memcpy(Ctx()->LegacyVersion, oldLegacy, 15);
    EXPECT_EQ(Run([&] { return ResetToBootloader(w->Device()); }), STATUS_NO_SUCH_DEVICE);
    std::vector<Bytes> resets = CommandsFrom(from, 0xFC01);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0][3], 0x01); // the recovery reset
    Ctx()->TlvVersion = savedTlv;
    std::memcpy(Ctx()->LegacyVersion, savedLegacy, 15);
    EXPECT_FALSE(w->Node()->Failed());

    // The bootloader reset is acknowledged but the controller stays operational.
    EXPECT_EQ(Run([&] { return ResetToBootloader(w->Device()); }), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(w->Node()->Failed());
}

// "VsMsftOpCode" is deleted for old controllers (the key is opened with the right to set
// values), kept for the others.
TEST_F(Routines, StaleMsftOpCodeRemovedForOldControllers)
{
    struct Case {
        uint8_t variant, buildNum, week, year;
        bool removed;
    } cases[] = {
        {7, 0, 0, 0, true}, {8, 2, 39, 13, true}, {8, 2, 40, 13, false}, {9, 2, 39, 13, false}};
    for (const Case& c : cases) {
        kmhost::Registry().SetDword(DeviceKey(), "VsMsftOpCode", 0xFC1E);
        UCHAR legacy[15] = {};
        legacy[7] = c.variant;
        legacy[11] = c.buildNum;
        legacy[12] = c.week;
        legacy[13] = c.year;
        EXPECT_EQ(Run([&] { return RemoveVsMsftOpCodeForOldController(w->Device(), legacy); }),
                  STATUS_SUCCESS);
        EXPECT_EQ(kmhost::Registry().GetValue(DeviceKey(), "VsMsftOpCode").has_value(), !c.removed)
            << "variant " << int(c.variant);
    }
}

TEST_F(Routines, RegistryReaders)
{
    // "InstallOrUpgrade" acts once.
    kmhost::Registry().SetDword(kmhost::ParametersKeyPath("avqdrv"), "InstallOrUpgrade", 7);
    ULONG value = 99;
    EXPECT_EQ(Run([&] { return ReadInstallOrUpgrade(w->Device(), &value); }), STATUS_SUCCESS);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(Run([&] { return ReadInstallOrUpgrade(w->Device(), &value); }), STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);

    // "PPAGFeatureEnable" is ORed into the caller's word; absent, the word is kept.
    ULONG word = 0xFFFFFE00u;
    kmhost::Registry().SetDword(DeviceKey(), "PPAGFeatureEnable", 2);
    EXPECT_EQ(Run([&] { return RegReadPpagFeatureEnable(w->Device(), &word); }), STATUS_SUCCESS);
    EXPECT_EQ(word, 0xFFFFFE02u);
    kmhost::Registry().DeleteValue(DeviceKey(), "PPAGFeatureEnable");
    word = 0xFFFFFE00u;
    EXPECT_LT(Run([&] { return RegReadPpagFeatureEnable(w->Device(), &word); }), 0);
    EXPECT_EQ(word, 0xFFFFFE00u);
}

// The download decision on replies of an operational controller.
TEST_F(Routines, FirmwareVersionDecision)
{
    const Bytes base = Controller().Config().versionReplyOperational;
    PAVQUSB_DRIVER_EXTENSION drv = GetDriverExtension(w->Driver()->Handle());
    const Bytes current(reinterpret_cast<const uint8_t*>(&drv->CurrentDriverVersion),
                        reinterpret_cast<const uint8_t*>(&drv->CurrentDriverVersion) + 23);
    Bytes noBuild;
    {
        // Drop tag 0x32: rebuild the chain without it.
        noBuild.assign(base.begin(), base.begin() + 6);
        for (size_t at = 6; at + 2 <= base.size(); at += 2 + base[at + 1])
            if (base[at] != 0x32)
                noBuild.insert(noBuild.end(), base.begin() + long(at),
                               base.begin() + long(at + 2 + base[at + 1]));
        noBuild[1] = uint8_t(noBuild.size() - 2);
    }
    Bytes otherBuild = sim::SetVersionTlv(base, 0x32, {0x01, 0x02, 0x03, 0x04});
    struct Case {
        const char* name;
        Bytes reply;
        bool recoveryDisabled;
        ULONG update;
        size_t invalidMetaData;
    } cases[] = {
        {"no build id", noBuild, false, 1, 0},
        {"other build", sim::SetVersionTlv(otherBuild, 0x34, current), false, 1, 0},
        {"no driver record", base, false, 1, 0},
        {"empty driver record", sim::SetVersionTlv(base, 0x34, {}), false, 1, 0},
        {"driver record of 5", sim::SetVersionTlv(base, 0x34, Bytes(5, 0)), false, 1, 1},
        {"driver record of 5, recovery off", sim::SetVersionTlv(base, 0x34, Bytes(5, 0)), true, 0,
         1},
        {"same build and record", sim::SetVersionTlv(base, 0x34, current), false, 0, 0},
    };
    size_t logged = 0;
    for (const Case& c : cases) {
        Ctx()->RecoveryDisabled = c.recoveryDisabled ? 1 : 0;
        ULONG update = 77;
        EXPECT_EQ(Run([&] {
                      return CheckFirmwareVersion(Ctx(), c.reply.data(), c.reply.size(), &update);
                  }),
                  STATUS_SUCCESS)
            << c.name;
        EXPECT_EQ(update, c.update) << c.name;
        logged += c.invalidMetaData;
        EXPECT_EQ(EventLogCount(0xC006073E, "Invalid Meta Data"), logged) << c.name;
    }
    Ctx()->RecoveryDisabled = 0;
}

} // namespace
