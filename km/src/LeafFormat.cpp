// The printf engine behind _vsnprintf, the strsafe printers and the trace messages.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "LeafFormat.h"
#include "kmhost/Types.h"

namespace kmleaf {

size_t Wcslen(const WCHAR* s)
{
    size_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n;
}

// The bound is tested before the read, so s[max] is not touched and the buffer needs no terminator
// within max.
size_t Wcsnlen(const WCHAR* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != 0) {
        ++n;
    }
    return n;
}

// Copies exactly count units without looking for a terminator, so embedded zeros survive. The
// caller must know that many are readable.
std::u16string ToU16(const WCHAR* s, size_t count)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s), count);
}

WCHAR UpcaseW(WCHAR c)
{
    // ASCII and Latin-1 letters; enough for registry names and paths.
    if (c >= 'a' && c <= 'z') {
        return static_cast<WCHAR>(c - 'a' + 'A');
    }
    // Lower and upper case lie 0x20 apart here, so 0xE9 becomes 0xC9. 0xF7 is the division sign,
    // not a letter, and 0xFF is left out because its capital lies outside Latin-1.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        return static_cast<WCHAR>(c - 0x20);
    }
    return c;
}

namespace {

enum class Size { None, Char, Short, Int32, Int64, LongDouble };

// One parsed conversion. A width or precision of -1 means not given, which differs from an
// explicit precision of 0. The flags are kept as text for CFormat, while leftAlign serves
// AppendPadded, so both must be set together.
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    bool leftAlign = false;
    Size size = Size::None;
    bool wideArg = false;   // 'l'/'w' seen (for s, c)
    bool narrowArg = false; // 'h' seen (for s, c)
    char conv = 0;
};

template <class OutChar> void AppendAscii(std::basic_string<OutChar>& out, const std::string& s)
{
    // Going through unsigned char stops a byte above 0x7F from being sign-extended when OutChar is
    // 16 bits wide: 0xE9 would otherwise become 0xFFE9.
    for (unsigned char c : s) {
        out.push_back(static_cast<OutChar>(c));
    }
}

// The four overloads let AppendPadded stay the same for every mix of argument and output: the text
// is converted between UTF-16 and UTF-8 only when the two differ.
void AppendText(std::string& out, const std::u16string& s)
{
    out += kmhost::Utf8(reinterpret_cast<const WCHAR*>(s.data()), s.size());
}
void AppendText(std::string& out, const std::string& s)
{
    out += s;
}
void AppendText(std::u16string& out, const std::u16string& s)
{
    out += s;
}
void AppendText(std::u16string& out, const std::string& s)
{
    out += kmhost::Utf16(s);
}

template <class OutChar> void Pad(std::basic_string<OutChar>& out, int count)
{
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<OutChar>(' '));
    }
}

// Appends a string argument with width and precision counted in the argument's own characters.
template <class OutChar, class Text>
void AppendPadded(std::basic_string<OutChar>& out, Text text, const Spec& spec)
{
    // Cut before padding, so "%6.3s" of "kernel" gives three spaces and "ker". Both are counted
    // before conversion, so the UTF-8 output can be longer in bytes than the width.
    if (spec.precision >= 0 && text.size() > static_cast<size_t>(spec.precision)) {
        text.resize(spec.precision);
    }
    // The size is cast to int because the width may be -1, which an unsigned comparison would turn
    // into a huge number.
    int pad =
        spec.width > static_cast<int>(text.size()) ? spec.width - static_cast<int>(text.size()) : 0;
    if (!spec.leftAlign) {
        Pad(out, pad);
    }
    AppendText(out, text);
    if (spec.leftAlign) {
        Pad(out, pad);
    }
}

// Rebuilds a format string from the spec and lets the C library do the number. The length prefix
// is the caller's, in the host's meaning, and must match the type of the one variadic argument.
std::string CFormat(const Spec& spec, const char* length, int conv, ...)
{
    std::string f = "%" + spec.flags;
    if (spec.width >= 0) {
        f += std::to_string(spec.width);
    }
    if (spec.precision >= 0) {
        f += "." + std::to_string(spec.precision);
    }
    f += length;
    f += static_cast<char>(conv);
    va_list ap;
    va_start(ap, conv);
    va_list ap2;
    // The measuring pass uses up ap, so the writing pass needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, f.c_str(), ap);
    va_end(ap);
    std::string s(n > 0 ? n : 0, '\0');
    if (n > 0) {
        // The size n + 1 makes room for the terminator, which lands on the string's own closing
        // zero.
        vsnprintf(s.data(), n + 1, f.c_str(), ap2);
    }
    va_end(ap2);
    return s;
}

// Narrows the argument to the size asked for, then widens it to 64 bits, so a single "ll" format
// serves all sizes and the host's width for 'l' plays no part.
template <class OutChar>
void FormatInteger(std::basic_string<OutChar>& out, const Spec& spec, VaArgs& args)
{
    bool isSigned = spec.conv == 'd' || spec.conv == 'i';
    std::string text;
    if (spec.size == Size::Int64) {
        if (isSigned) {
            text = CFormat(spec, "ll", spec.conv, va_arg(args.ap, long long));
        } else {
            text = CFormat(spec, "ll", spec.conv, va_arg(args.ap, unsigned long long));
        }
    } else {
        // Narrower than 64 bits: everything arrives promoted to int.
        unsigned int raw = va_arg(args.ap, unsigned int);
        long long v;
        // Cutting down first drops the upper bits of the promoted value: 0x1FF under %hhx prints
        // ff, and 0xFFFF under %hd prints -1.
        if (spec.size == Size::Char) {
            v = isSigned ? static_cast<long long>(static_cast<signed char>(raw))
                         : static_cast<long long>(static_cast<unsigned char>(raw));
        } else if (spec.size == Size::Short) {
            v = isSigned ? static_cast<long long>(static_cast<int16_t>(raw))
                         : static_cast<long long>(static_cast<uint16_t>(raw));
        } else {
            // An unsigned conversion is zero-extended, so -1 under %X prints FFFFFFFF and not
            // sixteen digits.
            v = isSigned ? static_cast<long long>(static_cast<int32_t>(raw))
                         : static_cast<long long>(raw);
        }
        text = CFormat(spec, "ll", spec.conv, v);
    }
    AppendAscii(out, text);
}

template <class OutChar>
void FormatFloat(std::basic_string<OutChar>& out, const Spec& spec, VaArgs& args)
{
    std::string text;
    if (spec.size == Size::LongDouble) {
        text = CFormat(spec, "L", spec.conv, va_arg(args.ap, long double));
    } else {
        text = CFormat(spec, "", spec.conv, va_arg(args.ap, double));
    }
    AppendAscii(out, text);
}

// With a precision the argument need not be terminated: nothing past it is read.
std::string NarrowArg(const char* s, int precision)
{
    if (s == nullptr) {
        return "(null)";
    }
    return std::string(s, precision >= 0 ? strnlen(s, precision) : strlen(s));
}
std::u16string WideArg(const WCHAR* s, int precision)
{
    if (s == nullptr) {
        return u"(null)";
    }
    return ToU16(s, precision >= 0 ? Wcsnlen(s, precision) : Wcslen(s));
}

template <class OutChar>
void FormatString(std::basic_string<OutChar>& out, const Spec& spec, bool wide, VaArgs& args)
{
    if (wide) {
        AppendPadded(out, WideArg(va_arg(args.ap, const WCHAR*), spec.precision), spec);
    } else {
        AppendPadded(out, NarrowArg(va_arg(args.ap, const char*), spec.precision), spec);
    }
}

// Handles %Z and %wZ. The length comes from the structure, so the buffer needs no terminator, and
// both a null structure and a null Buffer print "(null)".
template <class OutChar>
void FormatCounted(std::basic_string<OutChar>& out, const Spec& spec, bool wide, VaArgs& args)
{
    if (wide) {
        auto* us = va_arg(args.ap, const UNICODE_STRING*);
        if (us == nullptr || us->Buffer == nullptr) {
            AppendPadded(out, std::u16string(u"(null)"), spec);
        } else {
            // Length is in bytes: a value of 10 means five UTF-16 units.
            AppendPadded(out, ToU16(us->Buffer, us->Length / sizeof(WCHAR)), spec);
        }
    } else {
        auto* as = va_arg(args.ap, const STRING*);
        if (as == nullptr || as->Buffer == nullptr) {
            AppendPadded(out, std::string("(null)"), spec);
        } else {
            AppendPadded(out, std::string(as->Buffer, as->Length), spec);
        }
    }
}

template <class OutChar>
void FormatChar(std::basic_string<OutChar>& out, const Spec& spec, bool wide, VaArgs& args)
{
    // Characters arrive promoted to int, so the value is read at that width and masked afterwards.
    // A zero character is still appended, as the string is built with an explicit count.
    unsigned int c = va_arg(args.ap, unsigned int);
    if (wide) {
        AppendPadded(out, std::u16string(1, static_cast<char16_t>(c & 0xFFFF)), spec);
    } else {
        AppendPadded(out, std::string(1, static_cast<char>(c & 0xFF)), spec);
    }
}

template <class OutChar>
void FormatPointer(std::basic_string<OutChar>& out, const Spec& spec, VaArgs& args)
{
    // Windows prints a pointer as 16 upper-case hex digits.
    char buf[32];
    snprintf(buf, sizeof(buf), "%016llX",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args.ap, void*))));
    // The precision is dropped, because AppendPadded would take it as a limit and cut off digits.
    // Width and left alignment still apply.
    Spec s = spec;
    s.precision = -1;
    AppendPadded(out, std::string(buf), s);
}

// %!NAME! trace extensions; returns false when the name is unknown (printed as written, no argument
// taken).
template <class OutChar>
bool FormatExtension(std::basic_string<OutChar>& out, const std::string& name, const Spec& spec,
                     VaArgs& args, const FormatOptions& options)
{
    char buf[64];
    // The names are compared with case, so bool and BOOLEAN are both listed.
    if (name == "STATUS" || name == "HRESULT") {
        snprintf(buf, sizeof(buf), "0x%08X", va_arg(args.ap, unsigned int));
        AppendPadded(out, std::string(buf), spec);
    } else if (name == "FUNC") {
        // Takes no argument from the list; the name comes from the options, and a null one prints
        // as nothing.
        AppendPadded(out, std::string(options.function != nullptr ? options.function : ""), spec);
    } else if (name == "bool" || name == "BOOLEAN") {
        AppendPadded(out, std::string(va_arg(args.ap, int) != 0 ? "TRUE" : "FALSE"), spec);
    } else if (name == "GUID") {
        auto* g = va_arg(args.ap, const GUID*);
        AppendPadded(out, g != nullptr ? kmhost::GuidText(*g) : std::string("(null)"), spec);
    } else {
        return false;
    }
    return true;
}

template <class InChar> bool IsDigit(InChar c)
{
    return c >= '0' && c <= '9';
}

// Copies literal text and, at each '%', parses flags, width, precision and size into a Spec before
// handing over to a formatter. Arguments are taken strictly in format order, '*' values before the
// value itself, so a branch that takes too many or too few shifts all later ones. wideDefault
// tells what a plain %s means: narrow in a narrow format, UTF-16 in a wide one.
template <class InChar, class OutChar>
void FormatAll(std::basic_string<OutChar>& out, const InChar* f, VaArgs& args,
               const FormatOptions& options, bool wideDefault)
{
    while (*f != 0) {
        if (*f != '%') {
            out.push_back(static_cast<OutChar>(*f++));
            continue;
        }
        // Kept so that an incomplete or unknown conversion can be printed exactly as written.
        const InChar* start = f++;
        if (*f == '%') {
            out.push_back('%');
            ++f;
            continue;
        }
        Spec spec;
        // Extensions are recognised only directly after the '%', so the spec is still at its
        // defaults. With an unknown name or no closing '!', f stays put and the '!' ends up as an
        // unknown conversion: "%!" is printed and the rest follows as plain text.
        if (options.traceExtensions && *f == '!') {
            const InChar* e = f + 1;
            std::string name;
            while (*e != 0 && *e != '!') {
                name.push_back(static_cast<char>(*e++));
            }
            if (*e == '!' && FormatExtension(out, name, spec, args, options)) {
                f = e + 1;
                continue;
            }
        }
        while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0') {
            if (*f == '-') {
                spec.leftAlign = true;
            }
            spec.flags.push_back(static_cast<char>(*f++));
        }
        if (*f == '*') {
            spec.width = va_arg(args.ap, int);
            // A negative '*' width means left-aligned, so -8 acts like "%-8". The flag is added to
            // the text as well, because numbers are padded by the C library from there.
            if (spec.width < 0) {
                spec.leftAlign = true;
                spec.flags.push_back('-');
                spec.width = -spec.width;
            }
            ++f;
        } else {
            while (IsDigit(*f)) {
                // The first digit replaces the -1 marker and later ones shift: "12" goes from -1
                // to 1 to 12.
                spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (*f++ - '0');
            }
        }
        if (*f == '.') {
            ++f;
            // A dot without digits means precision 0, not none.
            spec.precision = 0;
            if (*f == '*') {
                spec.precision = va_arg(args.ap, int);
                if (spec.precision < 0) {
                    spec.precision = -1; // a negative precision counts as none
                }
                ++f;
            } else {
                while (IsDigit(*f)) {
                    spec.precision = spec.precision * 10 + (*f++ - '0');
                }
            }
        }
        // Length prefixes, Windows meaning.
        for (bool more = true; more;) {
            switch (*f) {
            case 'h':
                // The first 'h' selects Short and a second one Char.
                spec.size = spec.size == Size::Short ? Size::Char : Size::Short;
                spec.narrowArg = true;
                ++f;
                break;
            case 'l':
                // One 'l' stays 32-bit and the second makes it 64-bit. wideArg also has to be set,
                // as it shows that an 'l' came before.
                spec.size = spec.size == Size::Int32 && spec.wideArg ? Size::Int64 : Size::Int32;
                spec.wideArg = true;
                ++f;
                break;
            case 'w':
                spec.wideArg = true;
                ++f;
                break;
            case 'L':
                spec.size = Size::LongDouble;
                ++f;
                break;
            case 'z':
            case 't':
            case 'j':
                spec.size = Size::Int64;
                ++f;
                break;
            case 'I':
                if (f[1] == '6' && f[2] == '4') {
                    spec.size = Size::Int64;
                    f += 3;
                } else if (f[1] == '3' && f[2] == '2') {
                    spec.size = Size::Int32;
                    f += 3;
                } else {
                    spec.size = Size::Int64;
                    ++f;
                }
                break;
            default:
                more = false;
            }
        }
        InChar conv = *f;
        // The format ended inside a conversion. The text from the '%' on is copied, and the break
        // leaves the main loop, since f is at the terminator.
        if (conv == 0) {
            // A lone '%' at the end: print what was written.
            while (*start != 0) {
                out.push_back(static_cast<OutChar>(*start++));
            }
            break;
        }
        ++f;
        spec.conv = static_cast<char>(conv);
        // For s and c an explicit 'l' or 'w' wins over 'h', and either wins over the format's own
        // default.
        bool wideForS = spec.wideArg ? true : spec.narrowArg ? false : wideDefault;
        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            FormatInteger(out, spec, args);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            FormatFloat(out, spec, args);
            break;
        case 's':
            FormatString(out, spec, wideForS, args);
            break;
        // %S without a prefix means the opposite width of %s: UTF-16 in a narrow format, narrow in
        // a wide one. Here 'h' is looked at before 'l' and 'w'.
        case 'S':
            FormatString(out, spec,
                         spec.narrowArg ? false
                         : spec.wideArg ? true
                                        : !wideDefault,
                         args);
            break;
        case 'c':
            FormatChar(out, spec, wideForS, args);
            break;
        case 'C':
            FormatChar(out, spec,
                       spec.narrowArg ? false
                       : spec.wideArg ? true
                                      : !wideDefault,
                       args);
            break;
        case 'Z':
            FormatCounted(out, spec, spec.wideArg, args);
            break;
        case 'p':
            FormatPointer(out, spec, args);
            break;
        // The pointer is still taken from the list, so the conversions after it read their own
        // arguments.
        case 'n':
            (void)va_arg(args.ap, void*);
            break;
        default:
            // Unknown conversion: print it as written.
            while (start != f) {
                out.push_back(static_cast<OutChar>(*start++));
            }
        }
    }
}

} // namespace

// A null format gives an empty string and leaves the arguments unread.
std::string FormatNarrow(const char* format, VaArgs& args, const FormatOptions& options)
{
    std::string out;
    if (format != nullptr) {
        FormatAll(out, format, args, options, false);
    }
    return out;
}

std::u16string FormatWide(const WCHAR* format, VaArgs& args, const FormatOptions& options)
{
    std::u16string out;
    if (format != nullptr) {
        FormatAll(out, format, args, options, true);
    }
    return out;
}

} // namespace kmleaf
