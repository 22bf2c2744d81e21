// What the three System V IPC kinds share: identifier tables, get or
// create by key, permission and control checks, records freed after a
// grace period, and the /proc/sysvipc listings.
#include <drelm/ipc.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/nsproxy.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/vmalloc.h>
#include <drelm/workqueue.h>
#include <asm/page.h>

namespace {

// The header in front of every deferred-free record.  Small records sit
// behind it in a general allocation; large ones in a virtual area, whose
// release may sleep and so runs from a work item after the grace period.
struct ipc_rcu {
    rcu_head rcu;
    work_struct work;
    // Starts at 1 in ipc_rcu_alloc; the put that takes it to zero queues the release.
    int refcount;
    // Remembers which allocator supplied the record, since the last put sees only the pointer and
    // has no size to decide from.
    int is_vmalloc;
};

// Steps back from the pointer that ipc_rcu_alloc handed out to the header before it, so ptr must
// come from there and not from ipc_alloc.
ipc_rcu* rcu_header(void* ptr) { return static_cast<ipc_rcu*>(ptr) - 1; }

void ipc_do_vfree(work_struct* work)
{
    ipc_rcu* hdr = container_of(work, ipc_rcu, work);
    vfree(hdr);
}

void ipc_schedule_free(rcu_head* head)
{
    ipc_rcu* hdr = container_of(head, ipc_rcu, rcu);
    INIT_WORK(&hdr->work, ipc_do_vfree);
    schedule_work(&hdr->work);
}

void ipc_kfree_rcu(rcu_head* head) { kfree(container_of(head, ipc_rcu, rcu)); }

// Looks for an object by key; returns it locked, or null.
ipc_obj* ipc_findkey(ipc_id_table* ids, int key)
{
    // Counts the live objects passed over, so the scan ends once all have been seen however sparse
    // the slots are. With two objects in slots 0 and 5 and no match, it probes 0 to 5 and stops.
    // This relies on live_count matching the table, which ipcget_public ensures by holding
    // rw_mutex.
    int total = 0;
    for (int next_id = 0; total < ids->live_count; next_id++) {
        auto* obj = static_cast<ipc_obj*>(idr_find(&ids->id_slots, next_id));
        if (!obj)
            continue;
        if (obj->key != key) {
            total++;
            continue;
        }
        rcu_read_lock();
        ipc_lock_object(obj);
        return obj;
    }
    return nullptr;
}

// A private key is never looked up, so each such call asks getnew for a fresh object.
int ipcget_new(ipc_namespace* ns, ipc_id_table* ids, const ipc_ops* ops, ipc_params* params)
{
    down_write(&ids->rw_mutex);
    int err = ops->getnew(ns, params);
    up_write(&ids->rw_mutex);
    return err;
}

int ipcget_public(ipc_namespace* ns, ipc_id_table* ids, const ipc_ops* ops, ipc_params* params)
{
    int flg = params->flg;
    int err;

    // Held for writing across both the search and the creation, so two callers with the same key
    // cannot both miss it and create duplicates.
    down_write(&ids->rw_mutex);
    ipc_obj* obj = ipc_findkey(ids, params->key);
    if (!obj) {
        err = (flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
    } else {
        if ((flg & IPC_CREAT) && (flg & IPC_EXCL)) {
            err = -EEXIST;
        } else {
            err = 0;
            // The checks run in order, kind-specific first, then permissions, then associate, and
            // the first failure is the result. If all pass, the object's full identifier is
            // returned.
            if (ops->more_checks)
                err = ops->more_checks(obj, params);
            if (!err)
                err = ipcperms(ns, obj, flg) ? -EACCES : 0;
            if (!err && ops->associate)
                err = ops->associate(obj, flg);
            if (!err)
                err = obj->id;
        }
        ipc_unlock(obj);
    }
    up_write(&ids->rw_mutex);
    return err;
}

}  // namespace

extern "C" {

void ipc_init_ids(ipc_id_table* ids)
{
    init_rwsem(&ids->rw_mutex);
    ids->live_count = 0;
    ids->next_seq = 0;
    ids->max_seq = 65535;
    idr_init(&ids->id_slots);
}

int ipcget(ipc_namespace* ns, ipc_id_table* ids, const ipc_ops* ops, ipc_params* params)
{
    if (params->key == IPC_PRIVATE)
        return ipcget_new(ns, ids, ops, params);
    return ipcget_public(ns, ids, ops, params);
}

// On success the object comes back locked and inside an RCU read section, which the caller must
// end; on failure both are already released. The return value is the slot index, not the
// identifier stored in obj->id.
int ipc_addid(ipc_id_table* ids, ipc_obj* obj, int limit)
{
    if (limit > IPCMNI)
        limit = IPCMNI;
    if (ids->live_count >= limit)
        return -ENOSPC;

    // Memory is set aside here, where sleeping is still allowed, because idr_alloc runs under the
    // spinlock and can only use GFP_NOWAIT.
    idr_preload(GFP_KERNEL);
    spin_lock_init(&obj->obj_lock);
    obj->removed = false;
    rcu_read_lock();
    // Locked before the object enters the table, so a lookup that finds it at once waits until its
    // owner and identifier are filled in.
    spin_lock(&obj->obj_lock);
    int id = idr_alloc(&ids->id_slots, obj, 0, IPCMNI, GFP_NOWAIT);
    idr_preload_end();
    if (id < 0) {
        spin_unlock(&obj->obj_lock);
        rcu_read_unlock();
        return id;
    }
    ids->live_count++;

    const cred* c = current_cred();
    obj->cuid = obj->uid = c->eff_uid;
    obj->cgid = obj->gid = c->eff_gid;
    obj->seq = ids->next_seq++;
    // The sequence number tells successive users of one slot apart: slot 3 with sequence 2 gives 2
    // * SEQ_MULTIPLIER + 3, from which ipcid_to_idx recovers 3.
    obj->id = obj->seq * SEQ_MULTIPLIER + id;
    return id;
}

void ipc_rmid(ipc_id_table* ids, ipc_obj* obj)
{
    idr_remove(&ids->id_slots, ipcid_to_idx(obj->id));
    // Must drop together with the slot, because the table scans use live_count to know when to
    // stop.
    ids->live_count--;
    // Set with the object's lock held, so that an ipc_lock caller already waiting for that lock
    // sees it and backs out.
    obj->removed = true;
}

// Success leaves the RCU read section open and the object locked, to be ended with ipc_unlock;
// every error return has released both.
ipc_obj* ipc_lock(ipc_id_table* ids, int id)
{
    if (id < 0)
        return ERR_PTR(-EINVAL);
    rcu_read_lock();
    auto* obj = static_cast<ipc_obj*>(idr_find(&ids->id_slots, ipcid_to_idx(id)));
    if (!obj) {
        rcu_read_unlock();
        return ERR_PTR(-EINVAL);
    }
    spin_lock(&obj->obj_lock);
    // Found under RCU while being removed: the record is still valid but
    // no longer the object.
    if (obj->removed) {
        ipc_unlock(obj);
        return ERR_PTR(-EINVAL);
    }
    return obj;
}

ipc_obj* ipc_lock_check(ipc_id_table* ids, int id)
{
    ipc_obj* obj = ipc_lock(ids, id);
    if (IS_ERR(obj))
        return obj;
    // The slot may have been reused since the caller got its identifier. If id carries sequence 4
    // and the object now there has 5, the caller's object is gone and the answer is -EIDRM rather
    // than -EINVAL.
    if (ipcid_to_seqx(id) != obj->seq) {
        ipc_unlock(obj);
        return ERR_PTR(-EIDRM);
    }
    return obj;
}

// Gives the highest occupied slot index, or -1 for an empty table; objects in slots 0 and 4 give
// 4. A full table needs no scan.
int ipc_get_maxid(ipc_id_table* ids)
{
    if (ids->live_count == 0)
        return -1;
    if (ids->live_count == IPCMNI)
        return IPCMNI - 1;
    int max_id = -1, total = 0;
    for (int id = 0; total < ids->live_count; id++) {
        if (idr_find(&ids->id_slots, id)) {
            max_id = id;
            total++;
        }
    }
    return max_id;
}

int ipcperms(ipc_namespace* ns, ipc_obj* obj, short flag)
{
    const cred* c = current_cred();
    // Folds the owner, group and other bits into one rwx triple, so it does not matter in which
    // position the caller asked: 0600 becomes 6.
    int requested = (flag >> 6 | flag >> 3 | flag) & 7;
    int granted = obj->mode;

    // Only the first matching class counts. With mode 0640 and a request of 6, an owner is granted
    // 6 and passes, while a group member is granted 4, lacks write and needs CAP_IPC_OWNER.
    if (c->eff_uid == obj->cuid || c->eff_uid == obj->uid)
        granted >>= 6;
    else if (in_group_p(obj->cgid) || in_group_p(obj->gid))
        granted >>= 3;
    if ((requested & ~granted & 7) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
        return -1;
    return 0;
}

// Success returns with rw_mutex held for writing and the object locked, and the caller must
// release both. Each error path has already dropped them.
ipc_obj* ipcctl_pre_down(ipc_namespace* ns, ipc_id_table* ids, int id, int, ipc_perm_v64*, int)
{
    down_write(&ids->rw_mutex);
    ipc_obj* obj = ipc_lock_check(ids, id);
    if (IS_ERR(obj)) {
        up_write(&ids->rw_mutex);
        return obj;
    }
    uid_t euid = current_euid();
    if (euid == obj->cuid || euid == obj->uid || ns_capable(ns->user_ns, CAP_SYS_ADMIN))
        return obj;
    ipc_unlock(obj);
    up_write(&ids->rw_mutex);
    return ERR_PTR(-EPERM);
}

int ipc_update_perm(ipc_perm_v64* in, ipc_obj* out)
{
    // An id of -1 is refused before anything is written, so a failed update leaves the object
    // unchanged.
    if (in->uid == (unsigned)-1 || in->gid == (unsigned)-1)
        return -EINVAL;
    out->uid = in->uid;
    out->gid = in->gid;
    // Only the nine permission bits come from the caller; higher bits keep their state. An old
    // mode of 01600 with a new 0644 gives 01644.
    out->mode = (out->mode & ~0777) | (in->mode & 0777);
    return 0;
}

void kernel_to_ipc64_perm(ipc_obj* in, ipc_perm_v64* out)
{
    *out = {};
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = in->seq;
}

void ipc64_perm_to_ipc_perm(ipc_perm_v64* in, ipc_perm_old* out)
{
    *out = {};
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = in->seq;
}

// Strips the version flag from *cmd, so the caller can then switch on the bare command.
int ipc_parse_version(int* cmd)
{
    if (*cmd & IPC_VERSION64) {
        *cmd ^= IPC_VERSION64;
        return IPC_VERSION64;
    }
    return 0;
}

void* ipc_rcu_alloc(int size)
{
    ipc_rcu* hdr;
    // The header counts towards the limit, so a request of exactly PAGE_SIZE already goes to
    // vmalloc.
    bool is_vmalloc = sizeof(ipc_rcu) + size > PAGE_SIZE;
    if (is_vmalloc)
        hdr = static_cast<ipc_rcu*>(vmalloc(sizeof(ipc_rcu) + size));
    else
        hdr = static_cast<ipc_rcu*>(kmalloc(sizeof(ipc_rcu) + size, GFP_KERNEL));
    if (!hdr)
        return nullptr;
    hdr->refcount = 1;
    hdr->is_vmalloc = is_vmalloc;
    return hdr + 1;
}

int ipc_rcu_getref(void* ptr)
{
    rcu_header(ptr)->refcount++;
    return 1;
}

void ipc_rcu_putref(void* ptr)
{
    ipc_rcu* hdr = rcu_header(ptr);
    if (--hdr->refcount > 0)
        return;
    // Even the last put only queues the release, since a lookup under RCU may still be about to
    // take the lock inside the record.
    if (hdr->is_vmalloc)
        call_rcu(&hdr->rcu, ipc_schedule_free);
    else
        call_rcu(&hdr->rcu, ipc_kfree_rcu);
}

void* ipc_alloc(int size)
{
    if (size > (int)PAGE_SIZE)
        return vmalloc(size);
    return kmalloc(size, GFP_KERNEL);
}

// The size picks the release function, so it must be the one given to ipc_alloc.
void ipc_free(void* ptr, int size)
{
    if (size > (int)PAGE_SIZE)
        vfree(ptr);
    else
        kfree(ptr);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// /proc/sysvipc.

namespace {

struct ipc_proc_iface {
    const char* path;
    const char* header;
    int ids;
    int (*show)(seq_file*, void*);
};

struct ipc_proc_iter {
    ipc_namespace* ns;
    ipc_proc_iface* iface;
};

ipc_obj* sysvipc_find_ipc(ipc_id_table* ids, loff_t pos, loff_t* new_pos)
{
    // Counts the objects below pos; if those are all there are, the listing is over and the
    // remaining slots need no probing.
    int total = 0;
    for (int id = 0; id < pos && total < ids->live_count; id++) {
        if (idr_find(&ids->id_slots, id))
            total++;
    }
    if (total >= ids->live_count)
        return nullptr;
    for (; pos < IPCMNI; pos++) {
        auto* obj = static_cast<ipc_obj*>(idr_find(&ids->id_slots, pos));
        if (obj) {
            rcu_read_lock();
            ipc_lock_object(obj);
            *new_pos = pos + 1;
            return obj;
        }
    }
    return nullptr;
}

// Unlocks the object just shown before locking the following one, so the walk holds at most one
// object lock.
void* sysvipc_proc_next(seq_file* s, void* it, loff_t* pos)
{
    auto* iter = static_cast<ipc_proc_iter*>(s->seq_private);
    if (it && it != SEQ_START_TOKEN)
        ipc_unlock(static_cast<ipc_obj*>(it));
    return sysvipc_find_ipc(&iter->ns->ids[iter->iface->ids], *pos, pos);
}

void* sysvipc_proc_start(seq_file* s, loff_t* pos)
{
    auto* iter = static_cast<ipc_proc_iter*>(s->seq_private);
    ipc_id_table* ids = &iter->ns->ids[iter->iface->ids];
    // Taken before the early returns, because seq_file calls stop even when start yields null, and
    // stop always releases it.
    down_read(&ids->rw_mutex);
    if (*pos < 0)
        return nullptr;
    if (*pos == 0)
        return SEQ_START_TOKEN;
    // Position 0 is the header line and position n stands for slot n - 1. With objects in slots 0
    // and 4, showing slot 4 leaves the position at 5, and a restart there looks at slot 4 again.
    return sysvipc_find_ipc(ids, *pos - 1, pos);
}

void sysvipc_proc_stop(seq_file* s, void* it)
{
    auto* iter = static_cast<ipc_proc_iter*>(s->seq_private);
    if (it && it != SEQ_START_TOKEN)
        ipc_unlock(static_cast<ipc_obj*>(it));
    up_read(&iter->ns->ids[iter->iface->ids].rw_mutex);
}

int sysvipc_proc_show(seq_file* s, void* it)
{
    auto* iter = static_cast<ipc_proc_iter*>(s->seq_private);
    if (it == SEQ_START_TOKEN)
        return seq_puts(s, iter->iface->header);
    return iter->iface->show(s, it);
}

constexpr seq_operations sysvipc_proc_seqops = {
    .start = sysvipc_proc_start,
    .stop = sysvipc_proc_stop,
    .next = sysvipc_proc_next,
    .show = sysvipc_proc_show,
};

int sysvipc_proc_open(inode* inode, file* f)
{
    // The iterator becomes the seq_file's private data and is freed by seq_release_private.
    auto* iter = static_cast<ipc_proc_iter*>(__seq_open_private(f, &sysvipc_proc_seqops, sizeof(ipc_proc_iter)));
    if (!iter)
        return -ENOMEM;
    iter->iface = static_cast<ipc_proc_iface*>(PDE_DATA(inode));
    iter->ns = current->ns_set->ipc_ns;
    return 0;
}

constexpr file_operations sysvipc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sysvipc_proc_open,
    .release = seq_release_private,
};

}  // namespace

// The path and header pointers are stored, not copied, so both strings must outlive the entry.
// Failure is silent and merely leaves the listing absent.
extern "C" void ipc_init_proc_interface(const char* path, const char* header, int ids,
                                        int (*show)(seq_file*, void*))
{
    auto* iface = static_cast<ipc_proc_iface*>(kmalloc(sizeof(ipc_proc_iface), GFP_KERNEL));
    if (!iface)
        return;
    *iface = {path, header, ids, show};
    // Once created, the entry keeps iface as its data for sysvipc_proc_open to fetch, so it is
    // freed here only if creation fails.
    if (!proc_create_data(path, 0444, nullptr, &sysvipc_proc_fops, iface))
        kfree(iface);
}
