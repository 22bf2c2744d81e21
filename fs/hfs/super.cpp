// HFS volumes: the filesystem type, mount options, mounting, the delayed
// write-back of the master directory block, statistics, remount, inode
// memory and registration.
#include "hfs_fs.h"
#include <drelm/blkdev.h>
#include <drelm/cred.h>
#include <drelm/disk_fs.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kdev_t.h>
#include <drelm/pagemap.h>
#include <drelm/parser.h>
#include <drelm/rcupdate.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/statfs.h>

namespace {

kmem_cache* hfs_inode_cachep;

constexpr __be32 HFS_DEF_CR_TYPE = 0x3F3F3F3F;  // "????"

void flush_mdb(work_struct* work)
{
    hfs_volume_info* sbi = container_of(to_delayed_work(work), hfs_volume_info, mdb_work);
    {
        // Cleared before the commit, not after: a change marked while the commit runs then queues
        // another pass, where a later clear could leave it with none pending.
        spin_lock_guard g(&sbi->work_lock);
        sbi->work_queued = 0;
    }
    // The commit has reported its failures to the volume's descriptors.
    int err = hfs_commit(sbi->sb);
    if (err)
        pr_err("hfs: delayed sync fs err %d\n", err);
}

}  // namespace

void hfs_mark_mdb_dirty(super_block* sb)
{
    if (sb->s_flags & MS_RDONLY)
        return;
    hfs_volume_info* sbi = HFS_SB(sb);
    spin_lock_guard g(&sbi->work_lock);
    // At most one pass is queued, and later calls do not push it back, so steady changes cannot
    // postpone the commit for ever. The interval is in hundredths of a second: 500 gives 5000 ms.
    if (!sbi->work_queued) {
        queue_delayed_work(system_long_wq, &sbi->mdb_work, msecs_to_jiffies(dirty_writeback_interval * 10));
        sbi->work_queued = 1;
    }
}

namespace {

// The waiting pass commits: the trees, the bitmap and the master directory
// block reach the disk, and syncfs hears of a failure to write them; the
// commit has recorded it for the volume's other descriptors, which hear
// of it at their fsync.
int hfs_sync_fs(super_block* sb, int wait) { return wait ? hfs_commit(sb) : 0; }

// The last commit marks the volume unmounted cleanly and flushes; when it
// fails, nobody is left to hear it but the log, and the disk may still
// have the volume in use, for the next mount to say so.
void hfs_put_super(super_block* sb)
{
    // Waits for a running flush_mdb as well as dropping a queued one, since hfs_mdb_put frees the
    // structure it works on. The commit in turn must precede hfs_mdb_put, which releases the
    // trees, the bitmap and the buffers.
    cancel_delayed_work_sync(&HFS_SB(sb)->mdb_work);
    int err = hfs_commit(sb, true, true);
    if (err)
        pr_err("hfs: writes failed at unmount (error %d): the disk may hold the volume marked in use\n", err);
    hfs_mdb_put(sb);
}

int hfs_statfs(dentry* d, statfs_result* buf)
{
    super_block* sb = d->d_sb;
    hfs_volume_info* hsb = HFS_SB(sb);
    u64 id = new_encode_dev(sb->s_bdev->bd_dev);
    buf->sf_type = HFS_SUPER_MAGIC;
    buf->sf_bsize = (s32)sb->s_blocksize;
    // Allocation blocks are scaled to device blocks: 1000 of them with fs_div 3 are reported as
    // 3000. The cast makes the product 64 bits wide.
    buf->sf_blocks = (u64)hsb->fs_ablocks * hsb->fs_div;
    u64 free_blocks;
    {
        // Blocks freed since the last commit, and the trees' spare copies,
        // are free to the user: a write that needs them commits first.
        mutex_guard g(&hsb->bitmap_lock);
        free_blocks = (u64)hsb->free_ablocks + hsb->pending_blocks;
    }
    free_blocks += hfs_spare_blocks(sb);
    buf->sf_bfree = free_blocks * hsb->fs_div;
    buf->sf_bavail = buf->sf_bfree;
    // HFS has no fixed table of inodes to count, so allocation block counts stand in here,
    // unscaled.
    buf->sf_files = hsb->fs_ablocks;
    buf->sf_ffree = hsb->free_ablocks;
    buf->sf_fsid[0] = (s32)(u32)id;
    buf->sf_fsid[1] = (s32)(u32)(id >> 32);
    buf->sf_namelen = HFS_NAMELEN;
    return 0;
}

// A remount that cannot be made writable still returns 0: MS_RDONLY is set again in both *flags
// and s_flags, and the log says why. The option string is ignored, so options other than the
// read-only state keep their values from the mount.
int hfs_remount(super_block* sb, int* flags, char*)
{
    *flags |= MS_NODIRATIME;
    if ((*flags & MS_RDONLY) == (int)(sb->s_flags & MS_RDONLY))
        return 0;
    // Writing ends here as at an unmount: a volume left marked in use
    // would read as unclean after the unmount that follows, and no later
    // mount could write it.
    if (*flags & MS_RDONLY) {
        int err = hfs_commit(sb, true, true);
        if (err) {
            // Read-only all the same; a later remount read-write finds the
            // volume as the disk may have it, in use, and refuses.
            pr_err("hfs: writes failed going read-only (error %d): the volume stays marked in use\n", err);
            hfs_mdb_set_in_use(sb, true);
        }
        return 0;
    }
    // The same three tests as in hfs_mdb_get, in the same order; a new reason to refuse writing
    // belongs in both places.
    u16 attrib = be16_to_cpu(HFS_SB(sb)->mdb->drAtrb);
    if (!(attrib & HFS_SB_ATTRIB_UNMNT)) {
        pr_warn("hfs: filesystem was not cleanly unmounted, running fsck.hfs is recommended.  leaving read-only.\n");
        sb->s_flags |= MS_RDONLY;
        *flags |= MS_RDONLY;
    } else if (attrib & HFS_SB_ATTRIB_SLOCK) {
        pr_warn("hfs: filesystem is marked locked, leaving read-only.\n");
        sb->s_flags |= MS_RDONLY;
        *flags |= MS_RDONLY;
    } else if (const char* tree = hfs_damaged_tree(sb)) {
        pr_warn("hfs: the %s B*Tree is damaged, running fsck.hfs is recommended.  leaving read-only.\n", tree);
        sb->s_flags |= MS_RDONLY;
        *flags |= MS_RDONLY;
    } else {
        // In use from now on, as after a read-write mount, so that a crash
        // before the next unmount shows; writable already for that commit.
        sb->s_flags &= ~MS_RDONLY;
        hfs_mdb_set_in_use(sb, true);
        int err = hfs_commit(sb);
        if (err) {
            pr_warn("hfs: unable to mark the volume in use (error %d), leaving read-only.\n", err);
            // Undoes the mark in memory; otherwise the missing unmounted bit would make the next
            // read-write remount refuse at the first test.
            hfs_mdb_set_in_use(sb, false);
            sb->s_flags |= MS_RDONLY;
            *flags |= MS_RDONLY;
        }
    }
    return 0;
}

// uid and gid are always printed, the others only when they differ from the defaults of
// parse_options. The type and creator codes are four bytes with no terminator, hence the precision
// of 4.
int hfs_show_options(seq_file* seq, dentry* root)
{
    hfs_volume_info* sbi = HFS_SB(root->d_sb);
    if (sbi->s_creator != HFS_DEF_CR_TYPE)
        seq_printf(seq, ",creator=%.4s", reinterpret_cast<const char*>(&sbi->s_creator));
    if (sbi->s_type != HFS_DEF_CR_TYPE)
        seq_printf(seq, ",type=%.4s", reinterpret_cast<const char*>(&sbi->s_type));
    seq_printf(seq, ",uid=%u,gid=%u", sbi->s_uid, sbi->s_gid);
    if (sbi->s_file_umask != 0133)
        seq_printf(seq, ",file_umask=%o", sbi->s_file_umask);
    if (sbi->s_dir_umask != 0022)
        seq_printf(seq, ",dir_umask=%o", sbi->s_dir_umask);
    if (sbi->part >= 0)
        seq_printf(seq, ",part=%u", sbi->part);
    if (sbi->session >= 0)
        seq_printf(seq, ",session=%u", sbi->session);
    if (sbi->nls_disk)
        seq_printf(seq, ",codepage=%s", sbi->nls_disk->charset);
    if (sbi->nls_io)
        seq_printf(seq, ",iocharset=%s", sbi->nls_io->charset);
    if (sbi->s_quiet)
        seq_puts(seq, ",quiet");
    return 0;
}

// Runs after an RCU grace period, so that lockless path lookups still holding the inode pointer do
// not read freed memory. What goes back to the cache is the enclosing hfs_inode_data, not the
// inode inside it.
void hfs_i_callback(rcu_head* head)
{
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(hfs_inode_cachep, HFS_I(i));
}

// The VFS sees just the inode embedded in hfs_inode_data. The other fields are not set here and
// may hold values from an earlier use, so whoever fills the inode must set them.
inode* hfs_alloc_inode(super_block*)
{
    hfs_inode_data* i = static_cast<hfs_inode_data*>(kmem_cache_alloc(hfs_inode_cachep, GFP_KERNEL));
    return i ? &i->vfs_inode : nullptr;
}

void hfs_destroy_inode(inode* i) { call_rcu(&i->i_rcu, hfs_i_callback); }

// The slab allocator runs this when it builds an object, not at each allocation, so an inode has
// to go back to the cache in the state inode_init_once leaves.
void hfs_init_once(void* p) { inode_init_once(&static_cast<hfs_inode_data*>(p)->vfs_inode); }

static bool hfs_error_key(inode* i, u64* key)
{
    *key = fork_error_key(i->i_ino, HFS_IS_RSRC(i));
    return true;
}

const super_operations hfs_super_operations = {
    .alloc_inode = hfs_alloc_inode,
    .destroy_inode = hfs_destroy_inode,
    .write_inode = hfs_write_inode,
    .evict_inode = hfs_evict_inode,
    .put_super = hfs_put_super,
    .sync_fs = hfs_sync_fs,
    .statfs = hfs_statfs,
    .remount_fs = hfs_remount,
    .show_options = hfs_show_options,
    .error_key = hfs_error_key,
};

enum {
    opt_uid,
    opt_gid,
    opt_umask,
    opt_file_umask,
    opt_dir_umask,
    opt_part,
    opt_session,
    opt_type,
    opt_creator,
    opt_quiet,
    opt_codepage,
    opt_iocharset,
    opt_err,
};

// Tried in order, with the null pattern last because it matches whatever is left; parse_options
// turns opt_err into a failed mount.
constexpr match_pattern tokens[] = {
    {opt_uid, "uid=%u"},
    {opt_gid, "gid=%u"},
    {opt_umask, "umask=%o"},
    {opt_file_umask, "file_umask=%o"},
    {opt_dir_umask, "dir_umask=%o"},
    {opt_part, "part=%u"},
    {opt_session, "session=%u"},
    {opt_type, "type=%s"},
    {opt_creator, "creator=%s"},
    {opt_quiet, "quiet"},
    {opt_codepage, "codepage=%s"},
    {opt_iocharset, "iocharset=%s"},
    {opt_err, nullptr},
};

// The bytes are copied as typed, which already is big-endian order: type=TEXT is stored as 54 45
// 58 54. Shorter or longer values are refused, not padded or cut.
bool match_fourchar(match_substring* arg, __be32* result)
{
    if (arg->to - arg->from != 4)
        return false;
    memcpy(result, arg->from, 4);
    return true;
}

// Loads the character set named by arg into *table: false (with a message)
// when one is already chosen or it cannot be loaded.
bool load_charset(match_substring* arg, nls_table** table, const char* what)
{
    // Giving codepage twice therefore fails the mount. A loaded table belongs to hfs_volume_info
    // and is unloaded by hfs_mdb_put, also when a later option turns out bad.
    if (*table) {
        pr_err("hfs: unable to change %s\n", what);
        return false;
    }
    char* name = match_strdup(arg);
    if (name)
        *table = load_nls(name);
    if (!*table) {
        pr_err("hfs: unable to load %s \"%s\"\n", what, name ? name : "");
        kfree(name);
        return false;
    }
    kfree(name);
    return true;
}

// Defaults are set first, so a mount without options is complete at the early return. A part or
// session of -1 means that none was chosen, which hfs_part_find and hfs_get_last_session test for.
bool parse_options(char* options, hfs_volume_info* hsb)
{
    hsb->s_uid = current_uid();
    hsb->s_gid = current_gid();
    hsb->s_file_umask = 0133;
    hsb->s_dir_umask = 0022;
    hsb->s_type = hsb->s_creator = HFS_DEF_CR_TYPE;
    hsb->s_quiet = 0;
    hsb->part = -1;
    hsb->session = -1;
    if (!options)
        return true;

    char* p;
    int tmp;
    // Options apply from left to right and a later one wins: umask=027,file_umask=0133 leaves 0133
    // for files and 027 for directories, while the reverse order leaves 027 for both. strsep cuts
    // the caller's string in place and yields empty pieces for doubled commas, which are skipped.
    while ((p = strsep(&options, ",")) != nullptr) {
        if (!*p)
            continue;
        match_substring args[MAX_OPT_ARGS];
        switch (match_token(p, tokens, args)) {
        case opt_uid:
            if (match_int(&args[0], &tmp)) {
                pr_err("hfs: uid requires an argument\n");
                return false;
            }
            if ((uid_t)tmp == INVALID_UID) {
                pr_err("hfs: invalid uid %d\n", tmp);
                return false;
            }
            hsb->s_uid = (uid_t)tmp;
            break;
        case opt_gid:
            if (match_int(&args[0], &tmp)) {
                pr_err("hfs: gid requires an argument\n");
                return false;
            }
            if ((gid_t)tmp == (gid_t)-1) {
                pr_err("hfs: invalid gid %d\n", tmp);
                return false;
            }
            hsb->s_gid = (gid_t)tmp;
            break;
        case opt_umask:
            if (match_octal(&args[0], &tmp)) {
                pr_err("hfs: umask requires a value\n");
                return false;
            }
            hsb->s_file_umask = hsb->s_dir_umask = (umode_t)tmp;
            break;
        case opt_file_umask:
            if (match_octal(&args[0], &tmp)) {
                pr_err("hfs: file_umask requires a value\n");
                return false;
            }
            hsb->s_file_umask = (umode_t)tmp;
            break;
        case opt_dir_umask:
            if (match_octal(&args[0], &tmp)) {
                pr_err("hfs: dir_umask requires a value\n");
                return false;
            }
            hsb->s_dir_umask = (umode_t)tmp;
            break;
        case opt_part:
            if (match_int(&args[0], &hsb->part)) {
                pr_err("hfs: part requires an argument\n");
                return false;
            }
            break;
        case opt_session:
            if (match_int(&args[0], &hsb->session)) {
                pr_err("hfs: session requires an argument\n");
                return false;
            }
            break;
        case opt_type:
            if (!match_fourchar(&args[0], &hsb->s_type)) {
                pr_err("hfs: type requires a 4 character value\n");
                return false;
            }
            break;
        case opt_creator:
            if (!match_fourchar(&args[0], &hsb->s_creator)) {
                pr_err("hfs: creator requires a 4 character value\n");
                return false;
            }
            break;
        case opt_quiet:
            hsb->s_quiet = 1;
            break;
        case opt_codepage:
            if (!load_charset(&args[0], &hsb->nls_disk, "codepage"))
                return false;
            break;
        case opt_iocharset:
            if (!load_charset(&args[0], &hsb->nls_io, "iocharset"))
                return false;
            break;
        default:
            return false;
        }
    }
    // codepage alone brings in the default table for the other side, so nls_disk is not left set
    // without a try at nls_io. iocharset alone leaves nls_disk null.
    if (hsb->nls_disk && !hsb->nls_io)
        hsb->nls_io = load_nls_default();
    hsb->s_dir_umask &= 0777;
    // Drops the owner's write bit from the file mask only: umask=0222 ends as 0022 for files and
    // 0222 for directories.
    hsb->s_file_umask &= 0577;
    return true;
}

int hfs_fill_super(super_block* sb, void* data, int silent)
{
    hfs_volume_info* sbi = static_cast<hfs_volume_info*>(kzalloc(sizeof(hfs_volume_info), GFP_KERNEL));
    if (!sbi)
        return -ENOMEM;
    sbi->sb = sb;
    sb->s_fs_info = sbi;
    spin_lock_init(&sbi->work_lock);
    spin_lock_init(&sbi->counter_lock);
    // The work has to be initialised before the first use of fail below, which cancels it.
    INIT_DELAYED_WORK(&sbi->mdb_work, flush_mdb);

    // s_root is still null on the paths that use this, so the VFS does not call hfs_put_super for
    // them, and hfs_volume_info has to be freed here.
    auto fail = [&](int err) {
        cancel_delayed_work_sync(&sbi->mdb_work);
        hfs_mdb_put(sb);
        return err;
    };
    if (!parse_options(static_cast<char*>(data), sbi)) {
        pr_err("hfs: unable to parse mount options.\n");
        return fail(-EINVAL);
    }
    sb->s_op = &hfs_super_operations;
    sb->s_flags |= MS_NODIRATIME;
    mutex_init(&sbi->bitmap_lock);
    mutex_init(&sbi->commit_mutex);

    // Whatever error hfs_mdb_get returned, the mount reports -EINVAL. silent, set while the kernel
    // tries filesystem types in turn, suppresses this message but not those of hfs_mdb_get.
    if (hfs_mdb_get(sb)) {
        if (!silent)
            pr_warn("hfs: can't find a HFS filesystem on dev %s.\n", sb->s_id);
        return fail(-EINVAL);
    }

    hfs_cat_rec rec;
    hfs_cat_key key;
    int res;
    {
        hfs_find_guard fd(sbi->cat_tree);
        res = fd.error();
        if (!res) {
            // The root directory is found by its fixed catalog id. rec and key are copies for
            // hfs_iget, which runs after the find data is gone.
            res = hfs_cat_find_brec(sb, HFS_ROOT_CNID, fd.get());
            if (!res) {
                if (fd->entrylength > (int)sizeof(rec) || fd->entrylength < 0)
                    return fail(-EIO);
                hfs_bnode_read(fd->bnode, &rec, fd->entryoffset, fd->entrylength);
                key = fd->search_key->cat;
            }
        }
    }
    if (res) {
        pr_err("hfs: get root inode failed.\n");
        return fail(res);
    }
    inode* root_inode = hfs_iget(sb, &key, &rec);
    // hfs_iget can hand back a bad inode as well as null. The inode is dropped before fail frees
    // hfs_volume_info, so that its eviction still finds the volume.
    if (!root_inode || is_bad_inode(root_inode) || !S_ISDIR(root_inode->i_mode)) {
        if (root_inode)
            iput(root_inode);
        pr_err("hfs: get root inode failed.\n");
        return fail(-EINVAL);
    }
    sb->s_d_op = &hfs_dentry_operations;
    // d_make_root takes over the inode reference and drops it itself when it fails, so there is no
    // iput on that path.
    sb->s_root = d_make_root(root_inode);
    if (!sb->s_root) {
        pr_err("hfs: get root inode failed.\n");
        return fail(-ENOMEM);
    }
    return 0;
}

dentry* hfs_mount(file_system_type* fs_type, int flags, const char* dev_name, void* data)
{
    // mount_bdev calls hfs_fill_super only when the device has no superblock of this type yet;
    // otherwise the mounted one is shared and the new options are not parsed.
    return mount_bdev(fs_type, flags, dev_name, data, hfs_fill_super);
}

file_system_type hfs_fs_type = {
    .name = "hfs",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = hfs_mount,
    .kill_sb = kill_block_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

}  // namespace

int init_hfs_fs(void)
{
    hfs_inode_cachep = kmem_cache_create("hfs_inode_cache", sizeof(hfs_inode_data), 0, SLAB_HWCACHE_ALIGN,
                                         hfs_init_once);
    if (!hfs_inode_cachep)
        return -ENOMEM;
    // Registration comes last because a mount can arrive at once and needs the inode cache. If it
    // fails, the cache is destroyed and the pointer cleared.
    int err = register_filesystem(&hfs_fs_type);
    if (err) {
        kmem_cache_destroy(hfs_inode_cachep);
        hfs_inode_cachep = nullptr;
    }
    return err;
}

void exit_hfs_fs(void)
{
    unregister_filesystem(&hfs_fs_type);
    // Inodes are freed through call_rcu, so hfs_i_callback may still be pending here. The barrier
    // waits for those callbacks, which would otherwise free into a destroyed cache.
    rcu_barrier();
    kmem_cache_destroy(hfs_inode_cachep);
}

