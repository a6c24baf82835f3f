// The C library's wide-string names, defined for the 16-bit wchar_t of this build (as on Windows).
// This file deliberately includes no C library wide-character header, so these definitions don't
// meet glibc's.
#include <cstddef>
#include <cstdint>

extern "C" {

size_t wcslen(const wchar_t* s)
{
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

// The bound is tested before the read, so s[max] is never touched; with no terminator in the first
// max units the result is max.
size_t wcsnlen(const wchar_t* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != 0)
        ++n;
    return n;
}

// There is no bound: d needs room for wcslen(s) + 1 units.
wchar_t* wcscpy(wchar_t* d, const wchar_t* s)
{
    size_t i = 0;
    for (; s[i] != 0; ++i)
        d[i] = s[i];
    d[i] = 0;
    return d;
}

wchar_t* wcsncpy(wchar_t* d, const wchar_t* s, size_t n)
{
    size_t i = 0;
    for (; i < n && s[i] != 0; ++i)
        d[i] = s[i];
    // Pads the whole rest of d with zeros. If s has n or more units, nothing is left to pad and d
    // ends up without a terminator.
    for (; i < n; ++i)
        d[i] = 0;
    return d;
}

wchar_t* wcscat(wchar_t* d, const wchar_t* s)
{
    wcscpy(d + wcslen(d), s);
    return d;
}

int wcscmp(const wchar_t* a, const wchar_t* b)
{
    for (;; ++a, ++b) {
        uint16_t x = (uint16_t)*a, y = (uint16_t)*b;
        if (x != y)
            return x < y ? -1 : 1;
        // Both units are equal here, so one zero test covers the end of both strings.
        if (x == 0)
            return 0;
    }
}

int wcsncmp(const wchar_t* a, const wchar_t* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        uint16_t x = (uint16_t)a[i], y = (uint16_t)b[i];
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
    return 0;
}

// Folds ASCII letters only: 'A' (65) becomes 97, while 0xC9 stays as it is.
static uint16_t Lower(uint16_t c)
{
    return (c >= 'A' && c <= 'Z') ? (uint16_t)(c + 32) : c;
}

// Folding to lower case also sets the order: '_' (95) sorts before 'A', which is compared as 97.
int _wcsicmp(const wchar_t* a, const wchar_t* b)
{
    for (;; ++a, ++b) {
        uint16_t x = Lower((uint16_t)*a), y = Lower((uint16_t)*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        uint16_t x = Lower((uint16_t)a[i]), y = Lower((uint16_t)b[i]);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
    return 0;
}

wchar_t* wcschr(const wchar_t* s, wchar_t c)
{
    for (;; ++s) {
        // Tested before the terminator, so searching for 0 returns a pointer to the end of s.
        if (*s == c)
            return const_cast<wchar_t*>(s);
        if (*s == 0)
            return nullptr;
    }
}

wchar_t* wcsrchr(const wchar_t* s, wchar_t c)
{
    const wchar_t* last = nullptr;
    for (;; ++s) {
        if (*s == c)
            last = s;
        if (*s == 0)
            return const_cast<wchar_t*>(last);
    }
}

wchar_t* wcsstr(const wchar_t* h, const wchar_t* n)
{
    size_t len = wcslen(n);
    if (len == 0)
        return const_cast<wchar_t*>(h);
    // wcsncmp stops at the terminator of h, so a tail shorter than len isn't read past.
    for (; *h != 0; ++h)
        if (wcsncmp(h, n, len) == 0)
            return const_cast<wchar_t*>(h);
    return nullptr;
}

// Byte strings are taken as Latin-1/ASCII, one unit per byte (the kernel's own mbstowcs in the "C"
// locale).
size_t mbstowcs(wchar_t* d, const char* s, size_t n)
{
    // With a null d, n is ignored and the full length is returned, without the terminator.
    size_t i = 0;
    while (s[i] != 0) {
        if (d != nullptr) {
            if (i >= n)
                return n;
            // Going through unsigned char keeps byte 0xE9 as 0x00E9; a signed char would extend to
            // 0xFFE9.
            d[i] = (wchar_t)(unsigned char)s[i];
        }
        ++i;
    }
    if (d != nullptr && i < n)
        d[i] = 0;
    return i;
}

size_t wcstombs(char* d, const wchar_t* s, size_t n)
{
    size_t i = 0;
    while (s[i] != 0) {
        if (d != nullptr) {
            if (i >= n)
                return n;
            d[i] = (uint16_t)s[i] < 0x100 ? (char)s[i] : '?';
        }
        ++i;
    }
    // The terminator is written only if room remains: "abc" returns 3 both for n = 3,
    // unterminated, and for n = 4, terminated.
    if (d != nullptr && i < n)
        d[i] = 0;
    return i;
}

} // extern "C"
