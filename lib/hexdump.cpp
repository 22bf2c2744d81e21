// Hex digits to binary and hex dumps of memory.
#include <drelm/hexdump.h>
#include <drelm/ctype.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>

extern "C" {

const char hex_asc[] = "0123456789abcdef";

int hex_to_bin(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    // Folding the case first lets one range test serve both: 'F' becomes 'f' and gives 15.
    ch = tolower(ch);
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

// Stops at the first invalid character; the bytes before it are stored.
// The low digit is only read once the high one was valid, so the
// conversion never reads past a terminating NUL.
int hex2bin(u8* dst, const char* src, size_t count)
{
    // count is in output bytes, so up to twice as many characters are read: "a7" gives 10 and 7,
    // stored as 0xa7.
    while (count--) {
        int hi = hex_to_bin(*src++);
        if (hi < 0)
            return -1;
        int lo = hex_to_bin(*src++);
        if (lo < 0)
            return -1;
        *dst++ = (u8)((hi << 4) | lo);
    }
    return 0;
}

void hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf,
                        size_t linebuflen, bool ascii)
{
    const u8* ptr = static_cast<const u8*>(buf);
    size_t lx = 0;
    int ascii_column;

    if (linebuflen == 0)
        return;
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    if (!len)
        goto done;
    if (len > (size_t)rowsize)
        len = rowsize;
    // The grouped cases print whole groups only and would drop a remainder, so 10 bytes in groups
    // of 4 are shown as single bytes. groupsize must not be 0.
    if (len % groupsize)
        groupsize = 1;

    switch (groupsize) {
    case 8: {
        const u64* ptr8 = static_cast<const u64*>(buf);
        int ngroups = len / groupsize;
        // scnprintf returns what it really stored, so lx stays below linebuflen and the remaining
        // size cannot wrap.
        for (int j = 0; j < ngroups; j++)
            lx += scnprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", j ? " " : "",
                            (unsigned long long)ptr8[j]);
        ascii_column = 17 * ngroups + 2;
        break;
    }
    case 4: {
        const u32* ptr4 = static_cast<const u32*>(buf);
        int ngroups = len / groupsize;
        for (int j = 0; j < ngroups; j++)
            lx += scnprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", j ? " " : "", ptr4[j]);
        ascii_column = 9 * ngroups + 2;
        break;
    }
    case 2: {
        const u16* ptr2 = static_cast<const u16*>(buf);
        int ngroups = len / groupsize;
        for (int j = 0; j < ngroups; j++)
            lx += scnprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", j ? " " : "", ptr2[j]);
        ascii_column = 5 * ngroups + 2;
        break;
    }
    default: {
        size_t j;
        for (j = 0; j < len && lx + 3 <= linebuflen; j++) {
            linebuf[lx++] = hex_asc_hi(ptr[j]);
            linebuf[lx++] = hex_asc_lo(ptr[j]);
            linebuf[lx++] = ' ';
        }
        // Drops the trailing space; with nothing written, lx is 0 and would wrap.
        if (j)
            lx--;
        // Taken from rowsize, not len, so that a short last row keeps its text aligned: for 16
        // bytes the text starts at index 49.
        ascii_column = 3 * rowsize + 2;
        break;
    }
    }
    if (!ascii)
        goto done;

    while (lx < linebuflen - 1 && lx < (size_t)(ascii_column - 1))
        linebuf[lx++] = ' ';
    for (size_t j = 0; j < len && lx + 2 < linebuflen; j++) {
        u8 ch = ptr[j];
        linebuf[lx++] = (isascii(ch) && isprint(ch)) ? ch : '.';
    }
done:
    linebuf[lx] = '\0';
}

void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void* buf, size_t len, bool ascii)
{
    const u8* ptr = static_cast<const u8*>(buf);
    // Sized for the longest row, 32 single bytes with text: the text fills indexes 97 to 128 and
    // the NUL lands at 129.
    char linebuf[32 * 3 + 2 + 32 + 1];

    // The same rule as in hex_dump_to_buffer, repeated because the loop steps by rowsize: a
    // different value here would skip or repeat bytes, and 0 would never end.
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;

    size_t remaining = len;
    for (size_t i = 0; i < len; i += rowsize) {
        size_t linelen = min<size_t>(remaining, rowsize);
        // May wrap after a short last row, but i ends the loop before the value is used again: 20
        // bytes give rows of 16 and 4.
        remaining -= rowsize;
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
            break;
        // Offsets count from buf, so the second row of 16 shows 00000010.
        case DUMP_PREFIX_OFFSET:
            printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned)i, linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}

void print_hex_dump_bytes(const char* prefix_str, int prefix_type, const void* buf, size_t len)
{
    print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}

}  // extern "C"
