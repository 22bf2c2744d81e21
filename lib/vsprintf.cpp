// The kernel's printf and scanf engine.
//
// Every output routine takes the current position and the end of the
// caller's buffer and returns the new position.  A character is stored only
// while the position is below the end, but the position always advances, so
// that the final position minus the start is the length the whole text
// needs.
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/ctype.h>
#include <drelm/kstrtox.h>
#include <drelm/math64.h>
#include <drelm/preempt.h>
#include <drelm/hexdump.h>
#include <drelm/capability.h>
#include <drelm/kallsyms.h>

struct task_struct;

extern "C" {
int kptr_restrict;

}

namespace {

enum : u8 {
    ZEROPAD = 0x01,
    SIGN = 0x02,
    PLUS = 0x04,
    SPACE = 0x08,
    LEFT = 0x10,
    SMALL = 0x20,
    SPECIAL = 0x40,
};

// What format_decode found; the decoder and the printer share this numbering.
enum format_kind : u8 {
    FORMAT_TYPE_NONE = 0,
    FORMAT_TYPE_WIDTH = 1,
    FORMAT_TYPE_PRECISION = 2,
    FORMAT_TYPE_CHAR = 3,
    FORMAT_TYPE_STR = 4,
    FORMAT_TYPE_PTR = 5,
    FORMAT_TYPE_PERCENT_CHAR = 6,
    FORMAT_TYPE_INVALID = 7,
    FORMAT_TYPE_LONG_LONG = 8,
    FORMAT_TYPE_ULONG = 9,
    FORMAT_TYPE_LONG = 10,
    FORMAT_TYPE_UBYTE = 11,
    FORMAT_TYPE_BYTE = 12,
    FORMAT_TYPE_USHORT = 13,
    FORMAT_TYPE_SHORT = 14,
    FORMAT_TYPE_UINT = 15,
    FORMAT_TYPE_INT = 16,
    FORMAT_TYPE_NRCHARS = 17,
    FORMAT_TYPE_SIZE_T = 18,
    FORMAT_TYPE_PTRDIFF = 19,
};

constexpr u8 NO_QUALIFIER = 0xff;

struct format_spec {
    u8 kind;
    u8 flags;
    u8 base;
    u8 qualifier;
    s16 field_width;
    s16 precision;
};
static_assert(sizeof(format_spec) == 8);

constexpr char digits[] = "0123456789ABCDEF";

// Widths and precisions are 16-bit quantities.
int skip_atoi(const char** s)
{
    unsigned int i = 0;
    while (isdigit(**s))
        i = i * 10 + *((*s)++) - '0';
    return (s16)i;
}

// Output helper over [pos, end): stores while there is room, counts always.
struct sink {
    char* pos;
    char* end;
    void put(char c)
    {
        if (pos < end)
            *pos = c;
        ++pos;
    }
};

// Decimal digits without 64-bit division, least significant first.

// value < 100,000,000; no leading zeros.
char* put_dec_trunc8(char* buf, u32 r)
{
    while (r >= 10000) {
        u32 q = (u32)(((u64)r * 0x1999999A) >> 32);
        *buf++ = '0' + (r - q * 10);
        r = q;
    }
    u32 q = (r * 0x199A) >> 16;
    *buf++ = '0' + (r - q * 10);
    if (!q)
        return buf;
    r = (q * 0xCD) >> 11;
    *buf++ = '0' + (q - r * 10);
    if (!r)
        return buf;
    q = (r * 0xCD) >> 11;
    *buf++ = '0' + (r - q * 10);
    if (!q)
        return buf;
    *buf++ = '0' + q;
    return buf;
}

// value < 10,000; exactly four digits.
char* put_dec_full4(char* buf, u32 q)
{
    u32 r = (q * 0xCCD) >> 15;
    *buf++ = '0' + (q - r * 10);
    q = (r * 0xCD) >> 11;
    *buf++ = '0' + (r - q * 10);
    r = (q * 0xCD) >> 11;
    *buf++ = '0' + (q - r * 10);
    *buf++ = '0' + r;
    return buf;
}

// Splits the value into 16-bit chunks and carries base-10000 groups: the
// coefficients are 2^16, 2^32 and 2^48 written in base 10000.
char* put_dec(char* buf, u64 n)
{
    if (n < 100000000)
        return put_dec_trunc8(buf, (u32)n);

    u32 d0 = (u32)n & 0xffff;
    u32 d1 = (u32)(n >> 16) & 0xffff;
    u32 d2 = (u32)(n >> 32) & 0xffff;
    u32 d3 = (u32)(n >> 48);

    auto emit = [&buf](u32 c) {
        u32 q = (u32)(((u64)c * 0x346DC5D7) >> 43);
        buf = put_dec_full4(buf, c - q * 10000);
        return q;
    };

    u32 c = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
    c = emit(c);
    c += 7671 * d3 + 9496 * d2 + 6 * d1;
    c = emit(c);
    c += 4749 * d3 + 42 * d2;
    c = emit(c);
    c += 281 * d3;
    if (c)
        return put_dec_trunc8(buf, c);
    while (buf[-1] == '0')
        --buf;
    return buf;
}

void number(sink& o, u64 num, format_spec spec)
{
    char tmp[66];
    char locase = (spec.flags & SMALL) ? 0x20 : 0;
    char sign = 0;
    int field_width = spec.field_width;
    int precision = spec.precision;

    if (spec.flags & LEFT)
        spec.flags &= ~ZEROPAD;
    if (spec.flags & SIGN) {
        if ((s64)num < 0) {
            sign = '-';
            num = -(s64)num;
            field_width--;
        } else if (spec.flags & PLUS) {
            sign = '+';
            field_width--;
        } else if (spec.flags & SPACE) {
            sign = ' ';
            field_width--;
        }
    }
    int prefix = 0;
    if (spec.flags & SPECIAL) {
        if (spec.base == 16)
            prefix = 2;
        else if (spec.base == 8 && num != 0)
            prefix = 1;
        field_width -= prefix;
    }

    int i = 0;
    if (num < spec.base) {
        tmp[i++] = digits[num] | locase;
    } else if (spec.base != 10) {
        int mask = spec.base - 1;
        int shift = spec.base == 16 ? 4 : 3;
        do {
            tmp[i++] = digits[(u32)num & mask] | locase;
            num >>= shift;
        } while (num);
    } else {
        i = put_dec(tmp, num) - tmp;
    }

    if (i > precision)
        precision = i;
    field_width -= precision;
    if (!(spec.flags & (ZEROPAD | LEFT)))
        while (field_width-- > 0)
            o.put(' ');
    if (sign)
        o.put(sign);
    if (prefix) {
        o.put('0');
        if (prefix == 2)
            o.put('X' | locase);
    }
    if (!(spec.flags & LEFT)) {
        char c = (spec.flags & ZEROPAD) ? '0' : ' ';
        while (field_width-- > 0)
            o.put(c);
    }
    while (i < precision--)
        o.put('0');
    while (--i >= 0)
        o.put(tmp[i]);
    while (field_width-- > 0)
        o.put(' ');
}

void string(sink& o, const char* s, format_spec spec)
{
    if ((unsigned long)s < 4096)
        s = "(null)";
    int len = strnlen(s, spec.precision < 0 ? ~0u : (unsigned)spec.precision);
    int width = spec.field_width;
    if (!(spec.flags & LEFT))
        while (len < width--)
            o.put(' ');
    for (int i = 0; i < len; ++i)
        o.put(*s++);
    while (len < width--)
        o.put(' ');
}

// Pointer extensions.

constexpr int default_ptr_width(const format_spec& spec)
{
    return (spec.flags & SPECIAL) ? 2 + 2 * sizeof(void*) : 2 * sizeof(void*);
}

void plain_pointer(sink& o, unsigned long value, format_spec spec)
{
    spec.flags |= SMALL;
    if (spec.field_width == -1) {
        spec.field_width = default_ptr_width(spec);
        spec.flags |= ZEROPAD;
    }
    spec.base = 16;
    number(o, value, spec);
}

void symbol_string(sink& o, void* ptr, format_spec spec, char ext)
{
    char sym[224];
    unsigned long value = (unsigned long)ptr;
    int (*lookup)(char*, unsigned long);
    if (ext == 'B')
        lookup = sprint_backtrace;
    else if (ext == 's' || ext == 'f')
        lookup = sprint_symbol_no_offset;
    else
        lookup = sprint_symbol;
    int (*volatile call)(char*, unsigned long) = lookup;
    if (call)
        call(sym, value);
    else
        snprintf(sym, sizeof(sym), "0x%lx", value);
    string(o, sym, spec);
}

struct resource_fields {
    resource_size_t start;
    resource_size_t end;
    const char* name;
    unsigned long flags;
};

// The four number formats of resource printing.
constexpr format_spec io_spec = {0, SPECIAL | SMALL | ZEROPAD, 16, NO_QUALIFIER, 6, -1};
constexpr format_spec mem_spec = {0, SPECIAL | SMALL | ZEROPAD, 16, NO_QUALIFIER, 10, -1};
constexpr format_spec bus_spec = {0, SMALL | ZEROPAD, 16, NO_QUALIFIER, 2, -1};
constexpr format_spec dec_spec = {0, 0, 10, NO_QUALIFIER, 0, -1};
constexpr format_spec flag_spec = {0, SPECIAL | SMALL, 16, NO_QUALIFIER, -1, -1};

struct resource_type {
    unsigned long bit;
    const char* word;
    const format_spec* spec;
};

constexpr resource_type resource_types[] = {
    {0x00000100, "io  ", &io_spec},
    {0x00000200, "mem ", &mem_spec},
    {0x00000400, "irq ", &dec_spec},
    {0x00000800, "dma ", &dec_spec},
    {0x00001000, "bus ", &bus_spec},
};

struct resource_attr {
    unsigned long bit;
    const char* text;
};

constexpr resource_attr resource_attrs[] = {
    {0x00100000, " 64bit"},
    {0x00002000, " pref"},
    {0x00200000, " window"},
    {0x10000000, " disabled"},
};

void resource_string(sink& o, const void* ptr, format_spec spec, char ext)
{
    const auto* res = static_cast<const resource_fields*>(ptr);
    // "[mem 0x........-0x........ 64bit pref window disabled]" and the raw
    // " flags 0x........" tail both fit with room to spare.
    char text[96];
    sink t{text, text + sizeof(text) - 1};
    bool decode = ext == 'R';

    const resource_type* type = nullptr;
    for (const auto& rt : resource_types) {
        if (res->flags & rt.bit) {
            type = &rt;
            break;
        }
    }
    const format_spec* nspec = type ? type->spec : &mem_spec;
    if (!type)
        decode = false;

    t.put('[');
    for (const char* w = type ? type->word : "??? "; *w; ++w)
        t.put(*w);
    number(t, res->start, *nspec);
    if (res->start != res->end) {
        t.put('-');
        number(t, res->end, *nspec);
    }
    if (decode) {
        for (const auto& a : resource_attrs)
            if (res->flags & a.bit)
                for (const char* s = a.text; *s; ++s)
                    t.put(*s);
    } else {
        for (const char* s = " flags "; *s; ++s)
            t.put(*s);
        number(t, res->flags, flag_spec);
    }
    t.put(']');
    *t.pos = '\0';
    string(o, text, spec);
}

void mac_address_string(sink& o, const u8* addr, format_spec spec, const char* fmt)
{
    char text[sizeof("xx:xx:xx:xx:xx:xx")];
    char* p = text;
    char separator = ':';
    bool reversed = false;
    if (fmt[1] == 'F')
        separator = '-';
    else if (fmt[1] == 'R')
        reversed = true;
    for (int i = 0; i < 6; i++) {
        p = hex_byte_pack(p, addr[reversed ? 5 - i : i]);
        if (fmt[0] == 'M' && i != 5)
            *p++ = separator;
    }
    *p = '\0';
    string(o, text, spec);
}

// Dotted decimal; `fmt` is the extension text ("I4", "i4", optionally
// followed by the byte-order letter).
char* ip4_string(char* p, const u8* addr, const char* fmt)
{
    bool leading_zeros = fmt[0] == 'i';
    int index = 0, step = 1;
    if (fmt[2] == 'h' || fmt[2] == 'l') {
        index = 3;
        step = -1;
    }
    for (int i = 0; i < 4; i++, index += step) {
        char tmp[4];
        int digits_n = put_dec_trunc8(tmp, addr[index]) - tmp;
        if (leading_zeros)
            while (digits_n < 3)
                tmp[digits_n++] = '0';
        while (digits_n--)
            *p++ = tmp[digits_n];
        if (i < 3)
            *p++ = '.';
    }
    *p = '\0';
    return p;
}

void ip4_addr_string(sink& o, const u8* addr, format_spec spec, const char* fmt)
{
    char text[sizeof("255.255.255.255")];
    ip4_string(text, addr, fmt);
    string(o, text, spec);
}

char* ip6_string(char* p, const u8* addr, const char* fmt)
{
    for (int i = 0; i < 8; i++) {
        p = hex_byte_pack(p, addr[2 * i]);
        p = hex_byte_pack(p, addr[2 * i + 1]);
        if (fmt[0] == 'I' && i != 7)
            *p++ = ':';
    }
    *p = '\0';
    return p;
}

char* ip6_compressed_string(char* p, const u8* addr)
{
    bool mapped = true;
    for (int i = 0; i < 10; i++)
        if (addr[i])
            mapped = false;
    mapped = mapped && addr[10] == 0xff && addr[11] == 0xff;
    bool isatap = (addr[8] | 0x02) == 0x02 && addr[9] == 0 && addr[10] == 0x5e && addr[11] == 0xfe;
    bool ipv4_tail = mapped || isatap;
    int groups = ipv4_tail ? 6 : 8;

    u16 word[8];
    for (int i = 0; i < 8; i++)
        word[i] = (u16)(addr[2 * i] << 8 | addr[2 * i + 1]);

    // The longest run of zero groups, the first among equals; a lone zero
    // group is written out.
    int run_start = -1, run_len = 1;
    for (int i = 0; i < groups; i++) {
        int j = i;
        while (j < groups && word[j] == 0)
            j++;
        if (j - i > run_len) {
            run_start = i;
            run_len = j - i;
        }
    }

    bool need_colon = false;
    for (int i = 0; i < groups; i++) {
        if (i == run_start) {
            *p++ = ':';
            *p++ = ':';
            need_colon = false;
            i += run_len - 1;
            continue;
        }
        if (need_colon)
            *p++ = ':';
        u16 w = word[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int nibble = (w >> shift) & 0xf;
            if (nibble || started || shift == 0) {
                *p++ = hex_asc[nibble];
                started = true;
            }
        }
        need_colon = true;
    }
    if (ipv4_tail) {
        if (need_colon)
            *p++ = ':';
        p = ip4_string(p, addr + 12, "I4");
    }
    *p = '\0';
    return p;
}

void ip6_addr_string(sink& o, const u8* addr, format_spec spec, const char* fmt)
{
    char text[48];
    if (fmt[0] == 'I' && fmt[2] == 'c')
        ip6_compressed_string(text, addr);
    else
        ip6_string(text, addr, fmt);
    string(o, text, spec);
}

void uuid_string(sink& o, const u8* addr, format_spec spec, const char* fmt)
{
    static constexpr u8 be_order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr u8 le_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    char text[sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")];
    char* p = text;
    bool uc = fmt[1] == 'B' || fmt[1] == 'L';
    const u8* order = (fmt[1] == 'l' || fmt[1] == 'L') ? le_order : be_order;
    for (int i = 0; i < 16; i++) {
        p = hex_byte_pack(p, addr[order[i]]);
        if (i == 3 || i == 5 || i == 7 || i == 9)
            *p++ = '-';
    }
    *p = '\0';
    if (uc)
        for (p = text; *p; ++p)
            *p = toupper(*p);
    string(o, text, spec);
}

// Unlike every other conversion, a cut '%ph' stops early, and the count
// covers only what was written.
void hex_string(sink& o, const u8* addr, format_spec spec, const char* fmt)
{
    if (spec.field_width == 0)
        return;
    if ((unsigned long)addr <= 16) {
        string(o, nullptr, spec);
        return;
    }
    char separator;
    switch (fmt[1]) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
    }
    int len = spec.field_width > 0 ? min(64, (int)spec.field_width) : 1;
    for (int i = 0; i < len && (uintptr_t)o.pos + 1 < (uintptr_t)o.end; i++) {
        o.pos = hex_byte_pack(o.pos, addr[i]);
        if (o.pos < o.end && separator && i != len - 1)
            *o.pos++ = separator;
    }
}

void netdev_feature_string(sink& o, const void* addr, format_spec spec)
{
    spec.flags |= SPECIAL | SMALL | ZEROPAD;
    if (spec.field_width == -1)
        spec.field_width = 2 + 2 * sizeof(u64);
    spec.base = 16;
    number(o, *static_cast<const u64*>(addr), spec);
}

void phys_address_string(sink& o, const void* addr, format_spec spec)
{
    spec.flags |= SPECIAL | SMALL | ZEROPAD;
    spec.field_width = 2 + 2 * sizeof(phys_addr_t);
    spec.base = 16;
    number(o, *static_cast<const phys_addr_t*>(addr), spec);
}

void restricted_pointer(sink& o, void* ptr, format_spec spec)
{
    int restrict_level = READ_ONCE(kptr_restrict);
    // Hard interrupts, NMIs and softirq service have no task whose
    // capabilities could be asked.
    if (restrict_level && (preempt_count() & (HARDIRQ_MASK | NMI_MASK | SOFTIRQ_OFFSET))) {
        if (spec.field_width == -1)
            spec.field_width = default_ptr_width(spec);
        string(o, "pK-error", spec);
        return;
    }
    if (restrict_level == 1) {
        bool (*volatile capable)(task_struct*, int) = has_capability_noaudit;
        if (!capable || !capable(current_thread_info()->task, 34))
            ptr = nullptr;
    } else if (restrict_level >= 2) {
        ptr = nullptr;
    }
    plain_pointer(o, (unsigned long)ptr, spec);
}

void pointer(sink& o, const char* fmt, void* ptr, format_spec spec)
{
    if (!ptr && *fmt != 'K') {
        if (spec.field_width == -1)
            spec.field_width = default_ptr_width(spec);
        string(o, "(null)", spec);
        return;
    }

    switch (*fmt) {
    case 'S':
    case 'F':
    case 's':
    case 'f':
    case 'B':
        symbol_string(o, ptr, spec, *fmt);
        return;
    case 'R':
    case 'r':
        resource_string(o, ptr, spec, *fmt);
        return;
    case 'M':
    case 'm':
        mac_address_string(o, static_cast<u8*>(ptr), spec, fmt);
        return;
    case 'I':
    case 'i':
        if (fmt[1] == '4') {
            ip4_addr_string(o, static_cast<u8*>(ptr), spec, fmt);
            return;
        }
        if (fmt[1] == '6') {
            ip6_addr_string(o, static_cast<u8*>(ptr), spec, fmt);
            return;
        }
        break;
    case 'U':
        uuid_string(o, static_cast<u8*>(ptr), spec, fmt);
        return;
    case 'V': {
        const va_format* vaf = static_cast<const va_format*>(ptr);
        va_list va;
        va_copy(va, *vaf->va);
        size_t room = o.pos < o.end ? o.end - o.pos : 0;
        o.pos += vsnprintf(o.pos, room, vaf->fmt, va);
        va_end(va);
        return;
    }
    case 'K':
        restricted_pointer(o, ptr, spec);
        return;
    case 'N':
        if (fmt[1] == 'F') {
            netdev_feature_string(o, ptr, spec);
            return;
        }
        break;
    case 'a':
        phys_address_string(o, ptr, spec);
        return;
    case 'h':
        hex_string(o, static_cast<u8*>(ptr), spec, fmt);
        return;
    }
    plain_pointer(o, (unsigned long)ptr, spec);
}

// Reads one directive (or a run of literal text) and returns the number of
// format characters consumed.  A "*" ends the call early; the caller stores
// the argument and calls again with the same record.
int format_decode(const char* fmt, format_spec* spec)
{
    const char* start = fmt;
    bool resume_precision = false, resume_qualifier = false;

    if (spec->kind == FORMAT_TYPE_WIDTH) {
        if (spec->field_width < 0) {
            spec->field_width = -spec->field_width;
            spec->flags |= LEFT;
        }
        resume_precision = true;
    } else if (spec->kind == FORMAT_TYPE_PRECISION) {
        if (spec->precision < 0)
            spec->precision = 0;
        resume_qualifier = true;
    }
    spec->kind = FORMAT_TYPE_NONE;

    if (!resume_precision && !resume_qualifier) {
        while (*fmt && *fmt != '%')
            ++fmt;
        if (fmt != start || !*fmt)
            return fmt - start;

        spec->flags = 0;
        for (;;) {
            ++fmt;  // also skips the '%'
            if (*fmt == '-')
                spec->flags |= LEFT;
            else if (*fmt == '+')
                spec->flags |= PLUS;
            else if (*fmt == ' ')
                spec->flags |= SPACE;
            else if (*fmt == '#')
                spec->flags |= SPECIAL;
            else if (*fmt == '0')
                spec->flags |= ZEROPAD;
            else
                break;
        }

        spec->field_width = -1;
        if (isdigit(*fmt)) {
            spec->field_width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            spec->kind = FORMAT_TYPE_WIDTH;
            return ++fmt - start;
        }
    }

    if (!resume_qualifier) {
        spec->precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (isdigit(*fmt)) {
                spec->precision = skip_atoi(&fmt);
                if (spec->precision < 0)
                    spec->precision = 0;
            } else if (*fmt == '*') {
                spec->kind = FORMAT_TYPE_PRECISION;
                return ++fmt - start;
            }
        }
    }

    spec->qualifier = NO_QUALIFIER;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
        spec->qualifier = *fmt++;
        if (spec->qualifier == fmt[0]) {
            if (spec->qualifier == 'l') {
                spec->qualifier = 'L';
                ++fmt;
            } else if (spec->qualifier == 'h') {
                spec->qualifier = 'H';
                ++fmt;
            }
        }
    }

    spec->base = 10;
    switch (*fmt) {
    case 'c':
        spec->kind = FORMAT_TYPE_CHAR;
        return ++fmt - start;
    case 's':
        spec->kind = FORMAT_TYPE_STR;
        return ++fmt - start;
    case 'p':
        spec->kind = FORMAT_TYPE_PTR;
        return fmt - start;
    case 'n':
        spec->kind = FORMAT_TYPE_NRCHARS;
        return ++fmt - start;
    case '%':
        spec->kind = FORMAT_TYPE_PERCENT_CHAR;
        return ++fmt - start;
    case 'o':
        spec->base = 8;
        break;
    case 'x':
        spec->flags |= SMALL;
        [[fallthrough]];
    case 'X':
        spec->base = 16;
        break;
    case 'd':
    case 'i':
        spec->flags |= SIGN;
        break;
    case 'u':
        break;
    default:
        spec->kind = FORMAT_TYPE_INVALID;
        return fmt - start;
    }

    bool is_signed = spec->flags & SIGN;
    switch (spec->qualifier) {
    case 'L': spec->kind = FORMAT_TYPE_LONG_LONG; break;
    case 'l': spec->kind = is_signed ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG; break;
    case 'z':
    case 'Z': spec->kind = FORMAT_TYPE_SIZE_T; break;
    case 't': spec->kind = FORMAT_TYPE_PTRDIFF; break;
    case 'H': spec->kind = is_signed ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE; break;
    case 'h': spec->kind = is_signed ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT; break;
    default: spec->kind = is_signed ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT; break;
    }
    return ++fmt - start;
}

bool negative_size_warned;

}  // namespace

extern "C" {

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    if ((int)size < 0) {
        if (!negative_size_warned) {
            negative_size_warned = true;
            warn_slowpath_null("lib/vsprintf.cpp", __LINE__);
        }
        return 0;
    }

    // The end is computed as a number: pointer arithmetic that wraps is
    // undefined and its check would be folded away, and kernel buffers lie
    // in the top half of the address space.
    uintptr_t end_addr = (uintptr_t)buf + size;
    if (end_addr < (uintptr_t)buf) {
        end_addr = ~0UL;
        size = end_addr - (uintptr_t)buf;
    }
    char* end = reinterpret_cast<char*>(end_addr);
    sink o{buf, end};
    format_spec spec = {};

    while (*fmt) {
        const char* old_fmt = fmt;
        int read = format_decode(fmt, &spec);
        fmt += read;

        switch (spec.kind) {
        case FORMAT_TYPE_NONE: {
            if (o.pos < o.end) {
                int copy = min<uintptr_t>(read, o.end - o.pos);
                memcpy(o.pos, old_fmt, copy);
            }
            o.pos += read;
            break;
        }
        case FORMAT_TYPE_WIDTH:
            spec.field_width = (s16)va_arg(args, int);
            break;
        case FORMAT_TYPE_PRECISION:
            spec.precision = (s16)va_arg(args, int);
            break;
        case FORMAT_TYPE_CHAR: {
            int width = spec.field_width;
            if (!(spec.flags & LEFT))
                while (--width > 0)
                    o.put(' ');
            o.put((char)va_arg(args, int));
            while (--width > 0)
                o.put(' ');
            break;
        }
        case FORMAT_TYPE_STR:
            string(o, va_arg(args, char*), spec);
            break;
        case FORMAT_TYPE_PTR:
            pointer(o, fmt + 1, va_arg(args, void*), spec);
            while (isalnum(*fmt))
                ++fmt;
            break;
        case FORMAT_TYPE_PERCENT_CHAR:
            o.put('%');
            break;
        case FORMAT_TYPE_INVALID:
            o.put('%');
            break;
        case FORMAT_TYPE_NRCHARS:
            *va_arg(args, int*) = o.pos - buf;
            break;
        default: {
            u64 num;
            switch (spec.kind) {
            case FORMAT_TYPE_LONG_LONG: num = va_arg(args, long long); break;
            case FORMAT_TYPE_ULONG: num = va_arg(args, unsigned long); break;
            case FORMAT_TYPE_LONG: num = va_arg(args, long); break;
            case FORMAT_TYPE_UBYTE: num = (unsigned char)va_arg(args, int); break;
            case FORMAT_TYPE_BYTE: num = (signed char)va_arg(args, int); break;
            case FORMAT_TYPE_USHORT: num = (unsigned short)va_arg(args, int); break;
            case FORMAT_TYPE_SHORT: num = (short)va_arg(args, int); break;
            // A pointer difference is a 32-bit value: only signed conversions
            // may widen its sign, or '%tx' of -1 would print 16 digits.
            case FORMAT_TYPE_SIZE_T:
            case FORMAT_TYPE_PTRDIFF:
                if (spec.flags & SIGN)
                    num = va_arg(args, long);
                else
                    num = va_arg(args, unsigned long);
                break;
            case FORMAT_TYPE_INT: num = va_arg(args, int); break;
            default: num = va_arg(args, unsigned int); break;
            }
            number(o, num, spec);
        }
        }
    }

    if (size) {
        if (o.pos < o.end)
            *o.pos = '\0';
        else
            o.end[-1] = '\0';
    }
    return o.pos - buf;
}

int vscnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    int i = vsnprintf(buf, size, fmt, args);
    if ((size_t)i < size)
        return i;
    return size ? size - 1 : 0;
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int vsprintf(char* buf, const char* fmt, va_list args) { return vsnprintf(buf, 0x7fffffff, fmt, args); }

int sprintf(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, 0x7fffffff, fmt, args);
    va_end(args);
    return i;
}

int num_to_str(char* buf, int size, unsigned long long num)
{
    char tmp[sizeof(num) * 3];
    int len;
    if (num <= 9) {
        tmp[0] = '0' + num;
        len = 1;
    } else {
        len = put_dec(tmp, num) - tmp;
    }
    if (len > size)
        return 0;
    for (int idx = 0; idx < len; ++idx)
        buf[idx] = tmp[len - idx - 1];
    return len;
}

// Single-number conversions: no white space, no "+", overflow wraps.

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base)
{
    unsigned long long result;
    cp = _parse_integer_fixup_radix(cp, &base);
    unsigned int rv = _parse_integer(cp, base, &result);
    cp += rv & ~KSTRTOX_OVERFLOW;
    if (endp)
        *endp = const_cast<char*>(cp);
    return result;
}

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base)
{
    return simple_strtoull(cp, endp, base);
}

long simple_strtol(const char* cp, char** endp, unsigned int base)
{
    if (*cp == '-')
        return -simple_strtoul(cp + 1, endp, base);
    return simple_strtoul(cp, endp, base);
}

long long simple_strtoll(const char* cp, char** endp, unsigned int base)
{
    if (*cp == '-')
        return -simple_strtoull(cp + 1, endp, base);
    return simple_strtoull(cp, endp, base);
}

int vsscanf(const char* buf, const char* fmt, va_list args)
{
    const char* str = buf;
    int num = 0;

    while (*fmt) {
        // White space in the format matches any amount of it in the input.
        if (isspace(*fmt)) {
            fmt = skip_spaces(++fmt);
            str = skip_spaces(str);
        }

        if (*fmt != '%' && *fmt) {
            if (*fmt++ != *str++)
                break;
            continue;
        }
        if (!*fmt)
            break;
        ++fmt;

        // "%*" skips an input field without assigning it.
        if (*fmt == '*') {
            if (!*str)
                break;
            while (!isspace(*fmt) && *fmt != '%' && *fmt)
                fmt++;
            while (!isspace(*str) && *str)
                str++;
            continue;
        }

        int field_width = -1;
        if (isdigit(*fmt)) {
            field_width = skip_atoi(&fmt);
            if (field_width <= 0)
                break;
        }

        int qualifier = -1;
        if (*fmt == 'h' || _tolower(*fmt) == 'l' || _tolower(*fmt) == 'z') {
            qualifier = *fmt++;
            if (qualifier == *fmt) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    fmt++;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    fmt++;
                }
            }
        }

        if (!*fmt)
            break;
        if (*fmt == 'n') {
            *va_arg(args, int*) = str - buf;
            ++fmt;
            continue;
        }
        if (!*str)
            break;

        unsigned int base = 10;
        bool is_sign = false;
        switch (*fmt++) {
        case 'c': {
            char* s = va_arg(args, char*);
            if (field_width == -1)
                field_width = 1;
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            num++;
            continue;
        }
        case 's': {
            char* s = va_arg(args, char*);
            if (field_width == -1)
                field_width = SHRT_MAX;
            str = skip_spaces(str);
            while (*str && !isspace(*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            is_sign = true;
            break;
        case 'd':
            is_sign = true;
            break;
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                return num;
            continue;
        default:
            return num;
        }

        str = skip_spaces(str);
        char digit = *str;
        if (is_sign && digit == '-')
            digit = str[1];
        if (!digit || (base == 16 && !isxdigit(digit)) || ((base == 10 || base == 0) && !isdigit(digit)) ||
            (base == 8 && (!isdigit(digit) || digit > '7')))
            break;

        char* next;
        bool wide = qualifier == 'L';
        u64 value;
        if (is_sign)
            value = wide ? simple_strtoll(str, &next, base) : (s64)simple_strtol(str, &next, base);
        else
            value = wide ? simple_strtoull(str, &next, base) : simple_strtoul(str, &next, base);

        // A field cut by the width loses its surplus digits.
        if (field_width > 0 && next - str > field_width) {
            if (base == 0) {
                const char* digits_start = str + (*str == '-');
                _parse_integer_fixup_radix(digits_start, &base);
            }
            while (next - str > field_width) {
                if (is_sign)
                    value = div_s64((s64)value, base);
                else
                    value = div_u64(value, base);
                --next;
            }
        }

        switch (qualifier) {
        case 'H':
            *va_arg(args, u8*) = (u8)value;
            break;
        case 'h':
            *va_arg(args, u16*) = (u16)value;
            break;
        case 'L':
            *va_arg(args, u64*) = value;
            break;
        default:
            *va_arg(args, u32*) = (u32)value;
            break;
        }
        num++;
        str = next;
    }
    return num;
}

int sscanf(const char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsscanf(buf, fmt, args);
    va_end(args);
    return i;
}

}  // extern "C"

EXPORT_SYMBOL(snprintf);
EXPORT_SYMBOL(vsnprintf);
EXPORT_SYMBOL(sprintf);
EXPORT_SYMBOL(vsprintf);
EXPORT_SYMBOL(scnprintf);
EXPORT_SYMBOL(vscnprintf);
