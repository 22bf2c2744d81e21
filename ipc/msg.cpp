// System V message queues: typed messages sent and received by queue id,
// with blocking senders and receivers and direct hand-off from a sender
// to a matching receiver that is already waiting.
#include <drelm/ipc.h>
#include <drelm/msg.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/err.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/nsproxy.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/timekeeping.h>
#include <asm/barrier.h>
#include <asm/uaccess.h>

namespace {

// Provides the four message-queue calls: find or create, send, receive and control. A send copies
// the text into a kernel record before it locks the queue, then hands the record to a matching
// sleeping receiver or links it on q_messages. A receive takes a record off that list or sleeps on
// q_receivers until a waker stores a result in its r_msg. Waiters of both kinds are records on the
// sleeper's own stack, so the unlinking rules and the order of stores decide when those frames may
// go away. The object lock in q_perm guards a queue's lists and counters; the namespace totals are
// atomics.
constexpr int MSG_NOERROR = 0x1000;
constexpr int MSG_ANY_BUT = 0x2000;
constexpr int MSG_PEEK_COPY = 0x4000;
constexpr int MSG_STAT_INDEX = 11;
constexpr int MSG_USAGE = 12;
constexpr int MSGPOOL = 256, MSGMAP = 16384, MSGTQL = 16384, MSGSSZ = 16, MSGSEG = 16384;

// Matching rules that convert_mode derives from the requested type and the flags. testmsg applies
// them both to queued messages and to sleeping receivers.
enum { SEARCH_ANY = 1, SEARCH_EQUAL = 2, SEARCH_NOTEQUAL = 3, SEARCH_LESSEQUAL = 4 };

struct msgq {
    ipc_obj q_perm;
    long q_stime, q_rtime, q_ctime;
    // q_cbytes and q_qnum cover the messages linked on q_messages; a message handed straight to a
    // receiver does not enter them. q_qbytes is the limit for both figures.
    unsigned long q_cbytes, q_qnum, q_qbytes;
    pid_t q_lspid, q_lrpid;
    // New messages join at the tail, so among equal matches the oldest is found first.
    list_head q_messages;
    list_head q_receivers;
    list_head q_senders;
};

// A sleeping receiver, placed on the stack of do_msgrcv. It carries its own search terms so that
// pipelined_send can test a message against it without waking the task.
struct msg_receiver {
    list_head r_list;
    task_struct* r_tsk;
    int r_mode;
    long r_msgtype;
    // Longest text this receiver accepts. Under MSG_NOERROR it is 0x7fffffff, so a long message is
    // delivered and later cut by do_msg_fill instead of being refused.
    long r_maxsize;
    // A message, an error, or null while a waker is between its stores.
    msg_record* volatile r_msg;
};

// A sleeping sender, placed on the stack of do_msgsnd. A null list.next means that the queue was
// removed and no link is left to undo.
struct msg_sender {
    list_head list;
    task_struct* tsk;
};

// This processor's user layouts.
struct msq_status_v64 {
    ipc_perm_v64 msg_perm;
    long msg_stime;
    unsigned long unused1;
    long msg_rtime;
    unsigned long unused2;
    long msg_ctime;
    unsigned long unused3;
    unsigned long msg_cbytes, msg_qnum, msg_qbytes;
    int msg_lspid, msg_lrpid;
    unsigned long unused4, unused5;
};
static_assert(sizeof(msq_status_v64) == 88);

struct msqid_ds_old {
    ipc_perm_old msg_perm;
    void* msg_first;
    void* msg_last;
    long msg_stime, msg_rtime, msg_ctime;
    unsigned long msg_lcbytes, msg_lqbytes;
    unsigned short msg_cbytes, msg_qnum, msg_qbytes;
    unsigned short pad;
    int msg_lspid, msg_lrpid;
};
static_assert(sizeof(msqid_ds_old) == 72);

struct msginfo {
    int msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
    unsigned short msgseg;
};
static_assert(sizeof(msginfo) == 32);

ipc_id_table* msg_ids(ipc_namespace* ns) { return &ns->ids[IPC_MSG_IDS]; }
ipc_namespace* cur_ns() { return current->ns_set->ipc_ns; }
msgq* msq_of(ipc_obj* obj) { return container_of(obj, msgq, q_perm); }

// Errors travel in the same pointer type as messages, so one r_msg field can deliver either, and
// IS_ERR tells them apart.
msg_record* err_msg(long err) { return reinterpret_cast<msg_record*>(err); }

int newque(ipc_namespace* ns, ipc_params* params)
{
    auto* msq = static_cast<msgq*>(ipc_rcu_alloc(sizeof(msgq)));
    if (!msq)
        return -ENOMEM;
    // Creation flags share this word with the permissions, so only the nine permission bits are
    // kept: 01644 is stored as 0644.
    msq->q_perm.mode = params->flg & 0777;
    msq->q_perm.key = params->key;
    msq->q_perm.security = nullptr;

    int id = ipc_addid(msg_ids(ns), &msq->q_perm, ns->msg_max_queues);
    // Without an id, giving back the allocation's reference is the whole cleanup. On success the
    // object is locked from here until the ipc_unlock below.
    if (id < 0) {
        ipc_rcu_putref(msq);
        return id;
    }
    msq->q_stime = msq->q_rtime = 0;
    msq->q_ctime = get_seconds();
    msq->q_cbytes = msq->q_qnum = 0;
    // The limit is copied, so a later change of the namespace value does not reach this queue;
    // IPC_SET changes it for one queue.
    msq->q_qbytes = ns->msg_queue_bytes;
    msq->q_lspid = msq->q_lrpid = 0;
    INIT_LIST_HEAD(&msq->q_messages);
    INIT_LIST_HEAD(&msq->q_receivers);
    INIT_LIST_HEAD(&msq->q_senders);
    ipc_unlock(&msq->q_perm);
    return msq->q_perm.id;
}

// Call with the queue locked. The task is marked as sleeping before the caller unlocks, so a
// wake-up that arrives between the unlock and schedule() makes it runnable again and is not lost.
void ss_add(msgq* msq, msg_sender* mss)
{
    mss->tsk = current;
    __set_current_state(TASK_INTERRUPTIBLE);
    list_add_tail(&mss->list, &msq->q_senders);
}

void ss_del(msg_sender* mss)
{
    if (mss->list.next)
        list_del(&mss->list);
}

// With kill set, every sender learns that the queue is gone (its link is
// cleared); otherwise they recheck the limits.
void ss_wakeup(list_head* h, bool kill)
{
    // The next node is fetched before the body runs, because the body may clear this node's own
    // link.
    for (list_head *pos = h->next, *n = pos->next; pos != h; pos = n, n = pos->next) {
        msg_sender* mss = list_entry(pos, msg_sender, list);
        if (kill)
            mss->list.next = nullptr;
        wake_up_process(mss->tsk);
    }
}

// Ends the sleep of every receiver with res. Entries stay linked: after -EAGAIN each receiver
// locks the queue and removes itself, while after -EIDRM the list is given up together with the
// queue.
void expunge_all(msgq* msq, long res)
{
    list_head* h = &msq->q_receivers;
    for (list_head *pos = h->next, *n = pos->next; pos != h; pos = n, n = pos->next) {
        msg_receiver* msr = list_entry(pos, msg_receiver, r_list);
        // Null must go in before the wake-up, otherwise a receiver that runs at once would take
        // the old -EAGAIN for its result. The barrier keeps the result store behind it. After that
        // store the receiver may return and its stack record may be gone, so msr must not be
        // touched again.
        msr->r_msg = nullptr;
        wake_up_process(msr->r_tsk);
        smp_mb();
        msr->r_msg = err_msg(res);
    }
}

// Entered with the queue locked and rw_mutex held for writing. The object lock is released in
// here, the mutex by msgctl_down.
void freeque(ipc_namespace* ns, ipc_obj* ipcp)
{
    msgq* msq = msq_of(ipcp);
    expunge_all(msq, -EIDRM);
    ss_wakeup(&msq->q_senders, true);
    ipc_rmid(msg_ids(ns), &msq->q_perm);
    ipc_unlock(&msq->q_perm);

    list_head* h = &msq->q_messages;
    for (list_head *pos = h->next, *n = pos->next; pos != h; pos = n, n = pos->next) {
        // The message total falls by one per record, the byte total in one step after the loop;
        // q_cbytes is the sum of the linked sizes.
        atomic_dec(&ns->msg_total_count);
        free_msg(list_entry(pos, msg_record, m_list));
    }
    atomic_sub(msq->q_cbytes, &ns->msg_total_bytes);
    // A sender that is still asleep holds its own reference and touches the queue once more when
    // it wakes, so the memory may outlive this call.
    ipc_rcu_putref(msq);
}

bool testmsg(msg_record* msg, long type, int mode)
{
    switch (mode) {
    case SEARCH_ANY:
        return true;
    case SEARCH_LESSEQUAL:
        return msg->m_type <= type;
    case SEARCH_EQUAL:
        return msg->m_type == type;
    case SEARCH_NOTEQUAL:
        return msg->m_type != type;
    }
    return false;
}

// Offers a message to the sleeping receivers in the order in which they began to wait, with the
// queue locked. True means that a receiver owns the message now and the caller must let go of it;
// false leaves it with the caller.
bool pipelined_send(msgq* msq, msg_record* msg)
{
    list_head* h = &msq->q_receivers;
    for (list_head *pos = h->next, *n = pos->next; pos != h; pos = n, n = pos->next) {
        msg_receiver* msr = list_entry(pos, msg_receiver, r_list);
        if (!testmsg(msg, msr->r_msgtype, msr->r_mode))
            continue;
        // Unlinking is the waker's job here, because a receiver that sees any result but -EAGAIN
        // leaves without removing itself.
        list_del(&msr->r_list);
        // A receiver that matches but has too little room fails, and the search goes on. For a
        // 100-byte message, a receiver limited to 50 is woken with -E2BIG and the next one,
        // limited to 200, gets the message.
        if (msr->r_maxsize < msg->m_ts) {
            msr->r_msg = nullptr;
            wake_up_process(msr->r_tsk);
            smp_mb();
            msr->r_msg = err_msg(-E2BIG);
        } else {
            msr->r_msg = nullptr;
            // The receipt is recorded on the receiver's behalf, and before the final store, since
            // r_tsk may no longer be read after it.
            msq->q_lrpid = task_pid_vnr(msr->r_tsk);
            msq->q_rtime = get_seconds();
            wake_up_process(msr->r_tsk);
            smp_mb();
            msr->r_msg = msg;
            return true;
        }
    }
    return false;
}

// Splits the requested type into a mode and a number to compare with. A request of -5 becomes 5
// with SEARCH_LESSEQUAL and matches types 1 to 5; 5 with MSG_ANY_BUT matches every type except 5.
// The flag has no effect on zero or negative requests.
int convert_mode(long* msgtyp, int msgflg)
{
    if (*msgtyp == 0)
        return SEARCH_ANY;
    if (*msgtyp < 0) {
        *msgtyp = -*msgtyp;
        return SEARCH_LESSEQUAL;
    }
    if (msgflg & MSG_ANY_BUT)
        return SEARCH_NOTEQUAL;
    return SEARCH_EQUAL;
}

long do_msg_fill(void* dest, msg_record* msg, size_t bufsz)
{
    auto* msgp = static_cast<long*>(dest);
    if (put_user(msg->m_type, msgp))
        return -EFAULT;
    // The user buffer holds a long with the type, then the text, and bufsz counts the text alone.
    // A 300-byte message read into a 100-byte buffer is cut to 100, and 100 is returned.
    size_t msgsz = bufsz > (size_t)msg->m_ts ? (size_t)msg->m_ts : bufsz;
    if (store_msg(msgp + 1, msg, msgsz))
        return -EFAULT;
    return msgsz;
}

long copy_msqid_to_user(void* buf, msq_status_v64* in, int version)
{
    if (version == IPC_VERSION64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    msqid_ds_old out = {};
    ipc64_perm_to_ipc_perm(&in->msg_perm, &out.msg_perm);
    out.msg_stime = in->msg_stime;
    out.msg_rtime = in->msg_rtime;
    out.msg_ctime = in->msg_ctime;
    out.msg_lcbytes = in->msg_cbytes;
    out.msg_lqbytes = in->msg_qbytes;
    // The 16-bit fields stop at their maximum: 70000 queued bytes show as 65535 here and in full
    // in msg_lcbytes.
    out.msg_cbytes = in->msg_cbytes > 65535 ? 65535 : in->msg_cbytes;
    out.msg_qnum = in->msg_qnum > 65535 ? 65535 : in->msg_qnum;
    out.msg_qbytes = in->msg_qbytes > 65535 ? 65535 : in->msg_qbytes;
    out.msg_lspid = in->msg_lspid;
    out.msg_lrpid = in->msg_lrpid;
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long copy_msqid_from_user(msq_status_v64* out, void* buf, int version)
{
    if (version == IPC_VERSION64)
        return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    msqid_ds_old in;
    if (copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    out->msg_perm.uid = in.msg_perm.uid;
    out->msg_perm.gid = in.msg_perm.gid;
    out->msg_perm.mode = in.msg_perm.mode;
    // A zero in the 16-bit field selects the wide one, which lets a caller of the old layout ask
    // for a limit above 65535.
    out->msg_qbytes = in.msg_qbytes == 0 ? in.msg_lqbytes : in.msg_qbytes;
    return 0;
}

long msgctl_down(ipc_namespace* ns, int msqid, int cmd, void* buf, int version)
{
    msq_status_v64 msqid64 = {};
    if (cmd == IPC_SET && copy_msqid_from_user(&msqid64, buf, version))
        return -EFAULT;

    // On success both the object lock and rw_mutex are held. The exits below release both, except
    // that freeque has already dropped the object lock for IPC_RMID.
    ipc_obj* ipcp = ipcctl_pre_down(ns, msg_ids(ns), msqid, cmd, &msqid64.msg_perm, msqid64.msg_qbytes);
    if (IS_ERR(ipcp))
        return PTR_ERR(ipcp);
    msgq* msq = msq_of(ipcp);
    long err = 0;

    switch (cmd) {
    case IPC_RMID:
        freeque(ns, ipcp);
        up_write(&msg_ids(ns)->rw_mutex);
        return 0;
    case IPC_SET:
        // The namespace value is a ceiling for callers without CAP_SYS_RESOURCE. A limit below
        // what is queued now is accepted; it holds up senders until enough has been received.
        if (msqid64.msg_qbytes > (unsigned long)ns->msg_queue_bytes && !capable(CAP_SYS_RESOURCE)) {
            err = -EPERM;
            break;
        }
        err = ipc_update_perm(&msqid64.msg_perm, ipcp);
        if (err)
            break;
        msq->q_qbytes = msqid64.msg_qbytes;
        msq->q_ctime = get_seconds();
        // Receivers search again under the new permissions; senders may
        // now fit.
        expunge_all(msq, -EAGAIN);
        ss_wakeup(&msq->q_senders, false);
        break;
    default:
        err = -EINVAL;
    }
    ipc_unlock(ipcp);
    up_write(&msg_ids(ns)->rw_mutex);
    return err;
}

int sysvipc_msg_proc_show(seq_file* s, void* it)
{
    msgq* msq = msq_of(static_cast<ipc_obj*>(it));
    return seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n",
                      msq->q_perm.key, msq->q_perm.id, msq->q_perm.mode, msq->q_cbytes, msq->q_qnum,
                      msq->q_lspid, msq->q_lrpid, msq->q_perm.uid, msq->q_perm.gid, msq->q_perm.cuid,
                      msq->q_perm.cgid, msq->q_stime, msq->q_rtime, msq->q_ctime);
}

}  // namespace

extern "C" {

void msg_init(void)
{
    ipc_namespace* ns = &init_ipc_ns;
    ns->msg_max_size = MSGMAX;
    ns->msg_queue_bytes = MSGMNB;
    // Fills msg_max_queues, which the printk below reports and newque passes on as the limit for
    // new ids.
    recompute_msgmni(ns);
    atomic_set(&ns->msg_total_bytes, 0);
    atomic_set(&ns->msg_total_count, 0);
    printk(KERN_INFO "msgmni has been set to %d\n", ns->msg_max_queues);
    ipc_init_ids(msg_ids(ns));
    ipc_init_proc_interface("sysvipc/msg",
                            "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n",
                            IPC_MSG_IDS, sysvipc_msg_proc_show);
}

long sys_msgget(int key, int msgflg)
{
    static constexpr ipc_ops msg_ops = {.getnew = newque, .associate = nullptr, .more_checks = nullptr};
    ipc_params params = {key, msgflg, 0};
    ipc_namespace* ns = cur_ns();
    return ipcget(ns, msg_ids(ns), &msg_ops, &params);
}

static long do_msgsnd(int msqid, long mtype, void* mtext, size_t msgsz, int msgflg)
{
    ipc_namespace* ns = cur_ns();
    // msgsz is unsigned, so the cast is what turns sizes with the top bit set into negative
    // numbers that the second test refuses.
    if ((long)msgsz > ns->msg_max_size || (long)msgsz < 0 || msqid < 0)
        return -EINVAL;
    // Zero and negative types are search requests on the receiving side, so a message may not
    // carry them.
    if (mtype < 1)
        return -EINVAL;

    // Allocating and reading user memory may sleep, so both are finished before the queue lock is
    // taken.
    msg_record* msg = load_msg(mtext, msgsz);
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    msg->m_type = mtype;
    msg->m_ts = msgsz;

    ipc_obj* ipcp = ipc_lock_check(msg_ids(ns), msqid);
    long err;
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        goto out_free;
    }
    {
        msgq* msq = msq_of(ipcp);
        for (;;) {
            // Permission is tested on every pass, because IPC_SET may have changed it while the
            // sender slept.
            err = -EACCES;
            if (ipcperms(ns, ipcp, 0222))
                goto out_unlock;
            // The message count is measured against the byte limit too, so
            // empty messages cannot fill memory with headers.
            if (msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes)
                break;
            if (msgflg & IPC_NOWAIT) {
                err = -EAGAIN;
                goto out_unlock;
            }
            msg_sender s;
            ss_add(msq, &s);
            // Keeps the queue's memory in place during the sleep, even if the queue is removed
            // meanwhile.
            ipc_rcu_getref(msq);
            ipc_unlock(ipcp);
            schedule();

            // The RCU section has to begin before the reference is dropped. That reference may be
            // the last one, and the queue is still read and unlocked afterwards.
            rcu_read_lock();
            ipc_lock_object(ipcp);
            ipc_rcu_putref(msq);
            // For a removed queue ss_wakeup has already cleared the link, so ss_del is skipped.
            if (ipcp->removed) {
                err = -EIDRM;
                goto out_unlock;
            }
            ss_del(&s);
            if (signal_pending(current)) {
                err = -ERESTARTNOHAND;
                goto out_unlock;
            }
        }

        msq->q_lspid = task_tgid_vnr(current);
        msq->q_stime = get_seconds();
        if (!pipelined_send(msq, msg)) {
            list_add_tail(&msg->m_list, &msq->q_messages);
            msq->q_cbytes += msgsz;
            msq->q_qnum++;
            atomic_add(msgsz, &ns->msg_total_bytes);
            atomic_inc(&ns->msg_total_count);
        }
        // The record now belongs to a receiver or to the queue. Clearing the pointer keeps the
        // exit path from freeing it.
        msg = nullptr;
        err = 0;
    }
out_unlock:
    ipc_unlock(ipcp);
out_free:
    if (msg)
        free_msg(msg);
    return err;
}

long sys_msgsnd(int msqid, void* msgp, size_t msgsz, int msgflg)
{
    long mtype;
    if (get_user(mtype, static_cast<long*>(msgp)))
        return -EFAULT;
    return do_msgsnd(msqid, mtype, static_cast<long*>(msgp) + 1, msgsz, msgflg);
}

static long do_msgrcv(int msqid, void* buf, size_t bufsz, long msgtyp, int msgflg)
{
    ipc_namespace* ns = cur_ns();
    if (msqid < 0 || (long)bufsz < 0)
        return -EINVAL;
    if (msgflg & MSG_PEEK_COPY)
        return -ENOSYS;
    int mode = convert_mode(&msgtyp, msgflg);

    ipc_obj* ipcp = ipc_lock_check(msg_ids(ns), msqid);
    if (IS_ERR(ipcp))
        return PTR_ERR(ipcp);
    msgq* msq = msq_of(ipcp);
    msg_record* msg;

    for (;;) {
        msg = err_msg(-EACCES);
        if (ipcperms(ns, ipcp, 0444))
            goto out_unlock;

        {
            msg_record* found = nullptr;
            // A working copy, so that msgtyp stays intact for the waiter record and for the next
            // pass. With a bound of 5 and queued types 4, 2, 2, the walk picks 4, lowers the bound
            // to 3, picks the first 2, lowers it to 1 and passes over the second 2.
            long type = msgtyp;
            for (msg_record* walk : list_entries(&msq->q_messages, &msg_record::m_list)) {
                if (!testmsg(walk, type, mode))
                    continue;
                found = walk;
                if (mode != SEARCH_LESSEQUAL)
                    break;
                // The lowest type up to the bound wins.
                type = walk->m_type - 1;
                if (type <= 0)
                    break;
            }
            if (found) {
                // The message stays queued in this case, so a call with a larger buffer can still
                // fetch it.
                if ((size_t)found->m_ts > bufsz && !(msgflg & MSG_NOERROR)) {
                    msg = err_msg(-E2BIG);
                    goto out_unlock;
                }
                list_del(&found->m_list);
                msq->q_qnum--;
                msq->q_rtime = get_seconds();
                msq->q_lrpid = task_tgid_vnr(current);
                msq->q_cbytes -= found->m_ts;
                atomic_sub(found->m_ts, &ns->msg_total_bytes);
                atomic_dec(&ns->msg_total_count);
                // All waiting senders are woken, not just one, as the freed room may suit some of
                // them and not others. Each one removes itself and tests the limits again.
                ss_wakeup(&msq->q_senders, false);
                msg = found;
                goto out_unlock;
            }
        }

        if (msgflg & IPC_NOWAIT) {
            msg = err_msg(-ENOMSG);
            goto out_unlock;
        }

        msg_receiver msr;
        // The waiter is linked under the same lock as the search above, so no message can arrive
        // unnoticed between the search and the sleep.
        list_add_tail(&msr.r_list, &msq->q_receivers);
        msr.r_tsk = current;
        msr.r_msgtype = msgtyp;
        msr.r_mode = mode;
        msr.r_maxsize = (msgflg & MSG_NOERROR) ? 0x7fffffff : (long)bufsz;
        msr.r_msg = err_msg(-EAGAIN);
        __set_current_state(TASK_INTERRUPTIBLE);
        ipc_unlock(ipcp);
        schedule();

        // The waker stores null, wakes us, and only then the result; the
        // record stays valid for this RCU section even if the queue goes.
        rcu_read_lock();
        msg = msr.r_msg;
        while (!msg) {
            cpu_relax();
            msg = msr.r_msg;
        }
        // A final result needs no lock: the waker has either unlinked this record or given up the
        // whole queue.
        if (msg != err_msg(-EAGAIN)) {
            rcu_read_unlock();
            goto out;
        }
        ipc_lock_object(ipcp);
        // A waker may have stored a result between the first look and the lock. Wakers do all
        // their stores under this lock, so null cannot appear here, and a value of -EAGAIN means
        // that this task must unlink itself.
        msg = msr.r_msg;
        if (msg != err_msg(-EAGAIN))
            goto out_unlock;
        list_del(&msr.r_list);
        if (signal_pending(current)) {
            msg = err_msg(-ERESTARTNOHAND);
            goto out_unlock;
        }
    }

out_unlock:
    ipc_unlock(ipcp);
out:
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    long ret = do_msg_fill(buf, msg, bufsz);
    // The message is on no list any more and belongs to this call, so it is freed whether or not
    // the copy to the user worked.
    free_msg(msg);
    return ret;
}

long sys_msgrcv(int msqid, void* msgp, size_t msgsz, long msgtyp, int msgflg)
{
    return do_msgrcv(msqid, msgp, msgsz, msgtyp, msgflg);
}

long sys_msgctl(int msqid, int cmd, void* buf)
{
    ipc_namespace* ns = cur_ns();
    if (msqid < 0 || cmd < 0)
        return -EINVAL;
    int version = ipc_parse_version(&cmd);

    switch (cmd) {
    case IPC_LIMITS:
    case MSG_USAGE: {
        if (!buf)
            return -EFAULT;
        msginfo info = {};
        info.msgmni = ns->msg_max_queues;
        info.msgmax = ns->msg_max_size;
        info.msgmnb = ns->msg_queue_bytes;
        info.msgssz = MSGSSZ;
        info.msgseg = MSGSEG;
        down_read(&msg_ids(ns)->rw_mutex);
        // MSG_USAGE puts live figures into fields that otherwise report constants: msgpool is the
        // number of queues, msgmap of messages and msgtql of bytes.
        if (cmd == MSG_USAGE) {
            info.msgpool = msg_ids(ns)->live_count;
            info.msgmap = atomic_read(&ns->msg_total_count);
            info.msgtql = atomic_read(&ns->msg_total_bytes);
        } else {
            info.msgmap = MSGMAP;
            info.msgpool = MSGPOOL;
            info.msgtql = MSGTQL;
        }
        int max_id = ipc_get_maxid(msg_ids(ns));
        up_read(&msg_ids(ns)->rw_mutex);
        if (copy_to_user(buf, &info, sizeof(info)))
            return -EFAULT;
        // A negative maximum is reported as 0, so that the caller does not read it as an error.
        return max_id < 0 ? 0 : max_id;
    }
    case MSG_STAT_INDEX:
    case IPC_STAT: {
        if (!buf)
            return -EFAULT;
        ipc_obj* ipcp = cmd == MSG_STAT_INDEX ? ipc_lock(msg_ids(ns), msqid) : ipc_lock_check(msg_ids(ns), msqid);
        if (IS_ERR(ipcp))
            return PTR_ERR(ipcp);
        // The index form returns the full id, which the caller did not know; IPC_STAT was given
        // the id and returns 0.
        long success_return = cmd == MSG_STAT_INDEX ? ipcp->id : 0;
        if (ipcperms(ns, ipcp, 0444)) {
            ipc_unlock(ipcp);
            return -EACCES;
        }
        msgq* msq = msq_of(ipcp);
        // Zeroed first, so that the unused fields carry no leftover stack contents to the user. It
        // is filled under the lock and copied out after the unlock, because the copy may sleep.
        msq_status_v64 tbuf = {};
        kernel_to_ipc64_perm(ipcp, &tbuf.msg_perm);
        tbuf.msg_stime = msq->q_stime;
        tbuf.msg_rtime = msq->q_rtime;
        tbuf.msg_ctime = msq->q_ctime;
        tbuf.msg_cbytes = msq->q_cbytes;
        tbuf.msg_qnum = msq->q_qnum;
        tbuf.msg_qbytes = msq->q_qbytes;
        tbuf.msg_lspid = msq->q_lspid;
        tbuf.msg_lrpid = msq->q_lrpid;
        ipc_unlock(ipcp);
        if (copy_msqid_to_user(buf, &tbuf, version))
            return -EFAULT;
        return success_return;
    }
    case IPC_SET:
    case IPC_RMID:
        return msgctl_down(ns, msqid, cmd, buf, version);
    default:
        return -EINVAL;
    }
}

}  // extern "C"
