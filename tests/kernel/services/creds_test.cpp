// Credentials for creating files as an inode's owner, capability tests with
// the credentials a file was opened with, the helper capability masks under
// kernel.usermodehelper and the kernel.random directory.
#include "../fs/fs_test_util.h"
#include "../sysctl_util.h"

#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/file.h>
#include <drelm/ktest.h>
#include <drelm/user_namespace.h>

namespace {

// Credentials of a plain user without capabilities.
cred* user_cred(uid_t uid)
{
    cred* c = prepare_creds();
    c->real_uid = c->eff_uid = c->saved_uid = c->fs_uid = uid;
    c->real_gid = c->eff_gid = c->saved_gid = c->fs_gid = uid;
    c->caps_permitted = c->caps_effective = c->caps_inheritable = kernel_cap_t{{0, 0}};
    return c;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, creds, files_created_as_the_inodes_owner)
{
    kernel_ds_guard ds;
    KASSERT_EQ(sys_mkdir("/kt_owner", 0777), 0);
    KASSERT_EQ(sys_chown("/kt_owner", 1234, 56), 0);
    path p;
    KASSERT_EQ(kern_path("/kt_owner", LOOKUP_FOLLOW, &p), 0);

    cred* nw = prepare_creds();
    KASSERT_NE(nw, nullptr);
    KEXPECT_EQ(set_create_files_as(nw, p.dentry->d_inode), 0);
    KEXPECT_EQ(nw->fs_uid, 1234u);
    KEXPECT_EQ(nw->fs_gid, 56u);
    // Only the filesystem ids change.
    KEXPECT_EQ(nw->eff_uid, 0u);
    path_put(&p);

    const cred* old = override_creds(nw);
    KEXPECT_EQ(fs_make_file("/kt_owner/made", "x"), 0);
    revert_creds(old);
    put_cred(nw);

    long err;
    stat_result st = fs_lstat("/kt_owner/made", &err);
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(st.sr_uid, 1234u);
    KEXPECT_EQ(st.sr_gid, 56u);
}

KTEST_STAGE(KTEST_LATE, creds, file_capability_follows_the_opener)
{
    kernel_ds_guard ds;
    KASSERT_EQ(fs_make_file("/kt_capfile", "x", 0666), 0);

    // Opened by root: the file carries root's capabilities to any user.
    file* by_root = filp_open("/kt_capfile", O_RDONLY, 0);
    KASSERT_TRUE(!IS_ERR(by_root));
    cred* user = user_cred(1000);
    const cred* old = override_creds(user);
    file* by_user = filp_open("/kt_capfile", O_RDONLY, 0);
    KEXPECT_FALSE(capable(CAP_SYS_ADMIN));
    KEXPECT_TRUE(file_ns_capable(by_root, &init_user_ns, CAP_SYS_ADMIN));
    revert_creds(old);

    // Opened by the user: root using it does not make it privileged.
    KASSERT_TRUE(!IS_ERR(by_user));
    KEXPECT_TRUE(capable(CAP_SYS_ADMIN));
    KEXPECT_FALSE(file_ns_capable(by_user, &init_user_ns, CAP_SYS_ADMIN));
    KEXPECT_TRUE(file_ns_capable(by_root, &init_user_ns, CAP_SYS_ADMIN));
    // A capability number outside the valid range is refused.
    KEXPECT_FALSE(file_ns_capable(by_root, &init_user_ns, CAP_LAST_CAP + 1));
    KEXPECT_FALSE(file_ns_capable(by_root, &init_user_ns, -1));

    filp_close(by_user, nullptr);
    filp_close(by_root, nullptr);
    put_cred(user);
    fs_settle();
}

KTEST_STAGE(KTEST_LATE, creds, helper_masks_only_lose_bits)
{
    char text[64];
    KEXPECT_EQ(ksysctl::read("kernel/usermodehelper/bset", text, sizeof(text)), 0);
    KEXPECT_STREQ(text, "4294967295\t4294967295\n");
    KEXPECT_EQ(ksysctl::read("kernel/usermodehelper/inheritable", text, sizeof(text)), 0);
    KEXPECT_STREQ(text, "4294967295\t4294967295\n");

    // Clearing bit 8 of the inheritable mask sticks; setting it again does
    // not bring it back.
    KEXPECT_EQ(ksysctl::write("kernel/usermodehelper/inheritable", "4294967039 4294967295"), 0);
    KEXPECT_EQ(ksysctl::write("kernel/usermodehelper/inheritable", "4294967295 4294967295"), 0);
    KEXPECT_EQ(ksysctl::read("kernel/usermodehelper/inheritable", text, sizeof(text)), 0);
    KEXPECT_STREQ(text, "4294967039\t4294967295\n");

    // Without both the capability and the module capability the masks
    // cannot be written.
    for (int missing : {CAP_SETPCAP, CAP_SYS_MODULE}) {
        cred* c = prepare_creds();
        cap_lower(c->caps_effective, missing);
        const cred* old = override_creds(c);
        KEXPECT_EQ(ksysctl::write("kernel/usermodehelper/bset", "0 0"), -EPERM);
        revert_creds(old);
        put_cred(c);
    }
    KEXPECT_EQ(ksysctl::read("kernel/usermodehelper/bset", text, sizeof(text)), 0);
    KEXPECT_STREQ(text, "4294967295\t4294967295\n");
}

KTEST_STAGE(KTEST_LATE, random_sysctl, kernel_random_directory)
{
    char a[64], b[64];
    KEXPECT_EQ(ksysctl::read("kernel/random/poolsize", a, sizeof(a)), 0);
    KEXPECT_STREQ(a, "4096\n");
    KEXPECT_EQ(ksysctl::read("kernel/random/entropy_avail", a, sizeof(a)), 0);

    // The boot id is made once; "uuid" is new at every read.  Both are
    // random (version 4) identifiers.
    KEXPECT_EQ(ksysctl::read("kernel/random/boot_id", a, sizeof(a)), 0);
    KEXPECT_EQ(ksysctl::read("kernel/random/boot_id", b, sizeof(b)), 0);
    KEXPECT_STREQ(a, b);
    KEXPECT_EQ(strlen(a), 37u);
    KEXPECT_EQ(a[14], '4');
    KEXPECT_EQ(ksysctl::read("kernel/random/uuid", a, sizeof(a)), 0);
    KEXPECT_EQ(ksysctl::read("kernel/random/uuid", b, sizeof(b)), 0);
    KEXPECT_NE(strcmp(a, b), 0);
    KEXPECT_EQ(b[14], '4');

    KEXPECT_EQ(ksysctl::write("kernel/random/read_wakeup_threshold", "4"), -EINVAL);
    KEXPECT_EQ(ksysctl::write("kernel/random/read_wakeup_threshold", "5000"), -EINVAL);
    KEXPECT_EQ(ksysctl::read("kernel/random/read_wakeup_threshold", a, sizeof(a)), 0);
    KEXPECT_STREQ(a, "64\n");
}
