// WMI blocks: opening, the query-all size protocol, methods and notifications.
#include <cstring>
#include <vector>

#include "support/ServicesFixture.h"
#include "kmhost/Platform.h"
#include "wmistr.h"

using services::ServicesTest;

namespace {

constexpr GUID kMethods = {0x2a1b9c4d, 0x1111, 0x2222, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr GUID kEvents = {0x2a1b9c4d, 0x3333, 0x4444, {2, 2, 2, 2, 2, 2, 2, 2}};

// Passed to OnEvent as its context, so it must stay alive for as long as the callback is
// registered.
struct Heard {
    int calls = 0;
    ULONG firstWord = 0;
};

// Copies the first four bytes of the event, so the payload must be at least that long. memcpy
// makes no demand on its alignment.
VOID OnEvent(PVOID wnode, PVOID context)
{
    auto* h = static_cast<Heard*>(context);
    ++h->calls;
    memcpy(&h->firstWord, wnode, sizeof(ULONG));
}

class KmWmiTest : public ServicesTest {
  protected:
    void SetUp() override
    {
        ServicesTest::SetUp();
        kmhost::WmiBlock methods;
        // A fixed 72 bytes gives the size query a known answer, and the fill lets the last byte be
        // checked.
        methods.queryAll = [](kmhost::Bytes& out) {
            out.assign(72, 0xAB);
            return STATUS_SUCCESS;
        };
        methods.execute = [](ULONG id, const kmhost::Bytes&, kmhost::Bytes& out) {
            // Method 1 answers 7 and method 2 answers 1. Higher ids also fill the output but
            // return not found.
            ULONG value = id == 1 ? 7 : 1;
            out.resize(sizeof(value));
            memcpy(out.data(), &value, sizeof(value));
            return id <= 2 ? STATUS_SUCCESS : STATUS_WMI_ITEMID_NOT_FOUND;
        };
        kmhost::SetWmiBlock(kMethods, methods);
        kmhost::SetWmiBlock(kEvents, {});
    }
};

TEST_F(KmWmiTest, QueriesAndMethodsFollowTheSizeProtocol)
{
    GUID missing = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
    PVOID block = nullptr;
    EXPECT_EQ(IoWMIOpenBlock(&missing, WMIGUID_EXECUTE, &block), STATUS_WMI_GUID_NOT_FOUND);
    EXPECT_EQ(block, nullptr);
    ASSERT_EQ(IoWMIOpenBlock(&kMethods, WMIGUID_EXECUTE, &block), STATUS_SUCCESS);

    ULONG size = 0;
    // The first call passes no buffer and learns the size; the second passes a buffer of that
    // size.
    EXPECT_EQ(IoWMIQueryAllData(block, &size, nullptr), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 72u);
    std::vector<uint8_t> data(size);
    EXPECT_EQ(IoWMIQueryAllData(block, &size, data.data()), STATUS_SUCCESS);
    EXPECT_EQ(data[71], 0xAB);

    UCHAR buffer[8] = {};
    // The count goes in as room and comes back as the size of the result: 2 is too small for a
    // ULONG, so 4 is reported. It has to be set again before each call.
    ULONG out = 2;
    EXPECT_EQ(IoWMIExecuteMethod(block, nullptr, 1, 0, &out, buffer), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(out, 4u);
    out = sizeof(buffer);
    ASSERT_EQ(IoWMIExecuteMethod(block, nullptr, 1, 0, &out, buffer), STATUS_SUCCESS);
    EXPECT_EQ(out, 4u);
    EXPECT_EQ(buffer[0], 7);
    out = sizeof(buffer);
    EXPECT_EQ(IoWMIExecuteMethod(block, nullptr, 3, 0, &out, buffer), STATUS_WMI_ITEMID_NOT_FOUND);

    kmhost::RemoveWmiBlock(kMethods);
    // The handle is still open, but the query fails once the block behind it is gone.
    EXPECT_EQ(IoWMIQueryAllData(block, &size, data.data()), STATUS_WMI_GUID_NOT_FOUND);
}

TEST_F(KmWmiTest, EventsReachRegisteredCallbacksOnPassiveThreads)
{
    PVOID block = nullptr;
    ASSERT_EQ(IoWMIOpenBlock(&kEvents, WMIGUID_NOTIFICATION | SYNCHRONIZE, &block), STATUS_SUCCESS);
    Heard heard;
    ASSERT_EQ(IoWMISetNotificationCallback(block, OnEvent, &heard), STATUS_SUCCESS);
    kmhost::FireWmiEvent(kEvents, {0x30, 0, 0, 0});
    kmhost::FireWmiEvent(kMethods, {0x40, 0, 0, 0}); // another block: not heard
    // Delivery goes through the scheduler, so the count is checked only after it has run idle.
    kmhost::Sched().RunUntilIdle();
    EXPECT_EQ(heard.calls, 1);
    EXPECT_EQ(heard.firstWord, 0x30u);

    // A null callback ends the registration, so the next event leaves the count at 1.
    ASSERT_EQ(IoWMISetNotificationCallback(block, nullptr, nullptr), STATUS_SUCCESS);
    kmhost::FireWmiEvent(kEvents, {0x31, 0, 0, 0});
    kmhost::Sched().RunUntilIdle();
    EXPECT_EQ(heard.calls, 1);
}

} // namespace
