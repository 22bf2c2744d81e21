// HFS names between the volume's Macintosh form (a length byte and up to
// 31 bytes in the disk character set, colons stored as slashes) and the
// names programs see in the I/O character set.
#include "hfs_fs.h"

// Converts one name per call, character by character through Unicode: one table decodes it, colon
// and slash are swapped, and the other table encodes it. Without an I/O table, both directions
// copy bytes and swap only that pair. Characters that cannot be converted become '?', and names
// that are too long are cut, not refused.
int hfs_mac2asc(super_block* sb, char* out, const hfs_name* in)
{
    nls_table* nls_disk = HFS_SB(sb)->nls_disk;
    nls_table* nls_io = HFS_SB(sb)->nls_io;
    // The length byte can say up to 255, so it is capped before it bounds the reads of the name.
    int srclen = in->len > HFS_NAMELEN ? HFS_NAMELEN : in->len;
    const unsigned char* src = in->name;
    char* dst = out;
    if (!nls_io) {
        for (int k = 0; k < srclen; k++) {
            char c = (char)src[k];
            dst[k] = c == '/' ? ':' : c;
        }
        return srclen;
    }
    int dstlen = HFS_MAX_NAMELEN;
    while (srclen > 0) {
        u16 ch;
        int size;
        if (nls_disk) {
            size = nls_disk->char2uni(src, srclen, &ch);
            if (size <= 0) {
                ch = '?';
                size = 1;
            }
        } else {
            ch = *src;
            size = 1;
        }
        src += size;
        srclen -= size;
        if (ch == '/')
            ch = ':';
        size = nls_io->uni2char(ch, reinterpret_cast<unsigned char*>(dst), dstlen);
        if (size < 0) {
            // With no room left, even the one-byte '?' would run past the buffer, so dstlen is
            // tested as well as the error code.
            if (size == -ENAMETOOLONG || dstlen < 1)
                break;
            *dst = '?';
            size = 1;
        }
        dst += size;
        dstlen -= size;
    }
    // No terminating zero is written; the returned length alone marks the end.
    return (int)(dst - out);
}

void hfs_asc2mac(super_block* sb, hfs_name* out, const qstr* in)
{
    nls_table* nls_disk = HFS_SB(sb)->nls_disk;
    nls_table* nls_io = HFS_SB(sb)->nls_io;
    const unsigned char* src = in->name;
    int srclen = (int)in->len;
    unsigned char* dst = out->name;
    int dstlen = HFS_NAMELEN;
    if (nls_io) {
        while (srclen > 0 && dstlen > 0) {
            u16 ch;
            int size = nls_io->char2uni(src, srclen, &ch);
            if (size < 0) {
                ch = '?';
                size = 1;
            }
            src += size;
            srclen -= size;
            if (ch == ':')
                ch = '/';
            if (nls_disk) {
                size = nls_disk->uni2char(ch, dst, dstlen);
                if (size < 0) {
                    if (size == -ENAMETOOLONG)
                        break;
                    *dst = '?';
                    size = 1;
                }
                dst += size;
                dstlen -= size;
            } else {
                *dst++ = ch > 0xff ? '?' : (unsigned char)ch;
                dstlen--;
            }
        }
    } else {
        int len = srclen > HFS_NAMELEN ? HFS_NAMELEN : srclen;
        for (int k = 0; k < len; k++) {
            unsigned char c = *src++;
            *dst++ = c == ':' ? '/' : c;
        }
        dstlen -= len;
    }
    // Both branches leave the unused room in dstlen: a 5-byte name leaves 26, giving length 5, and
    // the loop then zeroes those 26 bytes.
    out->len = (u8)(HFS_NAMELEN - dstlen);
    while (dstlen-- > 0)
        *dst++ = 0;
}
