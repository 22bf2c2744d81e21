// Internet checksum of a buffer: 16-bit units in buffer order, summed with
// end-around carry, unfolded.
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <drelm/errno.h>
#include <drelm/sched.h>
#include <drelm/string.h>

static inline u32 add_carry(u32 sum, u32 v)
{
    sum += v;
    return sum + (sum < v);
}

// Little-endian: a halfword as read from memory is its value, so summing
// 32-bit words and folding later gives the same 16-bit result.
static u32 do_csum(const u8* p, int len, u32 sum)
{
    bool odd = false;
    if (len >= 8 && ((unsigned long)p & 1)) {
        sum = add_carry(sum, (u32)*p << 8);
        p++;
        len--;
        odd = true;
    }
    if (len >= 8) {
        if ((unsigned long)p & 2) {
            sum = add_carry(sum, *(const u16*)p);
            p += 2;
            len -= 2;
        }
        const u32* w = (const u32*)p;
        for (; len >= 32; len -= 32, w += 8) {
            for (int i = 0; i < 8; i++)
                sum = add_carry(sum, w[i]);
        }
        for (; len >= 4; len -= 4)
            sum = add_carry(sum, *w++);
        p = (const u8*)w;
    }
    // Tail of up to 7 bytes.
    if (len >= 4) {
        u32 v;
        memcpy(&v, p, 4);
        sum = add_carry(sum, v);
        p += 4;
        len -= 4;
    }
    u32 tail = 0;
    if (len >= 2) {
        tail = (u32)p[0] | (u32)p[1] << 8;
        p += 2;
        len -= 2;
    }
    if (len)
        tail |= (u32)p[0] << 16;
    // The halfword goes to bits 0-15 and a single last byte to bits 16-23:
    // both are the low byte of a 16-bit unit after folding.
    sum = add_carry(sum, tail);
    if (odd)
        sum = ((sum & 0x00ff00ff) << 8) | ((sum >> 8) & 0x00ff00ff);
    return sum;
}

extern "C" __wsum csum_partial(const void* buf, int len, __wsum sum)
{
    if (len <= 0)
        return sum;
    return add_carry(do_csum((const u8*)buf, len, 0), sum);
}

extern "C" __wsum csum_partial_copy_nocheck(const void* src, void* dst, int len, __wsum sum)
{
    memcpy(dst, src, len);
    return csum_partial(dst, len, sum);
}

// On a source fault the good part is copied and summed and the rest of the
// destination zeroed; on a destination fault the result is -1.  Either way
// *err_ptr becomes -14.
extern "C" __wsum __csum_partial_copy_user(const void* src, void* dst, int len, __wsum sum, int* err_ptr)
{
    if (len <= 0)
        return sum;
    unsigned long left = __copy_user(dst, src, len);
    if (!left)
        return csum_partial(dst, len, sum);
    *err_ptr = -EFAULT;
    unsigned long fault = current->thread.cp0_baduaddr;
    if (fault >= (unsigned long)src && fault < (unsigned long)src + len)
        return csum_partial(dst, len - (int)left, sum);
    return (__wsum)-1;
}
