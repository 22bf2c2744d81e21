// The capability rules: capability tests, the adjustments that follow user
// id changes and program loads, the prctl options on capabilities and
// secure bits, file capabilities, and the checks on low mappings and
// committed memory.
#include <drelm/binfmts.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/dcache.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mount.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/security.h>
#include <drelm/string.h>
#include <drelm/user_namespace.h>
#include <drelm/xattr.h>

extern "C" {
// The root of the user-namespace tree; every credential lives in it here.
user_namespace init_user_ns = {nullptr, 0, false, false};
}

namespace {

// Secure bits and their lock bits (one above each).
constexpr unsigned SECURE_NOROOT = 0;
constexpr unsigned SECURE_NO_SETUID_FIXUP = 2;
constexpr unsigned SECURE_KEEP_CAPS = 4;
constexpr unsigned SECBIT_KEEP_CAPS = 1u << SECURE_KEEP_CAPS;
// With bits 0, 2 and 4 this is 0x15, and the shift below turns it into locks at 1, 3 and 5, 0x2a.
// The two masks must stay disjoint, since cap_task_prctl shifts one onto the other to match a lock
// with its bit.
constexpr unsigned SECURE_ALL_BITS = (1u << SECURE_NOROOT) | (1u << SECURE_NO_SETUID_FIXUP) | (1u << SECURE_KEEP_CAPS);
constexpr unsigned SECURE_ALL_LOCKS = SECURE_ALL_BITS << 1;

constexpr int PR_GET_KEEPCAPS = 7;
constexpr int PR_SET_KEEPCAPS = 8;
constexpr int PR_CAPBSET_READ = 23;
constexpr int PR_CAPBSET_DROP = 24;
constexpr int PR_GET_SECUREBITS = 27;
constexpr int PR_SET_SECUREBITS = 28;

// Personality bits a program load clears when it gains capabilities.
constexpr unsigned PER_CLEAR_ON_SETID = 0x00740000;

// Takes a bit number such as SECURE_KEEP_CAPS, not a mask such as SECBIT_KEEP_CAPS.
bool issecure(const cred* c, unsigned bit) { return c->secure_bits & (1u << bit); }

kernel_cap_t cap_clear() { return kernel_cap_t{{0, 0}}; }
bool cap_isclear(kernel_cap_t c) { return !c.cap[0] && !c.cap[1]; }

// The filesystem capabilities that follow the filesystem uid.
constexpr u32 CAP_FS_MASK0 = (1u << CAP_CHOWN) | (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) |
                              (1u << CAP_FOWNER) | (1u << CAP_FSETID) | (1u << CAP_DRELM_IMMUTABLE) |
                              (1u << CAP_MKNOD);
// Capability numbers from 32 up live in the second word, hence the subtraction.
constexpr u32 CAP_FS_MASK1 = 1u << (CAP_MAC_OVERRIDE - 32);
static_assert(CAP_FS_MASK0 == 0x0800021f);

// The on-disk file-capability attribute.
constexpr u32 VFS_CAP_REVISION_MASK = 0xff000000;
constexpr u32 VFS_CAP_REVISION_1 = 0x01000000;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
// Both sizes are a 4-byte header plus 8 bytes for each 32-bit word of capabilities: 4 + 8 = 12 and
// 4 + 16 = 20.
constexpr int XATTR_CAPS_SZ_1 = 12;
constexpr int XATTR_CAPS_SZ_2 = 20;

// Reads byte by byte, so neither buffer alignment nor host byte order matters. The top byte is
// widened to u32 first because shifting it as an int could reach the sign bit. Bytes 01 00 00 02
// give 0x02000001.
u32 le32_at(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

// Root losing all its ids loses its capabilities; the effective set
// follows the effective uid unless the secure bits say otherwise.
void cap_emulate_setxuid(cred* nw, const cred* old)
{
    // Keep-caps spares only the permitted set. Going from ids 0/0/0 to 1000/1000/1000 with it set
    // skips this block, yet the next test still empties the effective set.
    if ((old->real_uid == 0 || old->eff_uid == 0 || old->saved_uid == 0) &&
        (nw->real_uid != 0 && nw->eff_uid != 0 && nw->saved_uid != 0) && !issecure(old, SECURE_KEEP_CAPS)) {
        nw->caps_permitted = cap_clear();
        nw->caps_effective = cap_clear();
    }
    if (old->eff_uid == 0 && nw->eff_uid != 0)
        nw->caps_effective = cap_clear();
    // The permitted set survives as long as one id stays 0, so a program that moved only its
    // effective uid from 0 to 1000 regains its effective set here when it switches back.
    if (old->eff_uid != 0 && nw->eff_uid == 0)
        nw->caps_effective = nw->caps_permitted;
}

// One rule for nice, scheduling and I/O priority changes of other tasks.
int cap_safe_nice(task_struct* p)
{
    // The permitted sets are compared, not the effective ones; CAP_SYS_NICE is consulted only when
    // the target holds something the caller lacks.
    if (!cap_issubset(p->object_cred->caps_permitted, current_cred()->caps_permitted) && !capable(CAP_SYS_NICE))
        return -EPERM;
    return 0;
}

// Applies the file's capabilities to the credentials of a program load.
// Returns true in *effective when the file asks for an effective set.
int bprm_caps_from_vfs_caps(const cpu_vfs_cap_data& caps, binprm* bprm, bool* effective, bool* has_cap)
{
    cred* nw = bprm->bp_cred;
    int ret = 0;

    if (caps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE)
        *effective = true;
    // Both revisions that get_vfs_caps_from_disk accepts are nonzero under this mask, so a file
    // with a valid attribute counts as having capabilities even if its sets are empty.
    if (caps.magic_etc & VFS_CAP_REVISION_MASK)
        *has_cap = true;

    for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
        u32 permitted = caps.permitted.cap[i];
        u32 inheritable = caps.inheritable.cap[i];
        // The bounding set limits only what the file grants outright. With file permitted 0x6,
        // bounding 0x2, and 0x4 in both inheritable sets, the result is 0x2 | 0x4 = 0x6, so the
        // test below finds no shortfall.
        nw->caps_permitted.cap[i] = (nw->caps_bounding.cap[i] & permitted) | (nw->caps_inheritable.cap[i] & inheritable);
        // A program that asks for an effective set must get all it was
        // given; a shortfall fails the load rather than run it weakened.
        if (permitted & ~nw->caps_permitted.cap[i])
            ret = -EPERM;
    }
    // Without the effective flag a shortfall is tolerated, and the program simply starts with the
    // smaller permitted set.
    return *effective ? ret : 0;
}

void bprm_clear_caps(binprm* bprm)
{
    bprm->bp_cred->caps_permitted = cap_clear();
    bprm->bp_cap_effective = false;
}

// Reads the file's capabilities into the new credentials.
int get_file_caps(binprm* bprm, bool* effective, bool* has_cap)
{
    cpu_vfs_cap_data vcaps;
    int rc = 0;

    // Clearing first means that the early returns below leave an empty permitted set, not the one
    // the credentials came in with.
    bprm_clear_caps(bprm);
    if (!file_caps_enabled)
        return 0;
    // On a nosuid mount the attribute is never read, and has_cap stays false.
    if (bprm->bp_file->f_path.mnt->mnt_flags & MNT_NOSUID)
        return 0;

    // This reference is dropped at out, so exits after this point must go through that label.
    dentry* d = dget(bprm->bp_file->f_path.dentry);
    rc = get_vfs_caps_from_disk(d, &vcaps);
    // A missing attribute is the ordinary case and becomes success; other errors, the logged
    // -EINVAL included, fail the load.
    if (rc < 0) {
        if (rc == -EINVAL)
            printk(KERN_NOTICE "%s: get_vfs_caps_from_disk returned %d for %s\n", __func__, rc, bprm->bp_filename);
        else if (rc == -ENODATA)
            rc = 0;
        goto out;
    }
    rc = bprm_caps_from_vfs_caps(vcaps, bprm, effective, has_cap);

out:
    dput(d);
    // A shortfall is found after permitted words have already been written, so they are wiped
    // again on failure.
    if (rc)
        bprm_clear_caps(bprm);
    return rc;
}

}  // namespace

extern "C" {

// Returns 0 when the capability is held and -EPERM when not, the reverse of capable(). The walk
// starts at the target namespace and climbs, so credentials from an ancestor can match on the way,
// while those from a descendant are never met and end in -EPERM at the root.
int cap_capable(const cred* c, user_namespace* ns, int cap, int)
{
    for (;;) {
        // In the credentials' own namespace the effective set decides.
        if (ns == c->user_ns_ref)
            return cap_raised(c->caps_effective, cap) ? 0 : -EPERM;
        // Nothing lies above the root namespace.
        if (ns == &init_user_ns)
            return -EPERM;
        // The owner of a child namespace holds every capability in it.
        if (ns->parent == c->user_ns_ref && ns->owner == c->eff_uid)
            return 0;
        // The root's parent is null; the test against init_user_ns above has to come before this
        // step to end the walk in time.
        ns = ns->parent;
    }
}

int cap_settime(const timespec*, const timezone*)
{
    return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

int cap_ptrace_access_check(task_struct* child, unsigned int)
{
    const cred* c = current_cred();
    const cred* child_cred = child->object_cred;
    // The tracer must hold at least the child's permitted set in the same namespace; otherwise it
    // needs CAP_SYS_PTRACE in the child's namespace.
    if (c->user_ns_ref == child_cred->user_ns_ref && cap_issubset(child_cred->caps_permitted, c->caps_permitted))
        return 0;
    return ns_capable(child_cred->user_ns_ref, CAP_SYS_PTRACE) ? 0 : -EPERM;
}

int cap_ptrace_traceme(task_struct* parent)
{
    const cred* c = current_cred();
    const cred* parent_cred = parent->object_cred;
    if (parent_cred->user_ns_ref == c->user_ns_ref && cap_issubset(c->caps_permitted, parent_cred->caps_permitted))
        return 0;
    // Here the current task is the one to be traced, so the parent's credentials are tested,
    // against the current task's namespace.
    return has_ns_capability(parent, c->user_ns_ref, CAP_SYS_PTRACE) ? 0 : -EPERM;
}

int cap_capget(task_struct* target, kernel_cap_t* effective, kernel_cap_t* inheritable, kernel_cap_t* permitted)
{
    const cred* c = target->object_cred;
    *effective = c->caps_effective;
    *inheritable = c->caps_inheritable;
    *permitted = c->caps_permitted;
    return 0;
}

int cap_capset(cred* nw, const cred* old, const kernel_cap_t* effective, const kernel_cap_t* inheritable,
               const kernel_cap_t* permitted)
{
    auto combine = [](kernel_cap_t a, kernel_cap_t b) { return kernel_cap_t{{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}}; };

    // Without CAP_SETPCAP, new inheritable bits must come from the old inheritable or permitted
    // set. With old inheritable 0x1, permitted 0x2 and bounding 0x7, a request for 0x5 fails here
    // on bit 0x4; with CAP_SETPCAP it passes both this test and the next.
    if (!cap_raised(old->caps_effective, CAP_SETPCAP) &&
        !cap_issubset(*inheritable, combine(old->caps_inheritable, old->caps_permitted)))
        return -EPERM;
    if (!cap_issubset(*inheritable, combine(old->caps_inheritable, old->caps_bounding)))
        return -EPERM;
    // The permitted set can only shrink through this call.
    if (!cap_issubset(*permitted, old->caps_permitted))
        return -EPERM;
    // Measured against the requested permitted set, so a capability dropped from permitted must
    // leave effective in the same call.
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;

    // Written only after all the tests, so a refused request leaves the new credentials untouched.
    nw->caps_effective = *effective;
    nw->caps_inheritable = *inheritable;
    nw->caps_permitted = *permitted;
    return 0;
}

int cap_inode_need_killpriv(dentry* d)
{
    inode* in = d->d_inode;
    if (!in->i_op->getxattr)
        return 0;
    // A null buffer of size 0 asks only for the attribute's length. Errors and an empty value both
    // count as nothing to remove.
    return in->i_op->getxattr(d, XATTR_NAME_CAPS, nullptr, 0) > 0 ? 1 : 0;
}

int cap_inode_killpriv(dentry* d)
{
    inode* in = d->d_inode;
    if (!in->i_op->removexattr)
        return 0;
    return in->i_op->removexattr(d, XATTR_NAME_CAPS);
}

int get_vfs_caps_from_disk(dentry* d, cpu_vfs_cap_data* cpu_caps)
{
    u8 buf[XATTR_CAPS_SZ_2];
    inode* in = d->d_inode;

    // Zeroing up front leaves the second word empty for a revision 1 attribute, which fills just
    // the first.
    memset(cpu_caps, 0, sizeof(*cpu_caps));
    if (!in || !in->i_op->getxattr)
        return -ENODATA;

    ssize_t size = in->i_op->getxattr(d, XATTR_NAME_CAPS, buf, sizeof(buf));
    // No attribute and no attribute support are folded into one code, which get_file_caps treats
    // as a plain file.
    if (size == -ENODATA || size == -EOPNOTSUPP)
        return -ENODATA;
    if (size < 0)
        return size;
    // The header must be complete before it is decoded; the cast keeps the comparison signed.
    if (size < (ssize_t)sizeof(u32))
        return -EINVAL;

    cpu_caps->magic_etc = le32_at(buf);
    int words;
    switch (cpu_caps->magic_etc & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
        // The size must match the revision exactly, so the loop below never reads bytes that were
        // not filled in.
        if (size != XATTR_CAPS_SZ_1)
            return -EINVAL;
        words = 1;
        break;
    case VFS_CAP_REVISION_2:
        if (size != XATTR_CAPS_SZ_2)
            return -EINVAL;
        words = 2;
        break;
    default:
        return -EINVAL;
    }
    // Permitted and inheritable words alternate after the header: offsets 4 and 8 for the first
    // pair, 12 and 16 for the second, which ends at byte 20.
    for (int i = 0; i < words; i++) {
        cpu_caps->permitted.cap[i] = le32_at(buf + 4 + 8 * i);
        cpu_caps->inheritable.cap[i] = le32_at(buf + 8 + 8 * i);
    }
    return 0;
}

int cap_bprm_set_creds(binprm* bprm)
{
    static bool warned_setuid_and_fcaps;
    const cred* old = current_cred();
    cred* nw = bprm->bp_cred;
    bool effective = false, has_cap = false;

    // Runs before the root rule because it resets the permitted set, which that rule may then
    // overwrite.
    int ret = get_file_caps(bprm, &effective, &has_cap);
    if (ret < 0)
        return ret;

    if (!issecure(old, SECURE_NOROOT)) {
        if (has_cap && nw->real_uid != 0 && nw->eff_uid == 0) {
            // A set-uid-root program that also carries file capabilities
            // gets just those; the mix is unusual enough to mention once.
            if (!warned_setuid_and_fcaps) {
                warned_setuid_and_fcaps = true;
                printk(KERN_INFO "warning: `%s' has both setuid-root and effective capabilities. Therefore not "
                                 "raising all capabilities.\n",
                       bprm->bp_filename);
            }
        } else if (nw->eff_uid == 0 || nw->real_uid == 0) {
            // The root rule replaces whatever the file granted. A real uid of 0 with another
            // effective uid fills only the permitted set; the effective one still depends on the
            // file's flag.
            for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
                nw->caps_permitted.cap[i] = old->caps_bounding.cap[i] | old->caps_inheritable.cap[i];
            if (nw->eff_uid == 0)
                effective = true;
        }
    }

    if (!cap_issubset(nw->caps_permitted, old->caps_permitted))
        bprm->bp_per_clear |= PER_CLEAR_ON_SETID;

    // A traced or shared-state load may not gain privileges it could leak.
    if ((nw->eff_uid != old->real_uid || nw->eff_gid != old->real_gid ||
         !cap_issubset(nw->caps_permitted, old->caps_permitted)) &&
        (bprm->bp_unsafe & ~LSM_UNSAFE_PTRACE_CAP)) {
        // If user 1000 with no capabilities loads a set-uid-root program while traced, the
        // effective uid falls back from 0 to 1000. CAP_SETUID keeps the new ids, unless
        // no-new-privileges is set.
        if (!capable(CAP_SETUID) || (bprm->bp_unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
            nw->eff_uid = nw->real_uid;
            nw->eff_gid = nw->real_gid;
        }
        // Done even when the ids are kept: the load ends with no permitted capability the caller
        // did not have.
        for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
            nw->caps_permitted.cap[i] &= old->caps_permitted.cap[i];
    }

    // Copied only now, after the possible fallback, so that saved and filesystem ids cannot retain
    // an id that was just taken away.
    nw->saved_uid = nw->fs_uid = nw->eff_uid;
    nw->saved_gid = nw->fs_gid = nw->eff_gid;

    // Derived last, from the permitted set as already cut down above.
    nw->caps_effective = effective ? nw->caps_permitted : cap_clear();
    bprm->bp_cap_effective = effective;
    // Keep-caps does not outlive a program load; its lock bit is left alone.
    nw->secure_bits &= ~SECBIT_KEEP_CAPS;
    return 0;
}

int cap_bprm_secureexec(binprm* bprm)
{
    const cred* c = current_cred();
    // For a real uid of 0, capabilities alone do not make the load secure; only differing real and
    // effective ids do.
    if (c->real_uid != 0) {
        if (bprm->bp_cap_effective)
            return 1;
        if (!cap_isclear(c->caps_permitted))
            return 1;
    }
    return c->eff_uid != c->real_uid || c->eff_gid != c->real_gid;
}

int cap_inode_setxattr(dentry*, const char* name, const void*, size_t, int)
{
    // Tested before the prefix, so this name asks for CAP_SETFCAP rather than CAP_SYS_ADMIN.
    if (!strcmp(name, XATTR_NAME_CAPS))
        return capable(CAP_SETFCAP) ? 0 : -EPERM;
    if (!strncmp(name, XATTR_SECURITY_PREFIX, sizeof(XATTR_SECURITY_PREFIX) - 1))
        return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
    return 0;
}

int cap_inode_removexattr(dentry*, const char* name)
{
    if (!strcmp(name, XATTR_NAME_CAPS))
        return capable(CAP_SETFCAP) ? 0 : -EPERM;
    // The size less one leaves out the terminating null, which makes this a prefix match; names
    // outside the prefix are allowed here.
    if (!strncmp(name, XATTR_SECURITY_PREFIX, sizeof(XATTR_SECURITY_PREFIX) - 1))
        return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
    return 0;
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
            // Only the effective set changes, so the permitted copy is there to restore from. On
            // the way back, permitted 0x3f adds 0x3f & CAP_FS_MASK0 = 0x1f.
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

int cap_task_setscheduler(task_struct* p) { return cap_safe_nice(p); }

int cap_task_setioprio(task_struct* p, int) { return cap_safe_nice(p); }

int cap_task_setnice(task_struct* p, int) { return cap_safe_nice(p); }

int cap_task_prctl(int option, unsigned long arg2, unsigned long, unsigned long, unsigned long)
{
    // Prepared before the option is known, so each case, even a pure read, must leave through
    // commit or abort.
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    const cred* old = current_cred();
    long error;

    switch (option) {
    case PR_CAPBSET_READ:
        error = -EINVAL;
        if (!cap_valid(arg2))
            goto abort;
        error = cap_raised(old->caps_bounding, arg2) ? 1 : 0;
        goto abort;

    case PR_CAPBSET_DROP:
        error = -EPERM;
        if (!capable(CAP_SETPCAP))
            goto abort;
        error = -EINVAL;
        if (!cap_valid(arg2))
            goto abort;
        // Lowers the bounding set alone; the permitted set stays as it is, and the drop shows in
        // what later program loads can grant.
        cap_lower(nw->caps_bounding, arg2);
        goto commit;

    case PR_GET_SECUREBITS:
        // On the abort path error also carries successful results, here the bits themselves.
        error = old->secure_bits;
        goto abort;

    case PR_SET_SECUREBITS:
        // Locked bits stay as they are, set locks stay set, and only the
        // holder of the capability-setting capability changes anything.
        error = -EPERM;
        // With keep-caps set and locked (0x30), asking for 0x20 fails the first test, as it
        // changes a locked bit, and 0x10 fails the second, as it drops the lock. 0x31 passes both
        // and needs only CAP_SETPCAP.
        if ((((old->secure_bits & SECURE_ALL_LOCKS) >> 1) & (old->secure_bits ^ arg2)) ||
            (old->secure_bits & SECURE_ALL_LOCKS & ~arg2) || (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
            !cap_raised(old->caps_effective, CAP_SETPCAP))
            goto abort;
        nw->secure_bits = arg2;
        goto commit;

    case PR_GET_KEEPCAPS:
        error = issecure(old, SECURE_KEEP_CAPS) ? 1 : 0;
        goto abort;

    case PR_SET_KEEPCAPS:
        error = -EINVAL;
        if (arg2 > 1)
            goto abort;
        error = -EPERM;
        // The lock is the bit just above. No capability is required to change this flag while it
        // is unlocked.
        if (old->secure_bits & (SECBIT_KEEP_CAPS << 1))
            goto abort;
        if (arg2)
            nw->secure_bits |= SECBIT_KEEP_CAPS;
        else
            nw->secure_bits &= ~SECBIT_KEEP_CAPS;
        goto commit;

    default:
        error = -ENOSYS;
        goto abort;
    }

commit:
    return commit_creds(nw);
abort:
    abort_creds(nw);
    return error;
}

int cap_mmap_addr(unsigned long addr)
{
    if (addr < dac_mmap_min_addr) {
        // A nonzero result means the capability is missing. Addresses at or above the minimum skip
        // the test altogether.
        if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, 1))
            return -EPERM;
        current->task_flags |= TSKF_SUPERPRIV;
    }
    return 0;
}

int cap_vm_enough_memory(mm_struct* mm, long pages)
{
    int cap_sys_admin = 0;
    // Lacking the capability is no refusal here; the answer is turned into a 0 or 1 that is handed
    // to the memory accounting, whose result is returned.
    if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, 0) == 0)
        cap_sys_admin = 1;
    return __vm_enough_memory(mm, pages, cap_sys_admin);
}

int cap_netlink_send(sock*, sk_buff*) { return 0; }

}  // extern "C"
