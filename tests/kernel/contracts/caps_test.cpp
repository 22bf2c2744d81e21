// The capability rules: root's capabilities, the user-namespace walk, the
// exec credential computation and its messages, file capabilities read from
// an attribute and removed on write and chown, the rules on security
// attributes, the filesystem-uid rule and the prctl options.
#include <drelm/ktest.h>
#include <drelm/binfmts.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/dcache.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/kmsg_dump.h>
#include <drelm/mount.h>
#include <drelm/sched.h>
#include <drelm/security.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/user_namespace.h>

namespace {

// The sets of root at start-up hold every valid capability (0 to 36).
constexpr u32 FULL0 = ~0u, FULL1 = 0x1fu;

// The attribute the fake inode returns, or the error it answers with.
u8 xattr_value[24];
ssize_t xattr_result;

ssize_t fake_getxattr(dentry*, const char* name, void* value, size_t size)
{
    if (strcmp(name, "security.capability") != 0)
        return -ENODATA;
    if (xattr_result < 0 || !value)
        return xattr_result;
    if ((size_t)xattr_result > size)
        return -ERANGE;
    memcpy(value, xattr_value, xattr_result);
    return xattr_result;
}

const inode_operations fake_iops = {.getxattr = fake_getxattr};

inode fake_inode;
dentry fake_dentry;
vfsmount fake_mnt;
file fake_file;

void setup_fake_file(int mnt_flags)
{
    fake_inode.i_op = &fake_iops;
    fake_dentry.d_inode = &fake_inode;
    fake_dentry.d_count = 100;  // never the last reference
    fake_mnt.mnt_flags = mnt_flags;
    fake_file.f_path.mnt = &fake_mnt;
    fake_file.f_path.dentry = &fake_dentry;
}

void put_le32(u8* p, u32 v)
{
    p[0] = v, p[1] = v >> 8, p[2] = v >> 16, p[3] = v >> 24;
}

// Credentials of a plain user, as the caller of an exec.
cred* user_cred(uid_t uid)
{
    cred* c = prepare_creds();
    c->real_uid = c->eff_uid = c->saved_uid = c->fs_uid = uid;
    c->real_gid = c->eff_gid = c->saved_gid = c->fs_gid = uid;
    c->caps_permitted = c->caps_effective = c->caps_inheritable = kernel_cap_t{{0, 0}};
    return c;
}

// Runs the exec computation for a caller with `caller` credentials and a
// program that makes the new credentials' effective uid `new_euid`.
int run_exec_rules(const cred* caller, uid_t new_euid, int unsafe, binprm* bprm)
{
    const cred* saved = override_creds(caller);
    memset(bprm, 0, sizeof(*bprm));
    bprm->bp_cred = prepare_creds();
    bprm->bp_cred->eff_uid = new_euid;
    bprm->bp_file = &fake_file;
    bprm->bp_filename = "/bin/prog";
    bprm->bp_unsafe = unsafe;
    int ret = cap_bprm_set_creds(bprm);
    revert_creds(saved);
    return ret;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, caps, root_has_every_capability)
{
    for (int cap = 0; cap <= CAP_LAST_CAP; cap++)
        KEXPECT_TRUE(capable(cap));
    KEXPECT_TRUE(current->task_flags & TSKF_SUPERPRIV);
    KEXPECT_TRUE(nsown_capable(CAP_SYS_ADMIN));

    cred* c = user_cred(1000);
    const cred* saved = override_creds(c);
    KEXPECT_FALSE(capable(CAP_SYS_ADMIN));
    revert_creds(saved);
    put_cred(c);
}

KTEST_STAGE(KTEST_LATE, caps, owner_of_a_child_namespace)
{
    user_namespace child = {.parent = &init_user_ns, .owner = 1000};
    user_namespace grandchild = {.parent = &child, .owner = 2000};
    cred* c = user_cred(1000);

    // The owner holds every capability in its namespace and below.
    KEXPECT_EQ(cap_capable(c, &child, CAP_SYS_ADMIN, 0), 0);
    KEXPECT_EQ(cap_capable(c, &grandchild, CAP_SYS_ADMIN, 0), 0);
    KEXPECT_EQ(cap_capable(c, &init_user_ns, CAP_SYS_ADMIN, 0), -EPERM);
    c->eff_uid = 1001;
    KEXPECT_EQ(cap_capable(c, &child, CAP_SYS_ADMIN, 0), -EPERM);
    put_cred(c);
}

KTEST_STAGE(KTEST_LATE, caps, exec_of_set_uid_root_programs)
{
    binprm bprm;
    setup_fake_file(MNT_NOSUID);  // no file capabilities

    // A user running a set-uid-root program gets the full sets.
    cred* user = user_cred(1000);
    KEXPECT_EQ(run_exec_rules(user, 0, 0, &bprm), 0);
    KEXPECT_EQ(bprm.bp_cred->caps_permitted.cap[0], FULL0);
    KEXPECT_EQ(bprm.bp_cred->caps_permitted.cap[1], FULL1);
    KEXPECT_EQ(bprm.bp_cred->caps_effective.cap[0], FULL0);
    KEXPECT_TRUE(bprm.bp_cap_effective);
    KEXPECT_EQ(bprm.bp_cred->saved_uid, 0u);
    KEXPECT_EQ(bprm.bp_cred->fs_uid, 0u);
    KEXPECT_EQ(bprm.bp_per_clear & 0x00740000u, 0x00740000u);
    abort_creds(bprm.bp_cred);

    // The same under a tracer without CAP_SETUID: no gain of privilege.
    KEXPECT_EQ(run_exec_rules(user, 0, LSM_UNSAFE_PTRACE, &bprm), 0);
    KEXPECT_EQ(bprm.bp_cred->eff_uid, 1000u);
    KEXPECT_EQ(bprm.bp_cred->caps_permitted.cap[0], 0u);
    KEXPECT_EQ(bprm.bp_cred->caps_effective.cap[0], 0u);
    abort_creds(bprm.bp_cred);

    // With the no-root secure bit uid 0 brings nothing.
    user->secure_bits |= 0x01;
    KEXPECT_EQ(run_exec_rules(user, 0, 0, &bprm), 0);
    KEXPECT_EQ(bprm.bp_cred->caps_permitted.cap[0], 0u);
    KEXPECT_FALSE(bprm.bp_cap_effective);
    abort_creds(bprm.bp_cred);

    // A plain program of a plain user: nothing, and keep-caps is cleared.
    user->secure_bits = 0x10;
    KEXPECT_EQ(run_exec_rules(user, 1000, 0, &bprm), 0);
    KEXPECT_EQ(bprm.bp_cred->caps_permitted.cap[0], 0u);
    KEXPECT_EQ(bprm.bp_cred->secure_bits & 0x10, 0u);
    abort_creds(bprm.bp_cred);
    put_cred(user);
}

KTEST_STAGE(KTEST_LATE, caps, secure_exec_after_a_change_of_identity)
{
    binprm bprm = {};
    cred* c = user_cred(1000);
    const cred* saved = override_creds(c);
    KEXPECT_EQ(cap_bprm_secureexec(&bprm), 0);
    c->eff_uid = 0;
    KEXPECT_EQ(cap_bprm_secureexec(&bprm), 1);
    c->eff_uid = 1000;
    bprm.bp_cap_effective = 1;
    KEXPECT_EQ(cap_bprm_secureexec(&bprm), 1);
    revert_creds(saved);
    put_cred(c);
}

KTEST_STAGE(KTEST_LATE, caps, file_capability_attributes)
{
    setup_fake_file(0);
    struct {
        u32 magic;
        ssize_t size;
        int expected;
    } const cases[] = {
        {0x02000000, 20, 0},
        {0x01000001, 12, 0},
        {0x01000000, 16, -EINVAL},  // revision 1 is exactly 12 bytes
        {0x02000000, 12, -EINVAL},  // revision 2 is exactly 20 bytes
        {0x03000000, 20, -EINVAL},  // no such revision
        {0x02000000, 3, -EINVAL},   // too short for the magic word
        {0, -EOPNOTSUPP, -ENODATA}, // a filesystem without attributes
        {0, -ENODATA, -ENODATA},
        {0, -EIO, -EIO},
    };
    for (const auto& c : cases) {
        memset(xattr_value, 0, sizeof(xattr_value));
        put_le32(xattr_value, c.magic);
        put_le32(xattr_value + 4, 0x5);  // permitted word 0
        put_le32(xattr_value + 8, 0x6);  // inheritable word 0
        put_le32(xattr_value + 12, 0x1); // permitted word 1
        xattr_result = c.size;
        cpu_vfs_cap_data caps;
        KEXPECT_EQ(get_vfs_caps_from_disk(&fake_dentry, &caps), c.expected);
        if (c.expected == 0) {
            KEXPECT_EQ(caps.permitted.cap[0], 0x5u);
            KEXPECT_EQ(caps.inheritable.cap[0], 0x6u);
            KEXPECT_EQ(caps.permitted.cap[1], c.size == 20 ? 0x1u : 0u);
        }
    }
}

KTEST_STAGE(KTEST_LATE, caps, file_capabilities_at_exec)
{
    binprm bprm;
    setup_fake_file(0);
    cred* user = user_cred(1000);
    user->caps_bounding = kernel_cap_t{{1u << CAP_NET_RAW, 0}};

    // Effective flag set and every file capability granted by the bounding
    // set: the program runs with it.
    memset(xattr_value, 0, sizeof(xattr_value));
    put_le32(xattr_value, 0x02000001);
    put_le32(xattr_value + 4, 1u << CAP_NET_RAW);
    xattr_result = 20;
    KEXPECT_EQ(run_exec_rules(user, 1000, 0, &bprm), 0);
    KEXPECT_EQ(bprm.bp_cred->caps_effective.cap[0], 1u << CAP_NET_RAW);
    abort_creds(bprm.bp_cred);

    // A capability outside the bounding set fails the exec when the
    // program asks for an effective set ...
    put_le32(xattr_value + 4, (1u << CAP_NET_RAW) | (1u << CAP_SYS_ADMIN));
    KEXPECT_EQ(run_exec_rules(user, 1000, 0, &bprm), -EPERM);
    KEXPECT_EQ(bprm.bp_cred->caps_permitted.cap[0], 0u);
    abort_creds(bprm.bp_cred);

    // ... and is dropped without it.
    put_le32(xattr_value, 0x02000000);
    KEXPECT_EQ(run_exec_rules(user, 1000, 0, &bprm), 0);
    KEXPECT_EQ(bprm.bp_cred->caps_permitted.cap[0], 1u << CAP_NET_RAW);
    KEXPECT_EQ(bprm.bp_cred->caps_effective.cap[0], 0u);
    abort_creds(bprm.bp_cred);

    // A malformed attribute fails the exec.
    xattr_result = 16;
    KEXPECT_EQ(run_exec_rules(user, 1000, 0, &bprm), -EINVAL);
    abort_creds(bprm.bp_cred);
    put_cred(user);
}

KTEST_STAGE(KTEST_LATE, caps, filesystem_uid_moves_the_filesystem_set)
{
    cred* old = prepare_creds();
    cred* nw = prepare_creds();
    nw->fs_uid = 1000;
    KEXPECT_EQ(cap_task_fix_setuid(nw, old, LSM_SETID_FS), 0);
    KEXPECT_EQ(nw->caps_effective.cap[0], FULL0 & ~0x0800021fu);
    KEXPECT_EQ(nw->caps_effective.cap[1], FULL1 & ~0x1u);

    cred* back = prepare_creds();
    back->fs_uid = 0;
    back->caps_effective = nw->caps_effective;
    KEXPECT_EQ(cap_task_fix_setuid(back, nw, LSM_SETID_FS), 0);
    KEXPECT_EQ(back->caps_effective.cap[0], FULL0);
    KEXPECT_EQ(back->caps_effective.cap[1], FULL1);
    KEXPECT_EQ(cap_task_fix_setuid(back, nw, 3), -EINVAL);

    abort_creds(back);
    abort_creds(nw);
    abort_creds(old);
}

KTEST_STAGE(KTEST_LATE, caps, prctl_options)
{
    KEXPECT_EQ(cap_task_prctl(23, 36, 0, 0, 0), 1);
    KEXPECT_EQ(cap_task_prctl(23, 37, 0, 0, 0), -EINVAL);
    KEXPECT_EQ(cap_task_prctl(28, 0x40, 0, 0, 0), -EPERM);
    KEXPECT_EQ(cap_task_prctl(8, 2, 0, 0, 0), -EINVAL);
    KEXPECT_EQ(cap_task_prctl(27, 0, 0, 0, 0), 0);
    KEXPECT_EQ(cap_task_prctl(99, 0, 0, 0, 0), -ENOSYS);
}

namespace {

// How many records of the kernel log contain the text.
int log_count(const char* text)
{
    kmsg_dumper d = {};
    d.active = true;
    kmsg_dump_rewind(&d);
    char line[320];
    size_t len;
    int n = 0;
    while (kmsg_dump_get_line(&d, false, line, sizeof(line) - 1, &len)) {
        line[len] = 0;
        n += strstr(line, text) != nullptr;
    }
    return n;
}

// A file whose inode keeps a capability attribute until it is removed.
bool fcaps_present;
int fcaps_removed;

ssize_t fcaps_getxattr(dentry*, const char* name, void*, size_t)
{
    return strcmp(name, "security.capability") || !fcaps_present ? -ENODATA : 20;
}

int fcaps_removexattr(dentry*, const char* name)
{
    if (!strcmp(name, "security.capability") && fcaps_present) {
        fcaps_present = false;
        fcaps_removed++;
    }
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, caps, exec_messages)
{
    binprm bprm;
    setup_fake_file(0);
    cred* user = user_cred(1000);

    // A malformed attribute: one notice per exec.
    const char* notice = "get_file_caps: get_vfs_caps_from_disk returned -22 for /bin/prog";
    int before = log_count(notice);
    memset(xattr_value, 0, sizeof(xattr_value));
    put_le32(xattr_value, 0x03000000);
    xattr_result = 20;
    for (int i = 1; i <= 2; i++) {
        KEXPECT_EQ(run_exec_rules(user, 1000, 0, &bprm), -EINVAL);
        KEXPECT_EQ(bprm.bp_cred->caps_permitted.cap[0], 0u);
        abort_creds(bprm.bp_cred);
        KEXPECT_EQ(log_count(notice), before + i);
    }

    // A set-uid-root program with file capabilities gets only those, and
    // the mix is mentioned once per boot.
    const char* warning = "warning: `/bin/prog' has both setuid-root and effective capabilities. "
                          "Therefore not raising all capabilities.";
    put_le32(xattr_value, 0x02000000);
    put_le32(xattr_value + 4, 1u << CAP_NET_RAW);
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(run_exec_rules(user, 0, 0, &bprm), 0);
        KEXPECT_EQ(bprm.bp_cred->caps_permitted.cap[0], 1u << CAP_NET_RAW);
        KEXPECT_EQ(bprm.bp_cred->caps_permitted.cap[1], 0u);
        abort_creds(bprm.bp_cred);
    }
    KEXPECT_EQ(log_count(warning), 1);
    put_cred(user);
}

KTEST_STAGE(KTEST_LATE, caps, security_attributes_need_their_capabilities)
{
    struct {
        const char* name;
        int dropped;  // capability taken away, or -1
        int expected;
    } const cases[] = {
        {"security.capability", -1, 0},
        {"security.capability", CAP_SETFCAP, -EPERM},
        {"security.capability", CAP_SYS_ADMIN, 0},
        {"security.label", CAP_SYS_ADMIN, -EPERM},
        {"security.label", CAP_SETFCAP, 0},
        {"user.note", CAP_SYS_ADMIN, 0},
        {"trusted.x", CAP_SETFCAP, 0},
    };
    for (const auto& c : cases) {
        cred* nw = prepare_creds();
        KASSERT_TRUE(nw);
        if (c.dropped >= 0)
            cap_lower(nw->caps_effective, c.dropped);
        const cred* saved = override_creds(nw);
        KEXPECT_EQ(cap_inode_setxattr(&fake_dentry, c.name, nullptr, 0, 0), c.expected);
        KEXPECT_EQ(cap_inode_removexattr(&fake_dentry, c.name), c.expected);
        revert_creds(saved);
        put_cred(nw);
    }
}

KTEST_STAGE(KTEST_LATE, caps, writes_and_chown_remove_file_capabilities)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    long fd = sys_open("/kt-fcaps", O_RDWR | O_CREAT | O_TRUNC, 0755);
    KASSERT_TRUE(fd >= 0);
    file* f = fget(fd);
    KASSERT_TRUE(f);
    inode* i = f->f_path.dentry->d_inode;

    static inode_operations ops;
    const inode_operations* saved = i->i_op;
    ops = *saved;
    ops.getxattr = fcaps_getxattr;
    ops.removexattr = fcaps_removexattr;
    i->i_op = &ops;

    // A write drops the attribute, even one by root; with none left the
    // next write has nothing to remove.
    fcaps_present = true;
    fcaps_removed = 0;
    KEXPECT_EQ(sys_write(fd, "x", 1), 1L);
    KEXPECT_FALSE(fcaps_present);
    KEXPECT_EQ(fcaps_removed, 1);
    KEXPECT_EQ(sys_write(fd, "y", 1), 1L);
    KEXPECT_EQ(fcaps_removed, 1);

    // So does a change of owner.
    fcaps_present = true;
    KEXPECT_EQ(sys_fchown(fd, 1000, 1000), 0L);
    KEXPECT_FALSE(fcaps_present);
    KEXPECT_EQ(fcaps_removed, 2);

    i->i_op = saved;
    fput(f);
    sys_close(fd);
    sys_unlink("/kt-fcaps");
    set_fs(old_fs);
}

KTEST_STAGE(KTEST_LATE, caps, nice_and_clock_need_their_capabilities)
{
    // The target is this task, whose committed sets are full.
    struct {
        bool full_permitted;
        bool sys_nice;
        bool sys_time;
        int nice;
        int clock;
    } const cases[] = {
        {true, false, false, 0, -EPERM},   // permitted within the caller's
        {false, true, false, 0, -EPERM},   // the capability instead
        {false, false, true, -EPERM, 0},
    };
    for (const auto& c : cases) {
        cred* nw = prepare_creds();
        KASSERT_TRUE(nw);
        nw->caps_effective = kernel_cap_t{{0, 0}};
        if (!c.full_permitted)
            nw->caps_permitted = kernel_cap_t{{0, 0}};
        if (c.sys_nice)
            cap_raise(nw->caps_effective, CAP_SYS_NICE);
        if (c.sys_time)
            cap_raise(nw->caps_effective, CAP_SYS_TIME);
        const cred* saved = override_creds(nw);
        KEXPECT_EQ(cap_task_setnice(current, 5), c.nice);
        KEXPECT_EQ(cap_task_setscheduler(current), c.nice);
        KEXPECT_EQ(cap_task_setioprio(current, 0), c.nice);
        KEXPECT_EQ(cap_settime(nullptr, nullptr), c.clock);
        revert_creds(saved);
        put_cred(nw);
    }
}
