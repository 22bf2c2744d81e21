// Ready-made operations for filesystems whose whole state lives in the
// dentry and inode caches: directory listing from the dentry tree, link
// counting, in-memory page-cache files, one-call superblock filling,
// pseudo-filesystem mounts, pinned internal mounts, bounded copies,
// transaction and numeric attribute files, and generic file-handle decoding.
#include <drelm/export.h>
#include "internal.h"
#include <drelm/backing-dev.h>
#include <drelm/exportfs.h>
#include <drelm/kernel.h>
#include <drelm/mount.h>
#include <drelm/page-flags.h>
#include <drelm/pagemap.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/statfs.h>
#include <drelm/string.h>
#include <drelm/writeback.h>
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/uaccess.h>

// Implements in-memory filesystems on top of the dentry and inode caches, where a name lives as
// long as a reference pins its dentry. Linking takes that reference and unlinking drops it, while
// listing and the emptiness test walk d_subdirs under d_lock and count the children that are
// hashed and have an inode. The page helpers treat the page cache as the storage itself. The later
// helpers do not depend on that model: they copy bounded buffers, or keep per-open state in
// f_private, which the matching release method frees.
static int simple_positive(const dentry* d) { return d->d_inode && !d_unhashed(d); }

extern "C" int simple_getattr(vfsmount*, dentry* d, stat_result* st)
{
    inode* i = d->d_inode;
    generic_fillattr(i, st);
    // Blocks are 512-byte units derived from the cached pages: with 4 KiB pages the shift is 3, so
    // 5 pages give 40. The cast comes first so that the shift is done in 64 bits.
    st->sr_blocks = (unsigned long long)i->i_mapping->a_nrpages << (PAGE_SHIFT - 9);
    return 0;
}

extern "C" int simple_statfs(dentry* d, statfs_result* buf)
{
    buf->sf_type = d->d_sb->s_magic;
    buf->sf_bsize = PAGE_SIZE;
    buf->sf_namelen = NAME_MAX;
    return 0;
}

// Unused dentries of these filesystems are never kept: the dentry is the
// only record of the name.
extern "C" int simple_delete_dentry(const dentry*) { return 1; }

extern "C" {
const dentry_operations simple_dentry_operations = {
    .d_delete = simple_delete_dentry,
};
}

extern "C" dentry* simple_lookup(inode*, dentry* d, unsigned int)
{
    if (d->d_name.len > NAME_MAX)
        return ERR_PTR(-ENAMETOOLONG);
    // The operations are set before d_add publishes the dentry, so that the d_delete rule is in
    // force as soon as others can find it.
    d_set_d_op(d, &simple_dentry_operations);
    d_add(d, nullptr);
    return nullptr;
}

// Listing from the dentry tree: an open directory keeps a cursor dentry
// among its children that marks how far listing has gone.

extern "C" int dcache_dir_open(inode*, file* f)
{
    static const qstr cursor_name = QSTR_INIT(".", 1);
    // The cursor is a child of the directory but has no inode, so simple_positive passes over it
    // in listings and in simple_empty.
    f->f_private = d_alloc(f->f_path.dentry, &cursor_name);
    return f->f_private ? 0 : -ENOMEM;
}

extern "C" int dcache_dir_close(inode*, file* f)
{
    dput(static_cast<dentry*>(f->f_private));
    return 0;
}

extern "C" loff_t dcache_dir_lseek(file* f, loff_t offset, int whence)
{
    dentry* d = f->f_path.dentry;
    mutex_guard g(&d->d_inode->i_mutex);
    switch (whence) {
    case SEEK_CUR:
        offset += f->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if (offset >= 0)
            break;
        [[fallthrough]];
    default:
        return -EINVAL;
    }
    if (offset != f->f_pos) {
        f->f_pos = offset;
        if (f->f_pos >= 2) {
            list_head* p;
            dentry* cursor = static_cast<dentry*>(f->f_private);
            // Positions 0 and 1 are "." and "..", which are not among the children. Position 5
            // therefore puts the cursor after three live children.
            loff_t n = f->f_pos - 2;

            spin_lock(&d->d_lock);
            // The cursor is unlinked first so that the walk does not meet it and p cannot end up
            // pointing at it.
            list_del(&cursor->d_child);
            p = d->d_subdirs.next;
            while (n && p != &d->d_subdirs) {
                dentry* next = list_entry(p, dentry, d_child);
                spin_lock(&next->d_lock);
                if (simple_positive(next))
                    n--;
                spin_unlock(&next->d_lock);
                p = p->next;
            }
            // Adding at the tail of p puts the cursor just before p. If the children ran out, p is
            // the list head and the cursor goes last.
            list_add_tail(&cursor->d_child, p);
            spin_unlock(&d->d_lock);
        }
    }
    return offset;
}

// The file type sits in the top four bits of the mode, and the DT_ values equal it: 0040755 for a
// directory gives 4, which is DT_DIR.
static inline unsigned char dt_type(const inode* i) { return (i->i_mode >> 12) & 15; }

// Emits entries from f_pos on and returns 0 when filldir refuses one. Neither f_pos nor the cursor
// has moved past the refused entry by then, so the next call offers it again.
extern "C" int dcache_readdir(file* filp, void* ctx, filldir_t filldir)
{
    dentry* d = filp->f_path.dentry;
    dentry* cursor = static_cast<dentry*>(filp->f_private);
    list_head* p;
    list_head* q = &cursor->d_child;
    ino_t ino;
    int i = (int)filp->f_pos;

    switch (i) {
    case 0:
        ino = d->d_inode->i_ino;
        if (filldir(ctx, ".", 1, i, ino, DT_DIR) < 0)
            break;
        filp->f_pos++;
        i++;
        [[fallthrough]];
    case 1:
        spin_lock(&d->d_lock);
        ino = d->d_parent->d_inode->i_ino;
        spin_unlock(&d->d_lock);
        if (filldir(ctx, "..", 2, i, ino, DT_DIR) < 0)
            break;
        filp->f_pos++;
        i++;
        [[fallthrough]];
    default:
        spin_lock(&d->d_lock);
        if (filp->f_pos == 2)
            list_move(q, &d->d_subdirs);

        for (p = q->next; p != &d->d_subdirs; p = p->next) {
            dentry* next = list_entry(p, dentry, d_child);
            spin_lock(&next->d_lock);
            if (!simple_positive(next)) {
                spin_unlock(&next->d_lock);
                continue;
            }

            // The fill may fault on user memory: no locks across it.
            spin_unlock(&next->d_lock);
            spin_unlock(&d->d_lock);
            if (filldir(ctx, reinterpret_cast<const char*>(next->d_name.name), next->d_name.len,
                        filp->f_pos, next->d_inode->i_ino, dt_type(next->d_inode)) < 0)
                return 0;
            spin_lock(&d->d_lock);
            spin_lock(&next->d_lock);
            // The cursor goes after next, whatever moved meanwhile.
            list_move(q, p);
            spin_unlock(&next->d_lock);
            p = q;
            filp->f_pos++;
        }
        spin_unlock(&d->d_lock);
    }
    return 0;
}

extern "C" ssize_t generic_read_dir(file*, char*, size_t, loff_t*) { return -EISDIR; }

extern "C" int noop_fsync(file*, loff_t, loff_t, int) { return 0; }

extern "C" {
const file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .readdir = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

const inode_operations simple_dir_inode_operations = {
    .lookup = simple_lookup,
};

const super_operations simple_super_operations = {
    .statfs = simple_statfs,
};
}

// Returns 1 when no child is both hashed and has an inode, so cursors and negative dentries do not
// count. Each child's d_lock nests inside the parent's, the order dcache_dir_lseek and
// dcache_readdir use too.
extern "C" int simple_empty(dentry* d)
{
    dentry* child;
    int ret = 0;

    spin_lock_guard g(&d->d_lock);
    list_for_each_entry(child, &d->d_subdirs, d_child) {
        spin_lock(&child->d_lock);
        if (simple_positive(child)) {
            spin_unlock(&child->d_lock);
            return ret;
        }
        spin_unlock(&child->d_lock);
    }
    ret = 1;
    return ret;
}

extern "C" int simple_link(dentry* old_dentry, inode* dir, dentry* d)
{
    inode* i = old_dentry->d_inode;

    i->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(i->i_sb);
    // The link count and the inode reference go up together: the first counts names, the second
    // belongs to the new dentry, which gives it back when it lets go of the inode.
    inc_nlink(i);
    ihold(i);
    // The extra reference pins the dentry: nothing else keeps the name.
    dget(d);
    d_instantiate(d, i);
    return 0;
}

extern "C" int simple_unlink(inode* dir, dentry* d)
{
    inode* i = d->d_inode;

    i->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(i->i_sb);
    drop_nlink(i);
    // Drops the reference that pinned the name. simple_rename still reads the dentry after this,
    // so the caller must hold a reference of its own.
    dput(d);
    return 0;
}

extern "C" int simple_rmdir(inode* dir, dentry* d)
{
    if (!simple_empty(d))
        return -ENOTEMPTY;

    // An empty directory has two links, its name and its own ".". One goes here and simple_unlink
    // drops the other, 2 to 0; the parent then loses the link that ".." gave it.
    drop_nlink(d->d_inode);
    simple_unlink(dir, d);
    drop_nlink(dir);
    return 0;
}

extern "C" int simple_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    inode* i = old_dentry->d_inode;
    int they_are_dirs = S_ISDIR(old_dentry->d_inode->i_mode);

    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;

    if (new_dentry->d_inode) {
        simple_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(new_dentry->d_inode);
            // new_dir gains the moved directory's ".." and loses the replaced one's, so of the two
            // parents just old_dir's count changes.
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        // With no target, the link held by ".." moves from the old parent to the new one; within
        // one directory the two steps cancel out.
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }

    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = i->i_ctime =
        current_fs_time(old_dir->i_sb);
    return 0;
}

extern "C" int simple_setattr(dentry* d, iattr* attr)
{
    inode* i = d->d_inode;
    int error = inode_change_ok(i, attr);
    if (error)
        return error;

    if (attr->ia_valid & ATTR_SIZE)
        truncate_setsize(i, attr->ia_size);
    setattr_copy(i, attr);
    mark_inode_dirty(i);
    return 0;
}

extern "C" int simple_open(inode* i, file* f)
{
    if (i->i_private)
        f->f_private = i->i_private;
    return 0;
}

extern "C" int generic_file_fsync(file* f, loff_t start, loff_t end, int datasync)
{
    inode* i = f->f_mapping->a_host;
    int err;
    int ret;

    // Data goes first: writing pages out can dirty buffers and the inode, which the later steps
    // must then catch.
    err = file_write_and_wait_range(f, start, end);
    if (err)
        return err;

    mutex_guard g(&i->i_mutex);
    ret = sync_mapping_buffers(i->i_mapping);
    // A write-out of the inode under way (sync(2), the flusher) took its
    // dirty marks: it is waited for, so that how its write went is known
    // to the filesystem when this returns.
    inode_wait_for_writeback(i);
    // With datasync set, an inode whose dirty state is not needed to find the data, such as
    // changed times, is left unwritten.
    if ((i->i_state & I_DIRTY) && (!datasync || (i->i_state & I_DIRTY_DATASYNC))) {
        err = sync_inode_metadata(i, 1);
        if (ret == 0)
            ret = err;
    }
    // The buffers' failures, theirs and those write-back met, are the
    // mapping's.
    return file_fsync_result(f, ret, false);
}

extern "C" int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
    u64 last_fs_block = num_blocks - 1;
    u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);

    // Zero blocks make last_fs_block wrap to the highest value, so the empty volume is answered
    // before any comparison.
    if (unlikely(num_blocks == 0))
        return 0;

    if ((blocksize_bits < 9) || (blocksize_bits > PAGE_SHIFT))
        return -EINVAL;

    // The last block must be addressable as a 512-byte sector in a u64: 4 KiB blocks hold 8
    // sectors, so the limit is the u64 maximum shifted right by 3. The page index must also fit
    // pgoff_t, which is the tighter bound where that type has 32 bits.
    if ((last_fs_block > (u64)(~0ULL) >> (blocksize_bits - 9)) ||
        (last_fs_page > (pgoff_t)(~0UL)))
        return -EFBIG;
    return 0;
}

// Page-cache files held entirely in memory.  There is no high memory, so
// every page-cache page has a kernel address.

static void zero_page_segments(page* p, unsigned start1, unsigned end1, unsigned start2,
                               unsigned end2)
{
    char* kaddr = static_cast<char*>(page_address(p));
    if (end1 > start1)
        memset(kaddr + start1, 0, end1 - start1);
    if (end2 > start2)
        memset(kaddr + start2, 0, end2 - start2);
    flush_dcache_page(p);
}

extern "C" int simple_readpage(file*, page* p)
{
    clear_page(page_address(p));
    flush_dcache_page(p);
    SetPageUptodate(p);
    unlock_page(p);
    return 0;
}

extern "C" int simple_write_begin(file*, struct address_space* mapping, loff_t pos, unsigned len,
                                  unsigned flags, page** pagep, void**)
{
    page* p;
    pgoff_t index = pos >> PAGE_SHIFT;

    p = grab_cache_page_write_begin(mapping, index, flags);
    if (!p)
        return -ENOMEM;

    *pagep = p;

    // A partial write of a page never read must not expose old memory.
    if (!PageUptodate(p) && (len != PAGE_SIZE)) {
        unsigned from = pos & (PAGE_SIZE - 1);
        // Both sides of the range to be written are cleared. Writing 100 bytes at offset 50 of the
        // page clears 0 to 49 and 150 to the page's end.
        zero_page_segments(p, 0, from, from + len, PAGE_SIZE);
    }
    return 0;
}

extern "C" int simple_write_end(file*, struct address_space*, loff_t pos, unsigned len,
                                unsigned copied, page* p, void*)
{
    inode* i = p->mapping->a_host;
    loff_t last_pos = pos + copied;

    // A short copy leaves the rest of the planned range zeroed.
    if (copied < len) {
        unsigned from = pos & (PAGE_SIZE - 1);
        // With 100 bytes planned at offset 50 and 60 copied, bytes 110 to 149 are cleared. A
        // full-page write depends on this, since simple_write_begin zeroes nothing for it.
        zero_page_segments(p, from + copied, from + len, 0, 0);
    }

    SetPageUptodate(p);
    // The caller holds i_mutex, which serialises size changes.
    if (last_pos > i->i_size)
        i_size_write(i, last_pos);

    set_page_dirty(p);
    unlock_page(p);
    put_page(p);
    return copied;
}

// Superblocks and mounts.

extern "C" int simple_fill_super(super_block* s, unsigned long magic, const simple_file_desc* files)
{
    inode* i;
    dentry* root;
    dentry* d;
    int n;

    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = &simple_super_operations;
    s->s_time_gran = 1;

    i = new_inode(s);
    if (!i)
        return -ENOMEM;
    // Number 1 is the root's; the table's entries take their indexes.
    i->i_ino = 1;
    i->i_mode = S_IFDIR | 0755;
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(s);
    i->i_op = &simple_dir_inode_operations;
    i->i_fop = &simple_dir_operations;
    // Two links, as simple_rmdir and simple_rename count on for a directory.
    set_nlink(i, 2);
    root = d_make_root(i);
    if (!root)
        return -ENOMEM;
    // The table ends at an empty name, while a null name just skips a slot. n counts both kinds,
    // so the entry at index 3 gets inode number 3, and one at index 1 would share the root's
    // number.
    for (n = 0; !files->name || files->name[0]; n++, files++) {
        if (!files->name)
            continue;

        if (unlikely(n == 1))
            printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", __func__,
                   s->s_type->name);

        d = d_alloc_name(root, files->name);
        if (!d)
            goto out;
        i = new_inode(s);
        if (!i) {
            dput(d);
            goto out;
        }
        i->i_mode = S_IFREG | files->mode;
        i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(s);
        i->i_fop = files->ops;
        i->i_ino = n;
        d_add(d, i);
    }
    s->s_root = root;
    return 0;
out:
    // d_genocide drops the references that pin the entries, after which shrink_dcache_parent can
    // free them; the root goes last. s_root is not set yet, so the superblock never points at the
    // failed tree.
    d_genocide(root);
    shrink_dcache_parent(root);
    dput(root);
    return -ENOMEM;
}

extern "C" dentry* mount_pseudo(file_system_type* fs_type, const char* name,
                                const super_operations* ops, const dentry_operations* dops,
                                unsigned long magic)
{
    super_block* s;
    dentry* d;
    inode* root;
    qstr d_name = QSTR_INIT(name, (u32)strlen(name));

    // sget returns a new superblock with its lock held, which is why the failure path ends in
    // deactivate_locked_super.
    s = sget(fs_type, nullptr, set_anon_super, MS_NOUSER, nullptr);
    if (IS_ERR(s))
        return ERR_CAST(s);

    s->s_maxbytes = MAX_LFS_FILESIZE >> 20;  // 2^43 - 1
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = ops ? ops : &simple_super_operations;
    s->s_time_gran = 1;
    root = new_inode(s);
    if (!root)
        goto Enomem;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(s);
    d = __d_alloc(s, &d_name);
    if (!d) {
        iput(root);
        goto Enomem;
    }
    d_instantiate(d, root);
    s->s_root = d;
    s->s_d_op = dops;
    s->s_flags |= MS_ACTIVE;
    return dget(s->s_root);

Enomem:
    deactivate_locked_super(s);
    return ERR_PTR(-ENOMEM);
}

static DEFINE_SPINLOCK(pin_fs_lock);

extern "C" int simple_pin_fs(file_system_type* type, vfsmount** mount, int* count)
{
    vfsmount* mnt = nullptr;
    spin_lock(&pin_fs_lock);
    if (unlikely(!*mount)) {
        // Mounting can sleep, so the spinlock is dropped, and *mount must be tested again
        // afterwards because another caller may have stored its own mount.
        spin_unlock(&pin_fs_lock);
        mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, nullptr);
        if (IS_ERR(mnt))
            return PTR_ERR(mnt);
        spin_lock(&pin_fs_lock);
        if (!*mount)
            *mount = mnt;
    }
    // Each successful call takes one mount reference and one count, and simple_release_fs gives
    // both back.
    mntget(*mount);
    ++*count;
    spin_unlock(&pin_fs_lock);
    // The loser of a race gives its own mount back; for the winner this
    // leaves the stored pointer holding the mount's first reference.
    mntput(mnt);
    return 0;
}

extern "C" void simple_release_fs(vfsmount** mount, int* count)
{
    vfsmount* mnt;
    spin_lock(&pin_fs_lock);
    mnt = *mount;
    // The last user clears the pointer under the lock, so a later pin mounts afresh. The reference
    // is dropped outside, since mntput can sleep.
    if (!--*count)
        *mount = nullptr;
    spin_unlock(&pin_fs_lock);
    mntput(mnt);
}

// Bounded copies.

extern "C" ssize_t simple_read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from,
                                           size_t available)
{
    loff_t pos = *ppos;
    size_t ret;

    if (pos < 0)
        return -EINVAL;
    if (pos >= (loff_t)available || !count)
        return 0;
    // pos is below available here, so the subtraction cannot wrap: 10 bytes with pos at 7 leave at
    // most 3.
    if (count > available - pos)
        count = available - pos;
    ret = copy_to_user(to, static_cast<const char*>(from) + pos, count);
    // copy_to_user returns the number of bytes it did not copy. A copy that moved nothing is an
    // error, while a partial one reports what got through.
    if (ret == count)
        return -EFAULT;
    count -= ret;
    *ppos = pos + count;
    return count;
}

extern "C" ssize_t simple_write_to_buffer(void* to, size_t available, loff_t* ppos,
                                          const void* from, size_t count)
{
    loff_t pos = *ppos;
    size_t res;

    if (pos < 0)
        return -EINVAL;
    if (pos >= (loff_t)available || !count)
        return 0;
    if (count > available - pos)
        count = available - pos;
    res = copy_from_user(static_cast<char*>(to) + pos, from, count);
    if (res == count)
        return -EFAULT;
    // The position advances by what arrived: if 8 of 10 bytes were copied, it moves by 8 and 8 is
    // returned.
    count -= res;
    *ppos = pos + count;
    return count;
}

extern "C" ssize_t memory_read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from,
                                           size_t available)
{
    loff_t pos = *ppos;

    if (pos < 0)
        return -EINVAL;
    if (pos >= (loff_t)available)
        return 0;
    if (count > available - pos)
        count = available - pos;
    memcpy(to, static_cast<const char*>(from) + pos, count);
    *ppos = pos + count;
    return count;
}

// Transaction files: one request written per open, its answer read back.

struct simple_transaction_argresp {
    // Length of the answer. The page comes zeroed, so a read before simple_transaction_set finds
    // nothing.
    ssize_t size;
    char data[0];
};
static_assert(sizeof(simple_transaction_argresp) == 4);

static DEFINE_SPINLOCK(simple_transaction_lock);

extern "C" char* simple_transaction_get(file* f, const char* buf, size_t size)
{
    simple_transaction_argresp* ar;

    // Refusing a size equal to the limit leaves room for a zero byte after the request, so it can
    // be parsed as a string.
    if (size > SIMPLE_TRANSACTION_LIMIT - 1)
        return ERR_PTR(-EFBIG);

    ar = reinterpret_cast<simple_transaction_argresp*>(get_zeroed_page(GFP_KERNEL));
    if (!ar)
        return ERR_PTR(-ENOMEM);

    // The test and the store of f_private are one step under the lock, so of two concurrent
    // writers one gets -EBUSY. The page was allocated earlier because that can sleep.
    spin_lock(&simple_transaction_lock);

    // Only one write per open.
    if (f->f_private) {
        spin_unlock(&simple_transaction_lock);
        free_page(reinterpret_cast<unsigned long>(ar));
        return ERR_PTR(-EBUSY);
    }

    f->f_private = ar;
    spin_unlock(&simple_transaction_lock);

    // The page is already attached, so after a fault it stays until simple_transaction_release,
    // and another write gets -EBUSY.
    if (copy_from_user(ar->data, buf, size))
        return ERR_PTR(-EFAULT);

    return ar->data;
}

extern "C" void simple_transaction_set(file* f, size_t n)
{
    simple_transaction_argresp* ar = static_cast<simple_transaction_argresp*>(f->f_private);

    BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);

    // The answer must be complete before its length is.
    smp_mb();
    ar->size = n;
}

extern "C" ssize_t simple_transaction_read(file* f, char* buf, size_t size, loff_t* pos)
{
    simple_transaction_argresp* ar = static_cast<simple_transaction_argresp*>(f->f_private);
    if (!ar)
        return 0;
    return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

extern "C" int simple_transaction_release(inode*, file* f)
{
    free_page(reinterpret_cast<unsigned long>(f->f_private));
    return 0;
}

// Numeric attribute files.

struct simple_attr {
    // Either callback may be null; reading or writing then fails with -EACCES.
    int (*get)(void*, u64*);
    int (*set)(void*, u64);
    char get_buf[24];
    char set_buf[24];
    void* data;
    const char* fmt;
    mutex mtx;
};

extern "C" int simple_attr_open(inode* i, file* f, int (*get)(void*, u64*), int (*set)(void*, u64),
                                const char* fmt)
{
    simple_attr* attr = static_cast<simple_attr*>(kmalloc(sizeof(*attr), GFP_KERNEL));
    if (!attr)
        return -ENOMEM;

    attr->get = get;
    attr->set = set;
    attr->data = i->i_private;
    attr->fmt = fmt;
    __mutex_init(&attr->mtx, "&attr->mutex", nullptr);

    f->f_private = attr;
    return nonseekable_open(i, f);
}

extern "C" int simple_attr_release(inode*, file* f)
{
    kfree(f->f_private);
    return 0;
}

extern "C" ssize_t simple_attr_read(file* f, char* buf, size_t len, loff_t* ppos)
{
    simple_attr* attr = static_cast<simple_attr*>(f->f_private);
    if (!attr->get)
        return -EACCES;

    mutex_interruptible_guard guard(&attr->mtx);
    if (int err = guard.error())
        return err;

    size_t size;
    if (*ppos) {
        // A continued read: the text of the first one.
        size = strlen(attr->get_buf);
    } else {
        u64 val;
        if (int err = attr->get(attr->data, &val))
            return err;
        size = scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
    }
    return simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
}

extern "C" ssize_t simple_attr_write(file* f, const char* buf, size_t len, loff_t*)
{
    simple_attr* attr = static_cast<simple_attr*>(f->f_private);
    if (!attr->set)
        return -EACCES;

    mutex_interruptible_guard guard(&attr->mtx);
    if (int err = guard.error())
        return err;

    // One byte is kept for the terminator, so at most 23 characters are parsed.
    size_t size = min(sizeof(attr->set_buf) - 1, len);
    if (copy_from_user(attr->set_buf, buf, size))
        return -EFAULT;
    attr->set_buf[size] = '\0';
    // Base 0 lets the text choose: 0x10 is 16, 010 is 8 and 10 is 10. The number is parsed as
    // signed, so -1 reaches set as the highest u64.
    u64 val = simple_strtoll(attr->set_buf, nullptr, 0);
    if (int err = attr->set(attr->data, val))
        return err;
    // All of len is reported as taken, even when the buffer held less, so the writer does not send
    // the rest as a new value.
    return len;
}

// Generic decoders of 32-bit file handles.

extern "C" dentry* generic_fh_to_dentry(super_block* sb, fid* f, int fh_len, int fh_type,
                                        inode* (*get_inode)(super_block* sb, u64 ino, u32 gen))
{
    inode* i = nullptr;

    // Lengths are in 32-bit words: the inode number and generation need two.
    if (fh_len < 2)
        return nullptr;

    switch (fh_type) {
    case FILEID_INO32_GEN:
    case FILEID_INO32_GEN_PARENT:
        i = get_inode(sb, f->ino, f->gen);
        break;
    }
    // A type with no case leaves i null, which d_obtain_alias turns into an error pointer.
    return d_obtain_alias(i);
}

extern "C" dentry* generic_fh_to_parent(super_block* sb, fid* f, int fh_len, int fh_type,
                                        inode* (*get_inode)(super_block* sb, u64 ino, u32 gen))
{
    inode* i = nullptr;

    if (fh_len <= 2)
        return nullptr;

    switch (fh_type) {
    case FILEID_INO32_GEN_PARENT:
        // The third word is the parent's inode number and the fourth its generation. A handle of
        // three words has no parent generation and passes 0.
        i = get_inode(sb, f->parent_ino, (fh_len > 3 ? f->parent_gen : 0));
        break;
    }
    return d_obtain_alias(i);
}

EXPORT_SYMBOL(simple_read_from_buffer);
