// "vfat": any name of up to 255 characters as long-name slots with a
// generated 8.3 alias, names compared without case (or with case under
// check=s) and without trailing dots; lookup, create, unlink, mkdir,
// rmdir and rename.
#include <drelm/ctype.h>
#include <drelm/dcache.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/namei.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>

#include "fat.h"

namespace {

// A negative dentry is valid while its parent's version is the one it
// recorded: a create or rename into the parent changes the version.
int vfat_revalidate_shortname(dentry* d)
{
    spin_lock_guard guard(&d->d_lock);
    return d->d_time == d->d_parent->d_inode->i_version;
}

int vfat_revalidate(dentry* d, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    // A positive dentry is always valid.
    if (d->d_inode)
        return 1;
    return vfat_revalidate_shortname(d);
}

int vfat_revalidate_ci(dentry* d, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;

    // A positive dentry stays valid, even one that a rename gave a name
    // differing from the stored one only in case.
    if (d->d_inode)
        return 1;

    // Without an intent the lookup may be for a creation: drop it.
    if (!flags)
        return 0;

    // A creation or rename target must use the name as given now, not
    // the case a failed lookup once cached.
    if (flags & (LOOKUP_CREATE | LOOKUP_RENAME_TARGET))
        return 0;

    return vfat_revalidate_shortname(d);
}

// The length of a name without its trailing dots.
unsigned int __vfat_striptail_len(unsigned int len, const char* name)
{
    while (len && name[len - 1] == '.')
        len--;
    return len;
}

unsigned int vfat_striptail_len(const qstr* qstr) { return __vfat_striptail_len(qstr->len, (const char*)qstr->name); }

// The dentry hash of a name less its trailing dots; invalid names are
// refused later by the directory operations.
int vfat_hash(const dentry*, const inode*, qstr* q)
{
    q->hash = full_name_hash(q->name, vfat_striptail_len(q));
    return 0;
}

// Compute the dentry hash for a name without case: the name's bytes
// lower-cased through the I/O character set.
int vfat_hashi(const dentry* d, const inode*, qstr* q)
{
    nls_table* t = MSDOS_SB(d->d_sb)->io_charset;
    const unsigned char* name = q->name;
    unsigned int len = vfat_striptail_len(q);
    unsigned long hash = 0;
    while (len--) {
        unsigned long c = nls_tolower(t, *name++);
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    q->hash = (u32)hash;
    return 0;
}

int nls_strnicmp(nls_table* t, const unsigned char* s1, const unsigned char* s2, int len)
{
    while (len--)
        if (nls_tolower(t, *s1++) != nls_tolower(t, *s2++))
            return 1;
    return 0;
}

// Names compared without case and without trailing dots.
int vfat_cmpi(const dentry* parent, const inode*, const dentry*, const inode*, unsigned int len, const char* str,
              const qstr* name)
{
    nls_table* t = MSDOS_SB(parent->d_sb)->io_charset;
    unsigned int alen = vfat_striptail_len(name);
    unsigned int blen = __vfat_striptail_len(len, str);
    if (alen == blen) {
        if (nls_strnicmp(t, name->name, (const unsigned char*)str, alen) == 0)
            return 0;
    }
    return 1;
}

// Names compared byte for byte, without trailing dots.
int vfat_cmp(const dentry*, const inode*, const dentry*, const inode*, unsigned int len, const char* str,
             const qstr* name)
{
    unsigned int alen = vfat_striptail_len(name);
    unsigned int blen = __vfat_striptail_len(len, str);
    if (alen == blen) {
        if (strncmp((const char*)name->name, str, alen) == 0)
            return 0;
    }
    return 1;
}

constexpr dentry_operations vfat_ci_dentry_ops = {
    .d_revalidate = vfat_revalidate_ci,
    .d_hash = vfat_hashi,
    .d_compare = vfat_cmpi,
};

constexpr dentry_operations vfat_dentry_ops = {
    .d_revalidate = vfat_revalidate,
    .d_hash = vfat_hash,
    .d_compare = vfat_cmp,
};

// Characters refused in long names, and those dropped or replaced in
// the 8.3 alias.

inline bool vfat_bad_char(u16 w)
{
    return (w < 0x0020) || (w == '*') || (w == '?') || (w == '<') || (w == '>') || (w == '|') || (w == '"') ||
           (w == ':') || (w == '/') || (w == '\\');
}

// DEL is no character of a short name either.
inline bool vfat_replace_char(u16 w)
{
    return (w == '[') || (w == ']') || (w == ';') || (w == ',') || (w == '+') || (w == '=') || (w == 0x7F);
}

bool vfat_skip_char(u16 w) { return (w == '.') || (w == ' '); }

int vfat_is_used_badchars(const u16* s, int len)
{
    for (int k = 0; k < len; k++)
        if (vfat_bad_char(s[k]))
            return -EINVAL;
    if (s[len - 1] == ' ')   // last character cannot be space
        return -EINVAL;
    return 0;
}

int vfat_find_form(inode* dir, unsigned char* name)
{
    fat_slot_location sinfo;
    int err = fat_scan(dir, name, &sinfo);
    if (err)
        return -ENOENT;
    brelse(sinfo.bh);
    return 0;
}

// What the alias analysis learns of the base or the extension: whether
// every letter was lower case, upper case, and whether nothing had to be
// dropped, replaced or could not be converted.  A valid 8.3 name in one
// case needs no slots; a valid 8.3 name in mixed case gets slots but no
// numeric tail; anything else gets slots and a tail.
struct shortname_info {
    unsigned char lower : 1, upper : 1, valid : 1;
};

void shortname_info_init(shortname_info* x)
{
    x->lower = 1;
    x->upper = 1;
    x->valid = 1;
}

int to_shortname_char(nls_table* nls, unsigned char* buf, int buf_size, u16* src, shortname_info* info)
{
    int len;

    if (vfat_skip_char(*src)) {
        info->valid = 0;
        return 0;
    }
    if (vfat_replace_char(*src)) {
        info->valid = 0;
        buf[0] = '_';
        return 1;
    }

    len = nls->uni2char(*src, buf, buf_size);
    if (len <= 0) {
        info->valid = 0;
        buf[0] = '_';
        len = 1;
    } else if (len == 1) {
        unsigned char prev = buf[0];

        if (buf[0] >= 0x7F) {
            info->lower = 0;
            info->upper = 0;
        }

        buf[0] = nls_toupper(nls, buf[0]);
        if (isalpha(buf[0])) {
            if (buf[0] == prev)
                info->lower = 0;
            else
                info->upper = 0;
        }
    } else {
        info->lower = 0;
        info->upper = 0;
    }

    return len;
}

// Builds the 11-byte alias of a long name, unique in dir, and its case
// flags; 1 when the name is the alias itself (no slots needed), 0 when
// slots are needed, or a negative error.
int vfat_create_shortname(inode* dir, nls_table* nls, u16* uname, int ulen, unsigned char* name_res,
                          unsigned char* lcase)
{
    fat_options* opts = &MSDOS_SB(dir->i_sb)->options;
    u16 *ip, *ext_start, *end, *name_start;
    unsigned char base[9], ext[4], buf[5], *p;
    unsigned char charbuf[NLS_MAX_CHARSET_SIZE];
    int chl, chi;
    int sz = 0, extlen, baselen, k, numtail_baselen, numtail2_baselen;
    int is_shortname;
    shortname_info base_info, ext_info;

    is_shortname = 1;
    shortname_info_init(&base_info);
    shortname_info_init(&ext_info);

    // The extension starts after the last dot.
    ext_start = end = &uname[ulen];
    while (--ext_start >= uname) {
        if (*ext_start == 0x002E) {   // is `.'
            if (ext_start == end - 1) {
                sz = ulen;
                ext_start = nullptr;
            }
            break;
        }
    }

    if (ext_start == uname - 1) {
        sz = ulen;
        ext_start = nullptr;
    } else if (ext_start) {
        // A name that is only dots and an "extension" ("...test") keeps
        // the extension as its base and has none.
        name_start = &uname[0];
        while (name_start < ext_start) {
            if (!vfat_skip_char(*name_start))
                break;
            name_start++;
        }
        if (name_start != ext_start) {
            sz = (int)(ext_start - uname);
            ext_start++;
        } else {
            sz = ulen;
            ext_start = nullptr;
        }
    }

    numtail_baselen = 6;
    numtail2_baselen = 2;
    for (baselen = k = 0, p = base, ip = uname; k < sz; k++, ip++) {
        chl = to_shortname_char(nls, charbuf, sizeof(charbuf), ip, &base_info);
        if (chl == 0)
            continue;

        if (baselen < 2 && (baselen + chl) > 2)
            numtail2_baselen = baselen;
        if (baselen < 6 && (baselen + chl) > 6)
            numtail_baselen = baselen;
        for (chi = 0; chi < chl; chi++) {
            *p++ = charbuf[chi];
            baselen++;
            if (baselen >= 8)
                break;
        }
        if (baselen >= 8) {
            if ((chi < chl - 1) || (ip + 1) - uname < sz)
                is_shortname = 0;
            break;
        }
    }
    if (baselen == 0) {
        return -EINVAL;
    }

    extlen = 0;
    if (ext_start) {
        for (p = ext, ip = ext_start; extlen < 3 && ip < end; ip++) {
            chl = to_shortname_char(nls, charbuf, sizeof(charbuf), ip, &ext_info);
            if (chl == 0)
                continue;

            if ((extlen + chl) > 3) {
                is_shortname = 0;
                break;
            }
            for (chi = 0; chi < chl; chi++) {
                *p++ = charbuf[chi];
                extlen++;
            }
            if (extlen >= 3) {
                if (ip + 1 != end)
                    is_shortname = 0;
                break;
            }
        }
    }
    ext[extlen] = '\0';
    base[baselen] = '\0';

    // ".\xe5" gives a base starting with the deleted-entry marker.
    if (base[0] == DELETED_FLAG)
        base[0] = 0x05;

    // The base is 1 to 8 bytes and the extension at most 3, upper-cased.

    memset(name_res, ' ', MSDOS_NAME);
    memcpy(name_res, base, baselen);
    memcpy(name_res + 8, ext, extlen);
    *lcase = 0;
    if (is_shortname && base_info.valid && ext_info.valid) {
        if (vfat_find_form(dir, name_res) == 0)
            return -EEXIST;

        if (opts->shortname & VFAT_SFN_CREATE_WIN95) {
            return (base_info.upper && ext_info.upper);
        } else if (opts->shortname & VFAT_SFN_CREATE_WINNT) {
            if ((base_info.upper || base_info.lower) && (ext_info.upper || ext_info.lower)) {
                if (!base_info.upper && base_info.lower)
                    *lcase |= CASE_LOWER_BASE;
                if (!ext_info.upper && ext_info.lower)
                    *lcase |= CASE_LOWER_EXT;
                return 1;
            }
            return 0;
        } else {
            BUG();
        }
    }

    if (opts->numtail == 0)
        if (vfat_find_form(dir, name_res) < 0)
            return 0;

    // Tails ~1 to ~9 first; then four hexadecimal digits from the tick
    // counter take part of the base, so that a crowded directory is not
    // searched for every number in turn.

    if (baselen > 6) {
        baselen = numtail_baselen;
        name_res[7] = ' ';
    }
    name_res[baselen] = '~';
    for (k = 1; k < 10; k++) {
        name_res[baselen + 1] = (unsigned char)(k + '0');
        if (vfat_find_form(dir, name_res) < 0)
            return 0;
    }

    k = (int)jiffies;
    sz = (jiffies >> 16) & 0x7;
    if (baselen > 2) {
        baselen = numtail2_baselen;
        name_res[7] = ' ';
    }
    name_res[baselen + 4] = '~';
    name_res[baselen + 5] = (unsigned char)('1' + sz);
    for (;;) {
        snprintf((char*)buf, sizeof(buf), "%04X", k & 0xffff);
        memcpy(&name_res[baselen], buf, 4);
        if (vfat_find_form(dir, name_res) < 0)
            break;
        k -= 11;
    }
    return 0;
}

// A user's name to 16-bit units (":xxxx" escapes with uni_xlate), padded
// with a 0 and 0xFFFF units to whole slots.
int xlate_to_uni(const unsigned char* name, int len, unsigned char* outname, int* longlen, int* outlen, int escape,
                 int utf8, nls_table* nls)
{
    const unsigned char* ip;
    unsigned char nc;
    unsigned char* op;
    unsigned int ec;
    int k, fill;
    int charlen;

    if (utf8) {
        *outlen = utf8s_to_utf16s(name, len, UTF16_HOST_ENDIAN, (u16*)outname, FAT_MAX_NAME_LEN + 2);
        if (*outlen < 0)
            return *outlen;
        else if (*outlen > FAT_MAX_NAME_LEN)
            return -ENAMETOOLONG;

        op = &outname[*outlen * sizeof(u16)];
    } else {
        for (k = 0, ip = name, op = outname, *outlen = 0; k < len && *outlen < FAT_MAX_NAME_LEN; *outlen += 1) {
            if (escape && (*ip == ':')) {
                if (k > len - 5)
                    return -EINVAL;
                ec = 0;
                for (int d = 1; d < 5; d++) {
                    nc = ip[d];
                    ec <<= 4;
                    if (nc >= '0' && nc <= '9') {
                        ec |= nc - '0';
                        continue;
                    }
                    if (nc >= 'a' && nc <= 'f') {
                        ec |= nc - ('a' - 10);
                        continue;
                    }
                    if (nc >= 'A' && nc <= 'F') {
                        ec |= nc - ('A' - 10);
                        continue;
                    }
                    return -EINVAL;
                }
                *op++ = ec & 0xFF;
                *op++ = ec >> 8;
                ip += 5;
                k += 5;
            } else {
                charlen = nls->char2uni(ip, len - k, (u16*)op);
                if (charlen < 0)
                    return -EINVAL;
                ip += charlen;
                k += charlen;
                op += 2;
            }
        }
        if (k < len)
            return -ENAMETOOLONG;
    }

    *longlen = *outlen;
    if (*outlen % 13) {
        *op++ = 0;
        *op++ = 0;
        *outlen += 1;
        if (*outlen % 13) {
            fill = 13 - (*outlen % 13);
            for (k = 0; k < fill; k++) {
                *op++ = 0xff;
                *op++ = 0xff;
            }
            *outlen += fill;
        }
    }
    return 0;
}

int vfat_build_slots(inode* dir, const unsigned char* name, int len, int is_dir, int cluster, timespec* ts,
                     fat_lfn_slot* slots, int* nr_slots)
{
    fat_sb_info* sbi = MSDOS_SB(dir->i_sb);
    fat_options* opts = &sbi->options;
    fat_lfn_slot* ps;
    fat_dir_entry* de;
    unsigned char cksum, lcase;
    unsigned char msdos_name[MSDOS_NAME];
    u16* uname;
    __le16 time, date;
    u8 time_cs;
    int err, ulen, usize, k;
    loff_t offset;

    *nr_slots = 0;

    uname = static_cast<u16*>(static_cast<void*>(__getname()));
    if (!uname)
        return -ENOMEM;

    err = xlate_to_uni(name, len, (unsigned char*)uname, &ulen, &usize, opts->uni_xlate, opts->utf8,
                       sbi->io_charset);
    if (err)
        goto out_free;

    err = vfat_is_used_badchars(uname, ulen);
    if (err)
        goto out_free;

    err = vfat_create_shortname(dir, sbi->disk_codepage, uname, ulen, msdos_name, &lcase);
    if (err < 0)
        goto out_free;
    else if (err == 1) {
        de = reinterpret_cast<fat_dir_entry*>(slots);
        err = 0;
        goto shortname;
    }

    // The long-name slots, last part first.
    cksum = fat_checksum(msdos_name);

    *nr_slots = usize / 13;
    for (ps = slots, k = *nr_slots; k > 0; k--, ps++) {
        ps->id = (u8)k;
        ps->attr = ATTR_EXT;
        ps->reserved = 0;
        ps->alias_checksum = cksum;
        ps->start = 0;
        offset = (k - 1) * 13;
        fatwchar_to16(ps->name0_4, uname + offset, 5);
        fatwchar_to16(ps->name5_10, uname + offset + 5, 6);
        fatwchar_to16(ps->name11_12, uname + offset + 11, 2);
    }
    slots[0].id |= 0x40;
    de = reinterpret_cast<fat_dir_entry*>(ps);

shortname:
    // The short entry.
    (*nr_slots)++;
    memcpy(de->name, msdos_name, MSDOS_NAME);
    de->attr = is_dir ? ATTR_DIR : ATTR_ARCH;
    de->lcase = lcase;
    fat_time_unix2fat(sbi, ts, &time, &date, &time_cs);
    de->time = de->ctime = time;
    de->date = de->cdate = de->adate = date;
    de->ctime_cs = time_cs;
    fat_set_start(de, cluster);
    de->size = 0;
out_free:
    __putname(uname);
    return err;
}

int vfat_add_entry(inode* dir, const qstr* qname, int is_dir, int cluster, timespec* ts, fat_slot_location* sinfo)
{
    fat_lfn_slot* slots;
    unsigned int len;
    int err, nr_slots;

    len = vfat_striptail_len(qname);
    if (len == 0)
        return -ENOENT;

    slots = static_cast<fat_lfn_slot*>(kmalloc(sizeof(*slots) * MSDOS_SLOTS, GFP_NOFS));
    if (slots == nullptr)
        return -ENOMEM;

    err = vfat_build_slots(dir, qname->name, len, is_dir, cluster, ts, slots, &nr_slots);
    if (err)
        goto cleanup;

    err = fat_add_entries(dir, slots, nr_slots, sinfo);
    if (err)
        goto cleanup;

    dir->i_ctime = dir->i_mtime = dir->i_atime = *ts;
    if (fat_dir_sync(dir))
        (void)fat_sync_inode(dir);
    else
        mark_inode_dirty(dir);
cleanup:
    kfree(slots);
    return err;
}

int vfat_find(inode* dir, const qstr* qname, fat_slot_location* sinfo)
{
    unsigned int len = vfat_striptail_len(qname);
    if (len == 0)
        return -ENOENT;
    return fat_search_long(dir, qname->name, len, sinfo);
}

// A disconnected dentry that a file-handle lookup made.
bool vfat_d_anon_disconn(dentry* d) { return IS_ROOT(d) && (d->d_flags & DCACHE_DISCONNECTED); }

dentry* vfat_lookup(inode* dir, dentry* d, unsigned int)
{
    super_block* sb = dir->i_sb;
    fat_slot_location sinfo;
    inode* i;
    dentry* alias;
    int err;

    mutex_lock(&MSDOS_SB(sb)->s_lock);

    err = vfat_find(dir, &d->d_name, &sinfo);
    if (err) {
        if (err == -ENOENT) {
            i = nullptr;
            goto out;
        }
        goto error;
    }

    i = fat_build_found(d, &sinfo);
    if (IS_ERR(i)) {
        err = (int)PTR_ERR(i);
        goto error;
    }

    alias = d_find_alias(i);
    if (alias && !vfat_d_anon_disconn(alias) && !d_unhashed(alias)) {
        // The inode was looked up before by its other name (long name or
        // alias): a file's dentry moves to the name used now.
        if (!S_ISDIR(i->i_mode))
            d_move(alias, d);
        iput(i);
        mutex_unlock(&MSDOS_SB(sb)->s_lock);
        return alias;
    } else {
        dput(alias);
    }

out:
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    d->d_time = d->d_parent->d_inode->i_version;
    d = d_splice_alias(i, d);
    if (d && !IS_ERR(d))
        d->d_time = d->d_parent->d_inode->i_version;
    return d;

error:
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return (dentry*)ERR_PTR(err);
}

int vfat_create(inode* dir, dentry* d, umode_t, bool)
{
    super_block* sb = dir->i_sb;
    inode* i;
    fat_slot_location sinfo;
    timespec ts;
    int err;

    mutex_guard guard(&MSDOS_SB(sb)->s_lock);

    ts = CURRENT_TIME_SEC;
    err = vfat_add_entry(dir, &d->d_name, 0, 0, &ts, &sinfo);
    if (err)
        return err;
    dir->i_version++;

    i = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
    brelse(sinfo.bh);
    if (IS_ERR(i))
        return (int)PTR_ERR(i);
    i->i_version++;
    i->i_mtime = i->i_atime = i->i_ctime = ts;
    // The entry already holds these times.

    d->d_time = d->d_parent->d_inode->i_version;
    d_instantiate(d, i);
    return 0;
}

int vfat_rmdir(inode* dir, dentry* d)
{
    inode* i = d->d_inode;
    super_block* sb = dir->i_sb;
    fat_slot_location sinfo;
    int err;

    mutex_guard guard(&MSDOS_SB(sb)->s_lock);

    err = fat_parents_reached_through(d);
    if (!err)
        err = fat_dir_empty(i);
    if (err)
        return err;
    err = vfat_find(dir, &d->d_name, &sinfo);
    if (err)
        return err;

    err = fat_remove_name(dir, &sinfo, i);   // and releases bh
    if (err)
        return err;
    drop_nlink(dir);

    clear_nlink(i);
    i->i_mtime = i->i_atime = CURRENT_TIME_SEC;
    fat_detach(i);
    return 0;
}

int vfat_unlink(inode* dir, dentry* d)
{
    inode* i = d->d_inode;
    super_block* sb = dir->i_sb;
    fat_slot_location sinfo;
    int err;

    mutex_guard guard(&MSDOS_SB(sb)->s_lock);

    err = fat_parents_reached_through(d);
    if (!err)
        err = vfat_find(dir, &d->d_name, &sinfo);
    if (err)
        return err;

    err = fat_remove_name(dir, &sinfo, i);   // and releases bh
    if (err)
        return err;
    clear_nlink(i);
    i->i_mtime = i->i_atime = CURRENT_TIME_SEC;
    fat_detach(i);
    return 0;
}

int vfat_mkdir(inode* dir, dentry* d, umode_t)
{
    super_block* sb = dir->i_sb;
    inode* i;
    fat_slot_location sinfo;
    timespec ts;
    int err, cluster;

    mutex_guard guard(&MSDOS_SB(sb)->s_lock);

    ts = CURRENT_TIME_SEC;
    cluster = fat_alloc_new_dir(dir, &ts);
    if (cluster < 0)
        return cluster;
    err = vfat_add_entry(dir, &d->d_name, 1, cluster, &ts, &sinfo);
    if (err) {
        fat_free_clusters(dir, cluster);
        return err;
    }
    dir->i_version++;
    inc_nlink(dir);

    i = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
    brelse(sinfo.bh);
    if (IS_ERR(i))
        return (int)PTR_ERR(i);
    // The directory is complete on disk even if this fails.
    i->i_version++;
    set_nlink(i, 2);
    i->i_mtime = i->i_atime = i->i_ctime = ts;
    // The entry already holds these times.

    d->d_time = d->d_parent->d_inode->i_version;
    d_instantiate(d, i);
    return 0;
}

int vfat_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    super_block* sb = old_dir->i_sb;
    fat_slot_location old_sinfo, sinfo;
    fat_rename r = {};
    int err;

    old_sinfo.bh = sinfo.bh = nullptr;
    r.old_dir = old_dir;
    r.new_dir = new_dir;
    r.old_inode = old_dentry->d_inode;
    r.new_inode = new_dentry->d_inode;
    r.old_sinfo = &old_sinfo;
    r.sinfo = &sinfo;

    fat_moved_lock moved(r.old_inode);
    mutex_guard guard(&MSDOS_SB(sb)->s_lock);
    err = fat_parents_reached_through(old_dentry);
    if (!err && r.new_inode)
        err = fat_parents_reached_through(new_dentry);
    if (!err)
        err = vfat_find(old_dir, &old_dentry->d_name, &old_sinfo);
    if (err)
        goto out;

    r.is_dir = S_ISDIR(r.old_inode->i_mode);
    r.update_dotdot = r.is_dir && old_dir != new_dir;
    if (r.update_dotdot && fat_get_dotdot_entry(r.old_inode, &r.dotdot_bh, &r.dotdot_de)) {
        err = -EIO;
        goto out;
    }

    r.ts = CURRENT_TIME_SEC;
    if (r.new_inode) {
        if (r.is_dir) {
            err = fat_dir_empty(r.new_inode);
            if (err)
                goto out;
        }
        r.new_i_pos = MSDOS_I(r.new_inode)->i_pos;
        fat_detach(r.new_inode);
    } else {
        err = vfat_add_entry(new_dir, &new_dentry->d_name, r.is_dir, 0, &r.ts, &sinfo);
        if (err)
            goto out;
        r.new_i_pos = sinfo.i_pos;
    }
    r.old_attrs = r.new_attrs = MSDOS_I(r.old_inode)->extra_attrs;
    err = fat_rename_move(&r, __func__);

out:
    brelse(sinfo.bh);
    brelse(r.dotdot_bh);
    brelse(old_sinfo.bh);
    return err;
}

const inode_operations vfat_dir_inode_operations = {
    .lookup = vfat_lookup,
    .create = vfat_create,
    .unlink = vfat_unlink,
    .mkdir = vfat_mkdir,
    .rmdir = vfat_rmdir,
    .rename = vfat_rename,
    .setattr = fat_setattr,
    .getattr = fat_getattr,
};

void setup(super_block* sb)
{
    MSDOS_SB(sb)->dir_inode_ops = &vfat_dir_inode_operations;
    if (MSDOS_SB(sb)->options.check == 's')
        sb->s_d_op = &vfat_dentry_ops;
    else
        sb->s_d_op = &vfat_ci_dentry_ops;
}

int vfat_fill_super(super_block* sb, void* data, int silent) { return fat_fill_super(sb, data, silent, 1, setup); }

dentry* vfat_mount(file_system_type* fs_type, int flags, const char* dev_name, void* data)
{
    return mount_bdev(fs_type, flags, dev_name, data, vfat_fill_super);
}

file_system_type vfat_fs_type = {
    .name = "vfat",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = vfat_mount,
    .kill_sb = kill_block_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

}  // namespace

extern "C" int init_vfat_fs(void) { return register_filesystem(&vfat_fs_type); }

extern "C" void exit_vfat_fs(void) { unregister_filesystem(&vfat_fs_type); }
