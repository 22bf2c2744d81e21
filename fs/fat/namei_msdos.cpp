// "msdos": 8.3 names only.  Every name is formatted into the 11 stored
// bytes (upper-cased unless nocase) before it is looked up, hashed or
// compared; with dotsOK a leading dot stands for the hidden attribute.
#include <drelm/dcache.h>
#include <drelm/kernel.h>
#include <drelm/namei.h>
#include <drelm/printk.h>

#include "fat.h"

namespace {

// Characters refused in 8.3 names (the second set only under check=s).
constexpr unsigned char bad_chars[] = "*?<>|\"";
// The space is listed here because under check=s no space is taken at all. In the other modes a
// space inside a name passes, and only one at the end of the base or extension is refused.
constexpr unsigned char bad_if_strict[] = "+=,; ";

// Stops at the set's terminating zero, so a zero byte is never found in a set; never_in_a_name is
// what refuses it.
bool in_set(const unsigned char* set, unsigned char c)
{
    for (; *set; set++)
        if (*set == c)
            return true;
    return false;
}

// Refused whatever the check mode: control bytes and DEL, which no short
// name holds, and the path separators.
bool never_in_a_name(unsigned char c) { return c < ' ' || c == 0x7F || c == ':' || c == '\\'; }

// Formats a name into the 11 stored bytes, or refuses it.
int msdos_format_name(const unsigned char* name, int len, unsigned char* res, fat_options* opts)
{
    unsigned char *walk, c;
    int space;

    // The first byte is read before len is looked at, so name must have a readable byte even when
    // len is 0.
    if (name[0] == '.') {   // dotfile because . and .. already done
        if (opts->dotsOK) {
            // The dot becomes the hidden attribute.
            name++;
            // For ".foo" the rest of the code sees "foo" with len 3. A lone "." leaves len 0, so
            // the base loop does not run and space, still 1, refuses it.
            len--;
        } else {
            return -EINVAL;
        }
    }
    space = 1;   // an empty base, or one ending in a space, is refused
    c = 0;
    // Copies at most 8 base bytes and consumes the dot that ends them: "readme.txt" leaves README
    // in res, walk at res + 6, c at the dot and len at 3.
    for (walk = res; len && walk - res < 8; walk++) {
        c = *name++;
        len--;
        // Under check=r even '*' or '?' is accepted into the stored name; only never_in_a_name
        // still applies.
        if (opts->check != 'r' && in_set(bad_chars, c))
            return -EINVAL;
        if (opts->check == 's' && in_set(bad_if_strict, c))
            return -EINVAL;
        if (c >= 'A' && c <= 'Z' && opts->check == 's')
            return -EINVAL;
        if (never_in_a_name(c))
            return -EINVAL;
        // A first byte 0xE5 would read as a deleted entry: it is stored
        // as 0x05.
        if ((res == walk) && (c == 0xE5))
            c = 0x05;
        if (c == '.')
            break;
        // Holds the state of the last byte stored, not of the whole base: "a b" passes, "ab " and
        // "ab .txt" do not, as the dot breaks out before space is set again.
        space = (c == ' ');
        *walk = (!opts->nocase && c >= 'a' && c <= 'z') ? c - 32 : c;
    }
    if (space)
        return -EINVAL;
    // Under check=s a base that filled all 8 bytes must be followed at once by the dot, so
    // "longfilename.txt" is refused here instead of being cut.
    if (opts->check == 's' && len && c != '.') {
        c = *name++;
        len--;
        if (c != '.')
            return -EINVAL;
    }
    // Skips what is left of a long base: "longfilename.txt" ends up as LONGFILETXT. When no dot
    // turns up, len ends at -1, which does no harm because the extension part below, the only
    // later user of len, needs c to be a dot.
    while (c != '.' && len--)
        c = *name++;
    if (c == '.') {
        // The extension has to start at byte 8 whatever the length of the base: "a.b" becomes A,
        // seven spaces, B and two spaces.
        while (walk - res < 8)
            *walk++ = ' ';
        // Takes three extension bytes at most. Outside check=s the rest is dropped, so "a.html"
        // and "a.htm" are one stored name.
        while (len > 0 && walk - res < MSDOS_NAME) {
            c = *name++;
            len--;
            if (opts->check != 'r' && in_set(bad_chars, c))
                return -EINVAL;
            if (opts->check == 's' && in_set(bad_if_strict, c))
                return -EINVAL;
            if (never_in_a_name(c))
                return -EINVAL;
            // A second dot ends the extension: "a.b.c" is stored as "a.b" is, unless check=s
            // refuses it.
            if (c == '.') {
                if (opts->check == 's')
                    return -EINVAL;
                break;
            }
            if (c >= 'A' && c <= 'Z' && opts->check == 's')
                return -EINVAL;
            space = c == ' ';
            if (!opts->nocase && c >= 'a' && c <= 'z')
                *walk++ = c - 32;
            else
                *walk++ = c;
        }
        // After an accepted base space is 0, so "foo." passes with a blank extension, while "foo.a
        // " is refused.
        if (space)
            return -EINVAL;
        if (opts->check == 's' && len)
            return -EINVAL;
    }
    // Without a dot this fills both the rest of the base and the whole extension: "foo" becomes
    // FOO and eight spaces. The result is always 11 bytes with no terminator, so it must be
    // compared by length.
    while (walk - res < MSDOS_NAME)
        *walk++ = ' ';

    return 0;
}

// Finds the entry of a name as the user gave it.
int msdos_find(inode* dir, const unsigned char* name, int len, fat_slot_location* sinfo)
{
    fat_sb_info* sbi = MSDOS_SB(dir->i_sb);
    unsigned char msdos_name[MSDOS_NAME];
    int err;

    // A name that cannot be stored cannot exist, so a lookup of it reports "not found" and not
    // "invalid".
    err = msdos_format_name(name, len, msdos_name, &sbi->options);
    if (err)
        return -ENOENT;

    err = fat_scan(dir, msdos_name, sinfo);
    // The scan matched the 11 bytes only, which are the same for "foo" and ".foo". The hidden
    // attribute must agree with the way the name was typed, or the entry is not the one asked for.
    if (!err && sbi->options.dotsOK) {
        if (name[0] == '.') {
            if (!(sinfo->de->attr & ATTR_HIDDEN))
                err = -ENOENT;
        } else {
            if (sinfo->de->attr & ATTR_HIDDEN)
                err = -ENOENT;
        }
        // On success the caller holds sinfo->bh and must release it; on this failure it is
        // released here, after the last look at sinfo->de, and cleared so that it is not released
        // twice.
        if (err) {
            brelse(sinfo->bh);
            sinfo->bh = nullptr;
        }
    }
    return err;
}

// The dentry hash of the formatted name; a name that cannot be formatted
// keeps the default hash and is refused by the directory operations.
int msdos_hash(const dentry* d, const inode*, qstr* q)
{
    fat_options* options = &MSDOS_SB(d->d_sb)->options;
    unsigned char msdos_name[MSDOS_NAME];
    // Names that msdos_cmp calls equal must hash alike, or the dentry cache would miss them: with
    // nocase off, "Foo.txt" and "foo.TXT" both hash as FOO, five spaces and TXT.
    int error = msdos_format_name(q->name, q->len, msdos_name, options);
    if (!error)
        q->hash = full_name_hash(msdos_name, MSDOS_NAME);
    return 0;
}

// Formatted names compared; raw names when either cannot be formatted.
int msdos_cmp(const dentry* parent, const inode*, const dentry*, const inode*, unsigned int len, const char* str,
              const qstr* name)
{
    fat_options* options = &MSDOS_SB(parent->d_sb)->options;
    unsigned char a_msdos_name[MSDOS_NAME], b_msdos_name[MSDOS_NAME];
    int error;

    // With dotsOK ".foo" and "foo" format alike but are two entries: the
    // leading dot stands for the hidden attribute.
    if (options->dotsOK && len && name->len && ((str[0] == '.') != (name->name[0] == '.')))
        return 1;
    // Zero means equal, as the dentry cache expects of d_compare.
    error = msdos_format_name(name->name, name->len, a_msdos_name, options);
    if (error)
        goto old_compare;
    error = msdos_format_name((const unsigned char*)str, len, b_msdos_name, options);
    if (error)
        goto old_compare;
    error = memcmp(a_msdos_name, b_msdos_name, MSDOS_NAME);
    return error;

old_compare:
    // Names of different length are unequal without a look at their bytes. The raw comparison
    // suits the default hash that msdos_hash leaves on a name it cannot format.
    error = 1;
    if (name->len == len)
        error = memcmp(name->name, str, len);
    return error;
}

constexpr dentry_operations msdos_dentry_operations = {
    .d_hash = msdos_hash,
    .d_compare = msdos_cmp,
};

// The inode of a name, or a negative dentry.
dentry* msdos_lookup(inode* dir, dentry* d, unsigned int)
{
    super_block* sb = dir->i_sb;
    fat_slot_location sinfo;
    inode* i;
    int err;

    // Held over both the search and the building of the inode, so that the entry found cannot be
    // changed by the operations here that take the same lock.
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    err = msdos_find(dir, d->d_name.name, d->d_name.len, &sinfo);
    switch (err) {
    // A missing name is no failure of the lookup: the null inode makes the dentry negative. Other
    // errors travel as an error pointer through the same d_splice_alias call.
    case -ENOENT:
        i = nullptr;
        break;
    case 0:
        i = fat_build_found(d, &sinfo);
        break;
    default:
        i = (inode*)ERR_PTR(err);
    }
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return d_splice_alias(i, d);
}

// Creates a directory entry (name is already formatted).
int msdos_add_entry(inode* dir, const unsigned char* name, int is_dir, int is_hid, int cluster, timespec* ts,
                    fat_slot_location* sinfo)
{
    fat_sb_info* sbi = MSDOS_SB(dir->i_sb);
    fat_dir_entry de;
    __le16 time, date;
    int err;

    memcpy(de.name, name, MSDOS_NAME);
    de.attr = is_dir ? ATTR_DIR : ATTR_ARCH;
    if (is_hid)
        de.attr |= ATTR_HIDDEN;
    de.lcase = 0;
    // The time word counts in steps of two seconds, so 31 seconds are stored as 15 and read back
    // as 30. The null argument asks for no hundredths.
    fat_time_unix2fat(sbi, ts, &time, &date, nullptr);
    de.cdate = de.adate = 0;
    de.ctime = 0;
    de.ctime_cs = 0;
    de.time = time;
    de.date = date;
    fat_set_start(&de, cluster);
    de.size = 0;

    // An 8.3 name needs a single slot. On success sinfo holds the entry and its buffer, which the
    // caller must release.
    err = fat_add_entries(dir, &de, 1, sinfo);
    if (err)
        return err;

    dir->i_ctime = dir->i_mtime = *ts;
    // The result of the sync is dropped because the entry is already in place: msdos_mkdir answers
    // an error from here by freeing the cluster that the entry would still name.
    if (fat_dir_sync(dir))
        (void)fat_sync_inode(dir);
    else
        mark_inode_dirty(dir);
    return 0;
}

int msdos_create(inode* dir, dentry* d, umode_t, bool)
{
    super_block* sb = dir->i_sb;
    inode* i = nullptr;
    fat_slot_location sinfo;
    timespec ts;
    unsigned char msdos_name[MSDOS_NAME];
    int err, is_hid;

    {
        mutex_guard guard(&MSDOS_SB(sb)->s_lock);

        err = msdos_format_name(d->d_name.name, d->d_name.len, msdos_name, &MSDOS_SB(sb)->options);
        if (err)
            return err;
        // With dotsOK ".foo" is formatted as FOO, so the stored name no longer shows the dot and
        // the attribute has to carry it.
        is_hid = (d->d_name.name[0] == '.') && (msdos_name[0] != '.');
        // "foo" and ".foo" are the same stored name.
        if (!fat_scan(dir, msdos_name, &sinfo)) {
            brelse(sinfo.bh);
            return -EINVAL;
        }

        ts = CURRENT_TIME_SEC;
        err = msdos_add_entry(dir, msdos_name, 0, is_hid, 0, &ts, &sinfo);
        if (err)
            return err;
        // sinfo.de is the entry found through sinfo.bh, so the buffer is released only after the
        // inode has been built from it.
        i = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
        brelse(sinfo.bh);
        if (IS_ERR(i))
            return (int)PTR_ERR(i);
        // The inode takes the full seconds of ts, where the entry can hold even seconds only.
        i->i_mtime = i->i_atime = i->i_ctime = ts;
        // The entry already holds these times.

        d_instantiate(d, i);
    }
    // Runs after the guard's block has ended, so s_lock is not held during the flush. Its result
    // is not passed on: the name exists by now.
    fat_flush_inodes(sb, dir, i);
    return 0;
}

int msdos_rmdir(inode* dir, dentry* d)
{
    super_block* sb = dir->i_sb;
    inode* i = d->d_inode;
    fat_slot_location sinfo;
    int err;

    {
        mutex_guard guard(&MSDOS_SB(sb)->s_lock);
        err = fat_parents_reached_through(d);
        if (!err)
            err = fat_dir_empty(i);
        if (err)
            return err;
        err = msdos_find(dir, d->d_name.name, d->d_name.len, &sinfo);
        if (err)
            return err;

        err = fat_remove_name(dir, &sinfo, i);   // and releases bh
        if (err)
            return err;
        // The parent loses the link that the removed directory's ".." stood for; msdos_mkdir added
        // it with inc_nlink.
        drop_nlink(dir);

        // Takes away both links of the directory at once. on_dir_list tests this count, so failed
        // blocks on a removed directory's list are no longer kept on its account.
        clear_nlink(i);
        i->i_ctime = CURRENT_TIME_SEC;
        fat_detach(i);
    }
    fat_flush_inodes(sb, dir, i);
    return 0;
}

int msdos_mkdir(inode* dir, dentry* d, umode_t)
{
    super_block* sb = dir->i_sb;
    fat_slot_location sinfo;
    inode* i;
    unsigned char msdos_name[MSDOS_NAME];
    timespec ts;
    int err, is_hid, cluster;

    {
        mutex_guard guard(&MSDOS_SB(sb)->s_lock);

        err = msdos_format_name(d->d_name.name, d->d_name.len, msdos_name, &MSDOS_SB(sb)->options);
        if (err)
            return err;
        is_hid = (d->d_name.name[0] == '.') && (msdos_name[0] != '.');
        // "foo" and ".foo" are the same stored name.
        if (!fat_scan(dir, msdos_name, &sinfo)) {
            brelse(sinfo.bh);
            return -EINVAL;
        }

        ts = CURRENT_TIME_SEC;
        // The cluster is allocated before the entry that will name it; a negative value is an
        // error code, not a cluster.
        cluster = fat_alloc_new_dir(dir, &ts);
        if (cluster < 0)
            return cluster;
        err = msdos_add_entry(dir, msdos_name, 1, is_hid, cluster, &ts, &sinfo);
        if (err) {
            // No entry names the new cluster yet, so without this it would stay taken with no
            // owner.
            fat_free_clusters(dir, cluster);
            return err;
        }
        inc_nlink(dir);

        i = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
        brelse(sinfo.bh);
        if (IS_ERR(i))
            return (int)PTR_ERR(i);
        // The directory is complete on disk even if this fails.

        set_nlink(i, 2);
        i->i_mtime = i->i_atime = i->i_ctime = ts;
        // The entry already holds these times.

        d_instantiate(d, i);
    }
    fat_flush_inodes(sb, dir, i);
    return 0;
}

int msdos_unlink(inode* dir, dentry* d)
{
    inode* i = d->d_inode;
    super_block* sb = i->i_sb;
    fat_slot_location sinfo;
    int err;

    {
        mutex_guard guard(&MSDOS_SB(sb)->s_lock);
        err = fat_parents_reached_through(d);
        if (!err)
            err = msdos_find(dir, d->d_name.name, d->d_name.len, &sinfo);
        if (err)
            return err;

        err = fat_remove_name(dir, &sinfo, i);   // and releases bh
        if (err)
            return err;
        // The entry was the file's one name, so the count goes straight to zero.
        clear_nlink(i);
        i->i_ctime = CURRENT_TIME_SEC;
        fat_detach(i);
    }
    fat_flush_inodes(sb, dir, i);
    return 0;
}

// Expects s_lock held and both names formatted. It ends in one of three ways: the hidden bit of
// the same entry changes, an existing target's slot is taken over, or a new entry is added; the
// last two finish in fat_rename_move.
int do_msdos_rename(inode* old_dir, unsigned char* old_name, dentry* old_dentry, inode* new_dir,
                    unsigned char* new_name, dentry* new_dentry, int is_hid)
{
    fat_slot_location old_sinfo, sinfo;
    fat_rename r = {};
    int err, hidden_attrs;

    // Every exit goes through out, which releases all three buffers. Those not yet obtained must
    // be null, which brelse ignores; dotdot_bh is null from the initializer of r.
    old_sinfo.bh = sinfo.bh = nullptr;
    r.old_dir = old_dir;
    r.new_dir = new_dir;
    r.old_inode = old_dentry->d_inode;
    r.new_inode = new_dentry->d_inode;
    r.old_sinfo = &old_sinfo;
    r.sinfo = &sinfo;

    err = fat_scan(old_dir, old_name, &old_sinfo);
    // The dentry says the source exists, so a scan that does not find it is reported as an I/O
    // error and not as a missing name.
    if (err) {
        err = -EIO;
        goto out;
    }

    r.is_dir = S_ISDIR(r.old_inode->i_mode);
    // ".." names the parent directory, so it changes only when a directory moves to another
    // parent.
    r.update_dotdot = r.is_dir && old_dir != new_dir;
    if (r.update_dotdot && fat_get_dotdot_entry(r.old_inode, &r.dotdot_bh, &r.dotdot_de)) {
        err = -EIO;
        goto out;
    }

    r.old_attrs = MSDOS_I(r.old_inode)->extra_attrs;
    // The new name alone decides the hidden bit: "foo" to ".foo" sets it, ".foo" to "bar" clears
    // it, and the other attributes are carried over.
    hidden_attrs = is_hid ? r.old_attrs | ATTR_HIDDEN : r.old_attrs & ~ATTR_HIDDEN;
    err = fat_scan(new_dir, new_name, &sinfo);
    if (!err && !r.new_inode) {
        // "foo" -> ".foo": the same entry, only the hidden bit changes.
        if (sinfo.de != old_sinfo.de) {
            err = -EINVAL;
            goto out;
        }
        MSDOS_I(r.old_inode)->extra_attrs = hidden_attrs;
        if (fat_dir_sync(old_dir)) {
            err = fat_sync_inode(r.old_inode);
            if (err) {
                // The rename is reported as failed, so memory must go back to the old attributes,
                // or a later write of the inode would still hide or show the file.
                MSDOS_I(r.old_inode)->extra_attrs = r.old_attrs;
                goto out;
            }
        } else {
            mark_inode_dirty(r.old_inode);
        }
        old_dir->i_version++;
        old_dir->i_ctime = old_dir->i_mtime = CURRENT_TIME_SEC;
        if (fat_dir_sync(old_dir))
            (void)fat_sync_inode(old_dir);
        else
            mark_inode_dirty(old_dir);
        goto out;
    }

    r.ts = CURRENT_TIME_SEC;
    // A target with an inode must also have been found by the scan; when it was not, the scan's
    // error is returned before anything is changed.
    if (r.new_inode) {
        if (err)
            goto out;
        if (r.is_dir) {
            err = fat_dir_empty(r.new_inode);
            if (err)
                goto out;
        }
        // The moved inode will use the replaced entry's slot, so the position is read while the
        // target inode is still attached.
        r.new_i_pos = MSDOS_I(r.new_inode)->i_pos;
        fat_detach(r.new_inode);
    } else {
        // The entry goes in with start cluster 0 and size 0; the data still belongs to the old
        // entry until the move below.
        err = msdos_add_entry(new_dir, new_name, r.is_dir, is_hid, 0, &r.ts, &sinfo);
        if (err)
            goto out;
        r.new_i_pos = sinfo.i_pos;
    }
    r.new_attrs = hidden_attrs;
    err = fat_rename_move(&r, __func__);

out:
    brelse(sinfo.bh);
    brelse(r.dotdot_bh);
    brelse(old_sinfo.bh);
    return err;
}

// Rename: both names formatted, then the move under s_lock.
int msdos_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    super_block* sb = old_dir->i_sb;
    unsigned char old_msdos_name[MSDOS_NAME], new_msdos_name[MSDOS_NAME];
    int err, is_hid;

    {
        // Taken before s_lock and, as the later guard is destroyed first, released after it.
        fat_moved_lock moved(old_dentry->d_inode);
        mutex_guard guard(&MSDOS_SB(sb)->s_lock);

        // Both names are formatted before anything is touched, so a refused new name leaves the
        // old entry as it was.
        err = msdos_format_name(old_dentry->d_name.name, old_dentry->d_name.len, old_msdos_name,
                                &MSDOS_SB(old_dir->i_sb)->options);
        if (err)
            return err;
        err = msdos_format_name(new_dentry->d_name.name, new_dentry->d_name.len, new_msdos_name,
                                &MSDOS_SB(new_dir->i_sb)->options);
        if (err)
            return err;

        is_hid = (new_dentry->d_name.name[0] == '.') && (new_msdos_name[0] != '.');

        err = fat_parents_reached_through(old_dentry);
        // A negative target has no inode to check.
        if (!err && new_dentry->d_inode)
            err = fat_parents_reached_through(new_dentry);
        if (err)
            return err;
        err = do_msdos_rename(old_dir, old_msdos_name, old_dentry, new_dir, new_msdos_name, new_dentry, is_hid);
    }
    // The flush waits until both locks are released. Here, unlike in the other operations, its
    // error becomes the result, although the move has been done.
    if (!err)
        err = fat_flush_inodes(sb, old_dir, new_dir);
    return err;
}

const inode_operations msdos_dir_inode_operations = {
    .lookup = msdos_lookup,
    .create = msdos_create,
    .unlink = msdos_unlink,
    .mkdir = msdos_mkdir,
    .rmdir = msdos_rmdir,
    .rename = msdos_rename,
    .setattr = fat_setattr,
    .getattr = fat_getattr,
};

// Handed to fat_fill_super as a callback, which is how the shared mount code gets the 8.3 rules.
// The dentry operations must be the volume's before names are cached, or those would be hashed and
// compared raw. Access times are off; msdos_add_entry stores an access date of 0.
void setup(super_block* sb)
{
    MSDOS_SB(sb)->dir_inode_ops = &msdos_dir_inode_operations;
    sb->s_d_op = &msdos_dentry_operations;
    sb->s_flags |= MS_NOATIME;
}

int msdos_fill_super(super_block* sb, void* data, int silent) { return fat_fill_super(sb, data, silent, 0, setup); }

dentry* msdos_mount(file_system_type* fs_type, int flags, const char* dev_name, void* data)
{
    return mount_bdev(fs_type, flags, dev_name, data, msdos_fill_super);
}

// kill_block_super is the counterpart of the mount_bdev call in msdos_mount; the two must stay
// paired, since the volume sits on a block device.
file_system_type msdos_fs_type = {
    .name = "msdos",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = msdos_mount,
    .kill_sb = kill_block_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

}  // namespace

// Registration fails when the name "msdos" is already taken, and that error becomes the result of
// the init call.
extern "C" int init_msdos_fs(void) { return register_filesystem(&msdos_fs_type); }

extern "C" void exit_msdos_fs(void) { unregister_filesystem(&msdos_fs_type); }
