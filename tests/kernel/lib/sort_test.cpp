// Array sort and search, list sort and lock-less lists.
#include <drelm/ktest.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/list_sort.h>
#include <drelm/llist.h>
#include <drelm/sort.h>

namespace {

int cmp_int(const void* a, const void* b)
{
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    // Comparing instead of subtracting avoids overflow for distant values such as INT_MIN and 1.
    // Equal values give 0, because x > y is then false.
    return x < y ? -1 : x > y;
}

// Two chars make this two bytes, so sorting it cannot use a swap meant for four-byte elements.
struct rec {
    char key;
    char tag;
};

int cmp_rec(const void* a, const void* b)
{
    return static_cast<const rec*>(a)->key - static_cast<const rec*>(b)->key;
}

struct entry {
    list_head link;
    int key;
    // Insertion position, which cmp_entry ignores. It tells entries with equal keys apart.
    int order;
};

int cmp_entry(void*, list_head* a, list_head* b)
{
    return list_entry(a, entry, link)->key - list_entry(b, entry, link)->key;
}

}  // namespace

KTEST(sort, arrays)
{
    int a[] = {5, 1, 4, 1};
    sort(a, 4, sizeof(int), cmp_int, nullptr);
    const int expected[] = {1, 1, 4, 5};
    KEXPECT_MEMEQ(a, expected, sizeof(a));

    int one[] = {9};
    sort(one, 1, sizeof(int), cmp_int, nullptr);
    KEXPECT_EQ(one[0], 9);
    sort(one, 0, sizeof(int), cmp_int, nullptr);

    // A size other than 4 goes through the byte-wise swap.
    rec r[] = {{'d', 0}, {'a', 1}, {'c', 2}, {'b', 3}, {'e', 4}};
    sort(r, 5, sizeof(rec), cmp_rec, nullptr);
    for (int i = 0; i < 5; i++)
        KEXPECT_EQ(r[i].key, 'a' + i);

    static int big[300];
    // 7919 leaves 93 modulo 301, so the values run 0, 93, 186, 279, 71 and so on, without repeats
    // because 93 and 301 share no factor.
    for (int i = 0; i < 300; i++)
        big[i] = (i * 7919) % 301;
    sort(big, 300, sizeof(int), cmp_int, nullptr);
    for (int i = 1; i < 300; i++)
        if (!KEXPECT_LE(big[i - 1], big[i]))
            return;
}

KTEST(sort, bsearch)
{
    const int a[] = {1, 3, 7, 9};
    int key = 7;
    KEXPECT_EQ(bsearch(&key, a, 4, sizeof(int), cmp_int), (void*)&a[2]);
    key = 8;
    KEXPECT_EQ(bsearch(&key, a, 4, sizeof(int), cmp_int), (void*)nullptr);
    key = 1;
    // Key 1 is the first element, but a count of 0 must hide it.
    KEXPECT_EQ(bsearch(&key, a, 0, sizeof(int), cmp_int), (void*)nullptr);
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(bsearch(&a[i], a, 4, sizeof(int), cmp_int), (void*)&a[i]);
}

KTEST(sort, list_sort_is_stable)
{
    entry e[4] = {{{}, 2, 0}, {{}, 1, 1}, {{}, 2, 2}, {{}, 1, 3}};
    LIST_HEAD(head);
    for (auto& x : e)
        list_add_tail(&x.link, &head);
    list_sort(nullptr, &head, cmp_entry);
    // The keys are 2, 1, 2, 1 in insertion order, so the two 1s (orders 1 and 3) come first, then
    // the two 2s (0 and 2).
    const int order[] = {1, 3, 0, 2};
    int k = 0;
    // Following the back links as well proves that the sort leaves a complete doubly linked ring,
    // closed by head.prev.
    list_head* prev = &head;
    for (entry* x : list_entries(&head, &entry::link)) {
        KEXPECT_EQ(x->order, order[k++]);
        KEXPECT_EQ(x->link.prev, prev);
        prev = &x->link;
    }
    KEXPECT_EQ(head.prev, prev);

    // A longer list with many equal keys.
    static entry many[500];
    // The head still points at the entries of e, so it has to be emptied before reuse.
    INIT_LIST_HEAD(&head);
    for (int i = 0; i < 500; i++) {
        // 37 leaves 4 modulo 11, so the keys cycle 0, 4, 8, 1, 5 and so on, and every key occurs
        // at least 45 times.
        many[i].key = (i * 37) % 11;
        many[i].order = i;
        list_add_tail(&many[i].link, &head);
    }
    list_sort(nullptr, &head, cmp_entry);
    entry* last = nullptr;
    int count = 0;
    for (entry* x : list_entries(&head, &entry::link)) {
        if (last) {
            KASSERT_TRUE(last->key < x->key || (last->key == x->key && last->order < x->order));
            KASSERT_EQ(x->link.prev, &last->link);
        }
        last = x;
        count++;
    }
    // The neighbour checks alone would not notice lost entries.
    KEXPECT_EQ(count, 500);

    LIST_HEAD(empty);
    list_sort(nullptr, &empty, cmp_entry);
    KEXPECT_TRUE(list_empty(&empty));
}

KTEST(llist, push_and_pop)
{
    LLIST_HEAD(head);
    llist_node a, b, c;
    KEXPECT_EQ(llist_del_first(&head), (llist_node*)nullptr);
    // The result says whether the list was empty before the push, hence true here and false for b.
    KEXPECT_TRUE(llist_add(&a, &head));
    KEXPECT_FALSE(llist_add(&b, &head));
    b.next = &a;  // already linked
    c.next = nullptr;
    // One node serves as both first and last of the batch. The list is now c, b, a.
    KEXPECT_FALSE(llist_add_batch(&c, &c, &head));
    KEXPECT_EQ(llist_del_first(&head), &c);
    KEXPECT_EQ(llist_del_first(&head), &b);
    llist_node* all = llist_del_all(&head);
    KEXPECT_EQ(all, &a);
    KEXPECT_TRUE(llist_empty(&head));
}
