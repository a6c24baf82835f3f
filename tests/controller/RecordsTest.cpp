// Pure record checks: DDC pair chains, device addresses, the PPAG flag word
// and the driver version records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ControllerAccess.h"

namespace {

// A record is a length byte followed by that many bytes, so it takes length + 1 bytes, and a chain
// is valid only if its last record ends exactly where the value does.
TEST(DdcLvPairs, ChainValidation)
{
    // 65 records of 4 bytes make 260 bytes, which must still be accepted.
    std::vector<UCHAR> sixtyFive;
    for (int i = 0; i < 65; ++i) {
        sixtyFive.insert(sixtyFive.end(), {0x03, 0x22, 0x01, UCHAR(i)});
    }
    // Length 254 plus the length byte itself gives 255 bytes, the most a one-byte count can
    // express. The next vector is one byte longer and must be refused.
    std::vector<UCHAR> maxRecord = {254, 0x22, 0x01};
    maxRecord.resize(255, 0xAB);
    std::vector<UCHAR> oversized = {255, 0x22, 0x01};
    oversized.resize(256, 0xAB);

    struct Case {
        const char* name;
        std::vector<UCHAR> data;
        bool valid;
    } cases[] = {
        {"one record", {0x03, 0x22, 0x01, 0x05}, true},
        {"two records", {0x03, 0x22, 0x01, 0x05, 0x04, 0x23, 0x01, 0x01, 0x02}, true},
        {"length below 3", {0x02, 0x22, 0x01}, false},
        {"second record with nothing left", {0x03, 0x22, 0x01, 0x05, 0x04}, false},
        {"record longer than the value", {0x04, 0x22, 0x01, 0x05}, false},
        {"65 records of 4 bytes", sixtyFive, true},
        {"record of 254 bytes", maxRecord, true},
        {"record of 255 bytes does not fit a command", oversized, false},
        {"zero length byte", {0x00}, false},
    };
    for (const auto& c : cases) {
        // The length goes in by pointer, so the callee could write to it. It must come back
        // unchanged for valid and invalid chains alike.
        ULONG64 length = c.data.size();
        EXPECT_EQ(ValidateDdcLvPairs(c.data.data(), &length) != FALSE, c.valid) << c.name;
        EXPECT_EQ(length, c.data.size()) << c.name << ": nothing changed";
    }

    std::vector<UCHAR> tooLong = sixtyFive;
    tooLong.push_back(0);
    ULONG64 length = tooLong.size();
    EXPECT_FALSE(ValidateDdcLvPairs(tooLong.data(), &length)) << "261 bytes";
    length = 0;
    EXPECT_FALSE(ValidateDdcLvPairs(sixtyFive.data(), &length));
    EXPECT_FALSE(ValidateDdcLvPairs(nullptr, &length));
    EXPECT_FALSE(ValidateDdcLvPairs(sixtyFive.data(), nullptr));
}

TEST(BdAddress, RejectedAddresses)
{
    // The accepted rows include near misses: ending in 0x0E instead of 0x0F, or 0xFE instead of
    // 0xFF, makes the address valid. A rejected address must therefore match in all six bytes.
    struct Case {
        std::vector<UCHAR> address;
        bool valid;
    } cases[] = {
        {{0x00, 0x00, 0x5E, 0x00, 0x53, 0x00}, false}, // factory default
        {{0x00, 0x00, 0x00, 0xFF, 0x0F, 0x0F}, false},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {{0x00, 0x00, 0x00, 0xFF, 0x0F, 0x0E}, true},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}, true},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidBdAddress(c.address.data()) != FALSE, c.valid);
    }
    EXPECT_FALSE(IsValidBdAddress(nullptr));
}

TEST(PpagFlagWord, BitsFromFlagsOrTheRegistryForm)
{
    // Flags 0xFFFFFFFD keep only bits 0, 2, 3 and 5, giving 0x01 + 0x04 + 0x08 + 0x20 = 0x2D. Bit
    // 1 follows the flags unless the mode has the registry form; then the radio alone decides it,
    // which is why flags 0x02 with 0xFFFFFE02 and radio 0x410 or 0x502 give 0x00.
    struct Case {
        const char* name;
        ULONG flags;
        ULONG mode;
        bool b410or502;
        ULONG word;
    } cases[] = {
        {"bits 0, 2, 3, 5 pass; 4 and 6.. never", 0xFFFFFFFD, 0x00000001, false, 0x2D},
        {"bit 1 from the flags", 0x00000002, 0x00000002, false, 0x02},
        {"bit 1 from the flags, clear", 0x00000001, 0x00000001, true, 0x01},
        {"registry form sets bit 1", 0x00000000, 0xFFFFFE00, false, 0x02},
        {"registry form, radio 0x410 or 0x502: clear", 0x00000002, 0xFFFFFE02, true, 0x00},
        {"invalid mode is not the registry form", 0x00000000, 0xFFFFFF00, false, 0x00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildPpagFlagWord(c.flags, c.mode, c.b410or502 ? TRUE : FALSE), c.word) << c.name;
    }
}

TEST(VersionRecords, CompareIgnoresBytes13To16)
{
    DRIVER_VERSION_RECORD a;
    std::memset(&a, 0, sizeof(a));
    a.Field0 = 1;
    a.Field1 = 0x01020304;
    a.Field17[5] = 9;
    DRIVER_VERSION_RECORD b = a;
    EXPECT_TRUE(CompareVersionRecords(&a, &b));

    std::memset(b.Unused13, 0x77, sizeof(b.Unused13));
    EXPECT_TRUE(CompareVersionRecords(&a, &b)) << "bytes 13..16 take no part";

    // Flips one bit at a time in a fresh copy, addressing the record by byte offset. Offsets 13 to
    // 16 are left out because they must not affect the result.
    for (size_t offset : {0u, 1u, 4u, 5u, 6u, 9u, 10u, 11u, 12u, 17u, 22u}) {
        DRIVER_VERSION_RECORD c = a;
        reinterpret_cast<UCHAR*>(&c)[offset] ^= 0x01;
        EXPECT_FALSE(CompareVersionRecords(&a, &c)) << "byte " << offset;
    }
    EXPECT_FALSE(CompareVersionRecords(&a, nullptr));
    EXPECT_FALSE(CompareVersionRecords(nullptr, &a));
}

} // namespace
