// Control data of a message: parsed on sending (credentials and passed
// files), turned back into control records on receiving.
#pragma once

#include <drelm/types.h>
#include <drelm/socket.h>
#include <drelm/net.h>

#define SCM_MAX_FD 253

extern "C" {
struct pid;
struct cred;
struct file;

struct scm_fp_list {
    short count;
    short max;
    file* fp[SCM_MAX_FD];
};

struct scm_creds {
    u32 pid;
    uid_t uid;
    gid_t gid;
};

struct scm_cookie {
    pid* pid;
    const cred* cred;
    scm_fp_list* fp;
    scm_creds creds;
};

int put_cmsg(msghdr* msg, int level, int type, int len, void* data);
int __scm_send(socket* sock, msghdr* msg, scm_cookie* scm);
void __scm_destroy(scm_cookie* scm);
scm_fp_list* scm_fp_dup(scm_fp_list* fpl);
void scm_detach_fds(msghdr* msg, scm_cookie* scm);
int scm_send(socket* sock, msghdr* msg, scm_cookie* scm, bool forcecreds);
void scm_recv(socket* sock, msghdr* msg, scm_cookie* scm, int flags);
void scm_destroy(scm_cookie* scm);
void cred_to_ucred(pid* pid, const cred* cred, ucred* ucred);
}
