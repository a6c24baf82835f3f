// ETW: sessions enabling before or after registration, the match rules and the recorded events.
#include <cstring>
#include <string>
#include <vector>

#include "support/ServicesFixture.h"

using services::ServicesTest;
using services::Text;

namespace {

// Checks how an ETW provider hears of sessions and which of its events reach the sink. Register
// passes state_ as the callback's context and state_.handle as the place for the handle, so
// EnableCallback can append to state_.calls and note whether the handle was already there. The
// tests turn the session on and off with kmhost::EnableProvider and DisableProvider, before or
// after registration, and read the written events from kmhost::Sink().
constexpr GUID kProvider = {0x1d0f7a3e, 0x11aa, 0x4bcd, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Call {
    ULONG code;
    UCHAR level;
    ULONGLONG any;
    bool handleSet;
};

// Shared by the test and EnableCallback. It must outlive the registration, as the callback gets a
// bare pointer to it.
struct ProviderState {
    REGHANDLE handle = 0;
    std::vector<Call> calls;
};

VOID EnableCallback(LPCGUID, ULONG code, UCHAR level, ULONGLONG any, ULONGLONG,
                    PEVENT_FILTER_DESCRIPTOR, PVOID context)
{
    auto* s = static_cast<ProviderState*>(context);
    // The handle is looked at during the call, because afterwards it would be set in either case.
    s->calls.push_back({code, level, any, s->handle != 0});
}

class KmEtwTest : public ServicesTest {
  protected:
    void Register()
    {
        ASSERT_TRUE(RunOnThread([&] {
            ASSERT_EQ(EtwRegister(&kProvider, EnableCallback, &state_, &state_.handle),
                      STATUS_SUCCESS);
        }));
    }
    ProviderState state_;
};

TEST_F(KmEtwTest, SessionEnabledBeforeRegistrationCallsBackDuringRegister)
{
    kmhost::EnableProvider(kProvider, 4, 0x1);
    Register();
    ASSERT_EQ(state_.calls.size(), 1u);
    EXPECT_EQ(state_.calls[0].code, ULONG(EVENT_CONTROL_CODE_ENABLE_PROVIDER));
    EXPECT_EQ(state_.calls[0].level, 4);
    EXPECT_EQ(state_.calls[0].any, 0x1u);
    EXPECT_TRUE(state_.calls[0].handleSet); // the callback may already write with the handle
}

TEST_F(KmEtwTest, EnableAndDisableAfterRegistrationCallBack)
{
    Register();
    EXPECT_TRUE(state_.calls.empty());
    kmhost::EnableProvider(kProvider, 0xA2, 0);
    kmhost::DisableProvider(kProvider);
    kmhost::DisableProvider(kProvider); // not enabled any more: no call
    ASSERT_EQ(state_.calls.size(), 2u);
    EXPECT_EQ(state_.calls[0].level, 0xA2);
    EXPECT_EQ(state_.calls[1].code, ULONG(EVENT_CONTROL_CODE_DISABLE_PROVIDER));

    // After this the handle is dead: a later enable adds no call, and a second unregister is
    // refused.
    EXPECT_EQ(EtwUnregister(state_.handle), STATUS_SUCCESS);
    kmhost::EnableProvider(kProvider, 5, 0);
    EXPECT_EQ(state_.calls.size(), 2u); // gone providers hear nothing
    EXPECT_EQ(EtwUnregister(state_.handle), STATUS_INVALID_HANDLE);
}

TEST_F(KmEtwTest, EventsAreFilteredByLevelAndKeyword)
{
    Register();
    // Level 3 and any-keyword 0x1. An event passes if its level is at most 3 and its keyword is 0
    // or shares a bit with 0x1.
    kmhost::EnableProvider(kProvider, 3, 0x1, 0);
    struct Case {
        UCHAR level;
        ULONGLONG keyword;
        bool enabled;
    };
    // Level 4 fails on the level. Keyword 0x2 fails, as 0x2 & 0x1 is 0, while 0x3 passes, as 0x3 &
    // 0x1 is 1. Level 0 and keyword 0 pass whatever the session asks for.
    for (Case c : {Case{0, 0, true}, Case{3, 0x1, true}, Case{4, 0x1, false}, Case{2, 0x2, false},
                   Case{2, 0x3, true}, Case{1, 0, true}}) {
        EVENT_DESCRIPTOR d;
        EventDescCreate(&d, 52022, 1, 0, c.level, 0, 0, c.keyword);
        EXPECT_EQ(EtwEventEnabled(state_.handle, &d) != FALSE, c.enabled)
            << int(c.level) << "/" << c.keyword;
        EXPECT_EQ(EtwProviderEnabled(state_.handle, c.level, c.keyword) != FALSE, c.enabled);
    }
    kmhost::DisableProvider(kProvider);
    EXPECT_FALSE(EtwProviderEnabled(state_.handle, 0, 0));
}

TEST_F(KmEtwTest, WrittenEventsKeepDescriptorAndFields)
{
    Register();
    EVENT_DESCRIPTOR d;
    EventDescCreate(&d, 54021, 1, 0, 0, 0, 0, 0x1);
    const char text[] = "1851 - FwDownloadSFI failed";
    ULONG value = 0xC006000B;
    EVENT_DATA_DESCRIPTOR fields[2];
    // The descriptors hold addresses, not copies, so text and value must live until the write.
    // sizeof(text) counts the NUL, 28 bytes in all, which lets the check below read the field as a
    // C string.
    EventDataDescCreate(&fields[0], text, sizeof(text));
    EventDataDescCreate(&fields[1], &value, sizeof(value));

    // Without a session the write succeeds and records nothing, so a driver need not treat this as
    // an error.
    EXPECT_EQ(EtwWriteTransfer(state_.handle, &d, nullptr, nullptr, 2, fields), STATUS_SUCCESS);
    EXPECT_TRUE(kmhost::Sink().Etw().empty()); // no session yet

    kmhost::EnableProvider(kProvider, 0, 0x1);
    EXPECT_EQ(EtwWriteTransfer(state_.handle, &d, nullptr, nullptr, 2, fields), STATUS_SUCCESS);
    Text s("Under Etw Enable Control");
    EXPECT_EQ(EtwWriteString(state_.handle, 0, 0, nullptr, s.c_str()), STATUS_SUCCESS);
    // No provider has this handle. The refused write leaves no event, so the sink holds two.
    EXPECT_EQ(EtwWrite(0x777, &d, nullptr, 0, nullptr), STATUS_INVALID_HANDLE);

    const auto& etw = kmhost::Sink().Etw();
    ASSERT_EQ(etw.size(), 2u);
    EXPECT_EQ(etw[0].provider, kProvider);
    EXPECT_EQ(etw[0].descriptor.Id, 54021);
    EXPECT_EQ(etw[0].descriptor.Keyword, 0x1u);
    ASSERT_EQ(etw[0].fields.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(etw[0].fields[0].data())), text);
    EXPECT_EQ(etw[0].fields[0].size(), sizeof(text));
    // The ULONG 0xC006000B in little-endian byte order.
    EXPECT_EQ(etw[0].fields[1], (kmhost::Bytes{0x0B, 0x00, 0x06, 0xC0}));
    EXPECT_TRUE(etw[1].isString);
    EXPECT_EQ(etw[1].text, "Under Etw Enable Control");
}

} // namespace
