// The hashes of names in indexed directories: legacy, half-MD4 and TEA,
// each over signed or unsigned name bytes.  The values are on disk and
// are directory positions, so they are reproduced bit for bit.
#include "ext4.h"
#include <drelm/cryptohash.h>

namespace {

constexpr u32 DELTA = 0x9E3779B9;

void tea_transform(u32 buf[4], const u32 in[])
{
    u32 sum = 0;
    u32 b0 = buf[0], b1 = buf[1];
    u32 a = in[0], b = in[1], c = in[2], d = in[3];
    for (int n = 16; n > 0; n--) {
        sum += DELTA;
        b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
        b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
    }
    buf[0] += b0;
    buf[1] += b1;
}

// The oldest hash: a multiply-and-fold over the bytes.
template <typename Char>
u32 dx_hack_hash(const char* name, int len)
{
    u32 hash, hash0 = 0x12a3fe2d, hash1 = 0x37abe8f9;
    const Char* ucp = reinterpret_cast<const Char*>(name);
    while (len--) {
        hash = hash1 + (hash0 ^ (u32)((s32)*ucp++ * 7152373));
        if (hash & 0x80000000)
            hash -= 0x7fffffff;
        hash1 = hash0;
        hash0 = hash;
    }
    return hash0 << 1;
}

// Packs up to 4 * num bytes into words, each group of four starting from
// a pad made of the remaining length.
template <typename Char>
void str2hashbuf(const char* msg, int len, u32* buf, int num)
{
    u32 pad = (u32)len | ((u32)len << 8);
    pad |= pad << 16;
    u32 val = pad;
    const Char* scp = reinterpret_cast<const Char*>(msg);
    if (len > num * 4)
        len = num * 4;
    for (int i = 0; i < len; i++) {
        if ((i % 4) == 0)
            val = pad;
        val = (u32)(s32)scp[i] + (val << 8);
        if ((i % 4) == 3) {
            *buf++ = val;
            val = pad;
            num--;
        }
    }
    if (--num >= 0)
        *buf++ = val;
    while (--num >= 0)
        *buf++ = pad;
}

}  // namespace

extern "C" int ext4fs_dirhash(const char* name, int len, dx_hash_info* hinfo)
{
    u32 hash;
    u32 minor_hash = 0;
    u32 buf[4];
    u32 in[8];
    const char* p;

    buf[0] = 0x67452301;
    buf[1] = 0xefcdab89;
    buf[2] = 0x98badcfe;
    buf[3] = 0x10325476;

    // An all-zero seed keeps the defaults.
    if (hinfo->seed) {
        int i;
        for (i = 0; i < 4; i++)
            if (hinfo->seed[i])
                break;
        if (i < 4)
            for (i = 0; i < 4; i++)
                buf[i] = hinfo->seed[i];
    }

    switch (hinfo->hash_version) {
    case DX_HASH_LEGACY_UNSIGNED:
        hash = dx_hack_hash<unsigned char>(name, len);
        break;
    case DX_HASH_LEGACY:
        hash = dx_hack_hash<signed char>(name, len);
        break;
    case DX_HASH_HALF_MD4_UNSIGNED:
    case DX_HASH_HALF_MD4:
        p = name;
        while (len > 0) {
            if (hinfo->hash_version == DX_HASH_HALF_MD4_UNSIGNED)
                str2hashbuf<unsigned char>(p, len, in, 8);
            else
                str2hashbuf<signed char>(p, len, in, 8);
            half_md4_transform(buf, in);
            len -= 32;
            p += 32;
        }
        minor_hash = buf[2];
        hash = buf[1];
        break;
    case DX_HASH_TEA_UNSIGNED:
    case DX_HASH_TEA:
        p = name;
        while (len > 0) {
            if (hinfo->hash_version == DX_HASH_TEA_UNSIGNED)
                str2hashbuf<unsigned char>(p, len, in, 4);
            else
                str2hashbuf<signed char>(p, len, in, 4);
            tea_transform(buf, in);
            len -= 16;
            p += 16;
        }
        hash = buf[0];
        minor_hash = buf[1];
        break;
    default:
        hinfo->hash = 0;
        return -1;
    }
    hash = hash & ~1u;
    if (hash == (EXT4_HTREE_EOF_32BIT << 1))
        hash = (EXT4_HTREE_EOF_32BIT - 1) << 1;
    hinfo->hash = hash;
    hinfo->minor_hash = minor_hash;
    return 0;
}
