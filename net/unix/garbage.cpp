// The in-flight collector: Unix-domain sockets whose files are held only
// by messages queued on other such sockets are found and the messages
// that keep those cycles alive are freed.
#include "af_unix_internal.h"

#include <drelm/bug.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/list.h>
#include <drelm/skbuff.h>
#include <drelm/wait.h>

extern "C" {
unsigned int unix_tot_inflight;
}

namespace {

LIST_HEAD(gc_inflight_list);
LIST_HEAD(gc_candidates);
DEFINE_SPINLOCK(unix_gc_lock);
DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);
bool gc_in_progress;

void dec_inflight(unix_sock* usk) { usk->inflight--; }
void inc_inflight(unix_sock* usk) { usk->inflight++; }

void inc_inflight_move_tail(unix_sock* u)
{
    u->inflight++;
    // A child that may still be in a cycle goes behind the cursor, so
    // that the walk reaches it again with its count restored.
    if (test_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags))
        list_move_tail(&u->link, &gc_candidates);
}

// Applies func to every candidate socket carried by x's queued messages;
// with a hit list, those messages move onto it.
void scan_inflight(struct sock* x, void (*func)(unix_sock*), sk_buff_head* hitlist)
{
    sk_buff *skb, *next;
    spin_lock(&x->sk_receive_queue.lock);
    skb_queue_walk_safe(&x->sk_receive_queue, skb, next)
    {
        scm_fp_list* fpl = UNIXCB(skb).fp;
        if (!fpl)
            continue;
        bool hit = false;
        for (int i = 0; i < fpl->count; i++) {
            struct sock* sk = unix_get_socket(fpl->fp[i]);
            if (!sk)
                continue;
            unix_sock* u = unix_sk(sk);
            // Sockets queued after the run started are not candidates.
            if (test_bit(UNIX_GC_CANDIDATE, &u->gc_flags)) {
                hit = true;
                func(u);
            }
        }
        if (hit && hitlist) {
            __skb_unlink(skb, &x->sk_receive_queue);
            __skb_queue_tail(hitlist, skb);
        }
    }
    spin_unlock(&x->sk_receive_queue.lock);
}

void scan_children(struct sock* x, void (*func)(unix_sock*), sk_buff_head* hitlist)
{
    if (x->sk_state != TCP_LISTEN) {
        scan_inflight(x, func, hitlist);
        return;
    }

    // A listener's queue holds embryos, whose own queues may carry
    // sockets; an embryo is never in flight, so its link is free here.
    LIST_HEAD(embryos);
    sk_buff *skb, *next;
    spin_lock(&x->sk_receive_queue.lock);
    skb_queue_walk_safe(&x->sk_receive_queue, skb, next)
    {
        unix_sock* u = unix_sk(skb->sk);
        BUG_ON(!list_empty(&u->link));
        list_add_tail(&u->link, &embryos);
    }
    spin_unlock(&x->sk_receive_queue.lock);

    while (!list_empty(&embryos)) {
        unix_sock* u = list_entry(embryos.next, unix_sock, link);
        scan_inflight(&u->sk, func, hitlist);
        list_del_init(&u->link);
    }
}

}  // namespace

extern "C" {

struct sock* unix_get_socket(file* filp)
{
    inode* i = file_inode(filp);
    if (!i || !S_ISSOCK(i->i_mode) || (filp->f_mode & FMODE_PATH))
        return nullptr;
    socket* s = SOCKET_I(i);
    struct sock* sk = s->sk;
    if (sk && s->ops && s->ops->family == PF_UNIX)
        return sk;
    return nullptr;
}

void unix_inflight(file* fp)
{
    struct sock* s = unix_get_socket(fp);
    if (!s)
        return;
    unix_sock* u = unix_sk(s);
    spin_lock(&unix_gc_lock);
    if (u->inflight++ == 0) {
        BUG_ON(!list_empty(&u->link));
        list_add_tail(&u->link, &gc_inflight_list);
    } else {
        BUG_ON(list_empty(&u->link));
    }
    unix_tot_inflight++;
    spin_unlock(&unix_gc_lock);
}

void unix_notinflight(file* fp)
{
    struct sock* s = unix_get_socket(fp);
    if (!s)
        return;
    unix_sock* u = unix_sk(s);
    spin_lock(&unix_gc_lock);
    BUG_ON(list_empty(&u->link));
    if (--u->inflight == 0)
        list_del_init(&u->link);
    unix_tot_inflight--;
    spin_unlock(&unix_gc_lock);
}

void wait_for_unix_gc(void)
{
    // Read without the lock: a rough figure is enough to decide.
    if (unix_tot_inflight > UNIX_INFLIGHT_TRIGGER_GC && !gc_in_progress)
        unix_gc();
    wait_event(unix_gc_wait, !__atomic_load_n(&gc_in_progress, __ATOMIC_ACQUIRE));
}

void unix_gc(void)
{
    sk_buff_head hitlist;
    list_head cursor;
    LIST_HEAD(not_cycle_list);
    unix_sock *u, *next;

    spin_lock(&unix_gc_lock);
    if (gc_in_progress)
        goto out;
    gc_in_progress = true;

    // Candidates: sockets whose every file reference travels in a
    // message.
    list_for_each_entry_safe(u, next, &gc_inflight_list, link)
    {
        long total_refs = file_count(u->sk.sk_socket->file);
        long inflight_refs = u->inflight;
        BUG_ON(inflight_refs < 1);
        BUG_ON(total_refs < inflight_refs);
        if (total_refs == inflight_refs) {
            list_move_tail(&u->link, &gc_candidates);
            set_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
            set_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
        }
    }

    // What is left of each count after this is held by messages queued
    // on sockets that are not candidates: reachable from outside.
    list_for_each_entry(u, &gc_candidates, link) scan_children(&u->sk, dec_inflight, nullptr);

    list_add(&cursor, &gc_candidates);
    while (cursor.next != &gc_candidates) {
        u = list_entry(cursor.next, unix_sock, link);
        list_move(&cursor, &u->link);
        if (u->inflight > 0) {
            list_move_tail(&u->link, &not_cycle_list);
            clear_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
            scan_children(&u->sk, inc_inflight_move_tail, nullptr);
        }
    }
    list_del(&cursor);

    while (!list_empty(&not_cycle_list)) {
        u = list_entry(not_cycle_list.next, unix_sock, link);
        clear_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
        list_move_tail(&u->link, &gc_inflight_list);
    }

    // Only unreachable sockets remain: restore their counts and take the
    // messages that carry them.
    skb_queue_head_init(&hitlist);
    list_for_each_entry(u, &gc_candidates, link) scan_children(&u->sk, inc_inflight, &hitlist);

    // Freeing closes sockets, which takes the lock again.
    spin_unlock(&unix_gc_lock);
    {
        sk_buff* skb;
        while ((skb = __skb_dequeue(&hitlist)) != nullptr)
            kfree_skb(skb);
    }
    spin_lock(&unix_gc_lock);

    BUG_ON(!list_empty(&gc_candidates));
    __atomic_store_n(&gc_in_progress, false, __ATOMIC_RELEASE);
    wake_up(&unix_gc_wait);

out:
    spin_unlock(&unix_gc_lock);
}

}  // extern "C"
