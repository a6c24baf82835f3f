// String routines of the kit: the C runtime's Windows printers, the bounded strsafe routines and
// the Rtl string and memory calls.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "LeafFormat.h"
#include "kmhost/Types.h"
#include "ntstrsafe.h"
#include "wdm.h"

#ifndef STATUS_NAME_TOO_LONG
// Supplied only if the headers have not already defined it; RtlInitUnicodeStringEx returns it for
// a source that is too long.
#define STATUS_NAME_TOO_LONG ((NTSTATUS)0xC0000106L)
#endif

using kmleaf::FormatNarrow;
using kmleaf::FormatWide;
using kmleaf::VaArgs;

// ---------------------------------------------------------------- C runtime printers
namespace {

// Copies up to `n` characters of `text` and a NUL into a buffer of `count` characters; returns what
// the Microsoft _vsn*printf family returns (-1 when the text did not fit).
template <class Char, class Text>
int CopyCountedResult(Char* buffer, size_t count, const Text& text)
{
    // With no room at all, nothing is written: an empty text counts as fitting and gives 0,
    // anything else gives -1.
    if (buffer == nullptr || count == 0) {
        return text.empty() ? 0 : -1;
    }
    size_t n = std::min(count, text.size());
    memcpy(buffer, text.data(), n * sizeof(Char));
    // The NUL is added only when a slot is left over. For the text "abcd", count 5 stores it with
    // a NUL and returns 4, count 4 stores four characters without a NUL and still returns 4, and
    // count 3 stores "abc" without a NUL and returns -1. Callers must not assume termination.
    if (text.size() < count) {
        buffer[text.size()] = 0;
        return static_cast<int>(text.size());
    }
    return text.size() == count ? static_cast<int>(count) : -1;
}

// The _s forms: the text and its NUL must fit, otherwise the buffer becomes empty and -1 is
// returned.
template <class Char, class Text> int CopySecureResult(Char* buffer, size_t count, const Text& text)
{
    if (buffer == nullptr || count == 0) {
        return -1;
    }
    // The test is >= because the NUL needs a slot of its own: "abcd" fails with count 4 and passes
    // with count 5. On failure no part of the text is kept, unlike CopyCountedResult.
    if (text.size() >= count) {
        buffer[0] = 0;
        return -1;
    }
    memcpy(buffer, text.data(), text.size() * sizeof(Char));
    buffer[text.size()] = 0;
    return static_cast<int>(text.size());
}

} // namespace

// Templates cannot have C linkage, so the shared helpers sit in anonymous namespaces outside these
// blocks and only the exported names are declared inside.
EXTERN_C_START

int _vsnprintf(char* buffer, size_t count, const char* format, va_list args)
{
    // The formatter consumes a copy of the argument list, so the caller's args is left as it was
    // and the caller still has to end it. The whole text is built in a temporary string first and
    // cut to size afterwards.
    VaArgs a;
    va_copy(a.ap, args);
    std::string text = FormatNarrow(format, a);
    va_end(a.ap);
    return CopyCountedResult(buffer, count, text);
}

int _snprintf(char* buffer, size_t count, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = _vsnprintf(buffer, count, format, ap);
    va_end(ap);
    return r;
}

int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args)
{
    VaArgs a;
    va_copy(a.ap, args);
    std::u16string text = FormatWide(format, a);
    va_end(a.ap);
    return CopyCountedResult(buffer, count, text);
}

int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = _vsnwprintf(buffer, count, format, ap);
    va_end(ap);
    return r;
}

// The same formatting path as _vsnwprintf, but an overlong result empties the buffer instead of
// leaving a cut, possibly unterminated text.
int vswprintf_s(WCHAR* buffer, size_t count, const WCHAR* format, va_list args)
{
    VaArgs a;
    va_copy(a.ap, args);
    std::u16string text = FormatWide(format, a);
    va_end(a.ap);
    return CopySecureResult(buffer, count, text);
}

int swprintf_s(WCHAR* buffer, size_t count, const WCHAR* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = vswprintf_s(buffer, count, format, ap);
    va_end(ap);
    return r;
}

int sprintf_s(char* buffer, size_t count, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    VaArgs a;
    va_copy(a.ap, ap);
    std::string text = FormatNarrow(format, a);
    va_end(a.ap);
    va_end(ap);
    return CopySecureResult(buffer, count, text);
}

// Compares at most n characters and returns the difference of the first lowercased pair that
// differs, so "ABC" against "abd" gives 'c' - 'd' = -1. With n of 0 the result is 0 and neither
// pointer is read.
int _strnicmp(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // The cast matters because tolower is undefined for negative values other than EOF, which
        // a plain char above 0x7F may become.
        int x = tolower(static_cast<unsigned char>(a[i]));
        int y = tolower(static_cast<unsigned char>(b[i]));
        // Testing x alone for the NUL is enough: if only y were 0 the characters would differ, and
        // that also ends the loop.
        if (x != y || x == 0) {
            return x - y;
        }
    }
    return 0;
}

int _stricmp(const char* a, const char* b)
{
    // With no practical limit on the count, the terminating NUL is what ends the comparison, so
    // both strings must be terminated.
    return _strnicmp(a, b, SIZE_MAX);
}

EXTERN_C_END

// ---------------------------------------------------------------- strsafe
namespace {

// Counts characters before the NUL without looking at more than max of them. A result equal to max
// means that no NUL was found within that range, which CatN and LengthOf use as their test for an
// unterminated string.
template <class Char> size_t Length(const Char* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != 0) {
        ++n;
    }
    return n;
}

// Sizes of 0 must be refused because Store computes cch - 1. The upper limit also catches a small
// negative number that was converted to size_t.
bool BadCch(size_t cch)
{
    return cch == 0 || cch > NTSTRSAFE_MAX_CCH;
}

// Writes text (possibly cut) and the NUL into dest[cch]; STATUS_BUFFER_OVERFLOW when cut.
template <class Char>
NTSTATUS Store(Char* dest, size_t cch, const Char* text, size_t len, size_t* written)
{
    // Needs cch of at least 1, otherwise the subtraction wraps. Copying "hello" with cch 4 gives n
    // = 3, so "hel" and a NUL are stored and the result is STATUS_BUFFER_OVERFLOW.
    size_t n = std::min(len, cch - 1);
    // memmove rather than memcpy keeps the copy correct when source and destination overlap.
    memmove(dest, text, n * sizeof(Char));
    dest[n] = 0;
    *written = n;
    return n < len ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Copies at most max characters of src. Reaching max is not a cut: "hello" with max 3 and cch 10
// stores "hel" and succeeds, because Store sees a length of 3. Only a lack of room in dest gives
// STATUS_BUFFER_OVERFLOW.
template <class Char> NTSTATUS CopyN(Char* dest, size_t cch, const Char* src, size_t max)
{
    if (dest == nullptr || BadCch(cch)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The destination is already known to be usable here, so a null source leaves it as an empty
    // string rather than with its old content.
    if (src == nullptr) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t written;
    return Store(dest, cch, src, Length(src, max), &written);
}

// Appends at most max characters of src after the existing text. Unlike CopyN, a null src leaves
// dest unchanged.
template <class Char> NTSTATUS CatN(Char* dest, size_t cch, const Char* src, size_t max)
{
    if (dest == nullptr || BadCch(cch) || src == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t used = Length(dest, cch);
    if (used == cch) {
        return STATUS_INVALID_PARAMETER; // destination not terminated within its size
    }
    size_t written;
    // Since used is below cch, the size passed on is at least 1, as Store requires. With "ab" in a
    // buffer of 5, appending "xyz" leaves 3 slots, so the result is "abxy" and
    // STATUS_BUFFER_OVERFLOW.
    return Store(dest + used, cch - used, src, Length(src, max), &written);
}

// The NUL must lie within the first cchMax characters: "abc" gives 3 with cchMax 4 but fails with
// cchMax 3. On every failure the reported length is 0, and out may be null when only the check is
// wanted.
template <class Char> NTSTATUS LengthOf(const Char* s, size_t cchMax, size_t* out)
{
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    size_t n = 0;
    if (s != nullptr && cchMax != 0 && cchMax <= NTSTRSAFE_MAX_CCH) {
        n = Length(s, cchMax);
        if (n < cchMax) {
            status = STATUS_SUCCESS;
        } else {
            n = 0;
        }
    }
    if (out != nullptr) {
        *out = n;
    }
    return status;
}

// Formats into a temporary string, then lets Store cut and terminate it. Because dest is written
// only after formatting has finished, an argument may point into dest. The written count excludes
// the NUL and is 0 on the parameter failures.
NTSTATUS PrintA(char* dest, size_t cch, const char* format, va_list ap, size_t* written)
{
    *written = 0;
    if (dest == nullptr || BadCch(cch)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (format == nullptr) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    VaArgs a;
    va_copy(a.ap, ap);
    std::string text = FormatNarrow(format, a);
    va_end(a.ap);
    return Store(dest, cch, text.data(), text.size(), written);
}

// The wide twin of PrintA; cch counts WCHARs, so callers that hold a byte size must divide first.
NTSTATUS PrintW(WCHAR* dest, size_t cch, const WCHAR* format, va_list ap, size_t* written)
{
    *written = 0;
    if (dest == nullptr || BadCch(cch)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (format == nullptr) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    VaArgs a;
    va_copy(a.ap, ap);
    std::u16string text = FormatWide(format, a);
    va_end(a.ap);
    return Store(dest, cch, reinterpret_cast<const WCHAR*>(text.data()), text.size(), written);
}

// The Ex forms' end pointer, remaining count and flags.
template <class Char>
NTSTATUS FinishEx(Char* dest, size_t cch, NTSTATUS status, size_t written, Char** end,
                  size_t* remaining, ULONG flags)
{
    // A destination that was refused must not be touched, so the flags are ignored and end and
    // remaining keep their previous values.
    if (dest == nullptr || BadCch(cch)) {
        return status;
    }
    auto fill = static_cast<unsigned char>(flags & 0xFF);
    // STATUS_BUFFER_OVERFLOW does not pass NT_SUCCESS, so a merely truncated text takes this
    // branch too. Without one of the failure flags the cut text stays in place.
    if (!NT_SUCCESS(status)) {
        if (flags & STRSAFE_FILL_ON_FAILURE) {
            memset(dest, fill, cch * sizeof(Char));
            // The fill overwrote the terminator, so the last slot is set back to NUL and the text
            // now counts as cch - 1 characters long.
            dest[cch - 1] = 0;
            written = cch - 1;
        }
        // This runs after the fill on purpose: with both kinds of flag the string ends up empty
        // while the fill bytes remain behind its first character. STRSAFE_NO_TRUNCATION thus turns
        // a cut text into an empty one.
        if (flags & (STRSAFE_NULL_ON_FAILURE | STRSAFE_NO_TRUNCATION)) {
            dest[0] = 0;
            written = 0;
        }
    } else if ((flags & STRSAFE_FILL_BEHIND_NULL) && written + 1 < cch) {
        // Only the slots after the NUL are filled. With cch 8 and 3 characters written, the NUL is
        // at index 3 and the 4 characters from index 4 on are filled.
        memset(dest + written + 1, fill, (cch - written - 1) * sizeof(Char));
    }
    // The end pointer addresses the NUL, and the remaining count includes the slot it occupies: 3
    // characters in a buffer of 8 leave 5. A caller can pass both straight on to append more.
    if (end != nullptr) {
        *end = dest + written;
    }
    if (remaining != nullptr) {
        *remaining = cch - written;
    }
    return status;
}

} // namespace

EXTERN_C_START

NTSTATUS RtlStringCchCopyA(NTSTRSAFE_PSTR d, size_t cch, NTSTRSAFE_PCSTR s)
{
    return CopyN(d, cch, s, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCchCopyW(NTSTRSAFE_PWSTR d, size_t cch, NTSTRSAFE_PCWSTR s)
{
    return CopyN(d, cch, s, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCbCopyA(NTSTRSAFE_PSTR d, size_t cb, NTSTRSAFE_PCSTR s)
{
    return CopyN(d, cb, s, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR d, size_t cb, NTSTRSAFE_PCWSTR s)
{
    // The Cb forms for wide text round a byte size down to whole characters. A size of 1 becomes 0
    // and is refused by BadCch.
    return CopyN(d, cb / sizeof(WCHAR), s, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCchCopyNA(NTSTRSAFE_PSTR d, size_t cch, NTSTRSAFE_PCSTR s, size_t n)
{
    return CopyN(d, cch, s, n);
}
NTSTATUS RtlStringCchCopyNW(NTSTRSAFE_PWSTR d, size_t cch, NTSTRSAFE_PCWSTR s, size_t n)
{
    return CopyN(d, cch, s, n);
}
NTSTATUS RtlStringCbCopyNA(NTSTRSAFE_PSTR d, size_t cb, NTSTRSAFE_PCSTR s, size_t n)
{
    return CopyN(d, cb, s, n);
}
NTSTATUS RtlStringCbCopyNW(NTSTRSAFE_PWSTR d, size_t cb, NTSTRSAFE_PCWSTR s, size_t n)
{
    // Both sizes are in bytes here, the buffer's and the limit on the source, so each is divided.
    return CopyN(d, cb / sizeof(WCHAR), s, n / sizeof(WCHAR));
}
NTSTATUS RtlStringCchCatA(NTSTRSAFE_PSTR d, size_t cch, NTSTRSAFE_PCSTR s)
{
    return CatN(d, cch, s, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCchCatW(NTSTRSAFE_PWSTR d, size_t cch, NTSTRSAFE_PCWSTR s)
{
    return CatN(d, cch, s, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCbCatA(NTSTRSAFE_PSTR d, size_t cb, NTSTRSAFE_PCSTR s)
{
    return CatN(d, cb, s, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCbCatW(NTSTRSAFE_PWSTR d, size_t cb, NTSTRSAFE_PCWSTR s)
{
    return CatN(d, cb / sizeof(WCHAR), s, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCchCatNA(NTSTRSAFE_PSTR d, size_t cch, NTSTRSAFE_PCSTR s, size_t n)
{
    return CatN(d, cch, s, n);
}
NTSTATUS RtlStringCchCatNW(NTSTRSAFE_PWSTR d, size_t cch, NTSTRSAFE_PCWSTR s, size_t n)
{
    return CatN(d, cch, s, n);
}

NTSTATUS RtlStringCchLengthA(NTSTRSAFE_PCSTR s, size_t cchMax, size_t* len)
{
    return LengthOf(s, cchMax, len);
}
NTSTATUS RtlStringCchLengthW(NTSTRSAFE_PCWSTR s, size_t cchMax, size_t* len)
{
    return LengthOf(s, cchMax, len);
}
NTSTATUS RtlStringCbLengthA(NTSTRSAFE_PCSTR s, size_t cbMax, size_t* len)
{
    return LengthOf(s, cbMax, len);
}
NTSTATUS RtlStringCbLengthW(NTSTRSAFE_PCWSTR s, size_t cbMax, size_t* len)
{
    // The length is gathered in characters and converted back to bytes; LengthOf sets it to 0 on
    // failure, so that is also what the caller gets.
    size_t cch = 0;
    NTSTATUS status = LengthOf(s, cbMax / sizeof(WCHAR), &cch);
    if (len != nullptr) {
        *len = cch * sizeof(WCHAR);
    }
    return status;
}

NTSTATUS RtlStringCchVPrintfA(NTSTRSAFE_PSTR d, size_t cch, NTSTRSAFE_PCSTR f, va_list ap)
{
    size_t w;
    return PrintA(d, cch, f, ap, &w);
}
NTSTATUS RtlStringCchVPrintfW(NTSTRSAFE_PWSTR d, size_t cch, NTSTRSAFE_PCWSTR f, va_list ap)
{
    size_t w;
    return PrintW(d, cch, f, ap, &w);
}
NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR d, size_t cb, NTSTRSAFE_PCSTR f, va_list ap)
{
    size_t w;
    return PrintA(d, cb, f, ap, &w);
}
NTSTATUS RtlStringCbVPrintfW(NTSTRSAFE_PWSTR d, size_t cb, NTSTRSAFE_PCWSTR f, va_list ap)
{
    size_t w;
    return PrintW(d, cb / sizeof(WCHAR), f, ap, &w);
}

// Body of a variadic function. It relies on the last named parameter being called f and on the
// call using ap, and it declares locals and returns, so it must be the only statement in the
// function. The status is held in a variable so that va_end runs before the return.
#define KM_VARIADIC(call)                                                                          \
    va_list ap;                                                                                    \
    va_start(ap, f);                                                                               \
    NTSTATUS status = call;                                                                        \
    va_end(ap);                                                                                    \
    return status

NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR d, size_t cch, NTSTRSAFE_PCSTR f, ...)
{
    KM_VARIADIC(RtlStringCchVPrintfA(d, cch, f, ap));
}
NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR d, size_t cch, NTSTRSAFE_PCWSTR f, ...)
{
    KM_VARIADIC(RtlStringCchVPrintfW(d, cch, f, ap));
}
NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR d, size_t cb, NTSTRSAFE_PCSTR f, ...)
{
    KM_VARIADIC(RtlStringCbVPrintfA(d, cb, f, ap));
}
NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR d, size_t cb, NTSTRSAFE_PCWSTR f, ...)
{
    KM_VARIADIC(RtlStringCbVPrintfW(d, cb, f, ap));
}

NTSTATUS RtlStringCchVPrintfExA(NTSTRSAFE_PSTR d, size_t cch, NTSTRSAFE_PSTR* end,
                                size_t* remaining, ULONG flags, NTSTRSAFE_PCSTR f, va_list ap)
{
    size_t w = 0;
    NTSTATUS status = PrintA(d, cch, f, ap, &w);
    return FinishEx(d, cch, status, w, end, remaining, flags);
}

NTSTATUS RtlStringCchPrintfExA(NTSTRSAFE_PSTR d, size_t cch, NTSTRSAFE_PSTR* end, size_t* remaining,
                               ULONG flags, NTSTRSAFE_PCSTR f, ...)
{
    KM_VARIADIC(RtlStringCchVPrintfExA(d, cch, end, remaining, flags, f, ap));
}

NTSTATUS RtlStringCbPrintfExA(NTSTRSAFE_PSTR d, size_t cb, NTSTRSAFE_PSTR* end, size_t* remaining,
                              ULONG flags, NTSTRSAFE_PCSTR f, ...)
{
    // A char is one byte, so the byte size and the remaining count need no conversion.
    KM_VARIADIC(RtlStringCchVPrintfExA(d, cb, end, remaining, flags, f, ap));
}

static NTSTATUS VPrintfExW(NTSTRSAFE_PWSTR d, size_t cch, NTSTRSAFE_PWSTR* end, size_t* remaining,
                           ULONG flags, NTSTRSAFE_PCWSTR f, va_list ap)
{
    size_t w = 0;
    NTSTATUS status = PrintW(d, cch, f, ap, &w);
    return FinishEx(d, cch, status, w, end, remaining, flags);
}

NTSTATUS RtlStringCchPrintfExW(NTSTRSAFE_PWSTR d, size_t cch, NTSTRSAFE_PWSTR* end,
                               size_t* remaining, ULONG flags, NTSTRSAFE_PCWSTR f, ...)
{
    KM_VARIADIC(VPrintfExW(d, cch, end, remaining, flags, f, ap));
}

NTSTATUS RtlStringCbPrintfExW(NTSTRSAFE_PWSTR d, size_t cb, NTSTRSAFE_PWSTR* end, size_t* remaining,
                              ULONG flags, NTSTRSAFE_PCWSTR f, ...)
{
    // The count comes back in characters and is converted to bytes below. It starts at 0 because
    // FinishEx does not set it for a refused destination. With cb 9 there are 4 usable characters;
    // after writing 1 the caller gets 3 * 2 = 6.
    size_t cchRemaining = 0;
    va_list ap;
    va_start(ap, f);
    NTSTATUS status = VPrintfExW(d, cb / sizeof(WCHAR), end, &cchRemaining, flags, f, ap);
    va_end(ap);
    if (remaining != nullptr) {
        *remaining = cchRemaining * sizeof(WCHAR);
    }
    return status;
}

// UNICODE_STRING forms: counted, never NUL-terminated, at most MaximumLength bytes.
static bool BadUnicode(PCUNICODE_STRING s)
{
    // A null Buffer is acceptable only when both lengths are 0. Lengths are in bytes, so odd ones
    // are refused, and Length may not exceed MaximumLength, which StoreUnicode depends on for its
    // subtraction.
    return s == nullptr || (s->Buffer == nullptr && (s->Length != 0 || s->MaximumLength != 0)) ||
           (s->Length % 2) != 0 || (s->MaximumLength % 2) != 0 || s->Length > s->MaximumLength;
}

// Writes text at character offset offsetCch, cuts it to the room left and sets Length to match.
// With Length 4 and MaximumLength 10, appending 5 characters has room for 5 - 2 = 3; Length
// becomes 10 and the result is STATUS_BUFFER_OVERFLOW.
static NTSTATUS StoreUnicode(PUNICODE_STRING dest, size_t offsetCch, const WCHAR* text, size_t len)
{
    size_t room = dest->MaximumLength / sizeof(WCHAR) - offsetCch;
    size_t n = std::min(room, len);
    // An empty but valid destination may have a null Buffer, so nothing is computed from it when
    // there is nothing to copy.
    if (n != 0) {
        memmove(dest->Buffer + offsetCch, text, n * sizeof(WCHAR));
    }
    dest->Length = static_cast<USHORT>((offsetCch + n) * sizeof(WCHAR));
    return n < len ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING dest, NTSTRSAFE_PCWSTR f, ...)
{
    if (BadUnicode(dest) || f == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    va_list ap;
    va_start(ap, f);
    VaArgs a;
    va_copy(a.ap, ap);
    std::u16string text = FormatWide(f, a);
    va_end(a.ap);
    va_end(ap);
    // The text is complete before dest changes, so dest's own buffer may be among the arguments.
    return StoreUnicode(dest, 0, reinterpret_cast<const WCHAR*>(text.data()), text.size());
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING dest, PCUNICODE_STRING src)
{
    if (BadUnicode(dest) || BadUnicode(src)) {
        return STATUS_INVALID_PARAMETER;
    }
    return StoreUnicode(dest, 0, src->Buffer, src->Length / sizeof(WCHAR));
}

NTSTATUS RtlUnicodeStringCopyString(PUNICODE_STRING dest, NTSTRSAFE_PCWSTR src)
{
    if (BadUnicode(dest) || src == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return StoreUnicode(dest, 0, src, kmleaf::Wcslen(src));
}

NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING dest, PCUNICODE_STRING src)
{
    if (BadUnicode(dest) || BadUnicode(src)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The source length is read before StoreUnicode updates dest, so appending a string to itself
    // doubles it if there is room.
    return StoreUnicode(dest, dest->Length / sizeof(WCHAR), src->Buffer,
                        src->Length / sizeof(WCHAR));
}

NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING dest, NTSTRSAFE_PCWSTR src)
{
    if (BadUnicode(dest) || src == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return StoreUnicode(dest, dest->Length / sizeof(WCHAR), src, kmleaf::Wcslen(src));
}

// Makes dest describe src without copying it, so src must outlive dest. A null src gives an empty
// string and succeeds; a src that is too long leaves dest empty with a null Buffer.
NTSTATUS RtlUnicodeStringInit(PUNICODE_STRING dest, NTSTRSAFE_PCWSTR src)
{
    if (dest == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    dest->Length = dest->MaximumLength = 0;
    dest->Buffer = const_cast<PWCH>(src);
    if (src != nullptr) {
        // The scan is bounded, so an overlong source is not read to its end. The limit leaves one
        // character for the NUL, which keeps MaximumLength within a USHORT.
        size_t n = kmleaf::Wcsnlen(src, NTSTRSAFE_UNICODE_STRING_MAX_CCH + 1);
        if (n > NTSTRSAFE_UNICODE_STRING_MAX_CCH - 1) {
            dest->Buffer = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        dest->Length = static_cast<USHORT>(n * sizeof(WCHAR));
        dest->MaximumLength = static_cast<USHORT>(dest->Length + sizeof(WCHAR));
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- Rtl strings and memory
VOID RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s)
{
    d->Buffer = const_cast<PWCH>(s);
    d->Length = d->MaximumLength = 0;
    if (s != nullptr) {
        // An overlong source is shortened silently, since there is no status to return. The clamp
        // leaves 2 bytes for the NUL so that MaximumLength does not wrap when narrowed to USHORT.
        size_t bytes =
            std::min<size_t>(kmleaf::Wcslen(s) * sizeof(WCHAR), UNICODE_STRING_MAX_BYTES - 2);
        d->Length = static_cast<USHORT>(bytes);
        d->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    }
}

NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING d, PCWSTR s)
{
    d->Buffer = const_cast<PWCH>(s);
    d->Length = d->MaximumLength = 0;
    if (s != nullptr) {
        size_t bytes = kmleaf::Wcsnlen(s, UNICODE_STRING_MAX_CHARS + 1) * sizeof(WCHAR);
        // Here an overlong source is reported instead of clamped. Buffer already points at the
        // source by then, but both lengths are still 0.
        if (bytes > UNICODE_STRING_MAX_BYTES - 2) {
            return STATUS_NAME_TOO_LONG;
        }
        d->Length = static_cast<USHORT>(bytes);
        d->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    }
    return STATUS_SUCCESS;
}

VOID RtlInitAnsiString(PANSI_STRING d, PCSZ s)
{
    d->Buffer = const_cast<PCHAR>(s);
    d->Length = d->MaximumLength = 0;
    if (s != nullptr) {
        // The clamp to MAXUSHORT - 1 leaves room for the NUL: the longest result has Length 65534
        // and MaximumLength 65535.
        size_t n = std::min<size_t>(strlen(s), MAXUSHORT - 1);
        d->Length = static_cast<USHORT>(n);
        d->MaximumLength = static_cast<USHORT>(n + 1);
    }
}

VOID RtlInitString(PSTRING d, PCSZ s)
{
    RtlInitAnsiString(d, s);
}

// Copies as much as fits and gives no sign of a cut; callers that care must compare the lengths. A
// null source, or one without a buffer, only sets the destination's Length to 0.
VOID RtlCopyUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr) {
        d->Length = 0;
        return;
    }
    USHORT n = std::min(s->Length, d->MaximumLength);
    memmove(d->Buffer, s->Buffer, n);
    d->Length = n;
    // The NUL is a courtesy written only if it fits and is not counted in Length. A copy that
    // fills the buffer exactly has none.
    if (n + sizeof(WCHAR) <= d->MaximumLength) {
        d->Buffer[n / sizeof(WCHAR)] = 0;
    }
}

// Appends everything or nothing: if the bytes do not fit, d stays unchanged, where the
// RtlUnicodeStringCat forms would cut. With Length 4 and MaximumLength 10, 6 more bytes fit
// without a NUL, and 8 are refused.
static NTSTATUS AppendUnicode(PUNICODE_STRING d, const WCHAR* s, size_t bytes)
{
    // The sum is done in size_t, so it cannot wrap at the 16-bit limit of the length fields.
    if (d->Length + bytes > d->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (bytes != 0) {
        memmove(reinterpret_cast<PUCHAR>(d->Buffer) + d->Length, s, bytes);
    }
    d->Length = static_cast<USHORT>(d->Length + bytes);
    if (d->Length + sizeof(WCHAR) <= d->MaximumLength) {
        d->Buffer[d->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING d, PCWSTR s)
{
    if (s == nullptr) {
        return STATUS_SUCCESS;
    }
    return AppendUnicode(d, s, kmleaf::Wcslen(s) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING d, PCUNICODE_STRING s)
{
    if (s == nullptr || s->Length == 0) {
        return STATUS_SUCCESS;
    }
    return AppendUnicode(d, s->Buffer, s->Length);
}

// Compares by code unit value and falls back to the lengths when one string is the start of the
// other: "ab" against "abc" gives 2 - 3 = -1. Lengths decide the end, so embedded NULs are
// compared like other characters.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive)
{
    size_t na = a->Length / sizeof(WCHAR);
    size_t nb = b->Length / sizeof(WCHAR);
    for (size_t i = 0; i < std::min(na, nb); ++i) {
        WCHAR x = a->Buffer[i];
        WCHAR y = b->Buffer[i];
        if (caseInsensitive) {
            x = kmleaf::UpcaseW(x);
            y = kmleaf::UpcaseW(y);
        }
        if (x != y) {
            return static_cast<LONG>(x) - static_cast<LONG>(y);
        }
    }
    return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive)
{
    // Strings of different length cannot be equal, so the character loop is skipped for them.
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING s, BOOLEAN caseInsensitive)
{
    if (prefix->Length > s->Length) {
        return FALSE;
    }
    // Only the descriptor is copied; it shares the buffer of s and is shortened to the prefix's
    // length, so s itself is unchanged. An empty prefix matches every string.
    UNICODE_STRING head = *s;
    head.Length = prefix->Length;
    return RtlCompareUnicodeString(prefix, &head, caseInsensitive) == 0;
}

// The conversions that allocate and the two free routines must use the same tag, so memory from
// one can be released by the other.
static const ULONG kStringTag = 'grtS';

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING d, PCUNICODE_STRING s, BOOLEAN allocate)
{
    // Characters outside ASCII have no ANSI form here: they become '?', as a code-page conversion
    // would.
    size_t n = s->Length / sizeof(WCHAR);
    if (n + 1 > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER_2;
    }
    // When allocating, d's previous Buffer is overwritten without being freed, and the caller
    // releases the new one with RtlFreeAnsiString.
    if (allocate) {
        d->Buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, n + 1, kStringTag));
        if (d->Buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        d->MaximumLength = static_cast<USHORT>(n + 1);
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Applies only to a caller's own buffer, as an allocated one has n + 1 bytes. The text is cut
    // and still stored, with STATUS_BUFFER_OVERFLOW; a text that fits exactly succeeds without a
    // NUL.
    if (n > d->MaximumLength) {
        n = d->MaximumLength;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < n; ++i) {
        WCHAR c = s->Buffer[i];
        d->Buffer[i] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    d->Length = static_cast<USHORT>(n);
    if (n < d->MaximumLength) {
        d->Buffer[n] = 0;
    }
    return status;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING d, PCANSI_STRING s, BOOLEAN allocate)
{
    size_t bytes = static_cast<size_t>(s->Length) * sizeof(WCHAR);
    // The result and its NUL must be expressible in a USHORT, which limits the source to 32766
    // characters: 65532 bytes plus 2.
    if (bytes + sizeof(WCHAR) > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (allocate) {
        d->Buffer = static_cast<PWCH>(
            ExAllocatePoolWithTag(NonPagedPoolNx, bytes + sizeof(WCHAR), kStringTag));
        if (d->Buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        d->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes > d->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < s->Length; ++i) {
        // Each byte becomes the code unit of the same value. The unsigned cast prevents sign
        // extension: 0xE9 becomes 0x00E9, not 0xFFE9.
        d->Buffer[i] = static_cast<unsigned char>(s->Buffer[i]);
    }
    d->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= d->MaximumLength) {
        d->Buffer[s->Length] = 0;
    }
    return STATUS_SUCCESS;
}

// Valid for buffers allocated under kStringTag, not for strings that RtlInitUnicodeString pointed
// at a literal. Clearing the fields makes a second call on the same descriptor do nothing.
VOID RtlFreeUnicodeString(PUNICODE_STRING s)
{
    if (s != nullptr && s->Buffer != nullptr) {
        ExFreePoolWithTag(s->Buffer, kStringTag);
        s->Buffer = nullptr;
        s->Length = s->MaximumLength = 0;
    }
}

VOID RtlFreeAnsiString(PANSI_STRING s)
{
    if (s != nullptr && s->Buffer != nullptr) {
        ExFreePoolWithTag(s->Buffer, kStringTag);
        s->Buffer = nullptr;
        s->Length = s->MaximumLength = 0;
    }
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING s)
{
    if (base == 0) {
        base = 10;
    }
    if (base != 2 && base != 8 && base != 10 && base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    // Base 2 needs the most digits, 32 for a ULONG, so 40 is enough.
    char digits[40];
    int n = 0;
    // Digits come out lowest first and are reversed when stored: 26 in base 16 yields 'A', then
    // '1', and is written as "1A". The test at the end of the loop lets 0 produce one digit.
    do {
        digits[n++] = "0123456789ABCDEF"[value % base];
        value /= base;
    } while (value != 0);
    size_t bytes = static_cast<size_t>(n) * sizeof(WCHAR);
    if (bytes > s->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (int i = 0; i < n; ++i) {
        s->Buffer[i] = static_cast<WCHAR>(digits[n - 1 - i]);
    }
    s->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= s->MaximumLength) {
        s->Buffer[n] = 0;
    }
    return STATUS_SUCCESS;
}

// Accepts leading blanks, one sign and, only with base 0, a 0x, 0o or 0b prefix. Parsing stops at
// the first character that is not a digit of the base, and this is no error: "12z" gives 12 and a
// text without digits gives 0.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING s, ULONG base, PULONG value)
{
    if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = s->Length / sizeof(WCHAR);
    size_t i = 0;
    while (i < n && (s->Buffer[i] == ' ' || s->Buffer[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < n && (s->Buffer[i] == '-' || s->Buffer[i] == '+')) {
        negative = s->Buffer[i] == '-';
        ++i;
    }
    if (base == 0) {
        base = 10;
        if (i + 1 < n && s->Buffer[i] == '0') {
            WCHAR p = s->Buffer[i + 1];
            if (p == 'x' || p == 'X') {
                base = 16;
            } else if (p == 'o' || p == 'O') {
                base = 8;
            } else if (p == 'b' || p == 'B') {
                base = 2;
            }
            // Skips the prefix only if one was recognised; a plain leading zero stays decimal, so
            // "010" is 10.
            if (base != 10) {
                i += 2;
            }
        }
    }
    ULONG v = 0;
    for (; i < n; ++i) {
        WCHAR c = s->Buffer[i];
        ULONG d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        // Letters are decoded whatever the base, so this check is what ends a decimal number at
        // 'a' or a binary one at '2'.
        if (d >= base) {
            break;
        }
        // Arithmetic is modulo 2^32, so larger numbers wrap without an error. "0x1F" is computed
        // as 1 * 16 + 15 = 31, and "-1" is returned as 0xFFFFFFFF.
        v = v * base + d;
    }
    *value = negative ? static_cast<ULONG>(0u - v) : v;
    return STATUS_SUCCESS;
}

// Always allocates, replacing whatever Buffer s held; the caller releases the result with
// RtlFreeUnicodeString, which uses the same tag.
NTSTATUS RtlStringFromGUID(REFGUID guid, PUNICODE_STRING s)
{
    std::u16string text = kmhost::Utf16(kmhost::GuidText(guid));
    size_t bytes = text.size() * sizeof(WCHAR);
    s->Buffer =
        static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringTag));
    if (s->Buffer == nullptr) {
        s->Length = s->MaximumLength = 0;
        return STATUS_NO_MEMORY;
    }
    memcpy(s->Buffer, text.data(), bytes);
    s->Buffer[text.size()] = 0;
    s->Length = static_cast<USHORT>(bytes);
    s->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING s, GUID* guid)
{
    // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", hex digits of either case.
    static const char kShape[] = "{........-....-....-....-............}";
    // The length must match exactly, 38 characters or 76 bytes, so surrounding blanks or missing
    // braces are refused and the loop below cannot read past the string.
    if (s == nullptr || s->Buffer == nullptr || s->Length != (sizeof(kShape) - 1) * sizeof(WCHAR)) {
        return STATUS_INVALID_PARAMETER;
    }
    uint8_t nibbles[32];
    int k = 0;
    for (size_t i = 0; i < sizeof(kShape) - 1; ++i) {
        WCHAR c = s->Buffer[i];
        // Braces and dashes must stand exactly where the shape has them. Each '.' takes one hex
        // digit, 8 + 4 + 4 + 4 + 12 = 32 in all, which fills nibbles exactly.
        if (kShape[i] != '.') {
            if (c != static_cast<WCHAR>(kShape[i])) {
                return STATUS_INVALID_PARAMETER;
            }
            continue;
        }
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) {
            return STATUS_INVALID_PARAMETER;
        }
        nibbles[k++] = static_cast<uint8_t>(d);
    }
    // Joins count digits, most significant first, into a number: the digits 1 and F give 0x1F.
    // Since guid is written only from here on, a malformed string leaves it unchanged.
    auto hex = [&](int from, int count) {
        uint64_t v = 0;
        for (int i = 0; i < count; ++i) {
            v = (v << 4) | nibbles[from + i];
        }
        return v;
    };
    guid->Data1 = static_cast<ULONG>(hex(0, 8));
    guid->Data2 = static_cast<USHORT>(hex(8, 4));
    guid->Data3 = static_cast<USHORT>(hex(12, 4));
    for (int i = 0; i < 8; ++i) {
        // The last two groups are read as one run of 16 digits, since the dash between them was
        // not stored. Each pair makes one byte in text order, starting at digit 16.
        guid->Data4[i] = static_cast<UCHAR>(hex(16 + 2 * i, 2));
    }
    return STATUS_SUCCESS;
}

// Returns how many leading bytes are equal, not an ordering: equal blocks give length, and a
// difference in the first byte gives 0.
SIZE_T RtlCompareMemory(const VOID* a, const VOID* b, SIZE_T length)
{
    auto* x = static_cast<const UCHAR*>(a);
    auto* y = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < length && x[i] == y[i]) {
        ++i;
    }
    return i;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c)
{
    return kmleaf::UpcaseW(c);
}
CHAR RtlUpperChar(CHAR c)
{
    // Only ASCII letters change; other bytes are returned as they are.
    return (c >= 'a' && c <= 'z') ? static_cast<CHAR>(c - 'a' + 'A') : c;
}
ULONG RtlUlongByteSwap(ULONG v)
{
    return __builtin_bswap32(v);
}
USHORT RtlUshortByteSwap(USHORT v)
{
    return __builtin_bswap16(v);
}
ULONGLONG RtlUlonglongByteSwap(ULONGLONG v)
{
    return __builtin_bswap64(v);
}

EXTERN_C_END
