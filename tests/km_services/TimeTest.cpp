// Time fields, local time with the bias, the clock over virtual time, the OS version and the random
// source.
#include <set>
#include <string>

#include "support/ServicesFixture.h"
#include "kmhost/Platform.h"

using services::ServicesTest;
using services::Text;

namespace {

// System time counts in units of 100 ns, so a second is ten million of them.
constexpr LONGLONG kSecond = 10'000'000;

struct Fields {
    int year, month, day, hour, minute, second, ms, weekday;
};

// Breaks a system time into plain ints, which lets the expected values be written as short
// initialisers.
Fields Split(LONGLONG t)
{
    LARGE_INTEGER li;
    li.QuadPart = t;
    TIME_FIELDS f;
    RtlTimeToTimeFields(&li, &f);
    return {f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second, f.Milliseconds, f.Weekday};
}

// The inverse of Split. The weekday is passed as 0 because the conversion ignores it. The fields
// must be valid, since a refused conversion fails the test and leaves t unset.
LONGLONG Join(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    TIME_FIELDS f{static_cast<CSHORT>(y),  static_cast<CSHORT>(mo),
                  static_cast<CSHORT>(d),  static_cast<CSHORT>(h),
                  static_cast<CSHORT>(mi), static_cast<CSHORT>(s),
                  static_cast<CSHORT>(ms), 0};
    LARGE_INTEGER t;
    EXPECT_TRUE(RtlTimeFieldsToTime(&f, &t));
    return t.QuadPart;
}

class KmTimeTest : public ServicesTest {};

TEST_F(KmTimeTest, TimeFieldsOfKnownInstants)
{
    struct Case {
        LONGLONG time;
        Fields fields;
    };
    // The distance from 1601-01-01, where system time starts, to 1970-01-01 in 100 ns units. The
    // later cases add Unix seconds to it.
    const LONGLONG unixEpoch = 116444736000000000LL;
    const Case cases[] = {
        {0, {1601, 1, 1, 0, 0, 0, 0, 1}},         // a Monday
        {unixEpoch, {1970, 1, 1, 0, 0, 0, 0, 4}}, // a Thursday
        {unixEpoch + 951782400LL * kSecond,
         {2000, 2, 29, 0, 0, 0, 0, 2}}, // leap day of a leap century
        {unixEpoch + 1709251199LL * kSecond + 9'990'000, {2024, 2, 29, 23, 59, 59, 999, 4}},
        {unixEpoch + 4102444800LL * kSecond, {2100, 1, 1, 0, 0, 0, 0, 5}},
    };
    for (const Case& c : cases) {
        Fields f = Split(c.time);
        EXPECT_EQ(f.year, c.fields.year) << c.time;
        EXPECT_EQ(f.month, c.fields.month) << c.time;
        EXPECT_EQ(f.day, c.fields.day) << c.time;
        EXPECT_EQ(f.hour, c.fields.hour);
        EXPECT_EQ(f.minute, c.fields.minute);
        EXPECT_EQ(f.second, c.fields.second);
        EXPECT_EQ(f.ms, c.fields.ms);
        EXPECT_EQ(f.weekday, c.fields.weekday) << c.time;
        // TIME_FIELDS stops at milliseconds, so the way back can only restore the time rounded
        // down to 10'000 units, which is 1 ms.
        EXPECT_EQ(Join(f.year, f.month, f.day, f.hour, f.minute, f.second, f.ms),
                  c.time - c.time % 10'000);
    }
}

TEST_F(KmTimeTest, InvalidFieldsAreRefused)
{
    // Each entry breaks one limit. 2023 and 2100 are not leap years, as a century must divide by
    // 400; April has 30 days; hour 24, minute 60 and millisecond 1000 are one past the end; and
    // 1600 lies before the first representable year.
    const TIME_FIELDS bad[] = {
        {2023, 2, 29, 0, 0, 0, 0, 0},   {2100, 2, 29, 0, 0, 0, 0, 0},  {2024, 13, 1, 0, 0, 0, 0, 0},
        {2024, 4, 31, 0, 0, 0, 0, 0},   {2024, 1, 1, 24, 0, 0, 0, 0},  {2024, 1, 1, 0, 60, 0, 0, 0},
        {2024, 1, 1, 0, 0, 0, 1000, 0}, {1600, 12, 31, 0, 0, 0, 0, 0}, {2024, 0, 1, 0, 0, 0, 0, 0},
    };
    for (TIME_FIELDS f : bad) {
        LARGE_INTEGER t;
        EXPECT_FALSE(RtlTimeFieldsToTime(&f, &t)) << f.Year << "-" << f.Month << "-" << f.Day;
    }
}

TEST_F(KmTimeTest, LocalTimeAppliesTheBiasAcrossMidnight)
{
    LARGE_INTEGER base;
    // Half an hour before the new year, so a small negative bias changes the day, month and year
    // together.
    base.QuadPart = Join(2024, 12, 31, 23, 30);
    kmhost::Kernel().SetSystemTime(base);
    struct Case {
        LONG bias; // minutes, UTC = local + bias
        Fields local;
    };
    // Local time is UTC minus the bias: -60 turns 23:30 into 00:30 on the next day, 480 goes back
    // eight hours to 15:30, and -330 goes forward five and a half hours to 05:00.
    for (Case c :
         {Case{0, {2024, 12, 31, 23, 30, 0, 0, 2}}, Case{-60, {2025, 1, 1, 0, 30, 0, 0, 3}},
          Case{480, {2024, 12, 31, 15, 30, 0, 0, 2}}, Case{-330, {2025, 1, 1, 5, 0, 0, 0, 3}}}) {
        kmhost::Kernel().SetTimeZoneBias(c.bias);
        LARGE_INTEGER sys, local;
        KeQuerySystemTime(&sys);
        ExSystemTimeToLocalTime(&sys, &local);
        Fields f = Split(local.QuadPart);
        EXPECT_EQ(f.year, c.local.year) << c.bias;
        EXPECT_EQ(f.day, c.local.day) << c.bias;
        EXPECT_EQ(f.hour, c.local.hour) << c.bias;
        EXPECT_EQ(f.minute, c.local.minute) << c.bias;
        LARGE_INTEGER back;
        // Converting back under the same bias must restore the exact value, with no rounding.
        ExLocalTimeToSystemTime(&local, &back);
        EXPECT_EQ(back.QuadPart, sys.QuadPart);
    }
}

TEST_F(KmTimeTest, ClocksFollowVirtualTime)
{
    LARGE_INTEGER before, after;
    KeQuerySystemTime(&before);
    ULONGLONG interruptBefore = KeQueryInterruptTime();
    // The job does nothing; it gives the scheduler a point 90 virtual seconds ahead to run to, so
    // the clocks move without real waiting.
    kmhost::Sched().SpawnAt(kmhost::Sec(90), "later", PASSIVE_LEVEL, [] {});
    kmhost::Sched().RunUntilIdle();
    KeQuerySystemTimePrecise(&after);
    EXPECT_EQ(after.QuadPart - before.QuadPart, 90 * kSecond);
    EXPECT_EQ(KeQueryInterruptTime() - interruptBefore, ULONGLONG(90 * kSecond));
    LARGE_INTEGER frequency;
    // The counter is compared with 90 seconds outright, not as a difference, so it has to start at
    // zero in a fresh kernel. Its frequency of ten million per second makes its ticks equal to
    // system time units.
    EXPECT_EQ(KeQueryPerformanceCounter(&frequency).QuadPart, 90 * kSecond);
    EXPECT_EQ(frequency.QuadPart, kSecond);
}

TEST_F(KmTimeTest, VersionQueries)
{
    RTL_OSVERSIONINFOW v{};
    // The size tells RtlGetVersion which structure it was given, so it must be set before the
    // call. A size such as 100 is refused.
    v.dwOSVersionInfoSize = sizeof(v);
    ASSERT_EQ(RtlGetVersion(&v), STATUS_SUCCESS);
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_EQ(v.dwMinorVersion, 0u);
    EXPECT_EQ(v.dwBuildNumber, 22621u);
    v.dwOSVersionInfoSize = 100;
    EXPECT_EQ(RtlGetVersion(&v), STATUS_INVALID_PARAMETER);

    struct Case {
        ULONG major, minor, build;
        ULONG ddi;
        bool available;
    };
    // Within version 10.0 the build decides: 19041 satisfies NTDDI_WIN10_VB but not
    // NTDDI_WIN10_NI, which 22621 does. Version 6.1 fails NTDDI_WIN10.
    for (Case c : {Case{10, 0, 22621, 0x05010000, true}, Case{10, 0, 22621, NTDDI_WIN10_NI, true},
                   Case{10, 0, 19041, NTDDI_WIN10_NI, false},
                   Case{10, 0, 19041, NTDDI_WIN10_VB, true}, Case{6, 1, 7601, 0x06010000, true},
                   Case{6, 1, 7601, NTDDI_WIN10, false}, Case{5, 0, 2195, 0x05010000, false}}) {
        kmhost::Kernel().SetOsVersion(c.major, c.minor, c.build);
        EXPECT_EQ(RtlIsNtDdiVersionAvailable(c.ddi) != FALSE, c.available)
            << c.major << "." << c.build;
    }
    kmhost::Kernel().SetOsVersion(6, 1, 7601);
    RTL_OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof(ex);
    // The extended structure begins with the same fields as the basic one, so the cast is valid as
    // long as the size names the larger type.
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_SUCCESS);
    EXPECT_EQ(ex.dwMinorVersion, 1u);
}

TEST_F(KmTimeTest, SystemRoutinesAreFoundByName)
{
    Text known("IoSetDeviceInterfacePropertyData"), unknown("NtQuerySystemInformation");
    EXPECT_NE(MmGetSystemRoutineAddress(&known), nullptr);
    EXPECT_EQ(MmGetSystemRoutineAddress(&unknown), nullptr);
    // Hiding a routine makes the lookup return null, as on a system without it. ResetKernel undoes
    // this, so the setting does not carry over into another world.
    kmhost::SetSystemRoutineAvailable("IoSetDeviceInterfacePropertyData", false);
    EXPECT_EQ(MmGetSystemRoutineAddress(&known), nullptr);
    kmhost::ResetKernel(2);
    EXPECT_NE(MmGetSystemRoutineAddress(&known), nullptr);
}

TEST_F(KmTimeTest, RandomIsReplayedPerSeedAndDiffersBetweenWorlds)
{
    // Each call resets the kernel and starts from the same caller seed, which leaves the world
    // number as the one input that varies. Every value must stay below 0x7FFFFFFF.
    auto draw = [](uint64_t world) {
        kmhost::ResetKernel(world);
        ULONG seed = 1234;
        std::vector<ULONG> v;
        for (int i = 0; i < 8; ++i) {
            v.push_back(RtlRandomEx(&seed));
            EXPECT_LT(v.back(), 0x7FFFFFFFu);
        }
        return v;
    };
    auto a = draw(1);
    EXPECT_EQ(a, draw(1));
    EXPECT_NE(a, draw(2));
    // A set drops duplicates, so equal sizes mean that all eight draws differ.
    EXPECT_EQ(std::set<ULONG>(a.begin(), a.end()).size(), a.size());
    kmhost::ResetKernel(1);
    kmhost::Kernel().SetRandomSeed(77);
    ULONG s1 = 5;
    ULONG first = RtlRandomEx(&s1);
    kmhost::ResetKernel(2);
    kmhost::Kernel().SetRandomSeed(77);
    // RtlRandomEx updates the caller's seed in place, so the second run needs a fresh 5; reusing
    // s1 would compare different inputs.
    ULONG s2 = 5;
    EXPECT_EQ(RtlRandomEx(&s2), first); // the machine's seed, not the world's, when one is set
}

} // namespace
