// Control messages: parsing the sender's control records into a cookie,
// writing records into the receiver's control buffer and installing passed
// files there.
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/pid.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <net/scm.h>
#include <net/sock.h>

namespace {

int scm_check_creds(ucred* creds)
{
    const cred* c = current_cred();
    if (creds->uid == static_cast<u32>(-1) || creds->gid == static_cast<u32>(-1))
        return -EINVAL;
    if ((creds->pid == static_cast<u32>(task_tgid_vnr(current)) || capable(CAP_SYS_ADMIN)) &&
        (creds->uid == c->real_uid || creds->uid == c->eff_uid || creds->uid == c->saved_uid ||
         capable(CAP_SETUID)) &&
        (creds->gid == c->real_gid || creds->gid == c->eff_gid || creds->gid == c->saved_gid ||
         capable(CAP_SETGID)))
        return 0;
    return -EPERM;
}

int scm_fp_copy(cmsghdr* cmsg, scm_fp_list** fplp)
{
    int* fdp = static_cast<int*>(CMSG_DATA(cmsg));
    scm_fp_list* fpl = *fplp;
    int num = (cmsg->cmsg_len - CMSG_ALIGN(sizeof(cmsghdr))) / sizeof(int);

    if (num <= 0)
        return 0;
    if (num > SCM_MAX_FD)
        return -EINVAL;
    if (!fpl) {
        fpl = static_cast<scm_fp_list*>(kmalloc(sizeof(scm_fp_list), GFP_KERNEL));
        if (!fpl)
            return -ENOMEM;
        *fplp = fpl;
        fpl->count = 0;
        fpl->max = SCM_MAX_FD;
    }
    file** fpp = &fpl->fp[fpl->count];
    if (fpl->count + num > fpl->max)
        return -EINVAL;

    for (int i = 0; i < num; i++) {
        int fd = fdp[i];
        file* f;
        if (fd < 0 || !(f = fget_raw(fd)))
            return -EBADF;
        *fpp++ = f;
        fpl->count++;
    }
    return num;
}

}  // namespace

extern "C" {

void __scm_destroy(scm_cookie* scm)
{
    scm_fp_list* fpl = scm->fp;
    if (fpl) {
        scm->fp = nullptr;
        for (int i = fpl->count - 1; i >= 0; i--)
            fput(fpl->fp[i]);
        kfree(fpl);
    }
}

void scm_destroy(scm_cookie* scm)
{
    put_pid(scm->pid);
    scm->pid = nullptr;
    if (scm->cred)
        put_cred(scm->cred);
    scm->cred = nullptr;
    if (scm->fp)
        __scm_destroy(scm);
}

int __scm_send(socket* sock, msghdr* msg, scm_cookie* p)
{
    int err;
    cmsghdr* cmsg;

    for_each_cmsghdr(cmsg, msg)
    {
        err = -EINVAL;
        // The record must lie wholly inside the control buffer.
        if (!CMSG_OK(msg, cmsg))
            goto error;
        if (cmsg->cmsg_level != SOL_SOCKET)
            continue;

        switch (cmsg->cmsg_type) {
        case SCM_RIGHTS:
            if (!sock->ops || sock->ops->family != PF_UNIX)
                goto error;
            err = scm_fp_copy(cmsg, &p->fp);
            if (err < 0)
                goto error;
            break;
        case SCM_CREDENTIALS: {
            ucred creds;
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(ucred)))
                goto error;
            memcpy(&creds, CMSG_DATA(cmsg), sizeof(ucred));
            err = scm_check_creds(&creds);
            if (err)
                goto error;

            p->creds.pid = creds.pid;
            if (!p->pid || pid_vnr(p->pid) != static_cast<pid_t>(creds.pid)) {
                err = -ESRCH;
                pid* pd = find_get_pid(creds.pid);
                if (!pd)
                    goto error;
                put_pid(p->pid);
                p->pid = pd;
            }
            p->creds.uid = creds.uid;
            p->creds.gid = creds.gid;
            if (!p->cred || p->cred->eff_uid != creds.uid || p->cred->eff_gid != creds.gid) {
                cred* c = prepare_creds();
                err = -ENOMEM;
                if (!c)
                    goto error;
                c->real_uid = c->eff_uid = creds.uid;
                c->real_gid = c->eff_gid = creds.gid;
                if (p->cred)
                    put_cred(p->cred);
                p->cred = c;
            }
            break;
        }
        default:
            goto error;
        }
    }

    if (p->fp && !p->fp->count) {
        kfree(p->fp);
        p->fp = nullptr;
    }
    return 0;

error:
    scm_destroy(p);
    return err;
}

int put_cmsg(msghdr* msg, int level, int type, int len, void* data)
{
    auto* cm = static_cast<cmsghdr*>(msg->msg_control);
    cmsghdr cmhdr;
    int cmlen = CMSG_LEN(len);

    if (cm == nullptr || msg->msg_controllen < sizeof(*cm)) {
        msg->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    if (msg->msg_controllen < static_cast<size_t>(cmlen)) {
        msg->msg_flags |= MSG_CTRUNC;
        cmlen = msg->msg_controllen;
    }
    cmhdr.cmsg_level = level;
    cmhdr.cmsg_type = type;
    cmhdr.cmsg_len = cmlen;

    if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
        return -EFAULT;
    if (copy_to_user(CMSG_DATA(cm), data, cmlen - sizeof(cmsghdr)))
        return -EFAULT;
    cmlen = CMSG_SPACE(len);
    if (msg->msg_controllen < static_cast<size_t>(cmlen))
        cmlen = msg->msg_controllen;
    msg->msg_control = static_cast<char*>(msg->msg_control) + cmlen;
    msg->msg_controllen -= cmlen;
    return 0;
}

void scm_detach_fds(msghdr* msg, scm_cookie* scm)
{
    auto* cm = static_cast<cmsghdr*>(msg->msg_control);
    int fdmax = 0, fdnum = scm->fp->count, i, err = 0;
    file** fp = scm->fp->fp;
    int* cmfptr;

    if (msg->msg_controllen > sizeof(cmsghdr))
        fdmax = (msg->msg_controllen - sizeof(cmsghdr)) / sizeof(int);
    if (fdnum < fdmax)
        fdmax = fdnum;

    for (i = 0, cmfptr = static_cast<int*>(CMSG_DATA(cm)); i < fdmax; i++, cmfptr++) {
        int new_fd = get_unused_fd_flags((msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0);
        if (new_fd < 0) {
            err = new_fd;
            break;
        }
        if (put_user(new_fd, cmfptr)) {
            put_unused_fd(new_fd);
            err = -EFAULT;
            break;
        }
        get_file(fp[i]);
        fd_install(new_fd, fp[i]);
    }

    if (i > 0) {
        int cmlen = CMSG_LEN(i * sizeof(int));
        err = put_user(SOL_SOCKET, &cm->cmsg_level);
        if (!err)
            err = put_user(SCM_RIGHTS, &cm->cmsg_type);
        if (!err)
            err = put_user(static_cast<size_t>(cmlen), &cm->cmsg_len);
        if (!err) {
            cmlen = CMSG_SPACE(i * sizeof(int));
            if (msg->msg_controllen < static_cast<size_t>(cmlen))
                cmlen = msg->msg_controllen;
            msg->msg_control = static_cast<char*>(msg->msg_control) + cmlen;
            msg->msg_controllen -= cmlen;
        }
    }
    if (i < fdnum || (fdnum && fdmax <= 0))
        msg->msg_flags |= MSG_CTRUNC;
    __scm_destroy(scm);
}

scm_fp_list* scm_fp_dup(scm_fp_list* fpl)
{
    if (!fpl)
        return nullptr;
    auto* new_fpl = static_cast<scm_fp_list*>(kmalloc(sizeof(scm_fp_list), GFP_KERNEL));
    if (new_fpl) {
        memcpy(new_fpl, fpl, sizeof(*fpl));
        for (int i = fpl->count - 1; i >= 0; i--)
            get_file(fpl->fp[i]);
        new_fpl->max = new_fpl->count;
    }
    return new_fpl;
}

int scm_send(socket* sock, msghdr* msg, scm_cookie* scm, bool)
{
    memset(scm, 0, sizeof(*scm));
    scm->pid = get_pid(task_tgid(current));
    scm->cred = get_cred(current_cred());
    scm->creds.pid = pid_vnr(scm->pid);
    scm->creds.uid = scm->cred->eff_uid;
    scm->creds.gid = scm->cred->eff_gid;
    if (msg->msg_controllen <= 0)
        return 0;
    return __scm_send(sock, msg, scm);
}

void scm_recv(socket* sock, msghdr* msg, scm_cookie* scm, int)
{
    if (!msg->msg_control) {
        if (test_bit(SOCK_PASSCRED, &sock->flags) || scm->fp)
            msg->msg_flags |= MSG_CTRUNC;
        scm_destroy(scm);
        return;
    }
    if (test_bit(SOCK_PASSCRED, &sock->flags)) {
        ucred ucreds = {.pid = scm->creds.pid, .uid = high_uid_to_uid(scm->creds.uid),
                        .gid = high_uid_to_uid(scm->creds.gid)};
        put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucreds), &ucreds);
    }
    if (scm->fp)
        scm_detach_fds(msg, scm);
    scm_destroy(scm);
}

}  // extern "C"
