// The store of remote hosts: the tree stays ordered and balanced through
// insertions and collections, idle entries on a lookup's path go, held ones
// stay, a family flush drops the tree, and the ICMP token bucket.
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <net/inetpeer.h>

namespace {

// Checks order and AVL heights below p; returns the height or -1.
int check_subtree(const inet_peer* p, const inet_peer* lo, const inet_peer* hi, int* count)
{
    if (p->height == 0)
        return p->left == p && p->right == p ? 0 : -1;
    if ((lo && p->daddr.addr[0] <= lo->daddr.addr[0]) || (hi && p->daddr.addr[0] >= hi->daddr.addr[0]))
        return -1;
    int l = check_subtree(p->left, lo, p, count);
    int r = check_subtree(p->right, p, hi, count);
    if (l < 0 || r < 0 || l - r > 1 || r - l > 1 || (int)p->height != (l > r ? l : r) + 1)
        return -1;
    (*count)++;
    return p->height;
}

bool tree_sound(const inet_peer_base* base)
{
    int count = 0;
    return check_subtree(base->root, nullptr, nullptr, &count) >= 0 && count == base->total;
}

inetpeer_addr v4(u32 a) { return {{a, 0, 0, 0}, 2}; }

}  // namespace

KTEST_STAGE(KTEST_LATE, inetpeer, tree_balance_and_collection)
{
    static inet_peer_base base;
    inet_peer_base_init(&base);
    // Ascending, descending and scattered keys all force rotations.
    u32 keys[600];
    for (int i = 0; i < 200; i++) {
        keys[i] = i + 1;
        keys[200 + i] = 100000 - i;
        keys[400 + i] = (u32)(i * 2654435761u) | 0x80000000u;
    }
    for (u32 k : keys) {
        inetpeer_addr a = v4(k);
        inet_peer* p = inet_getpeer(&base, &a, 1);
        KASSERT_NE(p, nullptr);
        KEXPECT_EQ(p->metrics[0], INETPEER_METRICS_NEW);
        inet_putpeer(p);
    }
    KEXPECT_EQ(base.total, 600);
    KEXPECT_TRUE(tree_sound(&base));
    // A balanced tree of 600 entries is at most 1.44 log2(602) high.
    KEXPECT_LE((int)base.root->height, 13);
    for (u32 k : keys) {
        inetpeer_addr a = v4(k);
        inet_peer* p = inet_getpeer(&base, &a, 0);
        KASSERT_NE(p, nullptr);
        KEXPECT_EQ(p->daddr.addr[0], k);
        inet_putpeer(p);
    }
    inetpeer_addr missing = v4(77777777);
    KEXPECT_EQ(inet_getpeer(&base, &missing, 0), nullptr);

    // Entries idle beyond the limit on the path of a creating lookup are
    // collected; one still held stays.
    inetpeer_addr held_a = v4(keys[0]);
    inet_peer* held = inet_getpeer(&base, &held_a, 0);
    for (u32 k : keys) {
        inetpeer_addr a = v4(k);
        inet_peer* p = inet_getpeer(&base, &a, 0);
        inet_putpeer(p);
        p->dtime = (u32)jiffies - inet_peer_maxttl - 1;
    }
    int before = base.total;
    inetpeer_addr fresh = v4(0);  // left of everything: its path runs along the left edge
    inet_peer* p = inet_getpeer(&base, &fresh, 1);
    KASSERT_NE(p, nullptr);
    inet_putpeer(p);
    KEXPECT_LT(base.total, before);
    KEXPECT_TRUE(tree_sound(&base));
    KEXPECT_EQ(inet_getpeer(&base, &held_a, 0), held);
    inet_putpeer(held);
    inet_putpeer(held);

    // Repeated collections down to a small tree keep it sound.
    for (int round = 0; round < 40 && base.total > 2; round++) {
        inetpeer_addr a = v4(0x40000000u + round * 977u);
        for (u32 k : keys) {
            inetpeer_addr b = v4(k);
            if (inet_peer* q = inet_getpeer(&base, &b, 0)) {
                inet_putpeer(q);
                q->dtime = (u32)jiffies - inet_peer_maxttl - 1;
            }
        }
        inet_peer* q = inet_getpeer(&base, &a, 1);
        KASSERT_NE(q, nullptr);
        inet_putpeer(q);
        q->dtime = (u32)jiffies - inet_peer_maxttl - 1;
        KASSERT_TRUE(tree_sound(&base));
    }

    // A family flush drops the tree at its next lookup.
    inetpeer_invalidate_family(2);
    KEXPECT_EQ(inet_getpeer(&base, &held_a, 0), nullptr);
    KEXPECT_EQ(base.total, 0);
}

KTEST_STAGE(KTEST_LATE, inetpeer, token_bucket)
{
    static inet_peer_base base;
    inet_peer_base_init(&base);
    inetpeer_addr a = v4(0x0a000001);
    inet_peer* p = inet_getpeer(&base, &a, 1);
    KASSERT_NE(p, nullptr);
    // A new entry starts with a full bucket: six sends, then a refusal.
    p->token_time = (u32)jiffies - 60 * HZ;
    int allowed = 0;
    for (int i = 0; i < 10; i++)
        allowed += inet_peer_xrlim_allow(p, 1000);
    KEXPECT_EQ(allowed, 6);
    p->token_time -= 1000;
    KEXPECT_TRUE(inet_peer_xrlim_allow(p, 1000));
    KEXPECT_FALSE(inet_peer_xrlim_allow(p, 1000));
    KEXPECT_TRUE(inet_peer_xrlim_allow(nullptr, 1000));
    inet_putpeer(p);
    inetpeer_invalidate_tree(&base);
}
