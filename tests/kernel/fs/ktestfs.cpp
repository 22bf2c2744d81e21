// The disk-like test filesystem (see ktestfs.h).
#include "ktestfs.h"

#include "fs_test_util.h"

#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/mount.h>
#include <drelm/pagemap.h>
#include <drelm/path.h>
#include <drelm/slab.h>
#include <drelm/writeback.h>

namespace ktestfs {

// Carries the device from mount_guard to fill_super(), and is set only around the mount call.
// Being global, it serves one mount at a time.
backing_dev_info* next_bdi;

namespace {

constexpr unsigned long MAGIC = 0x6b746673;
// Slot k of the table has inode number 100 + k, clear of the root's 1.
constexpr unsigned long FIRST_INO = 100;

// The length is compared first, so "ab" does not find "abc".
entry* find(info* in, const char* name, size_t len)
{
    for (int k = 0; k < in->nr_files; k++)
        if (strlen(in->files[k].name) == len && !memcmp(in->files[k].name, name, len))
            return &in->files[k];
    return nullptr;
}

entry* find_ino(info* in, unsigned long ino)
{
    for (int k = 0; k < in->nr_files; k++)
        if (in->files[k].ino == ino)
            return &in->files[k];
    return nullptr;
}

int readpage(file*, page* pg)
{
    inode* i = pg->mapping->a_host;
    // Every byte of a page is the low byte of inode number plus page index, so page 3 of inode 100
    // is filled with 103 and a test can tell which page it got.
    memset(page_address(pg), (int)(i->i_ino + pg->index), PAGE_SIZE);
    // Must come before the unlock: whoever waits for the page lock looks at this flag next.
    SetPageUptodate(pg);
    unlock_page(pg);
    return 0;
}

// Only counts the page. The data go nowhere, so a page dropped from the cache reads back as the
// pattern of readpage().
int writepage(page* pg, writeback_control*)
{
    info* in = sb_info(pg->mapping->a_host->i_sb);
    // Set before the unlock, so that the page is never seen unlocked and not yet under writeback.
    test_set_page_writeback(pg);
    unlock_page(pg);
    atomic_inc(&in->pages_written);
    end_page_writeback(pg);
    return 0;
}

const address_space_operations aops = {
    .writepage = writepage,
    .readpage = readpage,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

const file_operations fops = {
    .llseek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
    .aio_write = generic_file_aio_write,
    .mmap = generic_file_mmap,
};

const inode_operations file_iops = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

dentry* lookup(inode* dir, dentry* d, unsigned int)
{
    entry* e = find(sb_info(dir->i_sb), (const char*)d->d_name.name, d->d_name.len);
    inode* i = nullptr;
    if (e) {
        i = ktestfs::iget(dir->i_sb, e->ino);
        if (IS_ERR(i))
            return ERR_CAST(i);
    }
    // Names not in the table stay as negative dentries, as on a disk.
    d_add(d, i);
    // Null tells the caller that the dentry it passed in is the one to use.
    return nullptr;
}

int create(inode* dir, dentry* d, umode_t, bool)
{
    char name[16];
    size_t len = d->d_name.len < sizeof(name) - 1 ? d->d_name.len : sizeof(name) - 1;
    memcpy(name, d->d_name.name, len);
    name[len] = '\0';
    // The entry has to exist first, since iget() takes the size from it. The mode asked for is
    // ignored: files get 0644.
    entry* e = add_file(dir->i_sb, name, 0);
    if (!e)
        return -ENOSPC;
    inode* i = ktestfs::iget(dir->i_sb, e->ino);
    if (IS_ERR(i))
        return PTR_ERR(i);
    d_instantiate(d, i);
    return 0;
}

const inode_operations dir_iops = {
    .lookup = lookup,
    .create = create,
};

int write_inode(inode* i, writeback_control*)
{
    atomic_inc(&sb_info(i->i_sb)->inodes_written);
    return 0;
}

// The table goes with the mount, so pointers from sb_info() and add_file() end here.
void put_super(super_block* sb)
{
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

const super_operations sops = {
    .write_inode = write_inode,
    .put_super = put_super,
    .statfs = simple_statfs,
};

int fill_super(super_block* sb, void*, int)
{
    info* in = static_cast<info*>(kzalloc(sizeof(info), GFP_KERNEL));
    if (!in)
        return -ENOMEM;
    sb->s_fs_info = in;
    sb->s_magic = MAGIC;
    sb->s_op = &sops;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_maxbytes = 1LL << 40;
    if (next_bdi)
        sb->s_bdi = next_bdi;

    // The root does not pass through iget(), so it has no table entry and read_hook does not see
    // it.
    inode* root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    root->i_op = &dir_iops;
    root->i_fop = &simple_dir_operations;
    set_nlink(root, 2);
    // On failure d_make_root() drops the inode itself.
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

dentry* mount(file_system_type* type, int flags, const char*, void* data)
{
    // Each mount gets a superblock, and so a file table and counters, of its own.
    return mount_nodev(type, flags, data, fill_super);
}

file_system_type fs_type = {
    .name = "ktestfs",
    .mount = mount,
    .kill_sb = kill_anon_super,
};

}  // namespace

int register_type(void)
{
    // Registers once for all mounts; after a failure the next call tries again.
    static int registered;
    if (!registered && !register_filesystem(&fs_type))
        registered = 1;
    return registered ? 0 : -EBUSY;
}

info* sb_info(super_block* sb) { return static_cast<info*>(sb->s_fs_info); }

// Entries are not removed, so the count is also the next free slot: the third file gets inode 102.
// Returns null when the table is full.
entry* add_file(super_block* sb, const char* name, loff_t size, bool fail_read)
{
    info* in = sb_info(sb);
    if (in->nr_files == MAX_FILES)
        return nullptr;
    entry* e = &in->files[in->nr_files];
    strlcpy(e->name, name, sizeof(e->name));
    e->ino = FIRST_INO + in->nr_files;
    e->size = size;
    e->fail_read = fail_read;
    in->nr_files++;
    return e;
}

inode* iget(super_block* sb, unsigned long ino)
{
    inode* i = iget_locked(sb, ino);
    if (!i)
        return ERR_PTR(-ENOMEM);
    // Already in memory: neither the hook nor fail_read applies, as nothing is read in.
    if (!(i->i_state & I_NEW))
        return i;

    info* in = sb_info(sb);
    // Runs while the inode is still marked new, so other lookups of this number wait until the
    // hook returns.
    if (in->read_hook)
        in->read_hook(i);
    entry* e = find_ino(in, ino);
    if (!e || e->fail_read) {
        // Also wakes those waiting for the inode, which a plain iput() would not do.
        iget_failed(i);
        return ERR_PTR(-EIO);
    }
    i->i_mode = S_IFREG | 0644;
    i->i_size = e->size;
    // Times from the "disk", long before the system started.
    i->i_atime = i->i_mtime = i->i_ctime = timespec{1000000000, 0};
    i->i_op = &file_iops;
    i->i_fop = &fops;
    i->i_mapping->a_ops = &aops;
    i->i_mapping->a_bdi = sb->s_bdi;
    // Last, because from here on others may use the inode and must find every field set.
    unlock_new_inode(i);
    return i;
}

super_block* sb_of(const char* dir)
{
    path p;
    if (kern_path(dir, LOOKUP_FOLLOW, &p))
        return nullptr;
    super_block* sb = p.dentry->d_sb;
    // No reference is kept, so the result is good only while the volume stays mounted.
    path_put(&p);
    return sb;
}

// A failure is left in err, with sb null, for the test to check. The result of mkdir is ignored,
// so the directory may exist already.
mount_guard::mount_guard(const char* d, backing_dev_info* bdi) : dir(d), sb(nullptr)
{
    kernel_ds_guard ds;
    err = register_type();
    if (err)
        return;
    sys_mkdir(dir, 0755);
    next_bdi = bdi;
    err = sys_mount("ktestfs", dir, "ktestfs", 0, nullptr);
    next_bdi = nullptr;
    if (!err)
        sb = sb_of(dir);
}

mount_guard::~mount_guard()
{
    kernel_ds_guard ds;
    fs_settle();
    if (!err)
        sys_umount(dir, 0);
    // After the unmount, as a directory in use as a mount point cannot be removed.
    sys_rmdir(dir);
    fs_settle();
}

}  // namespace ktestfs
