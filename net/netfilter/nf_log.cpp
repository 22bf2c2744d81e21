// Packet loggers: registered per family, one bound per family as the
// current logger (chosen through net.netfilter.nf_log.N and listed in
// /proc/net/netfilter/nf_log).
#include <asm/uaccess.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/mutex.h>
#include <drelm/netfilter.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>
#include <net/net_namespace.h>

#include "nf_internal.h"

namespace {

constexpr int NFLOGGER_NAME_LEN = 64;
constexpr int NF_LOG_PREFIXLEN = 128;

const nf_log_backend* nf_loggers[NFPROTO_NUMPROTO];
list_head nf_loggers_l[NFPROTO_NUMPROTO];
DEFINE_MUTEX(nf_log_mutex);

// The first logger of the family whose name begins the text, compared
// without regard to case.
nf_log_backend* __find_logger(int pf, const char* str_logger)
{
    nf_log_backend* t;
    list_for_each_entry(t, &nf_loggers_l[pf], list[pf])
    {
        if (!strncasecmp(str_logger, t->name, strlen(t->name)))
            return t;
    }
    return nullptr;
}

void* seq_start(seq_file*, loff_t* pos)
{
    mutex_lock(&nf_log_mutex);
    if (*pos >= NFPROTO_NUMPROTO)
        return nullptr;
    return pos;
}

void* seq_next(seq_file*, void*, loff_t* pos)
{
    (*pos)++;
    if (*pos >= NFPROTO_NUMPROTO)
        return nullptr;
    return pos;
}

void seq_stop(seq_file*, void*) { mutex_unlock(&nf_log_mutex); }

int seq_show(seq_file* s, void* v)
{
    const loff_t* pos = static_cast<loff_t*>(v);
    const nf_log_backend* logger = nf_loggers[*pos];
    if (!logger)
        seq_printf(s, "%2lld NONE (", *pos);
    else
        seq_printf(s, "%2lld %s (", *pos, logger->name);
    bool first = true;
    nf_log_backend* t;
    list_for_each_entry(t, &nf_loggers_l[*pos], list[*pos])
    {
        seq_printf(s, first ? "%s" : ",%s", t->name);
        first = false;
    }
    seq_printf(s, ")\n");
    return 0;
}

const seq_operations nflog_seq_ops = {.start = seq_start, .stop = seq_stop, .next = seq_next, .show = seq_show};

int nflog_open(inode*, file* f) { return seq_open(f, &nflog_seq_ops); }

const file_operations nflog_file_ops = {.llseek = seq_lseek, .read = seq_read, .open = nflog_open,
                                        .release = seq_release};

char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
ctl_table nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];
long nf_log_sysctl_family[NFPROTO_NUMPROTO];

int nf_log_proc_dostring(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    const int tindex = static_cast<int>(*static_cast<long*>(table->extra1));
    if (write) {
        char buf[NFLOGGER_NAME_LEN];
        size_t size = *lenp;
        if (size > sizeof(buf))
            size = sizeof(buf);
        if (copy_from_user(buf, buffer, size))
            return -EFAULT;
        // The text ends at the first zero byte or after the last written one.
        if (size == sizeof(buf))
            buf[size - 1] = 0;
        else
            buf[size] = 0;
        if (!strcmp(buf, "NONE")) {
            nf_log_unbind_pf(tindex);
            return 0;
        }
        mutex_lock(&nf_log_mutex);
        const nf_log_backend* logger = __find_logger(tindex, buf);
        if (!logger) {
            mutex_unlock(&nf_log_mutex);
            return -ENOENT;
        }
        rcu_assign_pointer(nf_loggers[tindex], logger);
        mutex_unlock(&nf_log_mutex);
        return 0;
    }
    mutex_lock(&nf_log_mutex);
    const nf_log_backend* logger = nf_loggers[tindex];
    char name[NFLOGGER_NAME_LEN];
    strlcpy(name, logger ? logger->name : "NONE", sizeof(name));
    ctl_table tmp = *table;
    tmp.data = name;
    tmp.maxlen = sizeof(name);
    int r = proc_dostring(&tmp, write, buffer, lenp, ppos);
    mutex_unlock(&nf_log_mutex);
    return r;
}

}  // namespace

extern "C" {

int nf_log_register(u8 pf, nf_log_backend* logger)
{
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    for (auto& link : logger->list)
        INIT_LIST_HEAD(&link);
    mutex_lock(&nf_log_mutex);
    if (pf == NFPROTO_UNSPEC) {
        for (int i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++)
            list_add_tail(&logger->list[i], &nf_loggers_l[i]);
    } else {
        list_add_tail(&logger->list[pf], &nf_loggers_l[pf]);
        // The first logger registered for a family is its current one.
        if (!nf_loggers[pf])
            rcu_assign_pointer(nf_loggers[pf], logger);
    }
    mutex_unlock(&nf_log_mutex);
    return 0;
}

void nf_log_unregister(nf_log_backend* logger)
{
    mutex_lock(&nf_log_mutex);
    for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
        if (nf_loggers[i] == logger)
            rcu_assign_pointer(nf_loggers[i], nullptr);
        if (!list_empty(&logger->list[i]))
            list_del_init(&logger->list[i]);
    }
    mutex_unlock(&nf_log_mutex);
    synchronize_rcu();
}

int nf_log_bind_pf(u8 pf, const nf_log_backend* logger)
{
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    mutex_lock(&nf_log_mutex);
    if (!__find_logger(pf, logger->name)) {
        mutex_unlock(&nf_log_mutex);
        return -ENOENT;
    }
    rcu_assign_pointer(nf_loggers[pf], logger);
    mutex_unlock(&nf_log_mutex);
    return 0;
}

int nf_log_unbind_pf(u8 pf)
{
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    mutex_lock(&nf_log_mutex);
    rcu_assign_pointer(nf_loggers[pf], nullptr);
    mutex_unlock(&nf_log_mutex);
    return 0;
}

void nf_log_packet(u8 pf, unsigned int hooknum, const sk_buff* skb, const net_device* in, const net_device* out,
                   const nf_loginfo* loginfo, const char* fmt, ...)
{
    rcu_read_lock();
    const nf_log_backend* logger = rcu_dereference(nf_loggers[pf]);
    if (logger) {
        char prefix[NF_LOG_PREFIXLEN];
        va_list args;
        va_start(args, fmt);
        vsnprintf(prefix, sizeof(prefix), fmt, args);
        va_end(args);
        logger->logfn(pf, hooknum, skb, in, out, loginfo, prefix);
    }
    rcu_read_unlock();
}

int netfilter_log_init(void)
{
    if (!proc_create("nf_log", S_IRUGO, proc_net_netfilter, &nflog_file_ops))
        return -1;
    for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
        snprintf(nf_log_sysctl_fnames[i], sizeof(nf_log_sysctl_fnames[i]), "%d", i);
        nf_log_sysctl_family[i] = i;
        nf_log_sysctl_table[i] = ctl_table{.procname = nf_log_sysctl_fnames[i],
                                           .data = nullptr,
                                           .maxlen = NFLOGGER_NAME_LEN,
                                           .mode = 0644,
                                           .proc_handler = nf_log_proc_dostring,
                                           .extra1 = &nf_log_sysctl_family[i]};
    }
    if (!register_net_sysctl(&init_net, "net/netfilter/nf_log", nf_log_sysctl_table))
        return -ENOMEM;
    for (auto& l : nf_loggers_l)
        INIT_LIST_HEAD(&l);
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(nf_log_register);
EXPORT_SYMBOL(nf_log_unregister);
EXPORT_SYMBOL(nf_log_bind_pf);
EXPORT_SYMBOL(nf_log_unbind_pf);
EXPORT_SYMBOL(nf_log_packet);
