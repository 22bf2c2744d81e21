// The /proc entry tree: creation and removal of entries, lookup and listing
// of entry directories, the use counting that lets removal wait for callers
// inside an entry's operations, and the legacy text interface.
#include "internal.h"

#include <drelm/completion.h>
#include <drelm/idr.h>
#include <drelm/kernel.h>
#include <drelm/namei.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <asm/page.h>

// Guards every first-child and next-sibling link of the tree.
static DEFINE_SPINLOCK(proc_subdir_lock);

// Dynamic inode numbers: 0xF0000000 plus an id below 0x10000000.
static constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000U;
static DEFINE_IDA(proc_inum_ida);
static DEFINE_SPINLOCK(proc_inum_lock);

// The read callback is asked for at most this much of its page, so that a
// callback writing a little past its count stays inside the page.
static constexpr int PROC_BLOCK_SIZE = PAGE_SIZE - 1024;

static int proc_match(unsigned int len, const char* name, const proc_dir_entry* de)
{
    if (de->namelen != len)
        return 0;
    return !memcmp(name, de->name, len);
}

extern "C" int proc_alloc_inum(unsigned int* inum)
{
    int i;
    int error;
retry:
    if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL))
        return -ENOMEM;

    spin_lock_irq(&proc_inum_lock);
    error = ida_get_new(&proc_inum_ida, &i);
    spin_unlock_irq(&proc_inum_lock);
    if (error == -EAGAIN)
        goto retry;
    if (error)
        return error;

    if ((unsigned int)i >= 0x10000000U) {
        spin_lock_irq(&proc_inum_lock);
        ida_remove(&proc_inum_ida, i);
        spin_unlock_irq(&proc_inum_lock);
        return -ENOSPC;
    }
    *inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
    return 0;
}

extern "C" void proc_free_inum(unsigned int inum)
{
    spin_lock_irqsave_guard g(&proc_inum_lock);
    ida_remove(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST);
}

// Walks every component of a name before its last slash from the parent
// (the root for none).  Returns the directory and the last component, or
// -ENOENT after the warning when a component is missing.  The caller holds
// proc_subdir_lock.
static int __xlate_proc_name(const char* name, proc_dir_entry** ret, const char** residual)
{
    const char* cp = name;
    const char* next;
    proc_dir_entry* de = *ret;
    if (!de)
        de = &proc_root;

    for (;;) {
        next = strchr(cp, '/');
        if (!next)
            break;
        unsigned int len = next - cp;
        for (de = de->subdir; de; de = de->next) {
            if (proc_match(len, cp, de))
                break;
        }
        if (!de) {
            WARN(1, "name '%s'\n", name);
            return -ENOENT;
        }
        cp += len + 1;
    }
    *residual = cp;
    *ret = de;
    return 0;
}

static int xlate_proc_name(const char* name, proc_dir_entry** ret, const char** residual)
{
    spin_lock_guard g(&proc_subdir_lock);
    int rv = __xlate_proc_name(name, ret, residual);
    return rv;
}

static void* proc_follow_link(dentry* d, nameidata* nd)
{
    proc_dir_entry* de = PDE(d->d_inode);
    nd_set_link(nd, static_cast<char*>(de->data));
    return nullptr;
}

static int proc_register(proc_dir_entry* dir, proc_dir_entry* dp)
{
    unsigned int i;
    int ret = proc_alloc_inum(&i);
    if (ret)
        return ret;
    dp->low_ino = i;

    if (S_ISDIR(dp->mode)) {
        if (!dp->proc_iops) {
            dp->proc_fops = &proc_dir_operations;
            dp->proc_iops = &proc_dir_inode_operations;
        }
        dir->nlink++;
    } else if (S_ISLNK(dp->mode)) {
        if (!dp->proc_iops)
            dp->proc_iops = &proc_link_inode_operations;
    } else if (S_ISREG(dp->mode)) {
        if (!dp->proc_fops)
            dp->proc_fops = &proc_file_operations;
        if (!dp->proc_iops)
            dp->proc_iops = &proc_file_inode_operations;
    }

    spin_lock_guard g(&proc_subdir_lock);
    for (proc_dir_entry* tmp = dir->subdir; tmp; tmp = tmp->next) {
        if (!strcmp(tmp->name, dp->name)) {
            WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
            break;
        }
    }
    dp->next = dir->subdir;
    dp->parent = dir;
    dir->subdir = dp;
    return 0;
}

static proc_dir_entry* __proc_create(proc_dir_entry** parent, const char* name, umode_t mode,
                                     unsigned int nlink)
{
    const char* fn = name;
    if (!name || !*name)
        return nullptr;
    if (xlate_proc_name(name, parent, &fn) != 0)
        return nullptr;
    // The last component must be non-empty and hold no slash.
    if (!*fn || strchr(fn, '/'))
        return nullptr;

    unsigned int len = strlen(fn);
    auto* ent = static_cast<proc_dir_entry*>(kzalloc(sizeof(proc_dir_entry) + len + 1, GFP_KERNEL));
    if (!ent)
        return nullptr;

    ent->name = reinterpret_cast<char*>(ent + 1);
    memcpy(ent->name, fn, len + 1);
    ent->namelen = len;
    ent->mode = mode;
    ent->nlink = nlink;
    atomic_set(&ent->count, 1);
    spin_lock_init(&ent->pde_unload_lock);
    INIT_LIST_HEAD(&ent->pde_openers);
    return ent;
}

// The mode rules shared by the file creators.
static proc_dir_entry* proc_create_mode(const char* name, umode_t mode, proc_dir_entry** parent)
{
    unsigned int nlink;
    if (S_ISDIR(mode)) {
        if ((mode & S_IALLUGO) == 0)
            mode |= S_IRUGO | S_IXUGO;
        nlink = 2;
    } else {
        if ((mode & S_IFMT) == 0)
            mode |= S_IFREG;
        if (S_ISREG(mode) && (mode & S_IALLUGO) == 0)
            mode |= S_IRUGO;
        nlink = 1;
    }
    return __proc_create(parent, name, mode, nlink);
}

extern "C" proc_dir_entry* proc_create_data(const char* name, umode_t mode, proc_dir_entry* parent,
                                            const file_operations* proc_fops, void* data)
{
    proc_dir_entry* pde = proc_create_mode(name, mode, &parent);
    if (!pde)
        return nullptr;
    pde->proc_fops = proc_fops;
    pde->data = data;
    if (proc_register(parent, pde) < 0) {
        kfree(pde);
        return nullptr;
    }
    return pde;
}

extern "C" proc_dir_entry* create_proc_entry(const char* name, umode_t mode, proc_dir_entry* parent)
{
    proc_dir_entry* ent = proc_create_mode(name, mode, &parent);
    if (!ent)
        return nullptr;
    if (proc_register(parent, ent) < 0) {
        kfree(ent);
        return nullptr;
    }
    return ent;
}

extern "C" proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest)
{
    proc_dir_entry* ent = __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
    if (!ent)
        return nullptr;
    ent->data = kmalloc((ent->size = strlen(dest)) + 1, GFP_KERNEL);
    if (!ent->data) {
        kfree(ent);
        return nullptr;
    }
    strcpy(static_cast<char*>(ent->data), dest);
    if (proc_register(parent, ent) < 0) {
        kfree(ent->data);
        kfree(ent);
        return nullptr;
    }
    return ent;
}

extern "C" proc_dir_entry* proc_mkdir_mode(const char* name, umode_t mode, proc_dir_entry* parent)
{
    proc_dir_entry* ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
    if (!ent)
        return nullptr;
    if (proc_register(parent, ent) < 0) {
        kfree(ent);
        return nullptr;
    }
    return ent;
}

extern "C" proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent)
{
    return proc_mkdir_mode(name, S_IRUGO | S_IXUGO, parent);
}

extern "C" proc_dir_entry* proc_net_mkdir(net* n, const char* name, proc_dir_entry* parent)
{
    proc_dir_entry* ent = __proc_create(&parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2);
    if (!ent)
        return nullptr;
    ent->data = n;
    if (proc_register(parent, ent) < 0) {
        kfree(ent);
        return nullptr;
    }
    return ent;
}

extern "C" void pde_put(proc_dir_entry* pde)
{
    if (!atomic_dec_and_test(&pde->count))
        return;
    proc_free_inum(pde->low_ino);
    if (S_ISLNK(pde->mode))
        kfree(pde->data);
    kfree(pde);
}

// Lookup and listing.

extern "C" dentry* proc_lookup_de(proc_dir_entry* de, inode* dir, dentry* d)
{
    spin_lock(&proc_subdir_lock);
    for (de = de->subdir; de; de = de->next) {
        if (!proc_match(d->d_name.len, reinterpret_cast<const char*>(d->d_name.name), de))
            continue;
        pde_get(de);
        spin_unlock(&proc_subdir_lock);
        inode* i = proc_get_inode(dir->i_sb, de);
        if (!i)
            return ERR_PTR(-ENOMEM);
        d_set_d_op(d, &proc_dentry_operations);
        d_add(d, i);
        return nullptr;
    }
    spin_unlock(&proc_subdir_lock);
    return ERR_PTR(-ENOENT);
}

extern "C" dentry* proc_lookup(inode* dir, dentry* d, unsigned int)
{
    return proc_lookup_de(PDE(dir), dir, d);
}

extern "C" int proc_readdir_de(proc_dir_entry* de, file* f, void* ctx, filldir_t filldir)
{
    dentry* d = f->f_path.dentry;
    unsigned int ino = d->d_inode->i_ino;
    int i = f->f_pos;

    switch (i) {
    case 0:
        if (filldir(ctx, ".", 1, i, ino, DT_DIR) < 0)
            return 0;
        i++;
        f->f_pos++;
        [[fallthrough]];
    case 1: {
        spin_lock(&d->d_lock);
        ino = d->d_parent->d_inode->i_ino;
        spin_unlock(&d->d_lock);
        if (filldir(ctx, "..", 2, i, ino, DT_DIR) < 0)
            return 0;
        i++;
        f->f_pos++;
        [[fallthrough]];
    }
    default:
        spin_lock(&proc_subdir_lock);
        de = de->subdir;
        i -= 2;
        for (;;) {
            if (!de) {
                spin_unlock(&proc_subdir_lock);
                return 1;
            }
            if (!i)
                break;
            de = de->next;
            i--;
        }

        do {
            pde_get(de);
            spin_unlock(&proc_subdir_lock);
            if (filldir(ctx, de->name, de->namelen, f->f_pos, de->low_ino, de->mode >> 12) < 0) {
                pde_put(de);
                return 0;
            }
            spin_lock(&proc_subdir_lock);
            f->f_pos++;
            proc_dir_entry* next = de->next;
            pde_put(de);
            de = next;
        } while (de);
        spin_unlock(&proc_subdir_lock);
    }
    return 1;
}

extern "C" int proc_readdir(file* f, void* ctx, filldir_t filldir)
{
    return proc_readdir_de(PDE(file_inode(f)), f, ctx, filldir);
}

// Attributes.

extern "C" int proc_notify_change(dentry* d, iattr* iattr)
{
    inode* i = d->d_inode;
    proc_dir_entry* de = PDE(i);
    int error = inode_change_ok(i, iattr);
    if (error)
        return error;
    setattr_copy(i, iattr);
    mark_inode_dirty(i);
    de->uid = i->i_uid;
    de->gid = i->i_gid;
    de->mode = i->i_mode;
    return 0;
}

extern "C" int proc_getattr(vfsmount*, dentry* d, stat_result* st)
{
    inode* i = d->d_inode;
    proc_dir_entry* de = PROC_I(i)->pde;
    if (de && de->nlink)
        set_nlink(i, de->nlink);
    generic_fillattr(i, st);
    return 0;
}

// Removal.

struct pde_opener {
    inode* opener_inode;
    file* opener_file;
    int (*release)(inode*, file*);
    list_head lh;
};

static void pde_users_dec(proc_dir_entry* pde)
{
    spin_lock_guard g(&pde->pde_unload_lock);
    pde->pde_users--;
    if (pde->pde_unload_completion && pde->pde_users == 0)
        complete(pde->pde_unload_completion);
}

// Stops new callers, waits for the ones inside and calls the release of
// every file still open, so that the remover never waits for closes.
static void proc_entry_rundown(proc_dir_entry* de)
{
    spin_lock(&de->pde_unload_lock);
    de->proc_fops = nullptr;
    if (de->pde_users > 0) {
        DECLARE_COMPLETION_ONSTACK(c);
        if (!de->pde_unload_completion)
            de->pde_unload_completion = &c;
        completion* wait = de->pde_unload_completion;
        spin_unlock(&de->pde_unload_lock);
        wait_for_completion(wait);
        spin_lock(&de->pde_unload_lock);
    }

    while (!list_empty(&de->pde_openers)) {
        pde_opener* op = list_first_entry(&de->pde_openers, pde_opener, lh);
        list_del(&op->lh);
        spin_unlock(&de->pde_unload_lock);
        op->release(op->opener_inode, op->opener_file);
        kfree(op);
        spin_lock(&de->pde_unload_lock);
    }
    spin_unlock(&de->pde_unload_lock);
}

extern "C" void remove_proc_entry(const char* name, proc_dir_entry* parent)
{
    proc_dir_entry** p;
    proc_dir_entry* de = nullptr;
    const char* fn = name;

    spin_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        spin_unlock(&proc_subdir_lock);
        return;
    }
    unsigned int len = strlen(fn);

    for (p = &parent->subdir; *p; p = &(*p)->next) {
        if (proc_match(len, fn, *p)) {
            de = *p;
            *p = de->next;
            de->next = nullptr;
            break;
        }
    }
    spin_unlock(&proc_subdir_lock);
    if (!de) {
        WARN(1, "name '%s'\n", name);
        return;
    }

    proc_entry_rundown(de);

    if (S_ISDIR(de->mode))
        parent->nlink--;
    de->nlink = 0;
    WARN(de->subdir, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", __func__, de->parent->name,
         de->name, de->subdir->name);
    pde_put(de);
}

extern "C" int remove_proc_subtree(const char* name, proc_dir_entry* parent)
{
    proc_dir_entry** p;
    proc_dir_entry* root = nullptr;
    proc_dir_entry* de;
    proc_dir_entry* next;
    const char* fn = name;

    spin_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        spin_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    unsigned int len = strlen(fn);
    for (p = &parent->subdir; *p; p = &(*p)->next) {
        if (proc_match(len, fn, *p)) {
            root = *p;
            *p = root->next;
            root->next = nullptr;
            break;
        }
    }
    if (!root) {
        spin_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    de = root;
    for (;;) {
        next = de->subdir;
        if (next) {
            de->subdir = next->next;
            next->next = nullptr;
            de = next;
            continue;
        }
        spin_unlock(&proc_subdir_lock);

        proc_entry_rundown(de);
        next = de->parent;
        if (S_ISDIR(de->mode))
            next->nlink--;
        de->nlink = 0;
        if (de == root)
            break;
        pde_put(de);

        spin_lock(&proc_subdir_lock);
        de = next;
    }
    pde_put(root);
    return 0;
}

// The use-counted wrappers every regular /proc file goes through.

// Counts a caller in unless removal has started.  Returns the operations
// in force, or none when the entry is going away.
static const file_operations* use_pde(proc_dir_entry* pde)
{
    spin_lock_guard g(&pde->pde_unload_lock);
    const file_operations* fops = pde->proc_fops;
    if (fops)
        pde->pde_users++;
    return fops;
}

static loff_t proc_reg_llseek(file* f, loff_t offset, int whence)
{
    proc_dir_entry* pde = PDE(file_inode(f));
    const file_operations* fops = use_pde(pde);
    if (!fops)
        return -EINVAL;
    auto llseek = fops->llseek ? fops->llseek : default_llseek;
    loff_t rv = llseek(f, offset, whence);
    pde_users_dec(pde);
    return rv;
}

static ssize_t proc_reg_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    proc_dir_entry* pde = PDE(file_inode(f));
    const file_operations* fops = use_pde(pde);
    if (!fops)
        return -EIO;
    ssize_t rv = fops->read ? fops->read(f, buf, count, ppos) : -EIO;
    pde_users_dec(pde);
    return rv;
}

static ssize_t proc_reg_write(file* f, const char* buf, size_t count, loff_t* ppos)
{
    proc_dir_entry* pde = PDE(file_inode(f));
    const file_operations* fops = use_pde(pde);
    if (!fops)
        return -EIO;
    ssize_t rv = fops->write ? fops->write(f, buf, count, ppos) : -EIO;
    pde_users_dec(pde);
    return rv;
}

static constexpr unsigned int PROC_DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM;
static_assert(PROC_DEFAULT_POLLMASK == 0x45);

static unsigned int proc_reg_poll(file* f, poll_table* pts)
{
    proc_dir_entry* pde = PDE(file_inode(f));
    const file_operations* fops = use_pde(pde);
    if (!fops)
        return PROC_DEFAULT_POLLMASK;
    unsigned int rv = fops->poll ? fops->poll(f, pts) : PROC_DEFAULT_POLLMASK;
    pde_users_dec(pde);
    return rv;
}

static long proc_reg_unlocked_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    proc_dir_entry* pde = PDE(file_inode(f));
    const file_operations* fops = use_pde(pde);
    if (!fops)
        return -ENOTTY;
    long rv = fops->unlocked_ioctl ? fops->unlocked_ioctl(f, cmd, arg) : -ENOTTY;
    pde_users_dec(pde);
    return rv;
}

static int proc_reg_mmap(file* f, vm_area_struct* vma)
{
    proc_dir_entry* pde = PDE(file_inode(f));
    const file_operations* fops = use_pde(pde);
    if (!fops)
        return -EIO;
    int rv = fops->mmap ? fops->mmap(f, vma) : -EIO;
    pde_users_dec(pde);
    return rv;
}

static int proc_reg_open(inode* i, file* f)
{
    proc_dir_entry* pde = PDE(i);
    auto* pdeo = static_cast<pde_opener*>(kmalloc(sizeof(pde_opener), GFP_KERNEL));
    if (!pdeo)
        return -ENOMEM;

    spin_lock(&pde->pde_unload_lock);
    if (!pde->proc_fops) {
        spin_unlock(&pde->pde_unload_lock);
        kfree(pdeo);
        return -ENOENT;
    }
    pde->pde_users++;
    auto open = pde->proc_fops->open;
    auto release = pde->proc_fops->release;
    spin_unlock(&pde->pde_unload_lock);

    int rv = open ? open(i, f) : 0;

    spin_lock(&pde->pde_unload_lock);
    if (rv == 0 && release) {
        pdeo->opener_inode = i;
        pdeo->opener_file = f;
        pdeo->release = release;
        list_add(&pdeo->lh, &pde->pde_openers);
    } else {
        kfree(pdeo);
    }
    spin_unlock(&pde->pde_unload_lock);
    pde_users_dec(pde);
    return rv;
}

static pde_opener* find_pde_opener(proc_dir_entry* pde, inode* i, file* f)
{
    for (pde_opener* pdeo : list_entries(&pde->pde_openers, &pde_opener::lh)) {
        if (pdeo->opener_inode == i && pdeo->opener_file == f)
            return pdeo;
    }
    return nullptr;
}

static int proc_reg_release(inode* i, file* f)
{
    proc_dir_entry* pde = PDE(i);

    spin_lock(&pde->pde_unload_lock);
    pde_opener* pdeo = find_pde_opener(pde, i, f);
    if (!pde->proc_fops) {
        // The remover calls release for the files it finds; a file it
        // already handled has no record any more.
        if (!pdeo) {
            spin_unlock(&pde->pde_unload_lock);
            return 0;
        }
        list_del(&pdeo->lh);
        spin_unlock(&pde->pde_unload_lock);
        int rv = pdeo->release(i, f);
        kfree(pdeo);
        return rv;
    }
    pde->pde_users++;
    auto release = pde->proc_fops->release;
    if (pdeo) {
        list_del(&pdeo->lh);
        kfree(pdeo);
    }
    spin_unlock(&pde->pde_unload_lock);

    int rv = release ? release(i, f) : 0;
    pde_users_dec(pde);
    return rv;
}

extern "C" const file_operations proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
};

// The legacy text interface.

static ssize_t __proc_file_read(file* f, char* buf, size_t nbytes, loff_t* ppos)
{
    inode* i = file_inode(f);
    proc_dir_entry* dp = PDE(i);
    ssize_t retval = 0;
    int eof = 0;
    loff_t pos = *ppos;

    if (pos > MAX_NON_LFS || pos < 0)
        return 0;
    if (nbytes > (size_t)(MAX_NON_LFS - pos))
        nbytes = MAX_NON_LFS - pos;

    auto* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_TEMPORARY));
    if (!page)
        return -ENOMEM;

    while (nbytes > 0 && !eof && dp->read_proc) {
        ssize_t count = min_t(size_t, PROC_BLOCK_SIZE, nbytes);
        char* start = nullptr;
        int n = dp->read_proc(page, &start, (off_t)pos, count, &eof, dp->data);
        if (n == 0)
            break;
        if (n < 0) {
            if (retval == 0)
                retval = n;
            break;
        }

        // The callback either wrote the whole file from offset 0 (start
        // left empty), returned a small number in start (the position
        // advances by that, not by the bytes copied), or pointed start at
        // the data inside the page.
        char* copy_from;
        loff_t advance;
        if (!start) {
            if (n > (int)PAGE_SIZE)
                n = PAGE_SIZE;
            n -= pos;
            if (n <= 0)
                break;
            if (n > count)
                n = count;
            copy_from = page + pos;
            advance = n;
        } else if (start < page) {
            if (n > (int)PAGE_SIZE)
                n = PAGE_SIZE;
            if (n > count) {
                printk(KERN_WARNING "proc_file_read: count exceeded\n");
                // Nothing is copied past the caller's buffer.
                n = count;
            }
            copy_from = page;
            advance = (unsigned long)start;
        } else {
            if (n > (int)(page + PAGE_SIZE - start))
                n = page + PAGE_SIZE - start;
            if (n > count)
                n = count;
            copy_from = start;
            advance = n;
        }

        if (n <= 0 || copy_to_user(buf, copy_from, n)) {
            if (retval == 0)
                retval = -EFAULT;
            break;
        }
        pos += advance;
        nbytes -= n;
        buf += n;
        retval += n;
    }
    *ppos = pos;
    kfree(page);
    return retval;
}

static ssize_t proc_file_read(file* f, char* buf, size_t nbytes, loff_t* ppos)
{
    proc_dir_entry* pde = PDE(file_inode(f));
    if (!use_pde(pde))
        return -EIO;
    ssize_t rv = __proc_file_read(f, buf, nbytes, ppos);
    pde_users_dec(pde);
    return rv;
}

static ssize_t proc_file_write(file* f, const char* buffer, size_t count, loff_t*)
{
    proc_dir_entry* pde = PDE(file_inode(f));
    if (!pde->write_proc || !use_pde(pde))
        return -EIO;
    ssize_t rv = pde->write_proc(f, buffer, count, pde->data);
    pde_users_dec(pde);
    return rv;
}

static loff_t proc_file_lseek(file* f, loff_t offset, int orig)
{
    loff_t retval = -EINVAL;
    switch (orig) {
    case SEEK_CUR:
        offset += f->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if (offset < 0 || offset > MAX_NON_LFS)
            break;
        f->f_pos = retval = offset;
        break;
    }
    return retval;
}

extern "C" const file_operations proc_file_operations = {
    .llseek = proc_file_lseek,
    .read = proc_file_read,
    .write = proc_file_write,
};

extern "C" const inode_operations proc_file_inode_operations = {
    .setattr = proc_notify_change,
};

extern "C" const inode_operations proc_link_inode_operations = {
    .follow_link = proc_follow_link,
    .readlink = generic_readlink,
};

extern "C" const file_operations proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = proc_readdir,
};

extern "C" const inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
    .setattr = proc_notify_change,
    .getattr = proc_getattr,
};

static int proc_delete_dentry(const dentry*) { return 1; }

extern "C" const dentry_operations proc_dentry_operations = {
    .d_delete = proc_delete_dentry,
};
