// The capability test used by every privileged operation, and the capget
// and capset system calls.
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/fs.h>
#include <drelm/sched.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/pid.h>
#include <drelm/rcupdate.h>
#include <drelm/security.h>
#include <drelm/user_namespace.h>
#include <asm/uaccess.h>

extern "C" {
int file_caps_enabled = 1;
}

#define SECURITY_CAP_AUDIT 1
#define SECURITY_CAP_NOAUDIT 0

static int security_capable(const cred* c, user_namespace* ns, int cap, int audit)
{
    return cap_capable(c, ns, cap, audit);
}

static int __init file_caps_disable(char*)
{
    file_caps_enabled = 0;
    return 1;
}
__setup("no_file_caps", file_caps_disable);

extern "C" {

bool ns_capable(user_namespace* ns, int cap)
{
    if (unlikely(!cap_valid(cap))) {
        printk(KERN_CRIT "capable() called with invalid cap=%u\n", cap);
        BUG();
    }
    if (security_capable(current_cred(), ns, cap, SECURITY_CAP_AUDIT) == 0) {
        current->task_flags |= TSKF_SUPERPRIV;
        return true;
    }
    return false;
}

bool capable(int cap) { return ns_capable(&init_user_ns, cap); }
bool nsown_capable(int cap) { return ns_capable(&init_user_ns, cap); }
bool inode_capable(const inode*, int cap) { return ns_capable(&init_user_ns, cap); }

bool file_ns_capable(const file* f, user_namespace* ns, int cap)
{
    static bool warned;
    if (!cap_valid(cap)) {
        if (!warned) {
            warned = true;
            warn_slowpath_null(__FILE__, __LINE__);
        }
        return false;
    }
    // The credentials the file was opened with decide, whoever uses it now.
    return security_capable(f->f_cred, ns, cap, SECURITY_CAP_AUDIT) == 0;
}

// A task that uses a file someone else opened (a descriptor handed to a
// set-uid program as its output) acts for both: each must hold cap.  A
// file the kernel opened for itself (nullptr, or a socket without one)
// leaves it to the task.
bool file_writer_capable(const file* f, int cap)
{
    return (!f || file_ns_capable(f, &init_user_ns, cap)) && capable(cap);
}

bool has_ns_capability(task_struct* t, user_namespace* ns, int cap)
{
    rcu_read_guard g;
    return security_capable(t->object_cred, ns, cap, SECURITY_CAP_AUDIT) == 0;
}

bool has_capability(task_struct* t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }

bool has_ns_capability_noaudit(task_struct* t, user_namespace* ns, int cap)
{
    rcu_read_guard g;
    return security_capable(t->object_cred, ns, cap, SECURITY_CAP_NOAUDIT) == 0;
}

bool has_capability_noaudit(task_struct* t, int cap)
{
    return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

}  // extern "C"

static int cap_validate_magic(cap_user_header_t header, unsigned* tocopy)
{
    static bool warned_v1, warned_v2;
    u32 version;
    if (get_user(version, &header->version))
        return -EFAULT;
    switch (version) {
    case CAPABILITY_ABI_VERSION_1:
        if (!warned_v1) {
            warned_v1 = true;
            printk(KERN_INFO "warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                   current->exe_name);
        }
        *tocopy = CAPABILITY_ABI_U32S_1;
        break;
    case CAPABILITY_ABI_VERSION_2:
        if (!warned_v2) {
            warned_v2 = true;
            printk(KERN_INFO "warning: `%s' uses deprecated v2 capabilities in a way that may be insecure.\n",
                   current->exe_name);
        }
        *tocopy = CAPABILITY_ABI_U32S_2;
        break;
    case CAPABILITY_ABI_VERSION_3:
        *tocopy = CAPABILITY_ABI_U32S_3;
        break;
    default:
        if (put_user((u32)CAPABILITY_ABI_VERSION_3, &header->version))
            return -EFAULT;
        return -EINVAL;
    }
    return 0;
}

static int cap_get_target_pid(pid_t pid, kernel_cap_t* pEp, kernel_cap_t* pIp, kernel_cap_t* pPp)
{
    task_struct* target = current;
    if (pid && pid != task_pid_vnr(current)) {
        rcu_read_guard g;
        target = find_task_by_vpid(pid);
        if (!target)
            return -ESRCH;
    }
    return cap_capget(target, pEp, pIp, pPp);
}

extern "C" long sys_capget(cap_user_header_t header, cap_user_data_t dataptr)
{
    unsigned tocopy;
    int ret = cap_validate_magic(header, &tocopy);
    if (!dataptr || ret)
        return (!dataptr && ret == -EINVAL) ? 0 : ret;

    pid_t pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;

    kernel_cap_t pE, pI, pP;
    ret = cap_get_target_pid(pid, &pE, &pI, &pP);
    if (ret)
        return ret;

    __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
    for (unsigned i = 0; i < tocopy; i++) {
        kdata[i].effective = pE.cap[i];
        kdata[i].permitted = pP.cap[i];
        kdata[i].inheritable = pI.cap[i];
    }
    if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    return 0;
}

extern "C" long sys_capset(cap_user_header_t header, const cap_user_data_t data)
{
    unsigned tocopy;
    int ret = cap_validate_magic(header, &tocopy);
    if (ret)
        return ret;
    pid_t pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    // Only the caller's own capabilities can be changed.
    if (pid != 0 && pid != task_pid_vnr(current))
        return -EPERM;

    __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S] = {};
    if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    kernel_cap_t effective = CAP_EMPTY_SET, inheritable = CAP_EMPTY_SET, permitted = CAP_EMPTY_SET;
    for (unsigned i = 0; i < tocopy; i++) {
        effective.cap[i] = kdata[i].effective;
        permitted.cap[i] = kdata[i].permitted;
        inheritable.cap[i] = kdata[i].inheritable;
    }

    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    ret = cap_capset(nw, current_cred(), &effective, &inheritable, &permitted);
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}
