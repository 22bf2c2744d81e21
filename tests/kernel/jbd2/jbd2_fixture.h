// A journal on a RAM test disk over a second RAM disk that stands for the
// filesystem, with helpers that format a journal superblock, write log
// blocks by hand (descriptor, data, commit and revoke blocks), and take a
// crash image of both disks to be loaded again.
#pragma once

#include "../block/ramdisk.h"
#include <drelm/jbd2.h>
#include <drelm/blkdev.h>
#include <drelm/buffer_head.h>
#include <drelm/crc32.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <drelm/unaligned.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/cpp.h>
#include <drelm/fs.h>
#include <drelm/fcntl.h>
#include <drelm/err.h>

struct [[nodiscard]] jbd2_fixture {
    ramdisk fsd;
    ramdisk jd;
    block_device* fsb = nullptr;
    block_device* jb = nullptr;
    int bs;
    unsigned jlen;
    unsigned fslen;
    jbd2_journal* j = nullptr;
    bool ok = false;
    u8 uuid[16];

    // A journal of jlen blocks (superblock at block 0) and a filesystem of
    // fslen blocks, both of block size bs.
    jbd2_fixture(int bs_, unsigned jlen_, unsigned fslen_, const char* fsname, const char* jname)
        : bs(bs_), jlen(jlen_), fslen(fslen_)
    {
        for (int i = 0; i < 16; i++)
            uuid[i] = (u8)(0x40 + i);
        if (ramdisk_create(&fsd, (sector_t)fslen * bs / 512, true, fsname) ||
            ramdisk_create(&jd, (sector_t)jlen * bs / 512, true, jname))
            return;
        fsb = ramdisk_open(&fsd, FMODE_READ | FMODE_WRITE);
        jb = ramdisk_open(&jd, FMODE_READ | FMODE_WRITE);
        if (!fsb || !jb || set_blocksize(fsb, bs) || set_blocksize(jb, bs))
            return;
        ok = true;
    }

    ~jbd2_fixture()
    {
        if (j)
            jbd2_journal_destroy(j);
        if (fsb)
            blkdev_put(fsb, FMODE_READ | FMODE_WRITE);
        if (jb)
            blkdev_put(jb, FMODE_READ | FMODE_WRITE);
        ramdisk_destroy(&jd);
        ramdisk_destroy(&fsd);
    }

    journal_superblock_s* sb() { return reinterpret_cast<journal_superblock_s*>(jd.data); }
    char* jblock(unsigned n) { return jd.data + (unsigned long)n * bs; }
    char* fsblock(unsigned n) { return fsd.data + (unsigned long)n * bs; }

    // A fresh, empty journal superblock.
    void format(int version = 2, u32 compat = 0, u32 incompat = 0, u32 first = 1, u32 seq = 1)
    {
        memset(jd.data, 0, bs);
        journal_superblock_s* s = sb();
        s->s_header.h_magic = cpu_to_be32(JBD2_MAGIC_NUMBER);
        s->s_header.h_blocktype = cpu_to_be32(version == 1 ? JBD2_SUPERBLOCK_V1 : JBD2_SUPERBLOCK_V2);
        s->s_blocksize = cpu_to_be32(bs);
        s->s_maxlen = cpu_to_be32(jlen);
        s->s_first = cpu_to_be32(first);
        s->s_sequence = cpu_to_be32(seq);
        s->s_start = 0;
        s->s_feature_compat = cpu_to_be32(compat);
        s->s_feature_incompat = cpu_to_be32(incompat);
        s->s_nr_users = cpu_to_be32(1);
        memcpy(s->s_uuid, uuid, 16);
        if (incompat & JBD2_FEATURE_INCOMPAT_CSUM_V2) {
            s->s_checksum_type = JBD2_CRC32C_CHKSUM;
            sb_csum();
        }
    }

    // The superblock's CRC32C (version-2 checksum).
    void sb_csum()
    {
        sb()->s_checksum = 0;
        sb()->s_checksum = cpu_to_be32(__crc32c_le(~0u, reinterpret_cast<u8*>(sb()), 1024));
    }

    // Makes the journal's disk contents the ones the code reads next.
    void drop_caches()
    {
        kill_bdev(jb);
        kill_bdev(fsb);
    }

    jbd2_journal* open()
    {
        j = jbd2_journal_init_dev(jb, fsb, 0, jlen, bs);
        return j;
    }

    int open_and_load()
    {
        if (!open())
            return -ENOMEM;
        return jbd2_journal_load(j);
    }

    void close()
    {
        if (j)
            jbd2_journal_destroy(j);
        j = nullptr;
    }

    // Copies the two disks as they stand: what a power cut would leave.
    struct [[nodiscard]] image {
        char* fs = nullptr;
        char* jr = nullptr;
        ~image()
        {
            vfree(fs);
            vfree(jr);
        }
    };
    bool take_image(image& im)
    {
        im.fs = static_cast<char*>(vmalloc((unsigned long)fslen * bs));
        im.jr = static_cast<char*>(vmalloc((unsigned long)jlen * bs));
        if (!im.fs || !im.jr)
            return false;
        memcpy(im.fs, fsd.data, (unsigned long)fslen * bs);
        memcpy(im.jr, jd.data, (unsigned long)jlen * bs);
        return true;
    }
    // Closes the journal (which checkpoints), then puts the image back.
    void restore_image(image& im)
    {
        close();
        sync_blockdev(fsb);
        sync_blockdev(jb);
        memcpy(fsd.data, im.fs, (unsigned long)fslen * bs);
        memcpy(jd.data, im.jr, (unsigned long)jlen * bs);
        drop_caches();
    }

    // One metadata change in a handle of its own: block `nr` of the
    // filesystem gets the byte `fill` throughout.
    int change_block(unsigned nr, u8 fill, bool sync = false)
    {
        jbd2_journal_handle* h = jbd2_journal_start(j, 4);
        if (IS_ERR(h))
            return PTR_ERR(h);
        buffer_head* bh = __getblk(fsb, nr, bs);
        int err = bh ? 0 : -ENOMEM;
        if (!err) {
            lock_buffer(bh);
            if (!buffer_uptodate(bh)) {
                memset(bh->b_data, 0, bs);
                set_buffer_uptodate(bh);
            }
            unlock_buffer(bh);
            err = jbd2_journal_get_write_access(h, bh);
            if (!err) {
                memset(bh->b_data, fill, bs);
                err = jbd2_journal_dirty_metadata(h, bh);
            }
            brelse(bh);
        }
        if (sync)
            h->set_sync(true);
        int err2 = jbd2_journal_stop(h);
        return err ? err : err2;
    }

    bool fs_block_is(unsigned nr, u8 fill)
    {
        const char* p = fsblock(nr);
        for (int k = 0; k < bs; k++)
            if ((u8)p[k] != fill)
                return false;
        return true;
    }
};

// Writes a log by hand, block after block, as the commit would.
struct log_writer {
    jbd2_fixture& f;
    unsigned pos;
    bool wide;       // 64-bit block numbers
    bool csum_v1;    // CRC32 in the commit block
    bool csum_v2;    // CRC32C everywhere
    u32 crc = ~0u;   // running version-1 checksum
    u32 seed = 0;    // version-2 seed

    log_writer(jbd2_fixture& fx, unsigned start, u32 compat, u32 incompat)
        : f(fx), pos(start), wide(incompat & JBD2_FEATURE_INCOMPAT_64BIT),
          csum_v1(compat & JBD2_FEATURE_COMPAT_CHECKSUM), csum_v2(incompat & JBD2_FEATURE_INCOMPAT_CSUM_V2)
    {
        if (csum_v2)
            seed = __crc32c_le(~0u, f.uuid, 16);
    }

    int tag_bytes() const { return (wide ? 12 : 8) + (csum_v2 ? 2 : 0); }

    void advance()
    {
        if (++pos >= f.jlen)
            pos = be32_to_cpu(f.sb()->s_first);
    }

    static void header(char* b, u32 type, tid_t tid)
    {
        put_unaligned_be32(JBD2_MAGIC_NUMBER, b);
        put_unaligned_be32(type, b + 4);
        put_unaligned_be32(tid, b + 8);
    }

    void tail_csum(char* b)
    {
        if (!csum_v2)
            return;
        put_unaligned_be32(0, b + f.bs - 4);
        put_unaligned_be32(__crc32c_le(seed, reinterpret_cast<u8*>(b), f.bs), b + f.bs - 4);
    }

    // A descriptor for n blocks followed by their data; data[i] is a whole
    // block (escaped[i]: its first word is the magic and is logged as 0).
    void transaction_blocks(tid_t tid, const u64* blocks, const char* const* data, int n)
    {
        char* d = f.jblock(pos);
        memset(d, 0, f.bs);
        header(d, JBD2_DESCRIPTOR_BLOCK, tid);
        char* tagp = d + 12;
        for (int i = 0; i < n; i++) {
            u16 flags = i ? JBD2_FLAG_SAME_UUID : 0;
            if (get_unaligned_be32(data[i]) == JBD2_MAGIC_NUMBER)
                flags |= JBD2_FLAG_ESCAPE;
            if (i == n - 1)
                flags |= JBD2_FLAG_LAST_TAG;
            put_unaligned_be32((u32)blocks[i], tagp);
            put_unaligned_be16(flags, tagp + 6);
            if (wide)
                put_unaligned_be32((u32)(blocks[i] >> 32), tagp + 8);
            if (csum_v2) {
                static char tmp[4096];
                memcpy(tmp, data[i], f.bs);
                if (flags & JBD2_FLAG_ESCAPE)
                    memset(tmp, 0, 4);
                u8 seq[4];
                put_unaligned_be32(tid, seq);
                u32 c = __crc32c_le(seed, seq, 4);
                c = __crc32c_le(c, reinterpret_cast<u8*>(tmp), f.bs);
                // The low half, as e2fsck reads it.
                put_unaligned_be16((u16)c, tagp + 4);
            }
            tagp += tag_bytes();
            if (i == 0) {
                memcpy(tagp, f.uuid, 16);
                tagp += 16;
            }
        }
        tail_csum(d);
        if (csum_v1)
            crc = crc32_be(crc, reinterpret_cast<u8*>(d), f.bs);
        advance();
        for (int i = 0; i < n; i++) {
            char* b = f.jblock(pos);
            memcpy(b, data[i], f.bs);
            if (get_unaligned_be32(b) == JBD2_MAGIC_NUMBER)
                memset(b, 0, 4);
            if (csum_v1)
                crc = crc32_be(crc, reinterpret_cast<u8*>(b), f.bs);
            advance();
        }
    }

    void commit(tid_t tid, bool good_csum = true)
    {
        char* c = f.jblock(pos);
        memset(c, 0, f.bs);
        header(c, JBD2_COMMIT_BLOCK, tid);
        if (csum_v1) {
            c[12] = JBD2_CRC32_CHKSUM;
            c[13] = JBD2_CRC32_CHKSUM_SIZE;
            put_unaligned_be32(good_csum ? crc : ~crc, c + 16);
        }
        if (csum_v2) {
            u32 v = __crc32c_le(seed, reinterpret_cast<u8*>(c), f.bs);
            put_unaligned_be32(good_csum ? v : ~v, c + 16);
        }
        crc = ~0u;
        advance();
    }

    void revoke(tid_t tid, const u64* blocks, int n)
    {
        char* r = f.jblock(pos);
        memset(r, 0, f.bs);
        header(r, JBD2_REVOKE_BLOCK, tid);
        int off = 16;
        for (int i = 0; i < n; i++) {
            if (wide) {
                put_unaligned_be64(blocks[i], r + off);
                off += 8;
            } else {
                put_unaligned_be32((u32)blocks[i], r + off);
                off += 4;
            }
        }
        put_unaligned_be32(off, r + 12);
        tail_csum(r);
        advance();
    }

    // Points the superblock at the log's first transaction.
    void start_at(unsigned start, tid_t first_tid)
    {
        f.sb()->s_start = cpu_to_be32(start);
        f.sb()->s_sequence = cpu_to_be32(first_tid);
        if (csum_v2)
            f.sb_csum();
    }
};

// The fixture lives on the heap: two RAM disks do not fit a kernel stack.
struct [[nodiscard]] jbd2_fixture_ptr {
    jbd2_fixture* p;
    jbd2_fixture_ptr(int bs, unsigned jlen, unsigned fslen, const char* fsname, const char* jname)
    {
        void* mem = kzalloc(sizeof(jbd2_fixture), GFP_KERNEL);
        p = mem ? new (mem) jbd2_fixture(bs, jlen, fslen, fsname, jname) : nullptr;
    }
    ~jbd2_fixture_ptr()
    {
        if (p) {
            p->~jbd2_fixture();
            kfree(p);
        }
    }
    jbd2_fixture* operator->() { return p; }
    jbd2_fixture& operator*() { return *p; }
    bool ok() const { return p && p->ok; }
};

// Fills a RAM disk with a file of the built-in archive.
static inline int jbd2_load_image(ramdisk* rd, const char* path)
{
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t size = i_size_read(f->f_inode);
    if ((u64)size > rd->nr_sectors << 9)
        size = rd->nr_sectors << 9;
    int n = kernel_read(f, 0, rd->data, size);
    filp_close(f, nullptr);
    return n == size ? 0 : -EIO;
}
