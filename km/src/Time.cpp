// System and interrupt time over the scheduler's virtual clock, time fields, the OS version,
// RtlRandomEx and the system routine lookup.
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "LeafServices.h"
#include "kmhost/Kernel.h"
#include "kmhost/Platform.h"
#include "kmhost/Scheduler.h"
#include "wdm.h"

namespace {

// Times here count units of 100 ns, so a millisecond is 10,000 of them and a second 10,000,000.
constexpr LONGLONG kTicksPerMs = 10'000;
constexpr LONGLONG kTicksPerSecond = 10'000'000;
constexpr LONGLONG kTicksPerDay = 86'400 * kTicksPerSecond;
constexpr ULONG kTimeIncrement = 156'250; // 15.625 ms, the default clock tick

// Days from 1601-01-01 to the civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the very end. January and February
    // therefore belong to the previous year.
    y -= m <= 2;
    // The adjustment makes the division round down for negative years too, so yoe stays within 0
    // to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Worked through for 1601-01-01: y becomes 1600, so era is 4 and yoe 0; doy is (153 * 10 + 2)
    // / 5 + 0 = 306. Then 4 * 146097 + 306 - 719468 is -134774, and the final offset brings the
    // result to 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t daysFrom1970 = era * 146097 + static_cast<int64_t>(doe) - 719468;
    return daysFrom1970 + 134774; // 1601-01-01 .. 1970-01-01
}

// The inverse of DaysFromCivil. Day 0 gives z = 584694, era 4, doe 306, yoe 0 and mp 10, which
// comes out as day 1, month 1, year 1601.
void CivilFromDays(int64_t days1601, int64_t* y, unsigned* m, unsigned* d)
{
    int64_t z = days1601 - 134774 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections remove the leap days before dividing by 365, so the last day of a leap year
    // or of a 400-year era does not spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table directly. RtlTimeFieldsToTime checks that
// range before calling.
unsigned DaysInMonth(int64_t y, unsigned m)
{
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Windows 10 builds and the NTDDI revision each one brings.
struct BuildRevision {
    ULONG build;
    ULONG revision;
};
// Keep the entries in ascending build order: CurrentNtddi keeps the last entry that the build
// reaches.
const BuildRevision kWin10Revisions[] = {
    {10240, 0x0}, {10586, 0x1}, {14393, 0x2}, {15063, 0x3}, {16299, 0x4},
    {17134, 0x5}, {17763, 0x6}, {18362, 0x7}, {19041, 0x8}, {19042, 0x9},
    {20348, 0xA}, {22000, 0xB}, {22621, 0xC},
};

// Packs major, minor and revision into one comparable number. Build 20000 of major 10, minor 0
// lies between 19042 and 20348, so it takes revision 9 and gives 0x0A000009. Other majors, and
// builds below the first entry, get revision 0.
ULONG CurrentNtddi()
{
    const auto& k = kmhost::Kernel();
    ULONG major = k.OsMajor();
    ULONG minor = k.OsMinor();
    ULONG revision = 0;
    if (major == 10) {
        for (const auto& r : kWin10Revisions) {
            if (k.OsBuild() >= r.build) {
                revision = r.revision;
            }
        }
    }
    return (major << 24) | ((minor & 0xFF) << 16) | revision;
}

// System routines MmGetSystemRoutineAddress can find, and whether this machine has them.
NTSTATUS UnavailableRoutine()
{
    return STATUS_NOT_IMPLEMENTED;
}

// The lock guards the map, which SetSystemRoutineAvailable changes and MmGetSystemRoutineAddress
// reads. A name without an entry counts as unavailable.
struct SystemRoutines {
    std::mutex lock;
    std::map<std::string, bool> available;

    // Drops the overrides and restores the one routine that is present by default.
    void Reset()
    {
        std::lock_guard<std::mutex> g(lock);
        available.clear();
        available["IoSetDeviceInterfacePropertyData"] = true;
    }
};

SystemRoutines& Routines()
{
    // The lambda runs once, on first use: it builds the object, fills in the defaults and
    // registers the reset hook. The object is never deleted, so the pointer held by the hook stays
    // valid.
    static SystemRoutines* r = [] {
        auto* s = new SystemRoutines;
        s->Reset();
        km::AddResetHook([s] { s->Reset(); });
        return s;
    }();
    return *r;
}

// RtlRandomEx's salt: the machine's random seed when one was set, else drawn from the world seed.
struct RandomState {
    // A separate flag is needed because 0 is a usable seed and cannot also mean that none was set.
    bool explicitSeed = false;
    ULONG seed = 0;
    // Draws that RtlRandomEx hands out front first, before it computes any of its own.
    std::deque<ULONG> scripted;
};

RandomState& Random()
{
    static RandomState* r = [] {
        auto* s = new RandomState;
        km::AddResetHook([s] { *s = RandomState{}; });
        return s;
    }();
    return *r;
}

PVOID AddressOf(const std::string& name)
{
    if (name == "IoSetDeviceInterfacePropertyData") {
        return reinterpret_cast<PVOID>(&IoSetDeviceInterfacePropertyData);
    }
    // A routine a test declared present but that this kernel does not implement.
    return reinterpret_cast<PVOID>(&UnavailableRoutine);
}

} // namespace

namespace kmhost {

// Adds a name or overrides its entry, so a default routine can be hidden as well. The setting
// lasts until the next reset.
void SetSystemRoutineAvailable(const std::string& name, bool available)
{
    std::lock_guard<std::mutex> g(Routines().lock);
    Routines().available[name] = available;
}

void KernelState::SetRandomSeed(ULONG seed)
{
    Random().explicitSeed = true;
    Random().seed = seed;
}

// Replaces whatever is left of an earlier script instead of adding to it.
void KernelState::ScriptRandomDraws(std::vector<ULONG> draws)
{
    Random().scripted.assign(draws.begin(), draws.end());
}

namespace leaf {

// The next scripted draw, if any is left.
bool TakeScriptedDraw(ULONG* value)
{
    if (Random().scripted.empty())
        return false;
    *value = Random().scripted.front();
    Random().scripted.pop_front();
    return true;
}

} // namespace leaf

namespace leaf {

ULONG RandomSalt()
{
    if (Random().explicitSeed) {
        return Random().seed;
    }
    // Multiplying and keeping the upper 32 bits spreads nearby world seeds far apart. World seed 1
    // gives 0x9E3779B9.
    return static_cast<ULONG>((Sched().Seed() * 0x9E3779B97F4A7C15ull) >> 32);
}

} // namespace leaf

} // namespace kmhost

EXTERN_C_START

VOID KeQuerySystemTimeKm(PLARGE_INTEGER t)
{
    t->QuadPart = kmhost::Kernel().SystemTime();
}
VOID KeQuerySystemTimePrecise(PLARGE_INTEGER t)
{
    // The precise variant returns the same value as the ordinary one, because both read the same
    // virtual clock.
    t->QuadPart = kmhost::Kernel().SystemTime();
}

// Interrupt time counts from boot, which is virtual time 0.
ULONGLONG KeQueryInterruptTime(VOID)
{
    return static_cast<ULONGLONG>(kmhost::Sched().Now());
}

ULONGLONG KeQueryInterruptTimePrecise(PULONG64 qpc)
{
    ULONGLONG now = static_cast<ULONGLONG>(kmhost::Sched().Now());
    // The counter value is optional and equals the returned time, which matches
    // KeQueryPerformanceCounter since both report Now().
    if (qpc != nullptr) {
        *qpc = now;
    }
    return now;
}

VOID KeQueryTickCountKm(PLARGE_INTEGER count)
{
    // Whole clock ticks since boot, rounded down: one second is 10,000,000 / 156,250 = 64 ticks.
    count->QuadPart = kmhost::Sched().Now() / kTimeIncrement;
}
// The clock keeps its default tick whatever is asked.
ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution)
{
    return kTimeIncrement;
}

ULONG KeQueryTimeIncrement(VOID)
{
    return kTimeIncrement;
}

// The performance counter runs at 10 MHz, the unit of virtual time.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency)
{
    if (frequency != nullptr) {
        frequency->QuadPart = kTicksPerSecond;
    }
    LARGE_INTEGER now;
    now.QuadPart = kmhost::Sched().Now();
    return now;
}

// The bias is what Windows keeps: UTC = local time + bias.
VOID ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime)
{
    // The bias is in minutes. A bias of 480 makes local time 8 hours earlier than system time, and
    // ExLocalTimeToSystemTime adds the same amount back.
    localTime->QuadPart =
        systemTime->QuadPart -
        static_cast<LONGLONG>(kmhost::Kernel().TimeZoneBias()) * 60 * kTicksPerSecond;
}

VOID ExLocalTimeToSystemTime(PLARGE_INTEGER localTime, PLARGE_INTEGER systemTime)
{
    systemTime->QuadPart =
        localTime->QuadPart +
        static_cast<LONGLONG>(kmhost::Kernel().TimeZoneBias()) * 60 * kTicksPerSecond;
}

VOID RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS fields)
{
    // Negative times are treated as time 0, which keeps the division and remainder below from
    // producing negative fields.
    LONGLONG t = time->QuadPart < 0 ? 0 : time->QuadPart;
    int64_t days = t / kTicksPerDay;
    LONGLONG rest = t % kTicksPerDay;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    fields->Year = static_cast<CSHORT>(y);
    fields->Month = static_cast<CSHORT>(m);
    fields->Day = static_cast<CSHORT>(d);
    // The remainder is less than one day, so the hour needs no modulo. The smaller units take
    // theirs to drop the larger ones already counted.
    fields->Hour = static_cast<CSHORT>(rest / (3600 * kTicksPerSecond));
    fields->Minute = static_cast<CSHORT>(rest / (60 * kTicksPerSecond) % 60);
    fields->Second = static_cast<CSHORT>(rest / kTicksPerSecond % 60);
    fields->Milliseconds = static_cast<CSHORT>(rest / kTicksPerMs % 1000);
    // Sunday is 0, so day 0 must give 1.
    fields->Weekday = static_cast<CSHORT>((days + 1) % 7); // 1601-01-01 was a Monday
}

// Checks every field it uses before writing anything, so a FALSE result leaves *time untouched.
// Weekday is ignored. Parts finer than a millisecond have no field and are lost on a round trip.
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS f, PLARGE_INTEGER time)
{
    if (f->Year < 1601 || f->Month < 1 || f->Month > 12 || f->Day < 1 ||
        static_cast<unsigned>(f->Day) > DaysInMonth(f->Year, f->Month) || f->Hour < 0 ||
        f->Hour > 23 || f->Minute < 0 || f->Minute > 59 || f->Second < 0 || f->Second > 59 ||
        f->Milliseconds < 0 || f->Milliseconds > 999) {
        return FALSE;
    }
    int64_t days = DaysFromCivil(f->Year, f->Month, f->Day);
    time->QuadPart = days * kTicksPerDay + f->Hour * 3600 * kTicksPerSecond +
                     f->Minute * 60 * kTicksPerSecond + f->Second * kTicksPerSecond +
                     f->Milliseconds * kTicksPerMs;
    return TRUE;
}

// The kernel's generator: a Lehmer step on the caller's seed. The machine's random seed is mixed in
// so that worlds with different seeds draw different numbers from the same driver seed.
ULONG RtlRandomEx(PULONG seed)
{
    constexpr uint64_t kMultiplier = 0x7FFFFFED;
    constexpr uint64_t kIncrement = 0x7FFFFFC3;
    constexpr uint64_t kModulus = 0x7FFFFFFF;
    ULONG scripted = 0;
    // A scripted draw is returned as it is. The seed is still updated, so the first computed draw
    // after the script continues from the last scripted value.
    if (kmhost::leaf::TakeScriptedDraw(&scripted)) {
        *seed = scripted ^ kmhost::leaf::RandomSalt();
        return scripted;
    }
    uint64_t s = (*seed ^ kmhost::leaf::RandomSalt()) & kModulus;
    // Both factors are below 2^31, so the product fits in 64 bits. With a salt and seed of 0, the
    // result is the increment itself, 0x7FFFFFC3.
    uint64_t next = (kMultiplier * s + kIncrement) % kModulus;
    *seed = static_cast<ULONG>(next) ^ kmhost::leaf::RandomSalt();
    return static_cast<ULONG>(next);
}

ULONG RtlRandom(PULONG seed)
{
    return RtlRandomEx(seed);
}

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info)
{
    if (info == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG size = info->dwOSVersionInfoSize;
    // The caller's size field tells which structure it passed. Any other size is refused before a
    // field is written.
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto& k = kmhost::Kernel();
    info->dwMajorVersion = k.OsMajor();
    info->dwMinorVersion = k.OsMinor();
    info->dwBuildNumber = k.OsBuild();
    info->dwPlatformId = 2; // VER_PLATFORM_WIN32_NT
    memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    // The extra fields exist only in the larger structure, so they are written only when the
    // caller declared that size.
    if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(info);
        ex->wServicePackMajor = 0;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0x100; // single user
        ex->wProductType = 1;   // workstation
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version)
{
    return version <= CurrentNtddi() ? TRUE : FALSE;
}

// The lookup is by exact, case-sensitive name. A null name or buffer, an unknown name and a name
// marked unavailable all give null.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name)
{
    if (name == nullptr || name->Buffer == nullptr) {
        return nullptr;
    }
    std::string text = kmhost::Utf8(name);
    std::lock_guard<std::mutex> g(Routines().lock);
    auto it = Routines().available.find(text);
    if (it == Routines().available.end() || !it->second) {
        return nullptr;
    }
    return AddressOf(text);
}

EXTERN_C_END
