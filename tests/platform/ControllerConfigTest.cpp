// The controller configuration commands against the controller model: DDC reads and writes,
// the feature query, the vendor event mask, the MSFT feature mask, audio offload and the
// new-generation ON/OFF, each with the replies a controller may give instead of the right one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FilterExtension.h"
#include "PlatformConfig.h"
#include "sim/DdcModel.h"
#include "support/BringUpWorld.h"

namespace {

using bringup::BringUpWorld;
using bringup::ControllerJson;
using Bytes = std::vector<uint8_t>;

// Vendor command opcodes, used both to choose which reply to override and to pick out what was
// sent. On the wire the low byte comes first, so 0xFC8C appears as 0x8C, 0xFC in the expected
// bytes below.
constexpr uint16_t kDdcRead = 0xFC8C;
constexpr uint16_t kDdcWrite = 0xFC8B;
constexpr uint16_t kFeatureQuery = 0xFCA6;
constexpr uint16_t kEventMask = 0xFC52;
constexpr uint16_t kEventMaskFollowUp = 0xFC53;
constexpr uint16_t kOnOff = 0xFC9F;
constexpr uint16_t kSync = 0xFC39;
constexpr uint16_t kPcm = 0xFC3C;
constexpr uint16_t kNhlt = 0xFC3D;
constexpr uint16_t kVendorParam = 0xFC59;

// Replaces the controller's next reply with these exact event bytes, header included. `times` is
// 1, so after one use the model answers by itself again, which several tests rely on for the good
// call that follows.
sim::ReplyOverride Raw(Bytes event)
{
    sim::ReplyOverride r;
    r.raw = std::move(event);
    r.times = 1;
    return r;
}
// Keeps the model's reply but gives it this status byte, for one command.
sim::ReplyOverride Status(uint8_t status)
{
    sim::ReplyOverride r;
    r.status = status;
    r.times = 1;
    return r;
}
// Lets one command go unanswered, so the driver's own time limit has to end the wait.
sim::ReplyOverride Silent()
{
    sim::ReplyOverride r;
    r.silent = true;
    r.times = 1;
    return r;
}

// The fixture starts a simulated controller and compares what a driver function returns with what
// the controller received and now holds. Boot starts the world, Run calls one function on a driver
// thread, Sent lists the commands recorded since the last mark, and Model shows the controller's
// resulting state.
class ControllerConfigCmds : public BringUpWorld {
  protected:
    void Boot(const char* variant = "FENWRIK_A0", const std::string& extra = "")
    {
        Make(ControllerJson(variant, "bootloader",
                            "\"variant\":\"" + std::string(variant) + "\"" +
                                (extra.empty() ? "" : "," + extra)));
        ASSERT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());
        // Start-up sends configuration commands of its own. Moving the mark past them keeps Sent
        // to what the test itself causes.
        from = Controller().CommandsReceived().size();
    }
    // STATUS_PENDING remains if `fn` does not run. The call returns after the scheduler is idle,
    // so follow-on work, recovery included, may already have added commands.
    NTSTATUS Run(std::function<NTSTATUS()> fn)
    {
        NTSTATUS status = STATUS_PENDING;
        OnDriverThread([&] { status = fn(); });
        return status;
    }
    // Returns whole commands in sending order: two opcode bytes, a parameter length, then the
    // parameters. Indexes into a result therefore count from the opcode, so byte 3 is the first
    // parameter.
    std::vector<Bytes> Sent(uint16_t opcode)
    {
        std::vector<Bytes> out;
        const auto& all = Controller().CommandsReceived();
        for (size_t i = from; i < all.size(); ++i)
            if (uint16_t(all[i][0] | all[i][1] << 8) == opcode)
                out.push_back(all[i]);
        return out;
    }
    // Makes Sent forget earlier commands. State kept by the model and the device context is not
    // reset.
    void Mark() { from = Controller().CommandsReceived().size(); }
    // Looked up on each call, so it follows the controller of the current world after another
    // Make.
    sim::DdcModel& Model() { return *sim::FindDdcModel(Controller()); }

    size_t from = 0;
};

// ---------------------------------------------------------------------------------------------
// DdcRead

TEST_F(ControllerConfigCmds, DdcReadTakesOnlyAWholeMatchingReply)
{
    // `capacity` goes in through the length argument and `length` is what that argument holds
    // afterwards. `first` is buffer byte 0, where 0xEE means the buffer was left alone.
    struct Case {
        const char* name;
        std::optional<sim::ReplyOverride> reply; // none: the model's own answer
        ULONG capacity;
        NTSTATUS status;
        ULONG length; // out length on success; on failure the caller's stays
        uint8_t first;
    };
    // A Command Complete with parameter length 0x14, or 20: one packet-count byte, two of opcode,
    // one of status, two of item id and 14 of data.
    Bytes fourteen = {0x0E, 0x14, 0x01, 0x8C, 0xFC, 0x00, 0xA5, 0x02};
    for (uint8_t i = 1; i <= 14; ++i)
        fourteen.push_back(i);
    // A reply is 8 header bytes and then data, so the parameter length is 6 plus the data size.
    // Exactly 6 is a valid empty item: success, length 0, buffer untouched. A claimed 0x10 means
    // 10 data bytes, and with a single one received the read fails. The id 0x02A5 must come back
    // as A5 02, or the reply belongs to another item.
    const Case cases[] = {
        {"the model's item", std::nullopt, 14, STATUS_SUCCESS, 8, 0x3F},
        {"exactly the header", Raw({0x0E, 0x06, 0x01, 0x8C, 0xFC, 0x00, 0xA5, 0x02}), 14,
         STATUS_SUCCESS, 0, 0xEE},
        {"seven bytes", Raw({0x0E, 0x05, 0x01, 0x8C, 0xFC, 0x00, 0xA5}), 14, STATUS_UNSUCCESSFUL,
         14, 0xEE},
        {"two bytes", Raw({0x0E, 0x00}), 14, STATUS_UNSUCCESSFUL, 14, 0xEE},
        {"14 data bytes into 14", Raw(fourteen), 14, STATUS_SUCCESS, 14, 0x01},
        {"14 data bytes into 13", Raw(fourteen), 13, STATUS_BUFFER_TOO_SMALL, 13, 0xEE},
        {"parameter length below 6", Raw({0x0E, 0x05, 0x01, 0x8C, 0xFC, 0x00, 0xA5, 0x02}), 14,
         STATUS_BUFFER_TOO_SMALL, 14, 0xEE},
        {"more data claimed than received",
         Raw({0x0E, 0x10, 0x01, 0x8C, 0xFC, 0x00, 0xA5, 0x02, 0x01}), 14, STATUS_UNSUCCESSFUL, 14,
         0xEE},
        {"status 0x11", Status(0x11), 14, STATUS_INVALID_DEVICE_REQUEST, 14, 0xEE},
        {"status 0x0C", Status(0x0C), 14, STATUS_INVALID_DEVICE_REQUEST, 14, 0xEE},
        {"status 0x01", Status(0x01), 14, STATUS_UNSUCCESSFUL, 14, 0xEE},
        {"another id", Raw({0x0E, 0x07, 0x01, 0x8C, 0xFC, 0x00, 0xA6, 0x02, 0x01}), 14,
         STATUS_UNSUCCESSFUL, 14, 0xEE},
        {"another opcode", Raw({0x0E, 0x07, 0x01, 0x8B, 0xFC, 0x00, 0xA5, 0x02, 0x01}), 14,
         STATUS_UNSUCCESSFUL, 14, 0xEE},
        {"a Command Status only", Raw({0x0F, 0x04, 0x00, 0x01, 0x8C, 0xFC}), 14,
         STATUS_UNSUCCESSFUL, 14, 0xEE},
        {"no reply", Silent(), 14, STATUS_UNSUCCESSFUL, 14, 0xEE},
    };
    Boot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reply)
            Controller().ReplyWith(kDdcRead, *c.reply);
        UCHAR buffer[14];
        // Filled with a value that the good replies do not start with, so a failed read that still
        // copied data is noticed.
        std::memset(buffer, 0xEE, sizeof buffer);
        ULONG length = c.capacity;
        EXPECT_EQ(Run([&] { return DdcRead(w->Device(), 0x02A5, buffer, &length); }), c.status);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(buffer[0], c.first);
        // Removes an override the row did not use up, so it cannot answer the next row's read.
        Controller().ClearReply(kDdcRead);
    }
    // An item the controller does not have.
    Make(ControllerJson("FENWRIK_A0", "bootloader", "\"config\":{\"ddc\":{\"0x02A5\":null}}"));
    ASSERT_TRUE(w->Start());
    UCHAR buffer[14] = {};
    ULONG length = sizeof buffer;
    EXPECT_EQ(Run([&] { return DdcRead(w->Device(), 0x02A5, buffer, &length); }),
              STATUS_INVALID_DEVICE_REQUEST);
    // The length still holds a usable capacity after the failed read above, so the null buffer is
    // what gets refused here.
    EXPECT_EQ(Run([&] { return DdcRead(w->Device(), 0x02A5, nullptr, &length); }),
              STATUS_INVALID_PARAMETER);
}

// A short mask reply used to leave the caller's buffer of zeros "read": the update then wrote
// zeros over the controller's whole mask.
TEST_F(ControllerConfigCmds, MsftMaskUpdateWritesOnlyAfterAGoodRead)
{
    Boot();
    Controller().ReplyWith(kDdcRead, Raw({0x0E, 0x05, 0x01, 0x8C, 0xFC, 0x00, 0xA5}));
    EXPECT_EQ(Run([&] { return MsftFeatureMaskUpdate(w->Device(), 0, 7, TRUE); }),
              STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Sent(kDdcWrite).empty());
    // The controller's item is as it was at start, confirming that the failed read led to no
    // write. The one-time bad reply is now used up, so the next update reads the real mask.
    EXPECT_EQ(Model().Item(0x02A5), (Bytes{0x3F, 0x04, 0, 0, 0, 0, 0, 0}));

    // Set byte 0 bit 7: one 20-byte write whose entry says 10 while 14 bytes follow.
    EXPECT_EQ(Run([&] { return MsftFeatureMaskUpdate(w->Device(), 0, 7, TRUE); }), STATUS_SUCCESS);
    ASSERT_EQ(Sent(kDdcWrite).size(), 1u);
    Bytes write = Sent(kDdcWrite)[0];
    // The parameter length 0x11 is 17: the entry's length byte, two id bytes and a fixed 14-byte
    // data area. The entry length 0x0A covers the id and the 8 bytes the item really has. Bit 7
    // turns 0x3F into 0xBF, and the rest of the mask is carried over from the read.
    EXPECT_EQ(write, (Bytes{0x8B, 0xFC, 0x11, 0x0A, 0xA5, 0x02, 0xBF, 0x04, 0, 0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0, 0}));
    EXPECT_EQ(Model().Item(0x02A5), (Bytes{0xBF, 0x04, 0, 0, 0, 0, 0, 0}));
    // Already set: nothing more is written. Out of range: refused.
    Mark();
    EXPECT_EQ(Run([&] { return MsftFeatureMaskUpdate(w->Device(), 0, 7, TRUE); }), STATUS_SUCCESS);
    EXPECT_TRUE(Sent(kDdcWrite).empty());
    // Valid byte indexes are 0 to 13, matching the 14-byte buffer, and valid bits are 0 to 7; 14
    // and 8 are the first values past each range.
    EXPECT_EQ(Run([&] { return MsftFeatureMaskUpdate(w->Device(), 14, 0, TRUE); }),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Run([&] { return MsftFeatureMaskUpdate(w->Device(), 0, 8, TRUE); }),
              STATUS_INVALID_PARAMETER);
}

TEST_F(ControllerConfigCmds, MsftMaskBitsFollowTheOsBuildAndTheFeatureFlags)
{
    // The rows build on one another: neither the device context nor the controller's item is reset
    // between them. Row two sets the A2DP flag, the table value and the bit; row three changes the
    // build alone and takes 0xBF back to 0x3F. Moving or removing a row changes what later ones
    // start from.
    struct Case {
        const char* name;
        std::function<void(tFILTER_EXTENSION*)> setUp;
        std::function<NTSTATUS(WDFDEVICE)> call;
        NTSTATUS status;
        Bytes mask; // the controller's item afterwards
    } cases[] = {
        {"A2DP bit unknown to the controller",
         [](tFILTER_EXTENSION* c) { c->CtrlFeatureA2dp = 0; },
         MsftFeatureConfigA2dpOffload,
         STATUS_SUCCESS,
         {0x3F, 0x04, 0, 0, 0, 0, 0, 0}},
        {"build 22000 sets the A2DP bit",
         [](tFILTER_EXTENSION* c) {
             c->CtrlFeatureA2dp = 1;
             c->AoldTable.Value = 1;
             c->OsVersion.dwBuildNumber = 22000;
         },
         MsftFeatureConfigA2dpOffload,
         STATUS_SUCCESS,
         {0xBF, 0x04, 0, 0, 0, 0, 0, 0}},
        {"build 21999 clears it",
         [](tFILTER_EXTENSION* c) { c->OsVersion.dwBuildNumber = 21999; },
         MsftFeatureConfigA2dpOffload,
         STATUS_SUCCESS,
         {0x3F, 0x04, 0, 0, 0, 0, 0, 0}},
        {"A2DP offload disabled clears it",
         [](tFILTER_EXTENSION* c) {
             // A build above the 22000 limit would by itself ask for the bit, so the disable flag
             // is what keeps it off in this row.
             c->OsVersion.dwBuildNumber = 22621;
             c->A2dpOffloadDisabled = 1;
         },
         MsftFeatureConfigA2dpOffload,
         STATUS_SUCCESS,
         {0x3F, 0x04, 0, 0, 0, 0, 0, 0}},
        {"byte 1 bit 2 needs its feature flag",
         [](tFILTER_EXTENSION* c) { c->CtrlFeatureBit2 = 0; },
         MsftFeatureClearByte1Bit2,
         STATUS_NOT_SUPPORTED,
         {0x3F, 0x04, 0, 0, 0, 0, 0, 0}},
        {"build 22621 keeps byte 1 bit 2",
         [](tFILTER_EXTENSION* c) {
             // The feature flag stays set for the next row, which differs in the build alone. That
             // pins the limit: 22621 keeps 0x04 in byte 1, 22620 clears it to 0x00.
             c->CtrlFeatureBit2 = 1;
             c->OsVersion.dwBuildNumber = 22621;
         },
         MsftFeatureClearByte1Bit2,
         STATUS_SUCCESS,
         {0x3F, 0x04, 0, 0, 0, 0, 0, 0}},
        {"build 22620 clears it",
         [](tFILTER_EXTENSION* c) { c->OsVersion.dwBuildNumber = 22620; },
         MsftFeatureClearByte1Bit2,
         STATUS_SUCCESS,
         {0x3F, 0x00, 0, 0, 0, 0, 0, 0}},
    };
    Boot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp(Ctx());
        EXPECT_EQ(Run([&] { return c.call(w->Device()); }), c.status);
        EXPECT_EQ(Model().Item(0x02A5), c.mask);
    }
}

// ---------------------------------------------------------------------------------------------
// Feature query and vendor event mask

TEST_F(ControllerConfigCmds, FeatureQueryTakesOnlyAWholeReplyOfItsSelector)
{
    // The nine-byte replies here carry feature bits 0x07, which would set three flags if accepted,
    // so a wrongly accepted reply shows in the flags as well as in the status.
    struct Case {
        const char* name;
        sim::ReplyOverride reply;
        NTSTATUS status;
    } cases[] = {
        {"eight bytes", Raw({0x0E, 0x06, 0x01, 0xA6, 0xFC, 0x00, 0x02, 0x00}), STATUS_UNSUCCESSFUL},
        {"selector 1 echoed", Raw({0x0E, 0x07, 0x01, 0xA6, 0xFC, 0x00, 0x01, 0x00, 0x07}),
         STATUS_UNSUCCESSFUL},
        {"status 0x01", Raw({0x0E, 0x07, 0x01, 0xA6, 0xFC, 0x01, 0x02, 0x00, 0x07}),
         STATUS_UNSUCCESSFUL},
        {"another opcode", Raw({0x0E, 0x07, 0x01, 0xA7, 0xFC, 0x00, 0x02, 0x00, 0x07}),
         STATUS_UNSUCCESSFUL},
        {"a Command Status", Raw({0x0F, 0x04, 0x00, 0x01, 0xA6, 0xFC}), STATUS_INVALID_PARAMETER},
    };
    Boot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Controller().ReplyWith(kFeatureQuery, c.reply);
        EXPECT_EQ(Run([&] { return QueryControllerFeatures2(w->Device()); }), c.status);
        // The sum is 0 when none of the three flags was set, so a refused reply must leave no
        // partial result.
        EXPECT_EQ(Ctx()->CtrlFeatureBit0 + Ctx()->CtrlFeatureA2dp + Ctx()->CtrlFeatureBit2, 0);
    }
    // An unrelated event first is dropped; then bits 0x05.
    sim::ReplyOverride good = Raw({0x0E, 0x07, 0x01, 0xA6, 0xFC, 0x00, 0x02, 0x00, 0x05});
    good.before = {{0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00}};
    Controller().ReplyWith(kFeatureQuery, good);
    EXPECT_EQ(Run([&] { return QueryControllerFeatures2(w->Device()); }), STATUS_SUCCESS);
    // The last byte, 0x05, is binary 101: bits 0 and 2 are set, and bit 1, the A2DP feature, is
    // clear.
    EXPECT_EQ(Ctx()->CtrlFeatureBit0, 1);
    EXPECT_EQ(Ctx()->CtrlFeatureA2dp, 0);
    EXPECT_EQ(Ctx()->CtrlFeatureBit2, 1);
    // One parameter byte, the selector 2, which a good reply has to echo.
    EXPECT_EQ(Sent(kFeatureQuery).back(), (Bytes{0xA6, 0xFC, 0x01, 0x02}));
    // Silence: the command timer ends the wait (the read's own time-out then hands the device
    // to recovery).
    Controller().ReplyWith(kFeatureQuery, Silent());
    EXPECT_EQ(Run([&] { return QueryControllerFeatures2(w->Device()); }), STATUS_UNSUCCESSFUL);
}

TEST_F(ControllerConfigCmds, VendorEventMaskAndItsFollowUp)
{
    Boot();
    // The registry's (or built-in) mask; no follow-up.
    EXPECT_EQ(Run([&] { return SetVendorEventMask(w->Device()); }), STATUS_SUCCESS);
    EXPECT_TRUE(Sent(kEventMaskFollowUp).empty());
    // Copied now, because the later check compares the controller's mask against this one once the
    // fixed mask has been sent.
    Bytes registryMask(Ctx()->VendorEventMask, Ctx()->VendorEventMask + 8);
    EXPECT_EQ(Model().EventMask(), registryMask);

    // Refused: no follow-up either.
    Ctx()->FixedEventMask = 1;
    // The override is used once, so the refused mask command is followed by a normal reply unless
    // the test sets another.
    Controller().ReplyWith(kEventMask, Status(0x12));
    EXPECT_EQ(Run([&] { return SetVendorEventMask(w->Device()); }), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Sent(kEventMaskFollowUp).empty());
    Controller().ReplyWith(kEventMask, Raw({0x0E, 0x03, 0x01, 0x52, 0xFC}));
    EXPECT_EQ(Run([&] { return SetVendorEventMask(w->Device()); }), STATUS_UNSUCCESSFUL)
        << "a reply without its status byte";
    EXPECT_TRUE(Sent(kEventMaskFollowUp).empty());

    // The fixed mask and its follow-up; a failed follow-up fails the whole.
    EXPECT_EQ(Run([&] { return SetVendorEventMask(w->Device()); }), STATUS_SUCCESS);
    // There has been no mark since Boot, so the single follow-up also proves that the three
    // earlier calls sent none.
    EXPECT_EQ(Sent(kEventMaskFollowUp).size(), 1u);
    EXPECT_EQ(Model().FollowUps(), 1);
    EXPECT_NE(Model().EventMask(), registryMask);
    Controller().ReplyWith(kEventMaskFollowUp, Silent());
    EXPECT_EQ(Run([&] { return SetVendorEventMask(w->Device()); }), STATUS_UNSUCCESSFUL);
}

// The controller sends only the run-time vendor events its mask allows.
TEST_F(ControllerConfigCmds, TheModelSendsOnlyAllowedVendorEvents)
{
    Boot();
    Ctx()->VendorEventMask[0] = 0x01; // sub-code 0x20 only
    // The other seven bytes are cleared so that no further sub-code is allowed by what the
    // registry or the built-in mask had put there.
    std::memset(Ctx()->VendorEventMask + 1, 0, 7);
    EXPECT_EQ(Run([&] { return SetVendorEventMask(w->Device()); }), STATUS_SUCCESS);
    // Sub-code 0x21 belongs to the next bit of byte 0, which is clear in 0x01, so the model must
    // hold this event back and count it.
    Controller().Emit({0xFF, 0x02, 0x21, 0x00}); // masked
    Controller().Emit({0xFF, 0x02, 0x20, 0x00}); // allowed
    ASSERT_TRUE(w->RunUntilIdle());
    EXPECT_EQ(Model().DroppedVendorEvents(), 1);
}

// ---------------------------------------------------------------------------------------------
// Single-item writers

TEST_F(ControllerConfigCmds, SingleItemWriters)
{
    // This variant is on the biquad bypass list, which the later part of the test needs.
    Boot("FENWRIK_A0_KRD_C0");
    // The registry's address goes as the value holds it.
    const UCHAR address[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    Ctx()->RegistryBdAddressValid = 0;
    OnDriverThread([&] { DdcWriteBdAddress(w->Device()); });
    EXPECT_TRUE(Sent(kDdcWrite).empty()) << "no valid registry address";
    Ctx()->RegistryBdAddressValid = 1;
    std::memcpy(Ctx()->RegistryBdAddress, address, 6);
    OnDriverThread([&] { DdcWriteBdAddress(w->Device()); });
    ASSERT_EQ(Sent(kDdcWrite).size(), 1u);
    // Parameter length 9 is the entry's length byte plus 8, and that 8 is the two id bytes plus
    // the six address bytes. The address keeps the order it has in the context; it is not
    // reversed.
    EXPECT_EQ(Sent(kDdcWrite)[0],
              (Bytes{0x8B, 0xFC, 0x09, 0x08, 0x22, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(Model().Item(0x0122), Bytes(address, address + 6));

    // Antenna selection: value + 1 below 2, nothing from 2 on or for a negative value.
    struct Sel {
        // The setting and the byte expected in the write; no value means the function succeeds
        // without sending one.
        LONG value;
        std::optional<uint8_t> sent;
    } sels[] = {{0, 0x01}, {1, 0x02}, {2, std::nullopt}, {-1, std::nullopt}};
    for (const Sel& s : sels) {
        SCOPED_TRACE(s.value);
        // Limits Sent to this row, since the writes of earlier rows would otherwise be found
        // again.
        Mark();
        Ctx()->Sads.Block.Value = s.value;
        EXPECT_EQ(Run([&] { return ConfigureAntennaDiversity(w->Device()); }), STATUS_SUCCESS);
        if (s.sent) {
            ASSERT_EQ(Sent(kDdcWrite).size(), 1u);
            EXPECT_EQ(Sent(kDdcWrite)[0], (Bytes{0x8B, 0xFC, 0x04, 0x03, 0x7F, 0x02, *s.sent}));
            EXPECT_EQ(Model().Item(0x027F), Bytes{*s.sent});
        } else {
            EXPECT_TRUE(Sent(kDdcWrite).empty());
        }
    }

    // A controller with one antenna, and one that answers with two bytes.
    Mark();
    // The value 0 would normally cause a write, so the missing write below comes from the
    // controller's antenna answer and not from the setting.
    Ctx()->Sads.Block.Value = 0;
    Controller().ReplyWith(kDdcRead, Raw({0x0E, 0x07, 0x01, 0x8C, 0xFC, 0x00, 0x8A, 0x01, 0x00}));
    EXPECT_EQ(Run([&] { return ConfigureAntennaDiversity(w->Device()); }), STATUS_SUCCESS);
    // This reply holds two data bytes for item 0x018A where one is expected, and the read's size
    // error is passed on instead of being treated as "no second antenna".
    Controller().ReplyWith(kDdcRead,
                           Raw({0x0E, 0x08, 0x01, 0x8C, 0xFC, 0x00, 0x8A, 0x01, 0x01, 0x01}));
    EXPECT_EQ(Run([&] { return ConfigureAntennaDiversity(w->Device()); }), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Sent(kDdcWrite).empty());

    // Biquad bypass (this controller is in its list) and DCL enable: one 7-byte write each.
    EXPECT_EQ(Run([&] { return DdcWriteBiquadFilterBypass(w->Device()); }), STATUS_SUCCESS);
    EXPECT_EQ(Run([&] { return DdcWriteEnableDclFeature(w->Device()); }), STATUS_SUCCESS);
    ASSERT_EQ(Sent(kDdcWrite).size(), 2u);
    EXPECT_EQ(Sent(kDdcWrite)[0].size(), 7u);
    EXPECT_EQ(Model().Item(0x023C), Bytes{0x01});
    EXPECT_EQ(Model().Item(0x0250), Bytes{0x01});
    // Writers take any Command Complete as done; no reply is the send's failure.
    Controller().ReplyWith(kDdcWrite, Status(0x12));
    // A refusing status still counts as done here, so success from a writer does not prove that
    // the controller took the value.
    EXPECT_EQ(Run([&] { return DdcWriteEnableDclFeature(w->Device()); }), STATUS_SUCCESS);
    Controller().ReplyWith(kDdcWrite, Silent());
    EXPECT_EQ(Run([&] { return DdcWriteEnableDclFeature(w->Device()); }), STATUS_UNSUCCESSFUL);
}

TEST_F(ControllerConfigCmds, BiquadBypassOnlyForItsControllers)
{
    Boot("FENWRIK_A0");
    // The list is checked before anything goes out, so an unlisted controller gets an error and no
    // write.
    EXPECT_EQ(Run([&] { return DdcWriteBiquadFilterBypass(w->Device()); }), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(Sent(kDdcWrite).empty());
}

// ---------------------------------------------------------------------------------------------
// Audio offload

TEST_F(ControllerConfigCmds, AudioOffloadSequences)
{
    Boot();
    // Lists the names of the audio commands the model has recorded, in arrival order. Mark does
    // not shorten this list, so the later steps use Sent.
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& [name, bytes] : Model().Audio())
            out.push_back(name);
        return out;
    };
    // No offload path: nothing sent.
    Ctx()->AoldTable.Value = 2;
    Ctx()->NhltBtConfig = 0;
    EXPECT_EQ(Run([&] { return ConfigureAudioOffload(w->Device()); }), STATUS_SUCCESS);
    EXPECT_TRUE(names().empty());

    // NHLT 1: synchronisation and four PCM links, templates unchanged.
    Ctx()->AudioConfigSource = 2;
    Ctx()->NhltBtConfig = 1;
    EXPECT_EQ(Run([&] { return ConfigureAudioOffload(w->Device()); }), STATUS_SUCCESS);
    EXPECT_EQ(names(), (std::vector<std::string>{"sync", "pcm1", "pcm2", "pcm3", "pcm4"}));
    // Byte 17 counts from the opcode, so it is the fifteenth parameter byte. Its low two bits are
    // the part that differs between the two NHLT settings.
    EXPECT_EQ(Sent(kPcm)[0][17] & 0x03, 0);

    // NHLT 2: the NHLT command, then five links with bits 0x03 in byte 17 of the first two.
    Mark();
    Ctx()->NhltBtConfig = 2;
    EXPECT_EQ(Run([&] { return ConfigureAudioOffload(w->Device()); }), STATUS_SUCCESS);
    ASSERT_EQ(Sent(kPcm).size(), 5u);
    EXPECT_EQ(Sent(kNhlt).size(), 1u);
    EXPECT_EQ(Sent(kPcm)[0][17] & 0x03, 0x03);
    EXPECT_EQ(Sent(kPcm)[1][17] & 0x03, 0x03);
    // The third link keeps its template, so the change must stop after the first two.
    EXPECT_EQ(Sent(kPcm)[2][17] & 0x03, 0);

    // A link the controller refuses does not stop the others.
    Mark();
    // The refusal applies to the first link command alone. Five commands and a success status show
    // that the loop carries on and does not report the refused link.
    Controller().ReplyWith(kPcm, Status(0x12));
    EXPECT_EQ(Run([&] { return SendAudioInterfaceConfig(w->Device()); }), STATUS_SUCCESS);
    EXPECT_EQ(Sent(kPcm).size(), 5u);

    // The vendor parameter: 0x18 or 0x1C in byte 6, anything else refused unsent.
    Mark();
    EXPECT_EQ(Run([&] { return SendVendorParamCmd(w->Device(), 0x1C); }), STATUS_SUCCESS);
    EXPECT_EQ(Model().VendorParam(), 0x1C);
    EXPECT_EQ(Run([&] { return SendVendorParamCmd(w->Device(), 0x20); }), STATUS_INVALID_PARAMETER);
    // One command for two calls: the value 0x20 was turned down before sending.
    ASSERT_EQ(Sent(kVendorParam).size(), 1u);
    EXPECT_EQ(Sent(kVendorParam)[0][6], 0x1C);

    // An unanswered synchronisation ends it before any link.
    Mark();
    // With the synchronisation unanswered the function has to stop, so no link is configured on a
    // controller that has not confirmed it.
    Controller().ReplyWith(kSync, Silent());
    EXPECT_EQ(Run([&] { return ConfigureAudioOffload(w->Device()); }), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Sent(kPcm).empty());
}

// ---------------------------------------------------------------------------------------------
// New-generation ON/OFF

TEST_F(ControllerConfigCmds, OnOffWaitsForItsOwnAnswer)
{
    // `wait` decides whether the call stays until an answer arrives. While waiting, a reply with
    // an error status and a Command Status both count as the answer, since what matters is that
    // the opcode matches; a seven-byte Command Complete is too short to count, so that row ends
    // like silence.
    struct Case {
        const char* name;
        std::optional<sim::ReplyOverride> reply;
        BOOLEAN on;
        BOOLEAN wait;
        NTSTATUS status;
    } cases[] = {
        {"ON answered", std::nullopt, TRUE, TRUE, STATUS_SUCCESS},
        {"status 0x0C still the answer", Status(0x0C), TRUE, TRUE, STATUS_SUCCESS},
        {"a Command Status is the answer", Raw({0x0F, 0x04, 0x0C, 0x01, 0x9F, 0xFC}), TRUE, TRUE,
         STATUS_SUCCESS},
        {"seven bytes are not", Raw({0x0E, 0x05, 0x01, 0x9F, 0xFC, 0x00, 0x00}), TRUE, TRUE,
         STATUS_UNSUCCESSFUL},
        {"no answer", Silent(), FALSE, TRUE, STATUS_UNSUCCESSFUL},
        {"OFF without waiting", std::nullopt, FALSE, FALSE, STATUS_SUCCESS},
    };
    Boot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mark();
        if (c.reply)
            Controller().ReplyWith(kOnOff, *c.reply);
        // Simulated time in 100-nanosecond units, so the limit of 4000 x 10000 below is four
        // seconds.
        int64_t start = w->Now();
        EXPECT_EQ(Run([&] { return SendVendorOnOffCmdFC9F(w->Device(), c.on, c.wait); }), c.status);
        // An unanswered wait ends in recovery, whose new start sends ON again.
        ASSERT_GE(Sent(kOnOff).size(), 1u);
        // The first command is the one this call sent. In the unanswered OFF row, recovery may add
        // an ON after it, so checking the last one would compare the wrong command.
        EXPECT_EQ(Sent(kOnOff)[0], (Bytes{0x9F, 0xFC, 0x01, uint8_t(c.on ? 1 : 0)}));
        if (c.status == STATUS_UNSUCCESSFUL) {
            EXPECT_GE(w->Now() - start, 4000 * 10000LL) << "the command timer bounds the wait";
        }
        // Keeps an unused override from answering the next row or a later start.
        Controller().ClearReply(kOnOff);
    }
    // The last row sent OFF without waiting, and the drained scheduler let it reach the
    // controller, so the radio is off even though nobody waited for the answer.
    EXPECT_FALSE(Model().RadioOn());
    // A removed device must be refused before anything is sent. The flag is put back afterwards so
    // that the fixture's teardown works on an ordinary device.
    Ctx()->Removed = 1;
    Mark();
    EXPECT_EQ(Run([&] { return SendVendorOnOffCmdFC9F(w->Device(), TRUE, TRUE); }),
              STATUS_DEVICE_REMOVED);
    EXPECT_TRUE(Sent(kOnOff).empty());
    Ctx()->Removed = 0;
}

} // namespace
