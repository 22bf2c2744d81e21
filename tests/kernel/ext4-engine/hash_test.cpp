// Directory-name hashes checked against the values that the host's
// debugfs computes (dx_hash), for every hash version, with and without a
// seed, over short, long (several rounds) and high-bit names.
#include <drelm/ktest.h>
#include <drelm/string.h>
#include <drelm/printk.h>
#include "../../../fs/ext4/ext4.h"

namespace {

// Runs ext4fs_dirhash over a table of names and compares both result words, hash and minor_hash,
// with stored values. Each row picks a version, a name and whether the shared seed is passed; one
// loop turns the row into a zeroed dx_hash_info, calls the function and compares. A second test
// covers inputs outside the table: an all-zero seed, an empty name and a version number past the
// last one. No state passes from one call to the next.
struct hash_case {
    int version;
    bool seeded;
    // Passed with its strlen, so a name can't hold a zero byte. In "caf\xe9-\xff" the dash also
    // ends the first hex escape; a hex digit in its place would be read as part of it.
    const char* name;
    u32 hash;
    u32 minor;
};

// Six versions, each without and with the seed, over four names. Versions 3 to 5 repeat the values
// of 0 to 2 except for the name with high-bit bytes: unseeded, it gives 0xc0d75b08 for version 0
// but 0xe149dcf2 for version 3. For versions 0 and 3 the seed changes nothing and the minor hash
// is 0.
const hash_case hash_cases[] = {
    {0, false, "a", 0xe74b53e2, 0x0},
    {0, false, "lost+found", 0x5e2aba24, 0x0},
    {0, false, "caf\xe9-\xff", 0xc0d75b08, 0x0},
    {0, false, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 0xdbb50f14, 0x0},
    {0, true, "a", 0xe74b53e2, 0x0},
    {0, true, "lost+found", 0x5e2aba24, 0x0},
    {0, true, "caf\xe9-\xff", 0xc0d75b08, 0x0},
    {0, true, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 0xdbb50f14, 0x0},
    {1, false, "a", 0xd5fa7d7a, 0xacb48187},
    {1, false, "lost+found", 0x591de422, 0x6ffc56e0},
    {1, false, "caf\xe9-\xff", 0x24dafcbc, 0x86a9e77c},
    {1, false, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 0x6ed87bea, 0xbca18ae3},
    {1, true, "a", 0xbd1a2d4e, 0x61fcca57},
    {1, true, "lost+found", 0x1aca1f2a, 0xd0f92bc3},
    {1, true, "caf\xe9-\xff", 0xb474016a, 0xba33ddcf},
    {1, true, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 0x29a91bc6, 0x11fef382},
    {2, false, "a", 0x6d0ea4c0, 0xc18922df},
    {2, false, "lost+found", 0x2dbf9e80, 0xbfebee4f},
    {2, false, "caf\xe9-\xff", 0xc6a50b34, 0x6bbab1cc},
    {2, false, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 0x8c46225a, 0xa7309707},
    {2, true, "a", 0x42e8f46e, 0x764c42f},
    {2, true, "lost+found", 0x2ede4faa, 0x6e8ca2fc},
    {2, true, "caf\xe9-\xff", 0x29bff68c, 0xa2764b95},
    {2, true, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 0x26635856, 0xe07328bf},
    {3, false, "a", 0xe74b53e2, 0x0},
    {3, false, "lost+found", 0x5e2aba24, 0x0},
    {3, false, "caf\xe9-\xff", 0xe149dcf2, 0x0},
    {3, false, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 0xdbb50f14, 0x0},
    {3, true, "a", 0xe74b53e2, 0x0},
    {3, true, "lost+found", 0x5e2aba24, 0x0},
    {3, true, "caf\xe9-\xff", 0xe149dcf2, 0x0},
    {3, true, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 0xdbb50f14, 0x0},
    {4, false, "a", 0xd5fa7d7a, 0xacb48187},
    {4, false, "lost+found", 0x591de422, 0x6ffc56e0},
    {4, false, "caf\xe9-\xff", 0xfc2d8f1e, 0x4ad2e136},
    {4, false, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 0x6ed87bea, 0xbca18ae3},
    {4, true, "a", 0xbd1a2d4e, 0x61fcca57},
    {4, true, "lost+found", 0x1aca1f2a, 0xd0f92bc3},
    {4, true, "caf\xe9-\xff", 0xd3a2cd32, 0xb34c4ee4},
    {4, true, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 0x29a91bc6, 0x11fef382},
    {5, false, "a", 0x6d0ea4c0, 0xc18922df},
    {5, false, "lost+found", 0x2dbf9e80, 0xbfebee4f},
    {5, false, "caf\xe9-\xff", 0x7a105c82, 0xcccef755},
    {5, false, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 0x8c46225a, 0xa7309707},
    {5, true, "a", 0x42e8f46e, 0x764c42f},
    {5, true, "lost+found", 0x2ede4faa, 0x6e8ca2fc},
    {5, true, "caf\xe9-\xff", 0xaaa404b2, 0xf78cc04c},
    {5, true, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 0x26635856, 0xe07328bf},
};

// The seed 12345678-9abc-def0-1234-56789abcdef0 as the superblock holds it.
const u8 seed_bytes[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                           0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};

}  // namespace

KTEST(ext4_hash, matches_the_tools)
{
    u32 seed[4];
    // The copy keeps the byte order of the array, so on a little-endian CPU the first word reads
    // 0x78563412, not 0x12345678.
    memcpy(seed, seed_bytes, sizeof(seed));
    for (const hash_case& c : hash_cases) {
        // Zeroed for every row, so a result left by the row before can't satisfy this one.
        dx_hash_info h = {};
        h.hash_version = c.version;
        h.seed = c.seeded ? seed : nullptr;
        KEXPECT_EQ(ext4fs_dirhash(c.name, (int)strlen(c.name), &h), 0);
        // A wrong hash skips the minor comparison. Either mismatch prints the row, and the loop
        // goes on to the rest.
        if (!KEXPECT_EQ(h.hash, c.hash) || !KEXPECT_EQ(h.minor_hash, c.minor))
            printk(KERN_ERR "case: version %d%s \"%s\"\n", c.version, c.seeded ? " seeded" : "", c.name);
    }
}

KTEST(ext4_hash, empty_name_zero_seed_and_unknown_version)
{
    // An all-zero seed is the same as none.
    u32 zero[4] = {};
    dx_hash_info a = {}, b = {};
    a.hash_version = b.hash_version = DX_HASH_TEA;
    // Only b gets a seed pointer; a keeps the null one from its initialiser.
    b.seed = zero;
    KEXPECT_EQ(ext4fs_dirhash("name", 4, &a), 0);
    KEXPECT_EQ(ext4fs_dirhash("name", 4, &b), 0);
    KEXPECT_EQ(a.hash, b.hash);
    KEXPECT_EQ(a.minor_hash, b.minor_hash);

    // Left zeroed, this asks for version 0 without a seed. A name of no bytes must still succeed
    // and give a non-zero hash.
    dx_hash_info empty = {};
    KEXPECT_EQ(ext4fs_dirhash("", 0, &empty), 0);
    KEXPECT_EQ(empty.hash, 0x2547fc5au);

    dx_hash_info bad = {};
    bad.hash_version = 6;
    // Set to something other than 0, so that the last check shows the failing call cleared the
    // field.
    bad.hash = 1234;
    KEXPECT_EQ(ext4fs_dirhash("name", 4, &bad), -1);
    KEXPECT_EQ(bad.hash, 0u);
}
