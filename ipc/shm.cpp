// System V shared memory: segments backed by unlinked tmpfs files and
// attached as shared mappings of a small wrapper file that counts the
// attaches, destroyed at the last detach after removal.
#include <drelm/ipc.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/err.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/nsproxy.h>
#include <drelm/path.h>
#include <drelm/pid.h>
#include <drelm/resource.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/shmem_fs.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <asm/uaccess.h>

namespace {

// Both marks live in shm_perm.mode above the 0777 permission bits. newseg masks the caller's flags
// with 0777, so neither can be set at creation; shmctl_down sets this one and SHM_PIN sets the
// next.
constexpr int SHM_DEST_MARK = 0x200;
constexpr int SHM_PINNED = 0x400;
constexpr int SHM_HUGE = 0x800;
constexpr int SHM_NO_RESERVE = 0x1000;
// Shares its value with SHM_NO_RESERVE. The two don't clash because newseg tests 0x1000 in the
// shmget flags, while do_shmat tests it in the shmat flags.
constexpr int SHM_RDONLY = 0x1000;
constexpr int SHM_RND = 0x2000;
constexpr int SHM_REPLACE = 0x4000;
constexpr int SHM_EXECUTE = 0x8000;
constexpr int SHM_PIN = 11, SHM_UNPIN = 12, SHM_STAT_INDEX = 13, SHM_USAGE = 14;
constexpr unsigned long PROT_READ = 0x1, PROT_WRITE = 0x2, PROT_EXEC = 0x4;
constexpr unsigned long MAP_SHARED = 0x1, MAP_FIXED = 0x10;
constexpr unsigned long VM_NORESERVE_FLAG = 0x200000;

// One segment. shm_perm is the part the id table stores, and shp_of gets from it back to the
// whole, so an ipc_obj from the shm table must always be embedded in a shmseg.
struct shmseg {
    ipc_obj shm_perm;
    // The segment owns this reference to the tmpfs file; shm_destroy drops it.
    file* shm_file;
    // Counts mapped areas plus any do_shmat call still in progress. While it is above zero the
    // segment can't be destroyed, only marked.
    unsigned long shm_nattch;
    unsigned long shm_segsz;
    long shm_atim, shm_dtim, shm_ctim;
    pid_t shm_cprid, shm_lprid;
    // The user charged for a pinned segment, or null when it isn't pinned. shm_destroy relies on
    // the null to skip the unlock.
    user_struct* mlock_user;
    // Cleared when the creating task exits, which is what makes a segment an orphan for
    // shm_destroy_orphaned.
    task_struct* shm_creator;
};

// Private data of one wrapper file, made by do_shmat and freed by shm_release. It stores the id
// rather than a shmseg pointer, so each open and close looks the segment up again under its lock.
// backing is borrowed from the segment, and vm_ops stays null until shm_mmap fills it in.
struct shm_attach {
    int id;
    ipc_namespace* ns;
    file* backing;
    const vm_operations_struct* vm_ops;
};

// This processor's user layouts.
struct shm_status_v64 {
    ipc_perm_v64 shm_perm;
    unsigned long shm_segsz;
    long shm_atime, shm_dtime, shm_ctime;
    int shm_cpid, shm_lpid;
    unsigned long shm_nattch;
    unsigned long unused1, unused2;
};
static_assert(sizeof(shm_status_v64) == 72);

struct shmid_ds_old {
    ipc_perm_old shm_perm;
    int shm_segsz;
    long shm_atime, shm_dtime, shm_ctime;
    int shm_cpid, shm_lpid;
    unsigned short shm_nattch;
    unsigned short unused;
    void* unused2;
    void* unused3;
};
static_assert(sizeof(shmid_ds_old) == 64);

struct shm_limits_v64 {
    unsigned long shmmax, shmmin, shmmni, shmseg, shmall;
    unsigned long unused1, unused2, unused3, unused4;
};
// Nine unsigned longs in 36 bytes: the asserted layouts hold only where a long is 4 bytes.
static_assert(sizeof(shm_limits_v64) == 36);

struct shm_limits_old {
    int shmmax, shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(shm_limits_old) == 20);

struct shm_usage_info {
    int used_ids;
    unsigned long shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shm_usage_info) == 24);

ipc_id_table* shm_ids(ipc_namespace* ns) { return &ns->ids[IPC_SHM_IDS]; }
ipc_namespace* cur_ns() { return current->ns_set->ipc_ns; }
shmseg* shp_of(ipc_obj* obj) { return container_of(obj, shmseg, shm_perm); }
shm_attach* attach_of(file* f) { return static_cast<shm_attach*>(f->f_private); }

extern const file_operations shm_file_operations;
extern const file_operations shm_file_operations_huge;
extern const vm_operations_struct shm_vm_ops;

// Only for callers that know the segment still exists because shm_nattch counts them or their
// mapping. For them a failed lookup means the count is corrupt, hence the BUG_ON instead of an
// error return.
shmseg* shm_lock(ipc_namespace* ns, int id)
{
    ipc_obj* ipcp = ipc_lock(shm_ids(ns), id);
    BUG_ON(IS_ERR(ipcp));
    return shp_of(ipcp);
}

// Call with the table's rw_mutex held for write and the segment locked; the segment lock is
// released here, the mutex is left to the caller. The id is removed before unlocking so that no
// new lookup finds it, and the file is released only after unlocking because that work may sleep.
// shp stays readable until ipc_rcu_putref drops the table's reference.
void shm_destroy(ipc_namespace* ns, shmseg* shp)
{
    // Must round up exactly as newseg does, or the namespace total drifts with each segment
    // destroyed.
    ns->shm_pages_in_use -= (shp->shm_segsz + PAGE_SIZE - 1) >> PAGE_SHIFT;
    ipc_rmid(shm_ids(ns), &shp->shm_perm);
    ipc_unlock(&shp->shm_perm);
    file* f = shp->shm_file;
    if (shp->mlock_user)
        shmem_lock(f, 0, shp->mlock_user);
    fput(f);
    ipc_rcu_putref(shp);
}

// An unused segment goes if it was marked by IPC_RMID, or if the namespace removes unused segments
// without being asked.
bool shm_may_destroy(ipc_namespace* ns, shmseg* shp)
{
    return shp->shm_nattch == 0 && (ns->shm_force_remove || (shp->shm_perm.mode & SHM_DEST_MARK));
}

// Attaches come and go through these, fork copies included.
void shm_open(vm_area_struct* vma)
{
    shm_attach* sfd = attach_of(vma->vm_file);
    shmseg* shp = shm_lock(sfd->ns, sfd->id);
    shp->shm_atim = get_seconds();
    shp->shm_lprid = task_tgid_vnr(current);
    shp->shm_nattch++;
    ipc_unlock(&shp->shm_perm);
}

// Takes rw_mutex while the caller already holds mmap_sem, as in sys_shmdt through do_munmap. The
// order is therefore mmap_sem first, and code holding rw_mutex must not take mmap_sem or touch
// user memory, since a page fault would take it.
void shm_close(vm_area_struct* vma)
{
    shm_attach* sfd = attach_of(vma->vm_file);
    ipc_namespace* ns = sfd->ns;
    // Needed before the count is known, because this may turn out to be the last detach and
    // shm_destroy requires the write lock.
    down_write(&shm_ids(ns)->rw_mutex);
    shmseg* shp = shm_lock(ns, sfd->id);
    shp->shm_lprid = task_tgid_vnr(current);
    shp->shm_dtim = get_seconds();
    shp->shm_nattch--;
    if (shm_may_destroy(ns, shp))
        shm_destroy(ns, shp);
    else
        ipc_unlock(&shp->shm_perm);
    up_write(&shm_ids(ns)->rw_mutex);
}

int shm_fault(vm_area_struct* vma, vm_fault* vmf)
{
    return attach_of(vma->vm_file)->vm_ops->fault(vma, vmf);
}

// Lets the tmpfs file set up the area, saves the operations it installed for shm_fault, then puts
// shm_vm_ops in their place so that copies and unmaps are counted. A failed backing mmap returns
// before anything is counted.
int shm_mmap(file* f, vm_area_struct* vma)
{
    shm_attach* sfd = attach_of(f);
    int ret = sfd->backing->f_op->mmap(sfd->backing, vma);
    if (ret)
        return ret;
    sfd->vm_ops = vma->vm_ops;
    BUG_ON(!sfd->vm_ops->fault);
    vma->vm_ops = &shm_vm_ops;
    // The memory manager calls open when an area is copied or split, not for the first mapping, so
    // that one is counted by hand.
    shm_open(vma);
    return 0;
}

int shm_release(inode*, file* f)
{
    kfree(attach_of(f));
    return 0;
}

int shm_fsync(file* f, loff_t start, loff_t end, int datasync)
{
    file* backing = attach_of(f)->backing;
    if (!backing->f_op->fsync)
        return -EINVAL;
    return backing->f_op->fsync(backing, start, end, datasync);
}

long shm_fallocate(file* f, int mode, loff_t offset, loff_t len)
{
    file* backing = attach_of(f)->backing;
    if (!backing->f_op->fallocate)
        return -EOPNOTSUPP;
    return backing->f_op->fallocate(backing, mode, offset, len);
}

// Falls back to the address space's own search when the backing file has no placement rule.
unsigned long shm_get_unmapped_area(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                    unsigned long flags)
{
    file* backing = attach_of(f)->backing;
    if (backing->f_op->get_unmapped_area)
        return backing->f_op->get_unmapped_area(backing, addr, len, pgoff, flags);
    return current->addr_space->get_area_fn(backing, addr, len, pgoff, flags);
}

const file_operations shm_file_operations = {
    .llseek = noop_llseek,
    .mmap = shm_mmap,
    .release = shm_release,
    .fsync = shm_fsync,
    .fallocate = shm_fallocate,
};

// Only a mark: no segment is made of huge pages here.
const file_operations shm_file_operations_huge = {
    .llseek = noop_llseek,
    .mmap = shm_mmap,
    .release = shm_release,
    .fsync = shm_fsync,
    .get_unmapped_area = shm_get_unmapped_area,
    .fallocate = shm_fallocate,
};

const vm_operations_struct shm_vm_ops = {
    .open = shm_open,
    .close = shm_close,
    .fault = shm_fault,
};

// Creates a segment and returns its id or a negative error. Limits are checked before anything is
// allocated, and each later failure undoes the steps already taken.
int newseg(ipc_namespace* ns, ipc_params* params)
{
    int key = params->key;
    int shmflg = params->flg;
    size_t size = params->size;

    if (size < 1 || size > ns->shm_max_size)
        return -EINVAL;
    // Rounds up to whole pages: with 4096-byte pages, 4097 bytes give (4097 + 4095) >> 12 = 2.
    size_t numpages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (ns->shm_pages_in_use + numpages > ns->shm_max_pages)
        return -ENOSPC;
    if (shmflg & SHM_HUGE)
        return -EINVAL;

    auto* shp = static_cast<shmseg*>(ipc_rcu_alloc(sizeof(shmseg)));
    if (!shp)
        return -ENOMEM;
    shp->shm_perm.key = key;
    shp->shm_perm.mode = shmflg & 0777;
    shp->shm_perm.security = nullptr;
    shp->mlock_user = nullptr;

    // Four letters, eight hex digits and the terminator make 13; key -1 gives SYSVffffffff.
    char name[13];
    snprintf(name, sizeof name, "SYSV%08x", key);
    unsigned long acctflag = 0;
    // When overcommit is forbidden the request to skip reservation is ignored and the segment is
    // accounted in full.
    if ((shmflg & SHM_NO_RESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        acctflag = VM_NORESERVE_FLAG;
    file* f = shmem_file_setup(name, size, acctflag);
    if (IS_ERR(f)) {
        ipc_rcu_putref(shp);
        return PTR_ERR(f);
    }

    // On success this returns with the segment locked, which the ipc_unlock at the end pairs with.
    int id = ipc_addid(shm_ids(ns), &shp->shm_perm, ns->shm_max_segments);
    if (id < 0) {
        fput(f);
        ipc_rcu_putref(shp);
        return id;
    }
    shp->shm_cprid = task_tgid_vnr(current);
    shp->shm_lprid = 0;
    shp->shm_atim = shp->shm_dtim = 0;
    shp->shm_ctim = get_seconds();
    shp->shm_segsz = size;
    shp->shm_nattch = 0;
    shp->shm_file = f;
    shp->shm_creator = current;
    // The inode number shown for a mapping in /proc/PID/maps is thereby the segment id.
    file_inode(f)->i_ino = shp->shm_perm.id;
    ns->shm_pages_in_use += numpages;
    // Read before unlocking, since another task may remove the segment as soon as the lock is
    // gone.
    int ret = shp->shm_perm.id;
    ipc_unlock(&shp->shm_perm);
    return ret;
}

// Rejects a request larger than the existing segment. Size 0 passes for any segment, so a caller
// can look up a key without knowing its size.
int shm_more_checks(ipc_obj* ipcp, ipc_params* params)
{
    return shp_of(ipcp)->shm_segsz < params->size ? -EINVAL : 0;
}

bool is_shm_vma(vm_area_struct* vma) { return vma->vm_ops == &shm_vm_ops; }

// Adds to the totals instead of setting them, so SHM_USAGE can sum over all segments. Both figures
// are in pages, and callers must start them at zero.
void shm_add_rss_swap(shmseg* shp, unsigned long* rss, unsigned long* swp)
{
    inode* ino = file_inode(shp->shm_file);
    shmem_inode_info* info = SHMEM_I(ino);
    spin_lock(&info->info_lock);
    *rss += shp->shm_file->f_mapping->a_nrpages;
    *swp += info->swapped_pages;
    spin_unlock(&info->info_lock);
}

long copy_shmid_to_user(void* buf, shm_status_v64* in, int version)
{
    if (version == IPC_VERSION64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    shmid_ds_old out = {};
    ipc64_perm_to_ipc_perm(&in->shm_perm, &out.shm_perm);
    out.shm_segsz = in->shm_segsz;
    out.shm_atime = in->shm_atime;
    out.shm_dtime = in->shm_dtime;
    out.shm_ctime = in->shm_ctime;
    out.shm_cpid = in->shm_cpid;
    out.shm_lpid = in->shm_lpid;
    out.shm_nattch = in->shm_nattch;
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

// The old layout fills in only uid, gid and mode; the other fields keep the zeros set by
// shmctl_down.
long copy_shmid_from_user(shm_status_v64* out, void* buf, int version)
{
    if (version == IPC_VERSION64)
        return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    shmid_ds_old in;
    if (copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    out->shm_perm.uid = in.shm_perm.uid;
    out->shm_perm.gid = in.shm_perm.gid;
    out->shm_perm.mode = in.shm_perm.mode;
    return 0;
}

// User memory is read before any lock is taken. ipcctl_pre_down then returns with rw_mutex held
// for write and the segment locked, so each path past its error check has to release both.
long shmctl_down(ipc_namespace* ns, int shmid, int cmd, void* buf, int version)
{
    shm_status_v64 shmid64 = {};
    if (cmd == IPC_SET && copy_shmid_from_user(&shmid64, buf, version))
        return -EFAULT;
    ipc_obj* ipcp = ipcctl_pre_down(ns, shm_ids(ns), shmid, cmd, &shmid64.shm_perm, 0);
    if (IS_ERR(ipcp))
        return PTR_ERR(ipcp);
    shmseg* shp = shp_of(ipcp);
    long err = 0;
    switch (cmd) {
    case IPC_RMID:
        if (shp->shm_nattch) {
            // Private from now on: the key can be reused at once.
            shp->shm_perm.mode |= SHM_DEST_MARK;
            shp->shm_perm.key = IPC_PRIVATE;
            ipc_unlock(ipcp);
        } else {
            // Already unlocks the segment, which is why this case returns by itself instead of
            // reaching the shared ipc_unlock below.
            shm_destroy(ns, shp);
        }
        up_write(&shm_ids(ns)->rw_mutex);
        return 0;
    case IPC_SET:
        err = ipc_update_perm(&shmid64.shm_perm, ipcp);
        if (!err)
            shp->shm_ctim = get_seconds();
        break;
    default:
        err = -EINVAL;
    }
    ipc_unlock(ipcp);
    up_write(&shm_ids(ns)->rw_mutex);
    return err;
}

int sysvipc_shm_proc_show(seq_file* s, void* it)
{
    shmseg* shp = shp_of(static_cast<ipc_obj*>(it));
    unsigned long rss = 0, swp = 0;
    shm_add_rss_swap(shp, &rss, &swp);
    // The mode is printed with its mark bits: a 0600 segment shows as 1600 once marked for removal
    // and as 2600 while pinned.
    return seq_printf(s, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu %10lu %10lu\n",
                      shp->shm_perm.key, shp->shm_perm.id, shp->shm_perm.mode, shp->shm_segsz, shp->shm_cprid,
                      shp->shm_lprid, shp->shm_nattch, shp->shm_perm.uid, shp->shm_perm.gid, shp->shm_perm.cuid,
                      shp->shm_perm.cgid, shp->shm_atim, shp->shm_dtim, shp->shm_ctim, rss * PAGE_SIZE,
                      swp * PAGE_SIZE);
}

// Visits every segment under the table's write lock; fn may destroy it.
template <typename Fn>
void for_each_shm(ipc_namespace* ns, Fn fn)
{
    ipc_id_table* ids = shm_ids(ns);
    // The count is taken once, because fn may remove segments during the walk. Compared with a
    // shrinking count, three segments destroyed in turn would end the loop after two. Empty slots
    // don't add to seen, so gaps between ids are harmless. SHM_USAGE holds the lock only for
    // reading, so its fn must not destroy.
    int seen = 0, live = ids->live_count;
    for (int id = 0; seen < live && id < IPCMNI; id++) {
        auto* obj = static_cast<ipc_obj*>(idr_find(&ids->id_slots, id));
        if (!obj)
            continue;
        seen++;
        fn(shp_of(obj));
    }
}

}  // namespace

// False for each attach made by do_shmat, which uses the plain table.
extern "C" bool is_file_shm_hugepages(const file* f) { return f->f_op == &shm_file_operations_huge; }

extern "C" {

void shm_init(void)
{
    ipc_init_proc_interface("sysvipc/shm",
                            "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime        rss       swap\n",
                            IPC_SHM_IDS, sysvipc_shm_proc_show);
}

long sys_shmget(int key, size_t size, int shmflg)
{
    static constexpr ipc_ops shm_ops = {.getnew = newseg, .associate = nullptr, .more_checks = shm_more_checks};
    ipc_namespace* ns = cur_ns();
    ipc_params params = {key, shmflg, size};
    return ipcget(ns, shm_ids(ns), &shm_ops, &params);
}

// Returns 0 and stores the address in raddr, or returns a negative error. The segment is counted
// first so it outlives the unlock, then a wrapper file is built and mapped, and the temporary
// count is dropped on every path after that. shmlba must be a power of two, as it is used as a
// mask.
long do_shmat(int shmid, char* shmaddr, int shmflg, unsigned long* raddr, unsigned long shmlba)
{
    ipc_namespace* ns = cur_ns();
    unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
    unsigned long flags = MAP_SHARED, prot, size, populate = 0;
    int acc_mode;
    fmode_t f_mode;
    long err;

    if (shmid < 0)
        return -EINVAL;
    if (addr) {
        // With shmlba 0x4000, address 0x12345 is off by 0x2345: SHM_RND rounds it down to 0x10000,
        // otherwise the call fails.
        if (addr & (shmlba - 1)) {
            if (!(shmflg & SHM_RND))
                return -EINVAL;
            addr &= ~(shmlba - 1);
        }
        flags |= MAP_FIXED;
    } else if (shmflg & SHM_REPLACE) {
        // Replacing existing mappings makes sense only at an address the caller chose.
        return -EINVAL;
    }

    if (shmflg & SHM_RDONLY) {
        prot = PROT_READ;
        // Bits are set for owner, group and others alike; ipcperms compares them with the class
        // the caller falls in.
        acc_mode = 0444;
        f_mode = FMODE_READ;
    } else {
        prot = PROT_READ | PROT_WRITE;
        acc_mode = 0666;
        f_mode = FMODE_READ | FMODE_WRITE;
    }
    if (shmflg & SHM_EXECUTE) {
        prot |= PROT_EXEC;
        acc_mode |= 0111;
    }

    ipc_obj* ipcp = ipc_lock_check(shm_ids(ns), shmid);
    if (IS_ERR(ipcp))
        return PTR_ERR(ipcp);
    shmseg* shp = shp_of(ipcp);
    if (ipcperms(ns, ipcp, acc_mode)) {
        ipc_unlock(ipcp);
        return -EACCES;
    }
    path p = shp->shm_file->f_path;
    // The wrapper gets its own reference to the path. alloc_file takes it over on success, so only
    // the failure branches call path_put.
    path_get(&p);
    // Held until the attach is done, so no one destroys the segment meanwhile.
    shp->shm_nattch++;
    size = i_size_read(file_inode(shp->shm_file));
    ipc_unlock(ipcp);

    file* f = nullptr;
    auto* sfd = static_cast<shm_attach*>(kzalloc(sizeof(shm_attach), GFP_KERNEL));
    if (!sfd) {
        err = -ENOMEM;
        path_put(&p);
        goto out_nattch;
    }
    f = alloc_file(&p, f_mode, &shm_file_operations);
    if (IS_ERR(f)) {
        err = PTR_ERR(f);
        kfree(sfd);
        path_put(&p);
        goto out_nattch;
    }
    f->f_private = sfd;
    // Shares the backing file's page cache, so all attaches see the same memory.
    f->f_mapping = shp->shm_file->f_mapping;
    sfd->id = shp->shm_perm.id;
    sfd->ns = ns;
    sfd->backing = shp->shm_file;

    {
        // The block keeps mm out of scope at out_nattch, because C++ forbids a goto that jumps
        // over an initialised variable into its scope.
        mm_struct* mm = current->addr_space;
        down_write(&mm->mmap_sem);
        err = -EINVAL;
        // SHM_REPLACE skips both tests and lets MAP_FIXED unmap what is there. For the stack test,
        // a start of 0xbf000000, size 0x10000 and 4096-byte pages refuse addresses strictly
        // between 0xbefeb000 and the stack start.
        if (addr && !(shmflg & SHM_REPLACE)) {
            if (find_vma_intersection(mm, addr, addr + size))
                goto invalid;
            // Leave the stack room to grow.
            if (addr < mm->stack_start && addr > mm->stack_start - size - PAGE_SIZE * 5)
                goto invalid;
        }
        // Reaches shm_mmap through the wrapper's file operations, which adds the lasting attach on
        // top of the temporary one.
        addr = do_mmap_pgoff(f, addr, size, prot, flags, 0, &populate);
        *raddr = addr;
        err = 0;
        if (IS_ERR_VALUE(addr))
            err = (long)addr;
    invalid:
        // mm_populate takes mmap_sem itself, so it has to wait for this release.
        up_write(&mm->mmap_sem);
        if (populate)
            mm_populate(addr, populate);
    }
    // A successful mapping holds its own reference to the wrapper. After a failure this is the
    // last one, and shm_release frees sfd.
    fput(f);

out_nattch:
    // Starting from no attaches, the count goes to 1 above, 2 in shm_open and back to 1 here. If
    // the mapping failed it returns to 0, and a segment marked for removal in the meantime is
    // destroyed now.
    down_write(&shm_ids(ns)->rw_mutex);
    shp = shm_lock(ns, shmid);
    shp->shm_nattch--;
    if (shm_may_destroy(ns, shp))
        shm_destroy(ns, shp);
    else
        ipc_unlock(&shp->shm_perm);
    up_write(&shm_ids(ns)->rw_mutex);
    return err;
}

// Finds the first shm area whose file offset equals its distance from addr, unmaps it, then unmaps
// later matching pieces within the segment size. Returns -EINVAL when nothing matched. Each unmap
// runs shm_close, which lowers the attach count.
long sys_shmdt(char* shmaddr)
{
    mm_struct* mm = current->addr_space;
    unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
    int retval = -EINVAL;
    if (addr & ~PAGE_MASK)
        return retval;

    down_write(&mm->mmap_sem);
    vm_area_struct* vma = find_vma(mm, addr);
    unsigned long size = 0;
    // The attach began at addr; later changes may have split it, so every
    // piece from the same file within its size goes too.
    while (vma) {
        // Saved first because do_munmap frees the area.
        vm_area_struct* next = vma->next;
        // For addr 0x40000000 and 4096-byte pages, a piece starting at 0x40003000 matches only if
        // its pgoff is 3.
        if (is_shm_vma(vma) && (vma->start - addr) / PAGE_SIZE == vma->pgoff) {
            // The wrapper shares the tmpfs inode, so this is the segment's size. It must be read
            // before the unmap, which can free the file.
            size = i_size_read(file_inode(vma->vm_file));
            do_munmap(mm, vma->start, vma->end - vma->start);
            retval = 0;
            vma = next;
            break;
        }
        vma = next;
    }
    size = PAGE_ALIGN(size);
    while (vma && (vma->end - addr) <= size) {
        vm_area_struct* next = vma->next;
        if (is_shm_vma(vma) && (vma->start - addr) / PAGE_SIZE == vma->pgoff)
            do_munmap(mm, vma->start, vma->end - vma->start);
        vma = next;
    }
    up_write(&mm->mmap_sem);
    return retval;
}

long sys_shmctl(int shmid, int cmd, void* buf)
{
    ipc_namespace* ns = cur_ns();
    if (cmd < 0 || shmid < 0)
        return -EINVAL;
    // Takes the version flag out of cmd, so it has to run before the switch.
    int version = ipc_parse_version(&cmd);

    switch (cmd) {
    case IPC_LIMITS: {
        shm_limits_v64 info = {};
        info.shmmni = info.shmseg = ns->shm_max_segments;
        info.shmmax = ns->shm_max_size;
        info.shmall = ns->shm_max_pages;
        info.shmmin = 1;
        if (version == IPC_VERSION64) {
            if (copy_to_user(buf, &info, sizeof(info)))
                return -EFAULT;
        } else {
            shm_limits_old out = {};
            // Capped to fit the signed field of the old layout: 0x80000000 is reported as
            // 0x7fffffff.
            out.shmmax = info.shmmax > 0x7fffffff ? 0x7fffffff : (int)info.shmmax;
            out.shmmin = info.shmmin;
            out.shmmni = info.shmmni;
            out.shmseg = info.shmseg;
            out.shmall = info.shmall;
            if (copy_to_user(buf, &out, sizeof(out)))
                return -EFAULT;
        }
        down_read(&shm_ids(ns)->rw_mutex);
        int err = ipc_get_maxid(shm_ids(ns));
        up_read(&shm_ids(ns)->rw_mutex);
        // The return value is the highest index in use, which tells the caller how far to go with
        // SHM_STAT_INDEX. An empty table gives 0 as well.
        return err < 0 ? 0 : err;
    }
    case SHM_USAGE: {
        shm_usage_info info = {};
        down_read(&shm_ids(ns)->rw_mutex);
        info.used_ids = shm_ids(ns)->live_count;
        info.shm_tot = ns->shm_pages_in_use;
        for_each_shm(ns, [&](shmseg* shp) { shm_add_rss_swap(shp, &info.shm_rss, &info.shm_swp); });
        int err = ipc_get_maxid(shm_ids(ns));
        // Released before copying out, because a fault on buf would take mmap_sem in the wrong
        // order against shm_close.
        up_read(&shm_ids(ns)->rw_mutex);
        if (copy_to_user(buf, &info, sizeof(info)))
            return -EFAULT;
        return err < 0 ? 0 : err;
    }
    case SHM_STAT_INDEX:
    case IPC_STAT: {
        // SHM_STAT_INDEX takes a table index and returns the full id found there; IPC_STAT takes a
        // full id, has it checked, and returns 0.
        ipc_obj* ipcp = cmd == SHM_STAT_INDEX ? ipc_lock(shm_ids(ns), shmid) : ipc_lock_check(shm_ids(ns), shmid);
        if (IS_ERR(ipcp))
            return PTR_ERR(ipcp);
        long result = cmd == SHM_STAT_INDEX ? ipcp->id : 0;
        if (ipcperms(ns, ipcp, 0444)) {
            ipc_unlock(ipcp);
            return -EACCES;
        }
        shmseg* shp = shp_of(ipcp);
        // Zeroed so that the unused fields carry no leftover stack contents to the user.
        shm_status_v64 tbuf = {};
        kernel_to_ipc64_perm(ipcp, &tbuf.shm_perm);
        tbuf.shm_segsz = shp->shm_segsz;
        tbuf.shm_atime = shp->shm_atim;
        tbuf.shm_dtime = shp->shm_dtim;
        tbuf.shm_ctime = shp->shm_ctim;
        tbuf.shm_cpid = shp->shm_cprid;
        tbuf.shm_lpid = shp->shm_lprid;
        tbuf.shm_nattch = shp->shm_nattch;
        // The values are gathered in tbuf so the lock can be dropped first; copying to user memory
        // may sleep.
        ipc_unlock(ipcp);
        if (copy_shmid_to_user(buf, &tbuf, version))
            return -EFAULT;
        return result;
    }
    case SHM_PIN:
    case SHM_UNPIN: {
        ipc_obj* ipcp = ipc_lock_check(shm_ids(ns), shmid);
        if (IS_ERR(ipcp))
            return PTR_ERR(ipcp);
        shmseg* shp = shp_of(ipcp);
        // Without the capability the caller must be the owner or creator, and to pin also needs a
        // nonzero memory lock limit. Unpinning isn't subject to the limit.
        if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
            uid_t euid = current_euid();
            if (euid != ipcp->uid && euid != ipcp->cuid) {
                ipc_unlock(ipcp);
                return -EPERM;
            }
            if (cmd == SHM_PIN && !current->sig_group->limits[RLIMIT_MEMLOCK].rlim_cur) {
                ipc_unlock(ipcp);
                return -EPERM;
            }
        }
        file* f = shp->shm_file;
        long err = 0;
        if (cmd == SHM_PIN) {
            user_struct* user = current_user();
            err = shmem_lock(f, 1, user);
            // Pinning again keeps the user recorded first, so the later unlock is given that same
            // user.
            if (!err && !(ipcp->mode & SHM_PINNED)) {
                ipcp->mode |= SHM_PINNED;
                shp->mlock_user = user;
            }
            ipc_unlock(ipcp);
            return err;
        }
        if (!(ipcp->mode & SHM_PINNED)) {
            ipc_unlock(ipcp);
            return 0;
        }
        shmem_lock(f, 0, shp->mlock_user);
        ipcp->mode &= ~SHM_PINNED;
        // Cleared so that shm_destroy won't unlock the file a second time.
        shp->mlock_user = nullptr;
        // After the unlock another task may destroy the segment and drop its file reference, so
        // this extra one keeps the mapping alive for shmem_unlock_mapping.
        get_file(f);
        ipc_unlock(ipcp);
        shmem_unlock_mapping(f->f_mapping);
        fput(f);
        return 0;
    }
    case IPC_RMID:
    case IPC_SET:
        return shmctl_down(ns, shmid, cmd, buf, version);
    default:
        return -EINVAL;
    }
}

// Disowns each segment the task created, so no pointer to the task remains. Those without attaches
// are destroyed at once if the namespace forces removal; the others stay as orphans.
void exit_shm(task_struct* task)
{
    ipc_namespace* ns = task->ns_set->ipc_ns;
    if (shm_ids(ns)->live_count == 0)
        return;
    down_write(&shm_ids(ns)->rw_mutex);
    for_each_shm(ns, [&](shmseg* shp) {
        if (shp->shm_creator != task)
            return;
        shp->shm_creator = nullptr;
        if (ns->shm_force_remove && !shp->shm_nattch) {
            // The walk hands over segments unlocked, while shm_destroy ends with ipc_unlock, which
            // leaves both the RCU section and the object lock. Both must be entered here to
            // balance it.
            rcu_read_lock();
            ipc_lock_object(&shp->shm_perm);
            shm_destroy(ns, shp);
        }
    });
    up_write(&shm_ids(ns)->rw_mutex);
}

// Sweeps up unused segments whose creator has exited. Those with a living creator are skipped and
// left to exit_shm.
void shm_destroy_orphaned(ipc_namespace* ns)
{
    down_write(&shm_ids(ns)->rw_mutex);
    if (shm_ids(ns)->live_count) {
        for_each_shm(ns, [&](shmseg* shp) {
            if (shp->shm_creator)
                return;
            if (shm_may_destroy(ns, shp)) {
                rcu_read_lock();
                ipc_lock_object(&shp->shm_perm);
                shm_destroy(ns, shp);
            }
        });
    }
    up_write(&shm_ids(ns)->rw_mutex);
}

}  // extern "C"
