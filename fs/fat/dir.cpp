// FAT directories: 32-byte entries with the long-name slots before them,
// names turned into what users see (code page, I/O character set or
// UTF-8, the short-name display modes), reading a directory (readdir and
// the two ioctls that return both names), searching, adding a group of
// entries (growing the directory by clusters) and removing one.
#include <drelm/compiler.h>
#include <drelm/dcache.h>
#include <drelm/hexdump.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/timekeeping.h>
#include <asm/uaccess.h>

#include "fat.h"

namespace {

// Long names are built in a buffer of the names cache: 4096 bytes of
// which the first 522 hold the 16-bit form and the rest the converted one.
constexpr int FAT_MAX_LFN_BUF = PATH_MAX;
constexpr int FAT_MAX_LONG_SIZE = FAT_MAX_LFN_BUF - FAT_MAX_UNI_SIZE;

// The position i_pos of the entry just read (bh, de).
loff_t fat_make_i_pos(super_block* sb, buffer_head* bh, fat_dir_entry* de)
{
    return ((loff_t)bh->b_blocknr << MSDOS_SB(sb)->dir_per_block_bits) |
           (loff_t)(de - reinterpret_cast<fat_dir_entry*>(bh->b_data));
}

// Reads the whole cluster ahead when iteration enters it.
void fat_dir_readahead(inode* dir, sector_t iblock, sector_t phys)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    int sec_per_clus = sbi->sectors_per_cluster;
    if ((iblock & (sec_per_clus - 1)) || sec_per_clus == 1)
        return;
    // The FAT12/16 root is not made of clusters.
    if (!is_fat32(sbi) && dir->i_ino == MSDOS_ROOT_INO)
        return;
    buffer_head* bh = sb_find_get_block(sb, phys);
    if (bh == nullptr || !buffer_uptodate(bh)) {
        for (int sec = 0; sec < sec_per_clus; sec++)
            fat_breadahead(sb, phys + sec, dir);
    }
    brelse(bh);
}

// The cluster that holds block phys.
int cluster_of(const fat_sb_info* sbi, sector_t phys)
{
    return (int)((phys - sbi->data_start) / sbi->sectors_per_cluster) + FAT_START_ENT;
}

// What block iblock of dir, just read, shows when it starts a cluster past
// dir's first: a "." entry, which only a directory's first cluster holds;
// the FAT32 root's first cluster, which has none; no directory entries, a
// file's data; or a cluster that the table leads to from the cluster below
// it while dir's chain jumps there from elsewhere, another chain's.  Then
// dir's chain runs into another's: its entries are not dir's to remove,
// replace or add beside, and dir's removal would free the other's
// clusters.  A walk of dir ends there, reported.
bool runs_into_another(inode* dir, sector_t iblock, const buffer_head* bh)
{
    fat_sb_info* sbi = MSDOS_SB(dir->i_sb);
    if (!iblock || (iblock & (sbi->sectors_per_cluster - 1)) || (!is_fat32(sbi) && dir->i_ino == MSDOS_ROOT_INO))
        return false;
    // The clusters a removal found dir's own (fat_dir_holds).
    fat_inode_info* fi = MSDOS_I(dir);
    if (fi->chain_held_start == fi->start_cluster && (int)(iblock / sbi->sectors_per_cluster) < fi->chain_held)
        return false;
    const char* what = nullptr;
    if (is_fat32(sbi) && bh->b_blocknr == fat_clus_to_blknr(sbi, (int)sbi->root_cluster))
        what = "the root directory's first cluster";
    else if (!memcmp(bh->b_data, MSDOS_DOT, MSDOS_NAME))
        what = "another directory's first cluster";
    else if (fat_dir_block_odd(bh, sbi->dir_per_block) >= 0)
        what = "another file's data";
    if (!what) {
        sector_t prev;
        unsigned long mapped;
        if (fat_bmap(dir, iblock - 1, &prev, &mapped, 0) || !prev ||
            !fat_joined_from_below(dir, cluster_of(sbi, prev), cluster_of(sbi, bh->b_blocknr)))
            return false;
        what = "a cluster another chain reaches from the cluster below it";
    }
    fat_commit_before_refusal(dir->i_sb);
    fat_fs_error_ratelimit(dir->i_sb,
                           "%s: the cluster chain of the directory at cluster %d (i_pos %lld) runs into %s at block %llu",
                           __func__, MSDOS_I(dir)->start_cluster, MSDOS_I(dir)->i_pos, what,
                           (unsigned long long)bh->b_blocknr);
    return true;
}

// The slow path of entry iteration: maps and reads the next block.  A
// block that cannot be read is reported and skipped; -1 at the end, where
// the chain runs into another directory too.
int fat__get_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de)
{
    super_block* sb = dir->i_sb;
    brelse(*bh);
    *bh = nullptr;
    for (;;) {
        sector_t iblock = (sector_t)(*pos >> sb->s_blocksize_bits);
        sector_t phys;
        unsigned long mapped_blocks;
        int err = fat_bmap(dir, iblock, &phys, &mapped_blocks, 0);
        if (err || !phys)
            return -1;   // beyond EOF or error
        fat_dir_readahead(dir, iblock, phys);
        *bh = fat_bread(sb, phys, dir);
        if (*bh == nullptr) {
            if (__ratelimit(&MSDOS_SB(sb)->ratelimit))
                fat_msg(sb, KERN_ERR, "Directory bread(block %llu) failed", (unsigned long long)phys);
            // Skip this block.
            *pos = (loff_t)(iblock + 1) << sb->s_blocksize_bits;
            continue;
        }
        if (runs_into_another(dir, iblock, *bh)) {
            brelse(*bh);
            *bh = nullptr;
            return -1;
        }
        int offset = *pos & (sb->s_blocksize - 1);
        *pos += sizeof(fat_dir_entry);
        *de = reinterpret_cast<fat_dir_entry*>((*bh)->b_data + offset);
        return 0;
    }
}

inline int fat_get_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de)
{
    // The next entry in the same block is reached without a new read.
    if (*bh && *de && (*de - reinterpret_cast<fat_dir_entry*>((*bh)->b_data)) < MSDOS_SB(dir->i_sb)->dir_per_block - 1) {
        *pos += sizeof(fat_dir_entry);
        (*de)++;
        return 0;
    }
    return fat__get_entry(dir, pos, bh, de);
}

// Converts 16-bit units into the I/O character set; an unconvertible
// unit becomes ":xxxx" with uni_xlate, else "?".
int uni16_to_x8(super_block* sb, unsigned char* ascii, const u16* uni, int len, nls_table* nls)
{
    const u16* ip = uni;
    unsigned char* op = ascii;
    int uni_xlate = MSDOS_SB(sb)->options.uni_xlate;

    while (*ip && ((len - NLS_MAX_CHARSET_SIZE) > 0)) {
        u16 ec = *ip++;
        int charlen = nls->uni2char(ec, op, NLS_MAX_CHARSET_SIZE);
        if (charlen > 0) {
            op += charlen;
            len -= charlen;
        } else {
            if (uni_xlate == 1) {
                *op++ = ':';
                op = (unsigned char*)hex_byte_pack((char*)op, ec >> 8);
                op = (unsigned char*)hex_byte_pack((char*)op, ec);
                len -= 5;
            } else {
                *op++ = '?';
                len--;
            }
        }
    }
    if (*ip) {
        op--;
        fat_msg(sb, KERN_WARNING, "filename was truncated while converting.");
    }
    *op = 0;
    return (int)(op - ascii);
}

int fat_uni_to_x8(super_block* sb, const u16* uni, unsigned char* buf, int size)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    if (sbi->options.utf8)
        return utf16s_to_utf8s(uni, FAT_MAX_UNI_CHARS, UTF16_HOST_ENDIAN, buf, size);
    return uni16_to_x8(sb, buf, uni, size, sbi->io_charset);
}

int fat_short2uni(nls_table* t, const unsigned char* c, int clen, u16* uni)
{
    int charlen = t->char2uni(c, clen, uni);
    if (charlen < 0) {
        *uni = 0x003f;   // a question mark
        charlen = 1;
    }
    return charlen;
}

int fat_short2lower_uni(nls_table* t, const unsigned char* c, int clen, u16* uni)
{
    unsigned char nc = t->charset2lower[*c];
    if (!nc)
        nc = *c;
    int charlen = t->char2uni(&nc, 1, uni);
    if (charlen < 0) {
        *uni = 0x003f;
        charlen = 1;
    } else if (charlen <= 1) {
        charlen = 1;
    } else {
        // A multi-byte character is not lower-cased.
        charlen = t->char2uni(c, clen, uni);
        if (charlen < 0) {
            *uni = 0x003f;
            charlen = 1;
        }
    }
    return charlen;
}

int fat_shortname2uni(nls_table* nls, const unsigned char* buf, int buf_size, u16* uni_buf, unsigned short opt,
                      int lower)
{
    int len = 0;
    if (opt & VFAT_SFN_DISPLAY_LOWER)
        len = fat_short2lower_uni(nls, buf, buf_size, uni_buf);
    else if (opt & VFAT_SFN_DISPLAY_WIN95)
        len = fat_short2uni(nls, buf, buf_size, uni_buf);
    else if (opt & VFAT_SFN_DISPLAY_WINNT) {
        if (lower)
            len = fat_short2lower_uni(nls, buf, buf_size, uni_buf);
        else
            len = fat_short2uni(nls, buf, buf_size, uni_buf);
    } else {
        len = fat_short2uni(nls, buf, buf_size, uni_buf);
    }
    return len;
}

int fat_name_match(fat_sb_info* sbi, const unsigned char* a, int a_len, const unsigned char* b, int b_len)
{
    if (a_len != b_len)
        return 0;
    if (sbi->options.check == 's')
        return !memcmp(a, b, a_len);
    for (int k = 0; k < a_len; k++)
        if (nls_tolower(sbi->io_charset, a[k]) != nls_tolower(sbi->io_charset, b[k]))
            return 0;
    return 1;
}

enum class parse { ok, invalid, not_longname, eof };

void fat16_towchar(u16* dst, const u8* src, int len)
{
    for (int k = 0; k < len; k++)
        dst[k] = (u16)(src[2 * k] | (src[2 * k + 1] << 8));
}

// Collects the long name whose slots start at *de into unicode (20 x 13
// units); on success *de is the short entry after the slots and
// *nr_slots their count (0 when the checksum says they belong to another
// name).  not_longname: *de is not a slot and is to be examined afresh.
// The 4096-byte buffer is taken on first use.
parse fat_parse_long(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de, u16** unicode,
                     unsigned char* nr_slots, int* err)
{
    *err = 0;
    if (!*unicode) {
        *unicode = static_cast<u16*>(static_cast<void*>(__getname()));
        if (!*unicode) {
            brelse(*bh);
            *bh = nullptr;
            *err = -ENOMEM;
            return parse::invalid;
        }
    }
    for (;;) {
        auto* ds = reinterpret_cast<fat_lfn_slot*>(*de);
        if (!(ds->id & 0x40))
            return parse::invalid;
        unsigned char slots = ds->id & ~0x40;
        if (slots > 20 || !slots)
            return parse::invalid;
        *nr_slots = slots;
        unsigned char alias_checksum = ds->alias_checksum;
        unsigned char slot = slots;
        bool restart = false;
        for (;;) {
            slot--;
            int offset = slot * 13;
            fat16_towchar(*unicode + offset, ds->name0_4, 5);
            fat16_towchar(*unicode + offset + 5, ds->name5_10, 6);
            fat16_towchar(*unicode + offset + 11, ds->name11_12, 2);
            if (ds->id & 0x40)
                (*unicode)[offset + 13] = 0;
            if (fat_get_entry(dir, pos, bh, de) < 0)
                return parse::eof;
            if (slot == 0)
                break;
            ds = reinterpret_cast<fat_lfn_slot*>(*de);
            if (ds->attr != ATTR_EXT)
                return parse::not_longname;
            if ((ds->id & ~0x40) != slot || ds->alias_checksum != alias_checksum) {
                restart = true;
                break;
            }
        }
        if (restart)
            continue;
        if ((*de)->name[0] == DELETED_FLAG)
            return parse::invalid;
        if ((*de)->attr == ATTR_EXT)
            continue;
        if (IS_FREE((*de)->name) || ((*de)->attr & ATTR_VOLUME))
            return parse::invalid;
        if (fat_checksum((*de)->name) != alias_checksum)
            *nr_slots = 0;
        return parse::ok;
    }
}

// The short name of de as users see it, into name (at most
// FAT_MAX_SHORT_SIZE bytes); 0 when it has none.  dot_hidden puts "." in
// front of a hidden entry on msdos.
int fat_parse_short(super_block* sb, const fat_dir_entry* de, unsigned char* name, int dot_hidden)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    int isvfat = sbi->options.isvfat;
    int nocase = sbi->options.nocase;
    unsigned short opt_shortname = sbi->options.shortname;
    nls_table* nls_disk = sbi->disk_codepage;
    u16 uni_name[MSDOS_NAME + 2];   // the name, a dot and a terminator
    unsigned char c, work[MSDOS_NAME];
    unsigned char* ptname = name;
    int chi, chl, i, j, k;
    int dotoffset = 0;
    int name_len = 0, uni_len = 0;

    if (!isvfat && dot_hidden && (de->attr & ATTR_HIDDEN)) {
        *ptname++ = '.';
        dotoffset = 1;
    }
    memcpy(work, de->name, sizeof(work));
    if (work[0] == ESC_E5)
        work[0] = DELETED_FLAG;

    // The base name.
    for (i = 0, j = 0; i < 8;) {
        c = work[i];
        if (!c)
            break;
        chl = fat_shortname2uni(nls_disk, &work[i], 8 - i, &uni_name[j++], opt_shortname,
                                de->lcase & CASE_LOWER_BASE);
        if (chl <= 1) {
            if (!isvfat)
                ptname[i] = nocase ? c : (c >= 'A' && c <= 'Z' ? c + 32 : c);
            i++;
            if (c != ' ') {
                name_len = i;
                uni_len = j;
            }
        } else {
            uni_len = j;
            if (isvfat)
                i += min(chl, 8 - i);
            else {
                for (chi = 0; chi < chl && i < 8; chi++, i++)
                    ptname[i] = work[i];
            }
            if (chl)
                name_len = i;
        }
    }
    i = name_len;
    j = uni_len;
    fat_short2uni(nls_disk, (const unsigned char*)".", 1, &uni_name[j++]);
    if (!isvfat)
        ptname[i] = '.';
    i++;
    // The extension.
    for (k = 8; k < MSDOS_NAME;) {
        c = work[k];
        if (!c)
            break;
        chl = fat_shortname2uni(nls_disk, &work[k], MSDOS_NAME - k, &uni_name[j++], opt_shortname,
                                de->lcase & CASE_LOWER_EXT);
        if (chl <= 1) {
            k++;
            if (!isvfat)
                ptname[i] = nocase ? c : (c >= 'A' && c <= 'Z' ? c + 32 : c);
            i++;
            if (c != ' ') {
                name_len = i;
                uni_len = j;
            }
        } else {
            uni_len = j;
            if (isvfat) {
                int offset = min(chl, MSDOS_NAME - k);
                k += offset;
                i += offset;
            } else {
                for (chi = 0; chi < chl && k < MSDOS_NAME; chi++, i++, k++)
                    ptname[i] = work[k];
            }
            if (chl)
                name_len = i;
        }
    }
    if (name_len > 0) {
        name_len += dotoffset;
        if (sbi->options.isvfat) {
            uni_name[uni_len] = 0x0000;
            name_len = fat_uni_to_x8(sb, uni_name, name, FAT_MAX_SHORT_SIZE);
        }
    }
    return name_len;
}

}  // namespace

extern "C" u8 fat_checksum(const u8* name)
{
    u8 s = name[0];
    for (int k = 1; k < MSDOS_NAME; k++)
        s = fat_checksum_rotate(s, name[k]);
    return s;
}

extern "C" int fat_search_long(inode* dir, const unsigned char* name, int name_len, fat_slot_location* sinfo)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    u16* unicode = nullptr;
    unsigned char bufname[FAT_MAX_SHORT_SIZE];
    unsigned char nr_slots;
    loff_t cpos = 0;
    int err = -ENOENT;

    for (;;) {
        if (fat_get_entry(dir, &cpos, &bh, &de) == -1)
            goto end_of_dir;
    parse_record:
        nr_slots = 0;
        if (de->name[0] == DELETED_FLAG)
            continue;
        if (de->attr != ATTR_EXT && (de->attr & ATTR_VOLUME))
            continue;
        if (de->attr != ATTR_EXT && IS_FREE_FIRST == de->name[0])
            continue;
        if (de->attr == ATTR_EXT) {
            int status;
            parse p = fat_parse_long(dir, &cpos, &bh, &de, &unicode, &nr_slots, &status);
            if (status < 0) {
                err = status;
                goto end_of_dir;
            } else if (p == parse::invalid) {
                continue;
            } else if (p == parse::not_longname) {
                goto parse_record;
            } else if (p == parse::eof) {
                goto end_of_dir;
            }
        }

        // Never prepend a dot for the comparison of hidden files.
        {
            int len = fat_parse_short(sb, de, bufname, 0);
            if (len == 0)
                continue;
            if (fat_name_match(sbi, name, name_len, bufname, len))
                goto found;
            if (nr_slots) {
                unsigned char* longname = (unsigned char*)unicode + FAT_MAX_UNI_SIZE;
                int size = FAT_MAX_LONG_SIZE;
                len = fat_uni_to_x8(sb, unicode, longname, size);
                if (fat_name_match(sbi, name, name_len, longname, len))
                    goto found;
            }
        }
    }

found:
    nr_slots++;   // include the short entry
    sinfo->slot_count = nr_slots;
    sinfo->first_slot_pos = cpos - nr_slots * (loff_t)sizeof(fat_dir_entry);
    sinfo->de = de;
    sinfo->bh = bh;
    sinfo->i_pos = fat_make_i_pos(sb, sinfo->bh, sinfo->de);
    err = 0;
    if (unicode)
        __putname(unicode);
    return err;
end_of_dir:
    if (unicode)
        __putname(unicode);
    brelse(bh);
    return err;
}

namespace {

// Where readdir delivers: a filldir callback and its context, or the
// ioctl record pair.
struct fat_ioctl_filldir_callback {
    void* dirent;
    int result;
    // for dir ioctl
    const char* longname;
    int long_len;
    const char* shortname;
    int short_len;
};

int __fat_readdir(inode* i, file* filp, void* dirent, filldir_t filldir, int short_only, int both)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    u16* unicode = nullptr;
    unsigned char bufname[FAT_MAX_SHORT_SIZE];
    int isvfat = sbi->options.isvfat;
    const char* fill_name = nullptr;
    unsigned long inum;
    unsigned long lpos, root_first, *reported_pos = &lpos;
    loff_t cpos;
    int short_len = 0, fill_len = 0;
    int ret = 0;

    mutex_guard guard(&sbi->s_lock);

    cpos = filp->f_pos;
    // The root directory has no "." and "..": they are made up.
    if (i->i_ino == MSDOS_ROOT_INO) {
        while (cpos < 2) {
            if (filldir(dirent, "..", (int)cpos + 1, cpos, MSDOS_ROOT_INO, DT_DIR) < 0)
                goto out;
            cpos++;
            filp->f_pos++;
        }
        if (cpos == 2) {
            // The first stored entry is reported at offset 2.
            root_first = 2;
            reported_pos = &root_first;
            cpos = 0;
        }
    }
    if (cpos & (sizeof(fat_dir_entry) - 1)) {
        ret = -ENOENT;
        goto out;
    }

get_new:
    if (fat_get_entry(i, &cpos, &bh, &de) == -1)
        goto end_of_dir;
parse_record: {
    unsigned char nr_slots = 0;
    // Long names are looked at only on vfat when asked for.
    if (isvfat && !short_only) {
        if (de->name[0] == DELETED_FLAG)
            goto record_end;
        if (de->attr != ATTR_EXT && (de->attr & ATTR_VOLUME))
            goto record_end;
        if (de->attr != ATTR_EXT && IS_FREE_FIRST == de->name[0])
            goto record_end;
    } else {
        if ((de->attr & ATTR_VOLUME) || IS_FREE(de->name))
            goto record_end;
    }

    if (isvfat && !short_only && de->attr == ATTR_EXT) {
        int status;
        parse p = fat_parse_long(i, &cpos, &bh, &de, &unicode, &nr_slots, &status);
        if (status < 0) {
            bh = nullptr;
            ret = status;
            goto end_of_dir;
        } else if (p == parse::invalid) {
            goto record_end;
        } else if (p == parse::not_longname) {
            goto parse_record;
        } else if (p == parse::eof) {
            goto end_of_dir;
        }

        if (nr_slots) {
            void* longname = (char*)unicode + FAT_MAX_UNI_SIZE;
            int size = FAT_MAX_LONG_SIZE;
            int len = fat_uni_to_x8(sb, unicode, (unsigned char*)longname, size);
            fill_name = (const char*)longname;
            fill_len = len;
            // Only the long name is wanted.
            if (!both)
                goto start_filldir;

            short_len = fat_parse_short(sb, de, bufname, sbi->options.dotsOK);
            if (short_len == 0)
                goto record_end;
            // Both names go to the ioctl's callback through its context.
            auto* cb = static_cast<fat_ioctl_filldir_callback*>(dirent);
            cb->longname = fill_name;
            cb->long_len = len;
            cb->shortname = (const char*)bufname;
            cb->short_len = short_len;
            fill_name = nullptr;
            fill_len = 0;
            goto start_filldir;
        }
    }

    short_len = fat_parse_short(sb, de, bufname, sbi->options.dotsOK);
    if (short_len == 0)
        goto record_end;
    fill_name = (const char*)bufname;
    fill_len = short_len;

start_filldir:
    lpos = (unsigned long)(cpos - (nr_slots + 1) * (loff_t)sizeof(fat_dir_entry));
    if (!memcmp(de->name, MSDOS_DOT, MSDOS_NAME)) {
        inum = i->i_ino;
    } else if (!memcmp(de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
        inum = parent_ino(filp->f_path.dentry);
    } else {
        loff_t i_pos = fat_make_i_pos(sb, bh, de);
        inode* tmp = fat_iget(sb, i_pos);
        if (tmp) {
            inum = tmp->i_ino;
            iput(tmp);
        } else {
            inum = iunique(sb, MSDOS_ROOT_INO);
        }
    }

    if (filldir(dirent, fill_name, fill_len, *reported_pos, inum, (de->attr & ATTR_DIR) ? DT_DIR : DT_REG) < 0)
        goto fill_failed;
}

record_end:
    reported_pos = &lpos;
    filp->f_pos = cpos;
    goto get_new;
end_of_dir:
    // The root's stored entries start at position 2: an end before its
    // first one must not deliver "." and ".." again.
    filp->f_pos = (i->i_ino == MSDOS_ROOT_INO && cpos < 2) ? 2 : cpos;
fill_failed:
    brelse(bh);
    if (unicode)
        __putname(unicode);
out:
    return ret;
}

int fat_readdir(file* filp, void* dirent, filldir_t filldir)
{
    inode* i = file_inode(filp);
    return __fat_readdir(i, filp, dirent, filldir, 0, 0);
}

// Fills the two ioctl records with one entry; a second entry in the same
// call is refused so that exactly one is returned.
int fat_ioctl_filldir(void* __buf, const char* name, int name_len, loff_t offset, u64 ino, unsigned int)
{
    auto* buf = static_cast<fat_ioctl_filldir_callback*>(__buf);
    auto* d1 = static_cast<fat_ioctl_dirent*>(buf->dirent);
    fat_ioctl_dirent* d2 = d1 + 1;

    if (buf->result)
        return -EINVAL;
    buf->result++;

    const char* longname = nullptr;
    int long_len = 0;
    if (name != nullptr) {
        if (name_len >= (int)sizeof(d1->d_name))
            name_len = sizeof(d1->d_name) - 1;
        if (put_user(0, d2->d_name) || put_user(0, &d2->d_reclen) || copy_to_user(d1->d_name, name, name_len) ||
            put_user(0, d1->d_name + name_len) || put_user((u16)name_len, &d1->d_reclen))
            goto efault;
    } else {
        longname = buf->longname;
        long_len = buf->long_len;
        const char* shortname = buf->shortname;
        int short_len = buf->short_len;

        if (long_len >= (int)sizeof(d1->d_name))
            long_len = sizeof(d1->d_name) - 1;
        if (short_len >= (int)sizeof(d1->d_name))
            short_len = sizeof(d1->d_name) - 1;

        if (copy_to_user(d2->d_name, longname, long_len) || put_user(0, d2->d_name + long_len) ||
            put_user((u16)long_len, &d2->d_reclen) || put_user((u32)ino, &d2->d_ino) ||
            put_user((u32)offset, &d2->d_off) || copy_to_user(d1->d_name, shortname, short_len) ||
            put_user(0, d1->d_name + short_len) || put_user((u16)short_len, &d1->d_reclen))
            goto efault;
    }
    return 0;
efault:
    buf->result = -EFAULT;
    return -EFAULT;
}

long fat_ioctl_readdir(inode* i, file* filp, void* dirent, filldir_t filldir, int short_only, int both)
{
    fat_ioctl_filldir_callback buf = {};
    buf.dirent = dirent;
    buf.result = 0;
    long ret;
    {
        mutex_guard guard(&i->i_mutex);
        ret = -ENOENT;
        if (!IS_DEADDIR(i))
            ret = __fat_readdir(i, filp, &buf, filldir, short_only, both);
    }
    if (ret >= 0)
        ret = buf.result;
    return ret;
}

long fat_dir_ioctl(file* filp, unsigned int cmd, unsigned long arg)
{
    inode* i = file_inode(filp);
    auto* d1 = reinterpret_cast<fat_ioctl_dirent*>(arg);
    int short_only, both;

    switch (cmd) {
    case VFAT_IOCTL_READDIR_SHORT:
        short_only = 1;
        both = 0;
        break;
    case VFAT_IOCTL_READDIR_BOTH:
        short_only = 0;
        both = 1;
        break;
    default:
        return fat_generic_ioctl(filp, cmd, arg);
    }
    if (!access_ok(VERIFY_WRITE, d1, sizeof(fat_ioctl_dirent[2])))
        return -EFAULT;
    // Programs take a zero length in record 0 for the end of the
    // directory, so it is zeroed before anything is read.
    if (put_user(0, &d1->d_reclen))
        return -EFAULT;
    return fat_ioctl_readdir(i, filp, d1, fat_ioctl_filldir, short_only, both);
}

// The next short entry in use (not a label or a slot).
int fat_get_short_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de)
{
    while (fat_get_entry(dir, pos, bh, de) >= 0) {
        if (!IS_FREE((*de)->name) && !((*de)->attr & ATTR_VOLUME))
            return 0;
    }
    return -ENOENT;
}

}  // namespace

const file_operations fat_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = fat_readdir,
    .unlocked_ioctl = fat_dir_ioctl,
    .fsync = fat_file_fsync,
};

extern "C" int fat_get_dotdot_entry(inode* dir, buffer_head** bh, fat_dir_entry** de)
{
    loff_t offset = 0;
    *de = nullptr;
    while (fat_get_short_entry(dir, &offset, bh, de) >= 0) {
        if (!strncmp((const char*)(*de)->name, MSDOS_DOTDOT, MSDOS_NAME))
            return 0;
    }
    return -ENOENT;
}

namespace {

// Attribute bits above the archive bit, which no system sets.
constexpr u8 ATTR_RESERVED = 0xC0;

// A volume label: its name may be padded with zeros by other systems, and
// it names no file.
bool is_label(const fat_dir_entry* de)
{
    return !IS_FREE(de->name) && de->attr != ATTR_EXT && (de->attr & ATTR_VOLUME) && !(de->attr & ATTR_RESERVED);
}

// Whether an entry reads as one: free, a long-name slot, a volume label,
// or a short name with no byte below 0x20 (but a first 0x05, which stands
// for 0xE5).
bool reads_as_entry(const fat_dir_entry* de)
{
    if (IS_FREE(de->name) || de->attr == ATTR_EXT || is_label(de))
        return true;
    if (de->name[0] < 0x20 && de->name[0] != ESC_E5)
        return false;
    for (int n = 1; n < MSDOS_NAME; n++)
        if (de->name[n] < 0x20)
            return false;
    return true;
}

// Whether an entry holds what no system writes into one: a name that does
// not read as one, or reserved attribute bits.  Text or other data that a
// damaged chain leads to has bytes of that kind in the attribute byte of
// most of its 32-byte pieces, where their names may all be printable.
bool holds_no_entry(const fat_dir_entry* de)
{
    if (!reads_as_entry(de))
        return true;
    return !IS_FREE(de->name) && de->attr != ATTR_EXT && (de->attr & ATTR_RESERVED);
}

}  // namespace

extern "C" int fat_dir_block_odd(const buffer_head* bh, int nr)
{
    auto* de = reinterpret_cast<const fat_dir_entry*>(bh->b_data);
    int judged = 0, odd = 0, first_odd = 0;
    // A free entry may hold anything past its first byte: a never-used one
    // marked deleted (mark_zeros_deleted) holds zeros.  Other systems end
    // the directory at a never-used entry and may leave anything behind it
    // in its block, which judges nothing.  Labels judge nothing either.
    // One odd name (which fsck.fat mends alone) does not make the block
    // another file's data: only a block whose entries mostly read as none
    // is.
    for (int k = 0; k < nr && de[k].name[0] != IS_FREE_FIRST; k++) {
        if (is_label(&de[k]))
            continue;
        judged++;
        if (holds_no_entry(&de[k]) && !odd++)
            first_odd = k;
    }
    return 2 * odd > judged ? first_odd : -1;
}

extern "C" int fat_check_dir_block(super_block* sb, buffer_head* bh, const fat_dir_entry* changed)
{
    auto* de = reinterpret_cast<const fat_dir_entry*>(bh->b_data);
    // An entry about to change must read as one, too.
    int k = changed && !reads_as_entry(changed) ? (int)(changed - de) : fat_dir_block_odd(bh, MSDOS_SB(sb)->dir_per_block);
    if (k < 0)
        return 0;
    fat_commit_before_refusal(sb);
    fat_fs_error(sb, "%s: directory block %llu holds no directory entries (entry %d): another file's data, left as it is",
                 __func__, (unsigned long long)bh->b_blocknr, k);
    return -EIO;
}

extern "C" int fat_dir_empty(inode* dir)
{
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    loff_t cpos = 0;
    sector_t checked = ~(sector_t)0;
    // A directory that may be freed holds its whole chain alone.
    int result = fat_dir_holds(dir, dir->i_size);
    if (result)
        return result;
    while (fat_get_entry(dir, &cpos, &bh, &de) >= 0) {
        if (bh->b_blocknr != checked) {
            checked = bh->b_blocknr;
            result = fat_check_dir_block(dir->i_sb, bh);
            if (result)
                break;
        }
        if (IS_FREE(de->name) || (de->attr & ATTR_VOLUME))
            continue;
        if (strncmp((const char*)de->name, MSDOS_DOT, MSDOS_NAME) &&
            strncmp((const char*)de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
            result = -ENOTEMPTY;
            break;
        }
    }
    // A walk that ended before the chain does (at another directory's
    // cluster, or a table block that could not be read) did not see all of
    // it: the chain is not the directory's alone to free.
    if (!result && cpos < dir->i_size)
        result = -EIO;
    brelse(bh);
    return result;
}

extern "C" int fat_subdirs(inode* dir)
{
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    loff_t cpos = 0;
    int count = 0;
    while (fat_get_short_entry(dir, &cpos, &bh, &de) >= 0) {
        if ((de->attr & ATTR_DIR) && strncmp((const char*)de->name, MSDOS_DOT, MSDOS_NAME) &&
            strncmp((const char*)de->name, MSDOS_DOTDOT, MSDOS_NAME))
            count++;
    }
    brelse(bh);
    return count;
}

extern "C" int fat_parents_reached_through(dentry* d)
{
    // Every caller changes the volume below these directories: a copy of
    // one is to be seen through the whole volume's first clusters before
    // the first change, not only from the first removal's own check on.
    WRITE_ONCE(MSDOS_SB(d->d_sb)->removal_asked, true);
    dentry* up = dget_parent(d);
    int err = 0;
    while (!err && !IS_ROOT(up)) {
        err = fat_dir_reached_through(up->d_inode);
        dentry* next = dget_parent(up);
        dput(up);
        up = next;
    }
    dput(up);
    return err;
}

extern "C" inode* fat_build_found(dentry* d, fat_slot_location* sinfo)
{
    super_block* sb = d->d_sb;
    if (sinfo->de->attr & ATTR_DIR) {
        int err = fat_dir_reached_through(d->d_parent->d_inode);
        if (err) {
            brelse(sinfo->bh);
            return static_cast<inode*>(ERR_PTR(err));
        }
    }
    inode* i = fat_build_inode(sb, sinfo->de, sinfo->i_pos);
    brelse(sinfo->bh);
    auto starts_at = [](const dentry* a, unsigned long start) {
        return (unsigned long)MSDOS_I(a->d_inode)->start_cluster == start;
    };
    if (IS_ERR(i) || !S_ISDIR(i->i_mode))
        return i;
    // The same entry reached from a second directory, whose chain runs
    // into a cluster of the first: the VFS must not hold the directory
    // under two parents, nor remove or move it through the wrong one.
    dentry* alias = d_find_alias(i);
    bool elsewhere = alias && !IS_ROOT(alias) && alias->d_parent != d->d_parent;
    dput(alias);
    if (elsewhere) {
        fat_fs_error(sb, "%s: directory \"%.*s\" is found in two directories (i_pos %lld)", __builtin_FUNCTION(),
                     (int)d->d_name.len, d->d_name.name, MSDOS_I(i)->i_pos);
        iput(i);
        return static_cast<inode*>(ERR_PTR(-EIO));
    }
    if (!MSDOS_I(i)->start_cluster || !d_lineage_matches(d->d_parent, starts_at, MSDOS_I(i)->start_cluster))
        return i;
    fat_fs_error(sb, "%s: directory \"%.*s\" loops back to cluster %d of a directory above it (i_pos %lld)",
                 __builtin_FUNCTION(), (int)d->d_name.len, d->d_name.name, MSDOS_I(i)->start_cluster,
                 MSDOS_I(i)->i_pos);
    iput(i);
    return static_cast<inode*>(ERR_PTR(-EIO));
}

extern "C" int fat_scan(inode* dir, const unsigned char* name, fat_slot_location* sinfo)
{
    super_block* sb = dir->i_sb;
    sinfo->slot_count = 1;
    sinfo->bh = nullptr;
    sinfo->de = nullptr;
    loff_t pos = 0;
    while (fat_get_short_entry(dir, &pos, &sinfo->bh, &sinfo->de) >= 0) {
        if (!strncmp((const char*)sinfo->de->name, (const char*)name, MSDOS_NAME)) {
            sinfo->first_slot_pos = pos - sizeof(fat_dir_entry);
            sinfo->i_pos = fat_make_i_pos(sb, sinfo->bh, sinfo->de);
            return 0;
        }
    }
    return -ENOENT;
}

namespace {

// Marks nr_slots entries from pos deleted (the slots of a name in
// earlier blocks), and writes their blocks at once when directory updates
// are synchronous and `now`.  A block whose write fails stays dirty as
// memory holds it, and the slots after it are still marked: the first
// error is returned.
int __fat_remove_entries(inode* dir, loff_t pos, int nr_slots, bool now)
{
    super_block* sb = dir->i_sb;
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    int err = 0;
    while (nr_slots) {
        if (fat_get_entry(dir, &pos, &bh, &de) < 0) {
            err = -EIO;
            break;
        }
        if (fat_check_dir_block(sb, bh)) {
            brelse(bh);
            err = -EIO;
            break;
        }
        int orig_slots = nr_slots;
        fat_dir_entry* endp = reinterpret_cast<fat_dir_entry*>(bh->b_data + sb->s_blocksize);
        while (nr_slots && de < endp) {
            de->name[0] = DELETED_FLAG;
            de++;
            nr_slots--;
        }
        mark_buffer_dirty_inode(bh, dir);
        if (now && fat_dir_sync(dir)) {
            int e = fat_write_block(dir, bh);
            if (!err)
                err = e;
        }
        brelse(bh);
        bh = nullptr;
        // pos is already past the first entry of this block.
        pos += ((orig_slots - nr_slots) * (loff_t)sizeof(*de)) - sizeof(*de);
    }
    return err;
}

}  // namespace

extern "C" int fat_remove_entries(inode* dir, fat_slot_location* sinfo)
{
    super_block* sb = dir->i_sb;
    fat_dir_entry* de;
    buffer_head* bh;
    int err = 0, nr_slots;

    // The short entry goes first: from then on the name is gone.
    nr_slots = sinfo->slot_count;
    de = sinfo->de;
    sinfo->de = nullptr;
    bh = sinfo->bh;
    sinfo->bh = nullptr;
    err = fat_check_dir_block(sb, bh, de);
    if (err) {
        brelse(bh);
        return err;
    }
    while (nr_slots && de >= reinterpret_cast<fat_dir_entry*>(bh->b_data)) {
        de->name[0] = DELETED_FLAG;
        de--;
        nr_slots--;
    }
    mark_buffer_dirty_inode(bh, dir);
    if (fat_dir_sync(dir))
        err = fat_write_block(dir, bh);
    if (err) {
        brelse(bh);
        return err;
    }
    dir->i_version++;

    if (nr_slots) {
        // Slots left in earlier blocks are only debris now: a failure
        // there is not the caller's.  They reach the disk only once it
        // holds the short entry's removal, with the allocation table for
        // the entries beside it: a power cut must not keep the slots'
        // removal alone, which leaves the file under its 8.3 alias.  When
        // that fails they still go, in memory and with write-back: left
        // live, they would give the removed long name to the next entry
        // that takes the freed short one with the same checksum.
        err = fat_sync_table(sb, false);
        if (!err)
            err = fat_write_block(dir, bh);
        if (!err)
            err = fat_flush_disk_cache(sb);
        int e = __fat_remove_entries(dir, sinfo->first_slot_pos, nr_slots, !err);
        if (err || e)
            fat_msg(sb, KERN_WARNING, "Couldn't remove the long name slots");
    }
    brelse(bh);

    dir->i_mtime = dir->i_atime = CURRENT_TIME_SEC;
    if (fat_dir_sync(dir))
        (void)fat_sync_inode(dir);
    else
        mark_inode_dirty(dir);
    return 0;
}

// Removes a name for good (unlink, rmdir).  The block that held its short
// entry stays with the inode: the inode's clusters are freed only once the
// disk holds that block without the entry.  A synchronous removal whose
// write fails gives the name back in memory, as the disk still has it:
// the call fails and the inode keeps its name and clusters.
extern "C" int fat_remove_name(inode* dir, fat_slot_location* sinfo, inode* i)
{
    buffer_head* bh = sinfo->bh;
    fat_kept_entry kept;
    // An entry that still names another file's clusters for an undone
    // rename goes only once that file's old entry is on the disk; one in a
    // block that holds no entries is not removed at all.
    int err = fat_entry_settled(i);
    if (!err)
        err = fat_check_dir_block(dir->i_sb, bh, sinfo->de);
    if (!err)
        err = fat_dir_holds(dir, sinfo->first_slot_pos + sinfo->slot_count * (loff_t)sizeof(fat_dir_entry));
    // A file whose first cluster another entry names too, or whose chain
    // meets another's, keeps its name: the removal fails, reported.  One
    // whose chain only runs on past its size (a power cut's) goes.
    if (!err && !MSDOS_I(i)->head_named_twice) {
        int named = fat_head_named_elsewhere(dir, i, sinfo->i_pos);
        err = named > 0 ? -EIO : named;
    }
    if (!err && !MSDOS_I(i)->head_named_twice)
        err = fat_chain_removable(i);
    if (err) {
        brelse(bh);
        sinfo->bh = nullptr;
        return err;
    }
    if (fat_dir_sync(dir)) {
        err = fat_keep_entry(dir, sinfo, &kept);
        if (err) {
            brelse(bh);
            sinfo->bh = nullptr;
            return err;
        }
    }
    get_bh(bh);
    err = fat_remove_entries(dir, sinfo);
    if (err) {
        if (kept.count)
            fat_restore_entry(dir, &kept);
        brelse(bh);
        return err;
    }
    brelse(MSDOS_I(i)->removal_bh);
    MSDOS_I(i)->removal_bh = bh;
    return 0;
}

extern "C" int fat_keep_entry(inode* dir, const fat_slot_location* sinfo, fat_kept_entry* kept)
{
    loff_t pos = sinfo->first_slot_pos;
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    int err = 0;

    for (int k = 0; k < sinfo->slot_count && k < MSDOS_SLOTS; k++) {
        if (fat_get_entry(dir, &pos, &bh, &de) < 0) {
            err = -EIO;
            break;
        }
        if (!kept->nr_bhs || kept->bhs[kept->nr_bhs - 1] != bh) {
            if (WARN_ON_ONCE(kept->nr_bhs == FAT_KEPT_BHS)) {
                err = -EIO;
                break;
            }
            get_bh(bh);
            kept->bhs[kept->nr_bhs++] = bh;
        }
        kept->de[k] = de;
        kept->first[k] = de->name[0];
        kept->count = k + 1;
    }
    brelse(bh);
    return err;
}

extern "C" void fat_restore_entry(inode* dir, fat_kept_entry* kept)
{
    for (int k = 0; k < kept->count; k++)
        kept->de[k]->name[0] = kept->first[k];
    // A write of a held block that failed meanwhile left it not up to
    // date: what memory holds is what the disk must get, so the block
    // stays up to date and dirty for write-back.
    for (int k = 0; k < kept->nr_bhs; k++) {
        wait_on_buffer(kept->bhs[k]);
        set_buffer_uptodate(kept->bhs[k]);
        mark_buffer_dirty_inode(kept->bhs[k], dir);
    }
    dir->i_version++;
}

namespace {

// A new directory cluster goes out with the allocation table, which an
// fsync writes and flushes before the entries that may name the cluster.
void mark_new_dir_block(super_block* sb, buffer_head* bh)
{
    set_buffer_uptodate(bh);
    mark_buffer_dirty_inode(bh, MSDOS_SB(sb)->fat_inode);
}

// A new cluster's block is filled with the buffer locked: a read of the
// cluster's old contents may still be on its way (a reader of a directory
// that was freed meanwhile asked for its blocks ahead), and would land
// over what is filled in.
void fill_new_dir_block(super_block* sb, buffer_head* bh, const void* from, unsigned long bytes)
{
    {
        bh_lock_guard lock(bh);
        if (bytes)
            memcpy(bh->b_data, from, bytes);
        memset(bh->b_data + bytes, 0, sb->s_blocksize - bytes);
        set_buffer_uptodate(bh);
    }
    mark_new_dir_block(sb, bh);
}

// Zeroes the blocks of a new cluster from blknr on, in batches of 8.
int fat_zeroed_cluster(inode* dir, sector_t blknr, int nr_used, buffer_head** bhs, int nr_bhs)
{
    super_block* sb = dir->i_sb;
    sector_t last_blknr = blknr + MSDOS_SB(sb)->sectors_per_cluster;
    int err, n;

    blknr += nr_used;
    n = nr_used;
    while (blknr < last_blknr) {
        bhs[n] = sb_getblk(sb, blknr);
        if (!bhs[n]) {
            err = -ENOMEM;
            goto error;
        }
        fill_new_dir_block(sb, bhs[n], nullptr, 0);
        n++;
        blknr++;
        if (n == nr_bhs) {
            if (fat_dir_sync(dir)) {
                err = fat_sync_bhs(bhs, n);
                if (err)
                    goto error;
            }
            for (int k = 0; k < n; k++)
                brelse(bhs[k]);
            n = 0;
        }
    }
    if (fat_dir_sync(dir)) {
        err = fat_sync_bhs(bhs, n);
        if (err)
            goto error;
    }
    for (int k = 0; k < n; k++)
        brelse(bhs[k]);
    return 0;

error:
    for (int k = 0; k < n; k++)
        bforget(bhs[k]);
    return err;
}

}  // namespace

extern "C" int fat_alloc_new_dir(inode* dir, timespec* ts)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    buffer_head* bhs[MAX_BUF_PER_PAGE];
    fat_dir_entry* de;
    sector_t blknr;
    __le16 date, time;
    u8 time_cs;
    int err, cluster;

    err = fat_alloc_clusters(dir, &cluster, 1);
    if (err)
        return err;

    blknr = fat_clus_to_blknr(sbi, cluster);
    bhs[0] = sb_getblk(sb, blknr);
    if (!bhs[0]) {
        fat_free_clusters(dir, cluster);
        return -ENOMEM;
    }

    fat_time_unix2fat(sbi, ts, &time, &date, &time_cs);

    lock_buffer(bhs[0]);
    de = reinterpret_cast<fat_dir_entry*>(bhs[0]->b_data);
    memcpy(de[0].name, MSDOS_DOT, MSDOS_NAME);
    memcpy(de[1].name, MSDOS_DOTDOT, MSDOS_NAME);
    de->attr = de[1].attr = ATTR_DIR;
    de[0].lcase = de[1].lcase = 0;
    de[0].time = de[1].time = time;
    de[0].date = de[1].date = date;
    if (sbi->options.isvfat) {
        de[0].ctime = de[1].ctime = time;
        de[0].ctime_cs = de[1].ctime_cs = time_cs;
        de[0].adate = de[0].cdate = de[1].adate = de[1].cdate = date;
    } else {
        de[0].ctime = de[1].ctime = 0;
        de[0].ctime_cs = de[1].ctime_cs = 0;
        de[0].adate = de[0].cdate = de[1].adate = de[1].cdate = 0;
    }
    fat_set_start(&de[0], cluster);
    fat_set_start(&de[1], MSDOS_I(dir)->logical_start);
    de[0].size = de[1].size = 0;
    memset(de + 2, 0, sb->s_blocksize - 2 * sizeof(*de));
    set_buffer_uptodate(bhs[0]);
    unlock_buffer(bhs[0]);
    mark_new_dir_block(sb, bhs[0]);

    err = fat_zeroed_cluster(dir, blknr, 1, bhs, MAX_BUF_PER_PAGE);
    if (err) {
        fat_free_clusters(dir, cluster);
        return err;
    }
    return cluster;
}

namespace {

// Writes the entries that did not fit into new clusters (1 or 2) and
// returns the first; the clusters are not yet in the chain.
int fat_add_new_entries(inode* dir, void* slots, int nr_slots, int* nr_cluster, fat_dir_entry** de,
                        buffer_head** de_bh, loff_t* i_pos)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    buffer_head* bhs[MAX_BUF_PER_PAGE];
    sector_t blknr, start_blknr, last_blknr;
    unsigned long size, copy;
    int err, k, n, offset, cluster[2];

    // 21 entries are 672 bytes: two clusters of 512 bytes at most.
    size = nr_slots * sizeof(fat_dir_entry);
    *nr_cluster = (int)((size + (sbi->cluster_size - 1)) >> sbi->cluster_bits);
    BUG_ON(*nr_cluster > 2);

    err = fat_alloc_clusters(dir, cluster, *nr_cluster);
    if (err)
        return err;

    // No inode reaches these clusters yet: the order of their writes is
    // free, as long as all are on the disk before the chain leads there.
    k = n = 0;
    do {
        start_blknr = blknr = fat_clus_to_blknr(sbi, cluster[k]);
        last_blknr = start_blknr + sbi->sectors_per_cluster;
        while (blknr < last_blknr) {
            bhs[n] = sb_getblk(sb, blknr);
            if (!bhs[n]) {
                err = -ENOMEM;
                goto error_nomem;
            }
            copy = min(size, (unsigned long)sb->s_blocksize);
            fill_new_dir_block(sb, bhs[n], slots, copy);
            slots = (char*)slots + copy;
            size -= copy;
            if (!size)
                break;
            n++;
            blknr++;
        }
    } while (++k < *nr_cluster);
    offset = (int)(copy - sizeof(fat_dir_entry));
    get_bh(bhs[n]);
    *de_bh = bhs[n];
    *de = reinterpret_cast<fat_dir_entry*>((*de_bh)->b_data + offset);
    *i_pos = fat_make_i_pos(sb, *de_bh, *de);

    err = fat_zeroed_cluster(dir, start_blknr, ++n, bhs, MAX_BUF_PER_PAGE);
    // On the disk before the caller links them into the chain.
    if (!err)
        err = fat_sync_table(sb, true);
    if (!err)
        err = fat_flush_disk_cache(sb);
    if (err)
        goto error_free;

    return cluster[0];

error_free:
    brelse(*de_bh);
    *de_bh = nullptr;
    n = 0;
error_nomem:
    for (k = 0; k < n; k++)
        bforget(bhs[k]);
    fat_free_clusters(dir, cluster[0]);
    return err;
}

// A walk over a directory's entries from pos on, its current block held.
struct [[nodiscard]] entry_walk {
    inode* dir;
    loff_t pos;
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;

    explicit entry_walk(inode* d, loff_t from = 0) : dir(d), pos(from) {}
    ~entry_walk() { brelse(bh); }
    entry_walk(const entry_walk&) = delete;
    entry_walk& operator=(const entry_walk&) = delete;

    bool next() { return fat_get_entry(dir, &pos, &bh, &de) >= 0; }
    // The entry just reached.
    loff_t at() const { return pos - (loff_t)sizeof(fat_dir_entry); }
    // Hands the current block on, held.
    buffer_head* release()
    {
        buffer_head* b = bh;
        bh = nullptr;
        return b;
    }
};

// A whole set of long-name slots, from the one marked first down to
// ordinal 1, that the entries seen so far end with.  Right in front of a
// free entry such a set belongs to no file (a removal cut short by a power
// failure, or a system that failed before writing the short entry), and a
// short entry put there with the same checksum would take its long name.
struct slot_set {
    loff_t from = -1;   // the first slot; -1 when the entries seen end no set
    int first = 0;      // its ordinal
    int next = 0;       // the ordinal still missing, 0 once the set is whole
    u8 checksum = 0;

    void see(const fat_dir_entry* de, loff_t at)
    {
        auto* ds = reinterpret_cast<const fat_lfn_slot*>(de);
        int ord = ds->id & ~0x40;
        if (de->attr != ATTR_EXT || IS_FREE(de->name)) {
            from = -1;
        } else if (ds->id & 0x40) {
            from = ord >= 1 && ord <= MSDOS_SLOTS - 1 ? at : -1;
            first = ord;
            next = ord - 1;
            checksum = ds->alias_checksum;
        } else if (from >= 0 && next > 0 && ord == next && ds->alias_checksum == checksum) {
            next--;
        } else {
            from = -1;
        }
    }
    // Where the whole set the entries end with starts, or -1.
    loff_t whole() const { return from >= 0 && next == 0 ? from : -1; }
    // Whether de at `ord` of the set is still the slot it was.
    bool holds(const fat_dir_entry* de, int ord) const
    {
        auto* ds = reinterpret_cast<const fat_lfn_slot*>(de);
        return de->attr == ATTR_EXT && ds->id == (ord | (ord == first ? 0x40 : 0)) &&
               ds->alias_checksum == checksum;
    }
};

// The free entries in a row that a new name goes into, in the blocks
// held (21 entries span at most three), and what stands in front of them:
// the last entry in use and its block, the first never-used entry seen,
// whether the run holds one, and a whole set of slots ending right in
// front of it (orphans, a copy of the set).
struct [[nodiscard]] free_run {
    buffer_head* bhs[3] = {};
    int nr_bhs = 0;
    int free_slots = 0;
    loff_t pos = 0;
    loff_t last_used = -1, first_zero = -1;
    bh_ref last_used_bh;
    bool zero = false;
    slot_set slots, orphans;

    free_run() = default;
    ~free_run() { drop(); }
    free_run(const free_run&) = delete;
    free_run& operator=(const free_run&) = delete;

    void drop()
    {
        while (nr_bhs)
            brelse(bhs[--nr_bhs]);
        free_slots = 0;
        zero = false;
    }
    // Takes in the entry at the walk's position.
    void see(const entry_walk& w)
    {
        if (!IS_FREE(w.de->name)) {
            drop();
            last_used = w.at();
            if (last_used_bh.get() != w.bh) {
                get_bh(w.bh);
                last_used_bh.reset(w.bh);
            }
            slots.see(w.de, w.at());
            return;
        }
        if (w.de->name[0] == IS_FREE_FIRST) {
            zero = true;
            if (first_zero < 0)
                first_zero = w.at();
        }
        if (!nr_bhs || bhs[nr_bhs - 1] != w.bh) {
            get_bh(w.bh);
            bhs[nr_bhs++] = w.bh;
        }
        if (!free_slots++) {
            pos = w.at();
            orphans = slots;
        }
        slots.see(w.de, w.at());
    }
};

// The entries a new name took in the directory's blocks, marked deleted
// again unless the name is complete (done()).
struct [[nodiscard]] added_entries {
    inode* dir;
    loff_t pos;
    int count = 0;

    added_entries(inode* d, loff_t at) : dir(d), pos(at) {}
    ~added_entries()
    {
        if (count)
            (void)__fat_remove_entries(dir, pos, count, true);
    }
    added_entries(const added_entries&) = delete;
    added_entries& operator=(const added_entries&) = delete;
    void done() { count = 0; }
};

// Entries marked deleted, each block written once the marking leaves it.
struct [[nodiscard]] marked_blocks {
    inode* dir;
    bh_ref changed;
    int err = 0;

    explicit marked_blocks(inode* d) : dir(d) {}
    void mark(const entry_walk& w)
    {
        w.de->name[0] = DELETED_FLAG;
        mark_buffer_dirty_inode(w.bh, dir);
        if (changed.get() == w.bh)
            return;
        if (changed)
            err = fat_write_block(dir, changed.get());
        get_bh(w.bh);
        changed.reset(w.bh);
    }
    int finish()
    {
        if (!err && changed)
            err = fat_write_block(dir, changed.get());
        return err;
    }
};

// Marks the never-used entries in [pos, end) deleted.  Other readers take
// an entry whose first byte is 0 for the directory's end and do not see
// the entries behind it, where they may have left bytes no entry holds:
// those come in front of the end now and are marked deleted too, or the
// block would no longer pass for one of entries (fat_check_dir_block).
int mark_zeros_deleted(inode* dir, loff_t pos, loff_t end)
{
    entry_walk walk(dir, pos);
    marked_blocks marked(dir);
    while (!marked.err && walk.pos < end && walk.next())
        if (walk.de->name[0] == IS_FREE_FIRST || !reads_as_entry(walk.de))
            marked.mark(walk);
    return marked.finish();
}

// A new short entry may take the never-used entry that ended its block's
// entries, with bytes no entry holds behind it: the first of those ends
// them again, in the same write.
void end_entries_behind(buffer_head* bh, const fat_dir_entry* last, int dir_per_block)
{
    auto* de = reinterpret_cast<fat_dir_entry*>(bh->b_data);
    for (int k = (int)(last - de) + 1; k < dir_per_block && de[k].name[0] != IS_FREE_FIRST; k++) {
        if (!reads_as_entry(&de[k])) {
            de[k].name[0] = IS_FREE_FIRST;
            return;
        }
    }
}

// Marks a whole set of slots of no file deleted: each entry from the set's
// first on must still be its next slot, one right after the other; at
// anything else (a block read otherwise now, or skipped) the marking stops
// and leaves the rest as it is, and the new entry does not go behind the
// slots left live.
int delete_orphans(inode* dir, const slot_set& set)
{
    entry_walk walk(dir, set.from);
    marked_blocks marked(dir);
    loff_t at = set.from;
    int ord = set.first;
    for (; ord >= 1 && !marked.err && walk.next(); ord--) {
        if (walk.at() != at || !set.holds(walk.de, ord))
            break;
        marked.mark(walk);
        at = walk.pos;
    }
    int err = marked.finish();
    return err ? err : ord >= 1 ? -EIO : 0;
}

// What stands in front of a new entry and must be on the disk before it:
// never-used entries in front of it to become deleted ones ([hole,
// hole_end)), a whole set of slots of no file right in front of it to be
// deleted (orphans, when it is whole), the block the directory's end was
// in (crossed), and the blocks holding only the new entry's slots.
struct front {
    buffer_head* crossed;
    loff_t hole, hole_end;
    const slot_set& orphans;
    buffer_head** bhs;
    int nr_bhs;
};

// Puts the front on the disk before the new entry can get there, so that
// no power cut leaves a 0 first byte in front of it, its short entry
// without its slots, nor another name's slots in front of it.  The
// allocation table goes out with them, as entries in those blocks may
// name clusters.  One flush out of the disk's cache orders them before
// the entry's own block, unless the caller's next flush comes first (a
// new cluster is linked only after its own flush).
int write_front(inode* dir, const front& f, bool flush)
{
    super_block* sb = dir->i_sb;
    int err = fat_sync_table(sb, true);
    if (!err && f.hole < f.hole_end)
        err = mark_zeros_deleted(dir, f.hole, f.hole_end);
    if (!err && f.orphans.whole() >= 0)
        err = delete_orphans(dir, f.orphans);
    if (!err && f.crossed)
        err = fat_write_block(dir, f.crossed);
    for (int k = 0; k < f.nr_bhs && !err; k++)
        err = fat_write_block(dir, f.bhs[k]);
    if (!err && flush)
        err = fat_flush_disk_cache(sb);
    return err;
}

}  // namespace

extern "C" int fat_add_entries(inode* dir, void* slots, int nr_slots, fat_slot_location* sinfo)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    entry_walk walk(dir);
    free_run run;
    int err;

    sinfo->slot_count = nr_slots;
    sinfo->bh = nullptr;
    atomic_inc(&sbi->entries_added);
    // A directory whose entry names another's clusters for an undone
    // rename is not where the disk finds this one: nothing goes into it
    // until that is put right.
    err = fat_entry_settled(dir);
    if (err)
        return err;
    // A block the walk could not read was skipped (its entries were not
    // seen: a name like the new one, never-used entries in front of where
    // the new one would go, the short entry of slots in front of it), and
    // a walk that a read of the table ended is not at the directory's end:
    // no new name goes past either.
    sector_t checked = ~(sector_t)0;
    for (loff_t at = 0; run.free_slots < nr_slots && walk.next(); at = walk.pos) {
        if (walk.at() != at)
            return -EIO;
        // Entries of the new name, deletion marks and writes of a block in
        // front go only into blocks that hold entries.
        if (walk.bh->b_blocknr != checked) {
            checked = walk.bh->b_blocknr;
            err = fat_check_dir_block(sb, walk.bh);
            if (err)
                return err;
        }
        if (walk.pos >= FAT_MAX_DIR_SIZE)
            return -ENOSPC;
        run.see(walk);
    }
    if (run.free_slots < nr_slots && walk.pos < dir->i_size)
        return -EIO;
    if (run.free_slots < nr_slots) {
        if (dir->i_ino == MSDOS_ROOT_INO) {
            if (!is_fat32(sbi))
                return -ENOSPC;
        } else if (MSDOS_I(dir)->start_cluster == 0) {
            fat_msg(sb, KERN_ERR, "Corrupted directory (i_pos %lld)", MSDOS_I(dir)->i_pos);
            return -EIO;
        }
    }

    // The first free_slots entries go into the run; the rest (beyond),
    // from the directory's end on, into new clusters.
    int free_slots = run.free_slots, beyond = nr_slots - free_slots;
    loff_t pos = free_slots ? run.pos : walk.pos;
    // Where the new entry goes on from the directory's end into a later
    // block than the last entry in use (or into a new cluster), that
    // entry's block must reach the disk first if it has not; and a
    // never-used entry in front of the new one (damage, or left by a power
    // cut) becomes a deleted one.
    buffer_head* crossed = nullptr;
    if ((run.zero || beyond) && (free_slots == 0 || run.last_used_bh.get() != run.bhs[0]) &&
        run.last_used_bh && buffer_dirty(run.last_used_bh.get()))
        crossed = run.last_used_bh.get();
    bool hole = run.first_zero >= 0 && run.first_zero < run.last_used;
    // A whole set of slots right in front of where the new entry starts
    // belongs to no file: deleted first, it cannot become the entry's.
    const slot_set& orphans = free_slots ? run.orphans : run.slots;
    added_entries added(dir, pos);

    // The slots are written before the short entry, so that a crash never
    // leaves a short entry whose slots are missing.
    int size = free_slots * sizeof(fat_dir_entry);
    int offset = (int)(pos & (sb->s_blocksize - 1));
    int long_bhs = free_slots ? run.nr_bhs - (beyond == 0) : 0;
    for (int k = 0; k < long_bhs; k++) {
        int copy = min((int)sb->s_blocksize - offset, size);
        memcpy(run.bhs[k]->b_data + offset, slots, copy);
        mark_buffer_dirty_inode(run.bhs[k], dir);
        slots = (char*)slots + copy;
        size -= copy;
        offset = 0;
    }
    added.count = free_slots;
    if (long_bhs || crossed || hole || orphans.whole() >= 0) {
        // The hole takes in the last entry in use, which may be bytes no
        // entry holds behind the old end.
        front f = {crossed, hole ? run.first_zero : 0, hole ? run.last_used + (loff_t)sizeof(fat_dir_entry) : 0,
                   orphans, run.bhs, long_bhs};
        err = write_front(dir, f, beyond == 0);
        if (err)
            return err;
    }

    if (!beyond) {
        // The short entry is the last one the walk reached.
        buffer_head* bh = run.bhs[long_bhs];
        memcpy(bh->b_data + offset, slots, size);
        end_entries_behind(bh, walk.de, sbi->dir_per_block);
        mark_buffer_dirty_inode(bh, dir);
        if (fat_dir_sync(dir)) {
            err = fat_write_block(dir, bh);
            if (err)
                return err;
        }
        sinfo->de = walk.de;
        sinfo->bh = walk.release();
    } else {
        // What did not fit goes into new clusters, written before they
        // join the directory.
        int cluster, nr_cluster;
        fat_dir_entry* de;
        buffer_head* bh;
        loff_t i_pos;

        run.drop();
        cluster = fat_add_new_entries(dir, slots, beyond, &nr_cluster, &de, &bh, &i_pos);
        if (cluster < 0)
            return cluster;
        err = fat_chain_add(dir, cluster, nr_cluster);
        if (err) {
            brelse(bh);
            fat_free_clusters(dir, cluster);
            return err;
        }
        if (dir->i_size & (sbi->cluster_size - 1)) {
            fat_fs_error(sb, "Odd directory size");
            dir->i_size = (dir->i_size + sbi->cluster_size - 1) & ~((loff_t)sbi->cluster_size - 1);
        }
        dir->i_size += (loff_t)nr_cluster << sbi->cluster_bits;
        MSDOS_I(dir)->alloc_size += (loff_t)nr_cluster << sbi->cluster_bits;
        sinfo->de = de;
        sinfo->bh = bh;
    }
    added.done();
    sinfo->first_slot_pos = pos;
    sinfo->i_pos = fat_make_i_pos(sb, sinfo->bh, sinfo->de);
    fat_note_head(sb, fat_get_start(sbi, sinfo->de), sinfo->i_pos, sinfo->de->attr & ATTR_DIR);
    return 0;
}

extern "C" void fat_keep_failed_dir(inode* dir)
{
    super_block* sb = dir->i_sb;
    sector_t iblock = 0, phys;
    unsigned long mapped;
    while (fat_bmap(dir, iblock, &phys, &mapped, 0) == 0 && phys) {
        for (unsigned long k = 0; k < mapped; k++) {
            bh_ref bh(sb_find_get_block(sb, phys + k));
            if (bh)
                fat_keep_failed_block(bh.get(), dir, false);
        }
        iblock += mapped;
    }
}

extern "C" void fat_keep_failed_dirs(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    fat_keep_failed_range(sb, sbi->fat_start + (sector_t)sbi->fat_count * sbi->fat_length,
                          fat_clus_to_blknr(sbi, (int)sbi->max_cluster), nullptr);
}
