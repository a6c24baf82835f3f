// String routines: bounded strsafe copies and printers, the Windows printf conventions, Rtl
// strings.
#include <cstring>
#include <string>

#include "support/ServicesFixture.h"
#include "ntstrsafe.h"

using services::ServicesTest;
using services::Text;

namespace {

class KmStringsTest : public ServicesTest {};

// Views the 16-bit WCHARs as char16_t so that results compare with u"" literals. The length is
// found by scanning, so s must be terminated.
std::u16string U(const WCHAR* s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s));
}

TEST_F(KmStringsTest, StrsafeCopiesTruncateAndTerminate)
{
    struct Case {
        size_t size;
        const char* src;
        NTSTATUS status;
        const char* result;
    };
    // The size counts the terminator: "short" needs 6, so 5 keeps "shor" and 1 leaves room for the
    // NUL alone.
    for (Case c :
         {Case{8, "short", STATUS_SUCCESS, "short"}, Case{6, "short", STATUS_SUCCESS, "short"},
          Case{5, "short", STATUS_BUFFER_OVERFLOW, "shor"},
          Case{1, "short", STATUS_BUFFER_OVERFLOW, ""}}) {
        char buf[8];
        // The fill leaves no stray zero behind, so the string compare depends on the terminator
        // that the copy writes.
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(RtlStringCchCopyA(buf, c.size, c.src), c.status) << c.size;
        EXPECT_STREQ(buf, c.result);
    }
    char buf[4] = "abc";
    // A size of zero has no room even for a NUL, so the call is refused and the buffer keeps its
    // old text.
    EXPECT_EQ(RtlStringCchCopyA(buf, 0, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buf, "abc");

    WCHAR w[4];
    EXPECT_EQ(RtlStringCbCopyW(w, sizeof(w), L"abcd"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(U(w), u"abc");
    // The odd byte is dropped: 7 / 2 gives three characters, one of them the NUL, which leaves
    // "ab".
    EXPECT_EQ(RtlStringCbCopyW(w, 7, L"abc"),
              STATUS_BUFFER_OVERFLOW); // 7 bytes hold three characters
    EXPECT_EQ(U(w), u"ab");

    char cat[8] = "ab";
    // The joined text has eight characters, but eight slots hold seven and the NUL, so the 'h' is
    // lost.
    EXPECT_EQ(RtlStringCchCatA(cat, sizeof(cat), "cdefgh"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(cat, "abcdefg");
    char unterminated[3] = {'x', 'y', 'z'};
    // Appending starts at the existing NUL; with none inside the three characters the call fails
    // instead of reading on.
    EXPECT_EQ(RtlStringCchCatA(unterminated, sizeof(unterminated), "a"), STATUS_INVALID_PARAMETER);
}

TEST_F(KmStringsTest, StrsafeLengthNeedsTheNulWithinTheLimit)
{
    std::u16string s99(99, u'x'), s100(100, u'x');
    size_t bytes = 1;
    // 99 characters and the NUL take exactly the 200 bytes allowed; the reported length leaves the
    // NUL out, 99 * 2 = 198.
    EXPECT_EQ(RtlStringCbLengthW(reinterpret_cast<const WCHAR*>(s99.c_str()), 200, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(bytes, 198u);
    // Here the characters alone fill the 200 bytes and the NUL lies beyond the limit. The failure
    // also resets the length to 0.
    EXPECT_EQ(RtlStringCbLengthW(reinterpret_cast<const WCHAR*>(s100.c_str()), 200, &bytes),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(RtlStringCchLengthA(nullptr, 10, &bytes), STATUS_INVALID_PARAMETER);
}

TEST_F(KmStringsTest, PrintersFollowTheWindowsConventions)
{
    ULONG u = 0xC0060730;
    LONG negative = -5;
    ULONG64 big = 0x1122334455667788ull;
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, L"wide");
    char buf[160];
    // On Windows a long is 32 bits, so %lu and %lx take a ULONG and 64-bit values need %I64x or
    // %llu. In a narrow printer %ws and %S take wide strings, and %wZ takes a pointer to a
    // UNICODE_STRING.
    ASSERT_EQ(RtlStringCbPrintfA(
                  buf, sizeof(buf), "%lu %ld %lx %I64x %llu %ws %S %wZ %hs %c|%5s|%-3d|%.2s", u,
                  negative, u, big, big, L"ws", L"S", &us, "hs", 'c', "r", 7, "trunc"),
              STATUS_SUCCESS);
    EXPECT_STREQ(
        buf,
        "3221620528 -5 c0060730 1122334455667788 1234605616436508552 ws S wide hs c|    r|7  |tr");

    int before = 0;
    int n = 0x55;
    // The value 0x55 in n would change if %n stored its count. %p pads to 16 digits and adds no 0x
    // prefix.
    ASSERT_EQ(RtlStringCbPrintfA(buf, sizeof(buf), "a%nb %p", &n, reinterpret_cast<void*>(0x1234)),
              STATUS_SUCCESS);
    EXPECT_EQ(n, 0x55); // %n writes nothing
    EXPECT_STREQ(buf, "ab 0000000000001234");
    (void)before;

    const char raw[3] = {'a', 'b', 'c'}; // not terminated: the precision bounds the read
    // A negative precision passed through * counts as absent, so the 5 prints plainly.
    ASSERT_EQ(RtlStringCbPrintfA(buf, sizeof(buf), "%.*s|%.*d", 3, raw, -1, 5), STATUS_SUCCESS);
    EXPECT_STREQ(buf, "abc|5");

    WCHAR w[64];
    // In a wide printer %s takes a wide string and %S a narrow one, the reverse of the narrow
    // printers; %hs is narrow in both.
    ASSERT_EQ(RtlStringCchPrintfW(w, 64, L"%s-%hs-%S-%d", L"wide", "narrow", "alsonarrow", 42),
              STATUS_SUCCESS);
    EXPECT_EQ(U(w), u"wide-narrow-alsonarrow-42");

    char small[6];
    EXPECT_EQ(RtlStringCchPrintfA(small, sizeof(small), "%d", 1234567), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "12345");
    char* end = nullptr;
    size_t remaining = 0;
    char ex[16];
    // The end pointer stands on the NUL, and the remaining count includes it: 16 - 4 = 12.
    ASSERT_EQ(RtlStringCchPrintfExA(ex, sizeof(ex), &end, &remaining, 0, "%s", "1234"),
              STATUS_SUCCESS);
    EXPECT_EQ(end, ex + 4);
    EXPECT_EQ(remaining, 12u);
}

TEST_F(KmStringsTest, RuntimePrintersReportWhatDidNotFit)
{
    char buf[8];
    EXPECT_EQ(_snprintf(buf, sizeof(buf), "%s", "1234567"), 7);
    EXPECT_STREQ(buf, "1234567");
    memset(buf, 'Z', sizeof(buf));
    // Unlike the strsafe printers, _snprintf may fill the whole buffer without a NUL, so the last
    // byte is checked instead of the string. One character more turns the result into -1.
    EXPECT_EQ(_snprintf(buf, sizeof(buf), "%s", "12345678"), 8); // fits exactly: no NUL
    EXPECT_EQ(buf[7], '8');
    EXPECT_EQ(_snprintf(buf, sizeof(buf), "%s", "123456789"), -1);

    WCHAR w[4];
    EXPECT_EQ(swprintf_s(w, 4, L"%d", 123), 3);
    EXPECT_EQ(U(w), u"123");
    // Four digits leave no room for the NUL; swprintf_s then empties the buffer rather than
    // keeping a cut-off number.
    EXPECT_EQ(swprintf_s(w, 4, L"%d", 1234), -1);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(_snwprintf(w, 4, L"%ls", L"abcdef"), -1);
}

TEST_F(KmStringsTest, RtlStringsCompareCopyAndConvert)
{
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, L"Avq\\Parameters");
    RtlInitUnicodeString(&b, L"AVQ\\parameters");
    // Both lengths are in bytes: 14 characters give 28, and MaximumLength adds 2 for the
    // terminator.
    EXPECT_EQ(a.Length, 28);
    EXPECT_EQ(a.MaximumLength, 30);
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    UNICODE_STRING prefix;
    RtlInitUnicodeString(&prefix, L"avq");
    EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &a, TRUE));
    // Where one string is a prefix of the other, the shorter one sorts first.
    EXPECT_LT(RtlCompareUnicodeString(&prefix, &a, TRUE), 0);

    WCHAR room[3];
    UNICODE_STRING dest{0, sizeof(room), room};
    RtlCopyUnicodeString(&dest, &a);
    EXPECT_EQ(dest.Length, sizeof(room)); // cut to the destination, not terminated
    dest.Length = 0;
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, L"ab"), STATUS_SUCCESS);
    // Appending is all or nothing: "ab" uses 4 of the 6 bytes and "cd" needs 4 more, so nothing is
    // added and Length stays 4.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, L"cd"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dest.Length, 4);

    GUID g = {0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    UNICODE_STRING text;
    // Allocates the buffer of text, which RtlFreeUnicodeString must release before the pool check
    // further down.
    ASSERT_EQ(RtlStringFromGUID(g, &text), STATUS_SUCCESS);
    EXPECT_EQ(kmhost::Utf8(&text), "{12345678-9ABC-DEF0-0123-456789ABCDEF}");
    GUID back{};
    EXPECT_EQ(RtlGUIDFromString(&text, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, g);
    RtlFreeUnicodeString(&text);
    UNICODE_STRING bad;
    // The same digits without braces are not accepted as a GUID.
    RtlInitUnicodeString(&bad, L"12345678-9ABC-DEF0-0123-456789ABCDEF");
    EXPECT_EQ(RtlGUIDFromString(&bad, &back), STATUS_INVALID_PARAMETER);

    WCHAR digits[4];
    UNICODE_STRING number{0, sizeof(digits), digits};
    EXPECT_EQ(RtlIntegerToUnicodeString(255, 16, &number), STATUS_SUCCESS);
    EXPECT_EQ(kmhost::Utf8(&number), "FF");
    // Five digits do not fit in the four characters of the buffer, while "FF" did.
    EXPECT_EQ(RtlIntegerToUnicodeString(12345, 10, &number), STATUS_BUFFER_OVERFLOW);
    ULONG value = 0;
    UNICODE_STRING hex;
    RtlInitUnicodeString(&hex, L"0x1F");
    // Base 0 takes the base from the prefix, so 0x1F is read as hexadecimal and gives 31.
    EXPECT_EQ(RtlUnicodeStringToInteger(&hex, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 31u);

    ANSI_STRING ansi;
    // TRUE makes the routine allocate the ANSI buffer, so it needs its own free.
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &a, TRUE), STATUS_SUCCESS);
    EXPECT_STREQ(ansi.Buffer, "Avq\\Parameters");
    RtlFreeAnsiString(&ansi);
    EXPECT_EQ(kmhost::Kernel().PoolAllocationsOutstanding(), 0u);

    const uint8_t x[] = {1, 2, 3, 4}, y[] = {1, 2, 9, 4};
    // The result is the number of equal bytes before the first difference: 3 against 9 at index 2
    // gives 2.
    EXPECT_EQ(RtlCompareMemory(x, y, 4), 2u);
    EXPECT_EQ(RtlCompareMemory(x, x, 4), 4u);
}

TEST_F(KmStringsTest, CountedUnicodePrintfStopsAtTheMaximum)
{
    WCHAR room[5];
    UNICODE_STRING s{0, sizeof(room), room};
    EXPECT_EQ(RtlUnicodeStringPrintf(&s, L"%d", 123), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 6);
    // A counted string needs no terminator, so all five characters are used and Length reaches the
    // full 10 bytes. Nothing more can be appended after that.
    EXPECT_EQ(RtlUnicodeStringPrintf(&s, L"%s", L"abcdefg"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(s.Length, sizeof(room));
    EXPECT_EQ(kmhost::Utf8(&s), "abcde");
    EXPECT_EQ(RtlUnicodeStringCatString(&s, L"x"), STATUS_BUFFER_OVERFLOW);
}

} // namespace
