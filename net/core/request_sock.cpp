// The queues of a listening stream sock: the SYN table sized from the
// listen backlog, and the list of Fast Open requests that caused a reset.
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/random.h>
#include <drelm/slab.h>
#include <drelm/vmalloc.h>
#include <net/request_sock.h>
#include <net/tcp.h>

int sysctl_max_syn_backlog = 256;

namespace {

constexpr size_t LOPT_KMALLOC_MAX = 4096;
// Fast Open requests that caused a reset keep counting against the
// listener's limit this long, so a flood of them cannot be retried at once.
constexpr unsigned long FASTOPEN_RST_KEEP = 60 * HZ;

size_t lopt_size(u32 nr_table_entries) { return sizeof(listen_sock) + nr_table_entries * sizeof(request_sock*); }

void free_lopt(listen_sock* lopt)
{
    if (lopt_size(lopt->nr_table_entries) > LOPT_KMALLOC_MAX)
        vfree(lopt);
    else
        kfree(lopt);
}

}  // namespace

int reqsk_queue_alloc(request_sock_queue* queue, unsigned int nr_table_entries)
{
    nr_table_entries = min_t(u32, nr_table_entries, sysctl_max_syn_backlog);
    nr_table_entries = max_t(u32, nr_table_entries, 8);
    nr_table_entries = roundup_pow_of_two(nr_table_entries + 1);

    size_t size = lopt_size(nr_table_entries);
    listen_sock* lopt;
    if (size > LOPT_KMALLOC_MAX)
        lopt = static_cast<listen_sock*>(vzalloc(size));
    else
        lopt = static_cast<listen_sock*>(kzalloc(size, GFP_KERNEL));
    if (!lopt)
        return -ENOMEM;

    for (lopt->max_qlen_log = 3; (1u << lopt->max_qlen_log) < nr_table_entries; lopt->max_qlen_log++)
        ;
    get_random_bytes(&lopt->hash_rnd, sizeof(lopt->hash_rnd));
    lopt->nr_table_entries = nr_table_entries;

    queue->rskq_accept_head = nullptr;
    rwlock_init(&queue->syn_wait_lock);
    write_lock_bh(&queue->syn_wait_lock);
    queue->listen_opt = lopt;
    write_unlock_bh(&queue->syn_wait_lock);
    return 0;
}

void __reqsk_queue_destroy(request_sock_queue* queue) { free_lopt(queue->listen_opt); }

static listen_sock* reqsk_queue_yank_listen_sk(request_sock_queue* queue)
{
    write_lock_bh(&queue->syn_wait_lock);
    listen_sock* lopt = queue->listen_opt;
    queue->listen_opt = nullptr;
    write_unlock_bh(&queue->syn_wait_lock);
    return lopt;
}

void reqsk_queue_destroy(request_sock_queue* queue)
{
    listen_sock* lopt = reqsk_queue_yank_listen_sk(queue);
    if (!lopt)
        return;
    if (lopt->qlen != 0) {
        for (u32 i = 0; i < lopt->nr_table_entries; i++) {
            request_sock* req;
            while ((req = lopt->syn_table[i]) != nullptr) {
                lopt->syn_table[i] = req->dl_next;
                lopt->qlen--;
                reqsk_free(req);
            }
        }
    }
    WARN_ON(lopt->qlen != 0);
    free_lopt(lopt);
}

void reqsk_fastopen_remove(sock* sk, request_sock* req, bool reset)
{
    sock* lsk = tcp_rsk(req)->listener;

    tcp_sk(sk)->fastopen_rsk = nullptr;
    // A listener that stopped has let go of the request already.
    if (!lsk)
        return;
    fastopen_queue* fastopenq = inet_csk(lsk)->icsk_accept_queue.fastopenq;
    spin_lock_bh(&fastopenq->lock);
    fastopenq->qlen--;
    tcp_rsk(req)->listener = nullptr;
    if (req->sk)
        goto out;

    if (!reset || lsk->sk_state != TCP_LISTEN) {
        // The request is gone from every queue; nothing else can find it.
        spin_unlock_bh(&fastopenq->lock);
        sock_put(lsk);
        reqsk_free(req);
        return;
    }
    req->expires = jiffies + FASTOPEN_RST_KEEP;
    req->dl_next = nullptr;
    if (!fastopenq->rskq_rst_head)
        fastopenq->rskq_rst_head = req;
    else
        fastopenq->rskq_rst_tail->dl_next = req;
    fastopenq->rskq_rst_tail = req;
    fastopenq->qlen++;
out:
    spin_unlock_bh(&fastopenq->lock);
    sock_put(lsk);
}
