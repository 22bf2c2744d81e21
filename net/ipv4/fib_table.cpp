// Routing tables: routes grouped by destination key into leaves, each
// leaf holding one prefix record per prefix length with the aliases of
// that prefix.  Longest-prefix look-ups probe the prefix lengths present
// in the table from the longest down.
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <drelm/jhash.h>
#include <drelm/hash.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>

namespace {

constexpr unsigned int LEAF_HASH_BITS = 8, LEAF_HASH = 1u << LEAF_HASH_BITS;

// One prefix length under a leaf. falh lists its aliases in the order fib_find_alias expects, by
// falling TOS and then rising priority.
struct leaf_info {
    list_head node;
    int plen;
    u32 mask_plen;
    list_head falh;
    rcu_head rcu;
};

struct leaf {
    hlist_node hnode;
    u32 key;
    list_head list;
    rcu_head rcu;
};

// tb_data of a fib_table points here. size counts leaves, not routes, and plen_count has 33 slots
// because lengths run from 0 to 32.
struct route_table {
    hlist_head leaves[LEAF_HASH];
    // Count of prefixes of each length, so look-ups skip absent lengths.
    unsigned int plen_count[33];
    unsigned int size;
};

kmem_cache* fn_alias_kmem;

route_table* rtab(fib_table* tb) { return static_cast<route_table*>(tb->tb_data); }
unsigned int leaf_hash(u32 key) { return hash_32(key, LEAF_HASH_BITS); }

// Needs the key already masked and in host byte order. It matches the key alone; the prefix length
// is settled afterwards by find_leaf_info.
leaf* fib_find_node(route_table* t, u32 key)
{
    leaf* l;
    hlist_for_each_entry_rcu(l, &t->leaves[leaf_hash(key)], hnode) {
        if (l->key == key)
            return l;
    }
    return nullptr;
}

leaf_info* find_leaf_info(leaf* l, int plen)
{
    for (leaf_info* li : list_entries(&l->list, &leaf_info::node))
        if (li->plen == plen)
            return li;
    return nullptr;
}

// Null means the leaf has no prefix of this length, which fib_table_insert takes as the sign that
// one has to be created.
list_head* get_fa_head(leaf* l, int plen)
{
    leaf_info* li = find_leaf_info(l, plen);
    return li ? &li->falh : nullptr;
}

void insert_leaf_info(list_head* head, leaf_info* nw)
{
    // Longest prefix first.
    for (leaf_info* li : list_entries(head, &leaf_info::node)) {
        if (nw->plen > li->plen) {
            // Adding at the tail relative to li places the new entry just in front of it, so 24
            // put into 32, 16 gives 32, 24, 16.
            list_add_tail_rcu(&nw->node, &li->node);
            return;
        }
    }
    list_add_tail_rcu(&nw->node, head);
}

// These callbacks run after a grace period, because look-ups and dumps walk the lists under
// rcu_read_lock and may still stand on an unlinked element.
void free_leaf_info_rcu(rcu_head* head) { kfree(container_of(head, leaf_info, rcu)); }
void free_leaf_rcu(rcu_head* head) { kfree(container_of(head, leaf, rcu)); }
void free_alias_rcu(rcu_head* head) { kmem_cache_free(fn_alias_kmem, container_of(head, fib_alias, rcu)); }

// Call this only when the key has no record of this length, since it does not look for one. It
// returns the new, empty alias list, or null when memory runs out.
list_head* fib_insert_node(route_table* t, u32 key, int plen)
{
    leaf* l = fib_find_node(t, key);
    if (!l) {
        l = static_cast<leaf*>(kzalloc(sizeof(leaf), GFP_KERNEL));
        if (!l)
            return nullptr;
        // The key and the list head must be ready before the leaf is hashed, as readers can reach
        // it from then on.
        l->key = key;
        INIT_LIST_HEAD(&l->list);
        hlist_add_head_rcu(&l->hnode, &t->leaves[leaf_hash(key)]);
        t->size++;
    }
    auto* li = static_cast<leaf_info*>(kzalloc(sizeof(leaf_info), GFP_KERNEL));
    if (!li)
        return nullptr;
    // Filled in completely before insert_leaf_info makes it visible to readers.
    li->plen = plen;
    li->mask_plen = ntohl(inet_make_mask(plen));
    INIT_LIST_HEAD(&li->falh);
    insert_leaf_info(&l->list, li);
    // Look-ups skip lengths whose count is zero, so a prefix missing from this count would never
    // be found.
    t->plen_count[plen]++;
    return &li->falh;
}

void trie_leaf_remove(route_table* t, leaf* l)
{
    hlist_del_rcu(&l->hnode);
    t->size--;
    call_rcu(&l->rcu, free_leaf_rcu);
}

// Cleans up after an alias was removed. It does nothing while aliases remain; otherwise the prefix
// goes, and with the last prefix the leaf too. Callers must not use li or l afterwards.
void remove_empty_li(route_table* t, leaf* l, leaf_info* li)
{
    if (!list_empty(&li->falh))
        return;
    list_del_rcu(&li->node);
    // Has to precede call_rcu, after which li may be freed.
    t->plen_count[li->plen]--;
    call_rcu(&li->rcu, free_leaf_info_rcu);
    if (list_empty(&l->list))
        trie_leaf_remove(t, l);
}

// Writes the aliases of one prefix, resuming at args[5]. If the buffer fills at alias 3, then 3 is
// stored and -1 returned, and the next call skips aliases 0 to 2.
int fib_dump_fa(u32 key, int plen, list_head* fah, fib_table* tb, sk_buff* skb, netlink_callback* cb)
{
    int i = 0, s_i = cb->args[5];
    for (fib_alias* fa : list_entries(fah, &fib_alias::fa_list)) {
        if (i < s_i) {
            i++;
            continue;
        }
        if (fib_dump_info(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, tb->tb_id, fa->fa_type,
                          htonl(key), plen, fa->fa_tos, fa->fa_info, NLM_F_MULTI) < 0) {
            cb->args[5] = i;
            return -1;
        }
        i++;
    }
    cb->args[5] = i;
    return skb->len;
}

}  // namespace

extern "C" {

void fib_trie_init(void)
{
    // SLAB_PANIC stops the system if the cache cannot be created, so the result needs no check.
    fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(fib_alias), 0, SLAB_PANIC, nullptr);
}

fib_table* fib_trie_table(u32 id)
{
    auto* tb = static_cast<fib_table*>(kzalloc(sizeof(fib_table), GFP_KERNEL));
    if (!tb)
        return nullptr;
    tb->tb_data = kzalloc(sizeof(route_table), GFP_KERNEL);
    if (!tb->tb_data) {
        kfree(tb);
        return nullptr;
    }
    tb->tb_id = id;
    // -1 says that no default gateway has been picked yet; fib_select_default updates it.
    tb->tb_default = -1;
    tb->tb_num_default = 0;
    return tb;
}

// Frees the table and its bucket array, but no leaves, prefixes or aliases, so the table must be
// empty by then.
void fib_free_table(fib_table* tb)
{
    kfree(tb->tb_data);
    kfree(tb);
}

// Adds or replaces a route as the netlink flags direct. The reference from fib_create_info passes
// to the new alias on success, while each exit through out gives it back.
int fib_table_insert(fib_table* tb, fib_config* cfg)
{
    route_table* t = rtab(tb);
    fib_alias *fa, *new_fa;
    list_head* fa_head = nullptr;
    fib_info* fi;
    int plen = cfg->fc_dst_len;
    u8 tos = cfg->fc_tos;
    u32 key, mask;
    int err;
    leaf* l;

    if (plen > 32)
        return -EINVAL;
    key = ntohl(cfg->fc_dst);
    mask = ntohl(inet_make_mask(plen));
    if (key & ~mask)
        return -EINVAL;
    key = key & mask;

    // Comes before the search, which needs the priority of the finished record and compares record
    // pointers.
    fi = fib_create_info(cfg);
    if (IS_ERR(fi))
        return PTR_ERR(fi);

    l = fib_find_node(t, key);
    fa = nullptr;
    if (l) {
        fa_head = get_fa_head(l, plen);
        // Yields the alias to insert in front of, which may also be one of equal TOS and priority.
        // Null means the end of the list.
        fa = fib_find_alias(fa_head, tos, fi->fib_priority);
    }

    // An alias with the same TOS and priority exists, so the flags decide between failing,
    // replacing and adding another.
    if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
        err = -EEXIST;
        if (cfg->fc_nlflags & NLM_F_EXCL)
            goto out;
        // Among the aliases of equal TOS and priority find the same type
        // and record, or the first to replace.
        fib_alias* fa_first = fa;
        fib_alias* fa_match = nullptr;
        list_head* pos = &fa->fa_list;
        for (; pos != fa_head; pos = pos->next) {
            fib_alias* f = list_entry(pos, fib_alias, fa_list);
            if (f->fa_tos != tos)
                break;
            if (f->fa_info->fib_priority != fi->fib_priority)
                break;
            // Comparing pointers is enough, because fib_create_info returns the same record for
            // equal routes.
            if (f->fa_type == cfg->fc_type && f->fa_info == fi) {
                fa_match = f;
                break;
            }
        }
        if (cfg->fc_nlflags & NLM_F_REPLACE) {
            fa = fa_first;
            // The wanted route is already present. If it is the first of its group, the
            // replacement has nothing to do and succeeds; further down the list it is reported as
            // -EEXIST.
            if (fa_match) {
                if (fa == fa_match)
                    err = 0;
                goto out;
            }
            err = -ENOBUFS;
            new_fa = static_cast<fib_alias*>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
            if (!new_fa)
                goto out;
            fib_info* fi_drop = fa->fa_info;
            new_fa->fa_tos = fa->fa_tos;
            new_fa->fa_info = fi;
            new_fa->fa_type = cfg->fc_type;
            new_fa->fa_state = fa->fa_state & ~FA_S_ACCESSED;
            // The new alias takes over the old one's position, so the sort order holds and readers
            // see either the one or the other.
            list_replace_rcu(&fa->fa_list, &new_fa->fa_list);
            call_rcu(&fa->rcu, free_alias_rcu);
            fib_release_info(fi_drop);
            if (fa->fa_state & FA_S_ACCESSED)
                rt_cache_flush(&init_net);
            rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, tb->tb_id, cfg);
            return 0;
        }
        // An identical route is never added twice; err is still -EEXIST here.
        if (fa_match)
            goto out;
        if (!(cfg->fc_nlflags & NLM_F_APPEND))
            fa = fa_first;
    }
    // Reached when a new alias is needed, which is allowed only with NLM_F_CREATE.
    err = -ENOENT;
    if (!(cfg->fc_nlflags & NLM_F_CREATE))
        goto out;

    err = -ENOBUFS;
    new_fa = static_cast<fib_alias*>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
    if (!new_fa)
        goto out;
    new_fa->fa_info = fi;
    new_fa->fa_tos = tos;
    new_fa->fa_type = cfg->fc_type;
    new_fa->fa_state = 0;

    // First route for this prefix, so its list has to be made. This comes after the alias
    // allocation, so running out of memory there leaves no empty prefix behind.
    if (!fa_head) {
        fa_head = fib_insert_node(t, key, plen);
        if (!fa_head) {
            err = -ENOMEM;
            kmem_cache_free(fn_alias_kmem, new_fa);
            goto out;
        }
    }
    // Counts aliases of the zero-length prefix, the default routes. Deleting and flushing lower it
    // again.
    if (!plen)
        tb->tb_num_default++;
    // Placing it in front of the alias found, or at the tail if there was none, keeps falling TOS
    // and rising priority.
    list_add_tail_rcu(&new_fa->fa_list, fa ? &fa->fa_list : fa_head);
    rt_cache_flush(&init_net);
    rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, tb->tb_id, cfg);
    return 0;
// Drops the tree reference taken by fib_create_info. If the record was not shared, this also
// unhashes it.
out:
    fib_release_info(fi);
    return err;
}

int fib_table_lookup(fib_table* tb, const flowi4* flp, fib_result* res, int fib_flags)
{
    route_table* t = rtab(tb);
    u32 key = ntohl(flp->daddr);
    int ret = 1;
    rcu_read_lock();
    for (int plen = 32; plen >= 0; plen--) {
        if (!t->plen_count[plen])
            continue;
        u32 mask = ntohl(inet_make_mask(plen));
        leaf* l = fib_find_node(t, key & mask);
        if (!l)
            continue;
        leaf_info* li = find_leaf_info(l, plen);
        if (!li)
            continue;
        ret = fib_semantic_match(&li->falh, flp, res, plen, fib_flags);
        // A negative result ends the search as well, so an unreachable route hides shorter
        // prefixes. Only 1 goes on to the next length.
        if (ret <= 0) {
            // fib_select_default needs the table and the alias list to compare other gateways of
            // the same prefix.
            res->table = tb;
            res->fa_head = &li->falh;
            break;
        }
    }
    rcu_read_unlock();
    return ret;
}

// Removes the first alias that fits the request, and returns -ESRCH if there is none.
int fib_table_delete(fib_table* tb, fib_config* cfg)
{
    route_table* t = rtab(tb);
    int plen = cfg->fc_dst_len;
    u8 tos = cfg->fc_tos;
    if (plen > 32)
        return -EINVAL;
    u32 key = ntohl(cfg->fc_dst);
    u32 mask = ntohl(inet_make_mask(plen));
    if (key & ~mask)
        return -EINVAL;
    key &= mask;
    leaf* l = fib_find_node(t, key);
    if (!l)
        return -ESRCH;
    leaf_info* li = find_leaf_info(l, plen);
    if (!li)
        return -ESRCH;
    // With priority 0 this finds the first alias whose TOS is not above the wanted one. The loop
    // below stops at once if that TOS differs.
    fib_alias* fa = fib_find_alias(&li->falh, tos, 0);
    if (!fa)
        return -ESRCH;

    fib_alias* fa_to_delete = nullptr;
    for (list_head* pos = &fa->fa_list; pos != &li->falh; pos = pos->next) {
        fib_alias* f = list_entry(pos, fib_alias, fa_list);
        fib_info* fi = f->fa_info;
        if (f->fa_tos != tos)
            break;
        // Fields left at zero match anything. For the scope, RT_SCOPE_NOWHERE plays that part,
        // because 0 is a real scope.
        if ((!cfg->fc_type || f->fa_type == cfg->fc_type) &&
            (cfg->fc_scope == RT_SCOPE_NOWHERE || f->fa_info->fib_scope == cfg->fc_scope) &&
            (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
            (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) &&
            (!cfg->fc_priority || fi->fib_priority == cfg->fc_priority) &&
            (!cfg->fc_oif || fi->fib_nh[0].nh_oif == cfg->fc_oif) && (!cfg->fc_gw || fi->fib_nh[0].nh_gw == cfg->fc_gw)) {
            fa_to_delete = f;
            break;
        }
    }
    if (!fa_to_delete)
        return -ESRCH;
    fa = fa_to_delete;
    // Sent before anything is released, since the message is built from the alias and its record.
    rtmsg_fib(RTM_DELROUTE, htonl(key), fa, plen, tb->tb_id, cfg);
    list_del_rcu(&fa->fa_list);
    if (!plen)
        tb->tb_num_default--;
    remove_empty_li(t, l, li);
    if (fa->fa_state & FA_S_ACCESSED)
        rt_cache_flush(&init_net);
    // The record pointer is read from the alias, so this has to come before the alias is handed to
    // call_rcu.
    fib_release_info(fa->fa_info);
    call_rcu(&fa->rcu, free_alias_rcu);
    return 0;
}

// Removes aliases whose record was marked dead by fib_sync_down_addr or fib_sync_down_dev, and
// returns their number. It sends no route messages and does not flush the route cache.
int fib_table_flush(fib_table* tb)
{
    route_table* t = rtab(tb);
    int found = 0;
    for (unsigned int h = 0; h < LEAF_HASH; h++) {
        leaf* l;
        hlist_node* tmp;
        // All three loops save the successor first, because the body can unlink the alias, its
        // prefix and finally the leaf.
        hlist_for_each_entry_safe(l, tmp, &t->leaves[h], hnode) {
            list_head* p;
            list_head* n;
            list_for_each_safe(p, n, &l->list) {
                leaf_info* li = list_entry(p, leaf_info, node);
                list_head *q, *qn;
                list_for_each_safe(q, qn, &li->falh) {
                    fib_alias* fa = list_entry(q, fib_alias, fa_list);
                    fib_info* fi = fa->fa_info;
                    if (fi && (fi->fib_flags & RTNH_F_DEAD)) {
                        list_del_rcu(&fa->fa_list);
                        if (!li->plen)
                            tb->tb_num_default--;
                        fib_release_info(fa->fa_info);
                        call_rcu(&fa->rcu, free_alias_rcu);
                        found++;
                    }
                }
                remove_empty_li(t, l, li);
            }
        }
    }
    return found;
}

void fib_table_select_default(fib_table*, const flowi4*, fib_result*) {}

// Fills skb with routes and keeps its position in cb->args. -1 means the buffer is full and the
// next call should resume at the saved leaf, prefix and alias.
int fib_table_dump(fib_table* tb, sk_buff* skb, netlink_callback* cb)
{
    route_table* t = rtab(tb);
    // args[3]: leaf index, args[4]: prefix index within it, args[5]: alias.
    int s_l = cb->args[3], idx = 0;
    rcu_read_lock();
    for (unsigned int h = 0; h < LEAF_HASH; h++) {
        leaf* l;
        hlist_for_each_entry_rcu(l, &t->leaves[h], hnode) {
            if (idx < s_l) {
                idx++;
                continue;
            }
            // Past the leaf where the last call stopped, the saved prefix and alias positions no
            // longer apply. Keeping them would skip routes here.
            if (idx > s_l)
                memset(&cb->args[4], 0, sizeof(cb->args) - 4 * sizeof(cb->args[0]));
            int i = 0, s_i = cb->args[4];
            for (leaf_info* li : list_entries(&l->list, &leaf_info::node)) {
                if (i < s_i) {
                    i++;
                    continue;
                }
                // In the same way, the alias position belongs only to the prefix that was
                // interrupted.
                if (i > s_i)
                    cb->args[5] = 0;
                if (list_empty(&li->falh)) {
                    i++;
                    continue;
                }
                if (fib_dump_fa(l->key, li->plen, &li->falh, tb, skb, cb) < 0) {
                    cb->args[3] = idx;
                    cb->args[4] = i;
                    rcu_read_unlock();
                    return -1;
                }
                i++;
            }
            cb->args[4] = 0;
            cb->args[5] = 0;
            idx++;
        }
    }
    rcu_read_unlock();
    // Set to the number of leaves passed, so that another call skips them all and adds nothing.
    cb->args[3] = idx;
    return skb->len;
}

// /proc/net/route in the historic fixed-width form, main table only.
int fib_route_seq_show(seq_file* seq, void*)
{
    // Each line is padded to 127 characters plus the newline, so every record takes 128 bytes as
    // long as its text fits.
    seq_printf(seq, "%-127s\n",
               "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
    fib_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
    if (!tb)
        return 0;
    route_table* t = rtab(tb);
    rcu_read_lock();
    for (unsigned int h = 0; h < LEAF_HASH; h++) {
        leaf* l;
        hlist_for_each_entry_rcu(l, &t->leaves[h], hnode) {
            for (leaf_info* li : list_entries(&l->list, &leaf_info::node)) {
                u32 mask = inet_make_mask(li->plen);
                u32 prefix = htonl(l->key);
                for (fib_alias* fa : list_entries(&li->falh, &fib_alias::fa_list)) {
                    const fib_info* fi = fa->fa_info;
                    if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
                        continue;
                    unsigned int flags = 0;
                    if (fa->fa_type == RTN_UNREACHABLE || fa->fa_type == RTN_PROHIBIT)
                        flags = 0x0200;
                    if (fi && fi->fib_nh->nh_gw)
                        flags |= 0x0002;
                    if (mask == htonl(0xFFFFFFFF))
                        flags |= 0x0004;
                    flags |= 0x0001;
                    char line[160];
                    int len;
                    // The MTU column is computed from the advertised segment size plus 40, so 1460
                    // shows as 1500 and an unset value stays 0. The last column is the stored
                    // round-trip metric divided by 8.
                    if (fi)
                        len = snprintf(line, sizeof(line), "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                                       fi->fib_dev ? fi->fib_dev->name : "*", prefix, fi->fib_nh->nh_gw, flags, 0,
                                       0, fi->fib_priority, mask,
                                       fi->fib_metrics[RTAX_ADVMSS - 1] ? fi->fib_metrics[RTAX_ADVMSS - 1] + 40 : 0,
                                       fi->fib_metrics[RTAX_WINDOW - 1], fi->fib_metrics[RTAX_RTT - 1] >> 3);
                    else
                        len = snprintf(line, sizeof(line), "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                                       prefix, 0, flags, 0, 0, 0, mask, 0, 0, 0);
                    (void)len;
                    seq_printf(seq, "%-127s\n", line);
                }
            }
        }
    }
    rcu_read_unlock();
    return 0;
}

// Indexed by route type, so the order must follow the RTN_ constants.
const char* const rtn_type_names[__RTN_MAX] = {
    "UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST", "BLACKHOLE", "UNREACHABLE", "PROHIBIT",
    "THROW", "NAT", "XRESOLVE",
};

// Known scopes return constant strings. Any other number is formatted into buf, so the result is
// valid only as long as the caller's buffer.
const char* rtn_scope(char* buf, size_t len, int s)
{
    switch (s) {
    case RT_SCOPE_UNIVERSE:
        return "universe";
    case RT_SCOPE_SITE:
        return "site";
    case RT_SCOPE_LINK:
        return "link";
    case RT_SCOPE_HOST:
        return "host";
    case RT_SCOPE_NOWHERE:
        return "nowhere";
    default:
        snprintf(buf, len, "scope=%d", s);
        return buf;
    }
}

// /proc/net/fib_trie: per table, every destination with its prefixes.
int fib_trie_seq_show(seq_file* seq, void*)
{
    static const u32 ids[] = {RT_TABLE_LOCAL, RT_TABLE_MAIN};
    for (u32 id : ids) {
        fib_table* tb = fib_get_table(&init_net, id);
        if (!tb)
            continue;
        seq_puts(seq, id == RT_TABLE_LOCAL ? "Local:\n" : "Main:\n");
        route_table* t = rtab(tb);
        rcu_read_lock();
        for (unsigned int h = 0; h < LEAF_HASH; h++) {
            leaf* l;
            hlist_for_each_entry_rcu(l, &t->leaves[h], hnode) {
                u32 k = l->key;
                // The key is in host byte order, so the top byte is the first part of the address:
                // 0x0A000000 prints as 10.0.0.0.
                seq_printf(seq, "  |-- %u.%u.%u.%u\n", k >> 24, (k >> 16) & 255, (k >> 8) & 255, k & 255);
                for (leaf_info* li : list_entries(&l->list, &leaf_info::node)) {
                    for (fib_alias* fa : list_entries(&li->falh, &fib_alias::fa_list)) {
                        char buf1[32];
                        seq_printf(seq, "     /%d %s %s", li->plen,
                                   rtn_scope(buf1, sizeof(buf1), fa->fa_info->fib_scope),
                                   fa->fa_type < __RTN_MAX ? rtn_type_names[fa->fa_type] : "?");
                        if (fa->fa_tos)
                            seq_printf(seq, " tos=%d", fa->fa_tos);
                        seq_putc(seq, '\n');
                    }
                }
            }
        }
        rcu_read_unlock();
    }
    return 0;
}

// single_open produces the whole text in one call of the show function. It must be paired with
// single_release, as in the tables below, to free what it allocated.
int fib_route_seq_open(inode*, file* f) { return single_open(f, fib_route_seq_show, nullptr); }
int fib_trie_seq_open(inode*, file* f) { return single_open(f, fib_trie_seq_show, nullptr); }

const file_operations fib_route_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_route_seq_open,
    .release = single_release,
};
const file_operations fib_trie_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_trie_seq_open,
    .release = single_release,
};

int fib_proc_init(void)
{
    if (!proc_create("fib_trie", S_IRUGO, init_net.proc_net, &fib_trie_fops))
        return -ENOMEM;
    if (!proc_create("route", S_IRUGO, init_net.proc_net, &fib_route_fops))
        return -ENOMEM;
    return 0;
}

}  // extern "C"
