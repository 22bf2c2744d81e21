// The capability rules: capability tests, the adjustments that follow user
// id changes, the prctl options on capabilities and secure bits, and the
// checks on low mappings and committed memory.
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/sched.h>
#include <drelm/security.h>

namespace {

// Secure bits and their lock bits (one above each).
constexpr unsigned SECURE_NOROOT = 0;
constexpr unsigned SECURE_NO_SETUID_FIXUP = 2;
constexpr unsigned SECURE_KEEP_CAPS = 4;
constexpr unsigned SECBIT_KEEP_CAPS = 1u << SECURE_KEEP_CAPS;
constexpr unsigned SECURE_ALL_BITS = (1u << SECURE_NOROOT) | (1u << SECURE_NO_SETUID_FIXUP) | (1u << SECURE_KEEP_CAPS);
constexpr unsigned SECURE_ALL_LOCKS = SECURE_ALL_BITS << 1;

constexpr int PR_GET_KEEPCAPS = 7;
constexpr int PR_SET_KEEPCAPS = 8;
constexpr int PR_CAPBSET_READ = 23;
constexpr int PR_CAPBSET_DROP = 24;
constexpr int PR_GET_SECUREBITS = 27;
constexpr int PR_SET_SECUREBITS = 28;

bool issecure(const cred* c, unsigned bit) { return c->secure_bits & (1u << bit); }

kernel_cap_t cap_clear() { return kernel_cap_t{{0, 0}}; }

// The filesystem capabilities that follow the filesystem uid.
constexpr u32 CAP_FS_MASK0 = (1u << CAP_CHOWN) | (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) |
                              (1u << CAP_FOWNER) | (1u << CAP_FSETID) | (1u << CAP_LINUX_IMMUTABLE) |
                              (1u << CAP_MKNOD);
constexpr u32 CAP_FS_MASK1 = 1u << (CAP_MAC_OVERRIDE - 32);

// Root losing all its ids loses its capabilities; the effective set
// follows the effective uid unless the secure bits say otherwise.
void cap_emulate_setxuid(cred* nw, const cred* old)
{
    if ((old->real_uid == 0 || old->eff_uid == 0 || old->saved_uid == 0) &&
        (nw->real_uid != 0 && nw->eff_uid != 0 && nw->saved_uid != 0) && !issecure(old, SECURE_KEEP_CAPS)) {
        nw->caps_permitted = cap_clear();
        nw->caps_effective = cap_clear();
    }
    if (old->eff_uid == 0 && nw->eff_uid != 0)
        nw->caps_effective = cap_clear();
    if (old->eff_uid != 0 && nw->eff_uid == 0)
        nw->caps_effective = nw->caps_permitted;
}

}  // namespace

extern "C" {

int cap_capable(const cred* c, user_namespace*, int cap, int)
{
    // There is one user namespace: holding the capability is the test.
    return cap_raised(c->caps_effective, cap) ? 0 : -EPERM;
}

int cap_task_fix_setuid(cred* nw, const cred* old, int flags)
{
    switch (flags) {
    case LSM_SETID_RE:
    case LSM_SETID_ID:
    case LSM_SETID_RES:
        if (!issecure(old, SECURE_NO_SETUID_FIXUP))
            cap_emulate_setxuid(nw, old);
        break;
    case LSM_SETID_FS:
        // Moving the filesystem uid away from root drops the filesystem
        // capabilities; moving it to root gives back the permitted ones.
        if (!issecure(old, SECURE_NO_SETUID_FIXUP)) {
            if (old->fs_uid == 0 && nw->fs_uid != 0) {
                nw->caps_effective.cap[0] &= ~CAP_FS_MASK0;
                nw->caps_effective.cap[1] &= ~CAP_FS_MASK1;
            }
            if (old->fs_uid != 0 && nw->fs_uid == 0) {
                nw->caps_effective.cap[0] |= nw->caps_permitted.cap[0] & CAP_FS_MASK0;
                nw->caps_effective.cap[1] |= nw->caps_permitted.cap[1] & CAP_FS_MASK1;
            }
        }
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int cap_task_setnice(task_struct* p, int)
{
    // Changing another user's process needs the niceness capability.
    const cred* c = current_cred();
    const cred* tc = p->object_cred;
    if (cap_issubset(tc->caps_permitted, c->caps_permitted))
        return 0;
    return cap_raised(c->caps_effective, CAP_SYS_NICE) ? 0 : -EPERM;
}

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    const cred* old = current_cred();
    cred* nw;

    switch (option) {
    case PR_CAPBSET_READ:
        if (!cap_valid(arg2))
            return -EINVAL;
        return cap_raised(old->caps_bounding, arg2) ? 1 : 0;

    case PR_CAPBSET_DROP:
        if (!capable(CAP_SETPCAP))
            return -EPERM;
        if (!cap_valid(arg2))
            return -EINVAL;
        nw = prepare_creds();
        if (!nw)
            return -ENOMEM;
        cap_lower(nw->caps_bounding, arg2);
        return commit_creds(nw);

    case PR_GET_SECUREBITS:
        return old->secure_bits;

    case PR_SET_SECUREBITS:
        // Locked bits stay as they are; only the holder of the
        // capability-setting capability changes them.
        if ((((old->secure_bits & SECURE_ALL_LOCKS) >> 1) & (old->secure_bits ^ arg2)) ||
            ((old->secure_bits & SECURE_ALL_LOCKS & ~arg2)) || (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
            !capable(CAP_SETPCAP))
            return -EPERM;
        nw = prepare_creds();
        if (!nw)
            return -ENOMEM;
        nw->secure_bits = arg2;
        return commit_creds(nw);

    case PR_GET_KEEPCAPS:
        return issecure(old, SECURE_KEEP_CAPS) ? 1 : 0;

    case PR_SET_KEEPCAPS:
        if (arg2 > 1 || arg3 || arg4 || arg5)
            return -EINVAL;
        if (old->secure_bits & (SECBIT_KEEP_CAPS << 1))
            return -EPERM;
        nw = prepare_creds();
        if (!nw)
            return -ENOMEM;
        if (arg2)
            nw->secure_bits |= SECBIT_KEEP_CAPS;
        else
            nw->secure_bits &= ~SECBIT_KEEP_CAPS;
        return commit_creds(nw);

    default:
        return -ENOSYS;
    }
}

int cap_mmap_addr(unsigned long addr)
{
    if (addr < dac_mmap_min_addr) {
        if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, 1))
            return -EPERM;
        current->task_flags |= TSKF_SUPERPRIV;
    }
    return 0;
}

int cap_vm_enough_memory(mm_struct* mm, long pages)
{
    int cap_sys_admin = 0;
    if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, 0) == 0)
        cap_sys_admin = 1;
    return __vm_enough_memory(mm, pages, cap_sys_admin);
}

}  // extern "C"
