// UEFI variables: lookup by name and vendor, the size protocol, reset.
#include "support/ServicesFixture.h"
#include "kmhost/Platform.h"

using services::ServicesTest;
using services::Text;

namespace {

// Reads one UEFI variable through ExGetFirmwareEnvironmentVariable. The test plants it with
// kmhost::SetFirmwareVariable, then asks with a short buffer, a sufficient one, a wrong name and a
// wrong vendor, and again after a kernel reset, which removes it.
constexpr GUID kVendor = {
    0xd1a8e6a5, 0x1f33, 0x4b8c, {0xa2, 0x31, 0x07, 0x17, 0xa9, 0x1a, 0xc2, 0x95}};
constexpr GUID kOther = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

class KmFirmwareVariableTest : public ServicesTest {};

TEST_F(KmFirmwareVariableTest, ReadsNeedTheNameTheVendorAndRoom)
{
    kmhost::SetFirmwareVariable("AvqSar", kVendor, {1, 2, 3, 4, 5}, 6);
    Text name("AvqSar"), lower("avqsar");
    // The call takes a non-const GUID pointer, so the constants are copied first.
    GUID vendor = kVendor, other = kOther;
    uint8_t buffer[8] = {};
    // length goes in as the room and comes out as the variable's size: 2 goes in and 5 comes back
    // with the failure. It has to be set again before the retry.
    ULONG length = 2, attributes = 0;
    EXPECT_EQ(ExGetFirmwareEnvironmentVariable(&name, &vendor, buffer, &length, &attributes),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 5u);
    length = sizeof(buffer);
    ASSERT_EQ(ExGetFirmwareEnvironmentVariable(&name, &vendor, buffer, &length, &attributes),
              STATUS_SUCCESS);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(attributes, 6u);
    EXPECT_EQ(buffer[4], 5);
    // Unlike registry and file names, variable names are case-sensitive. The attributes pointer
    // may be null.
    EXPECT_EQ(ExGetFirmwareEnvironmentVariable(&lower, &vendor, buffer, &length, nullptr),
              STATUS_VARIABLE_NOT_FOUND);
    EXPECT_EQ(ExGetFirmwareEnvironmentVariable(&name, &other, buffer, &length, nullptr),
              STATUS_VARIABLE_NOT_FOUND);
    kmhost::ResetKernel(4);
    EXPECT_EQ(ExGetFirmwareEnvironmentVariable(&name, &vendor, buffer, &length, nullptr),
              STATUS_VARIABLE_NOT_FOUND);
}

} // namespace
