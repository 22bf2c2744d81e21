// Stable bottom-up merge sort of a list_head list: pending sorted sublists
// of doubling length, merged as the list is consumed, with no allocation.
#include <drelm/list_sort.h>
#include <drelm/list.h>
#include <drelm/kernel.h>
#include <drelm/string.h>

namespace {

constexpr int MAX_LIST_LENGTH_BITS = 20;

using cmp_fn = int (*)(void* priv, list_head* a, list_head* b);

// Merges two NULL-terminated chains; ties take from a, which keeps the
// sort stable.
list_head* merge(void* priv, cmp_fn cmp, list_head* a, list_head* b)
{
    list_head head, *tail = &head;
    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a = a->next;
        } else {
            tail->next = b;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;
    return head.next;
}

// The final merge also restores the back links and closes the circle.
void merge_and_restore_back_links(void* priv, cmp_fn cmp, list_head* head, list_head* a, list_head* b)
{
    list_head* tail = head;
    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            a = a->next;
        } else {
            tail->next = b;
            b->prev = tail;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;
    do {
        // A long tail needs no comparison, but the caller's compare runs
        // anyway so that it may give up the processor now and then.
        cmp(priv, tail->next, tail->next);
        tail->next->prev = tail;
        tail = tail->next;
    } while (tail->next);
    tail->next = head;
    head->prev = tail;
}

bool too_long_reported;

}  // namespace

extern "C" void list_sort(void* priv, list_head* head, cmp_fn cmp)
{
    list_head* part[MAX_LIST_LENGTH_BITS + 1];
    int max_lev = 0;

    if (list_empty(head))
        return;
    memset(part, 0, sizeof(part));

    head->prev->next = nullptr;
    list_head* list = head->next;

    while (list) {
        list_head* cur = list;
        list = list->next;
        cur->next = nullptr;

        int lev;
        for (lev = 0; part[lev]; lev++) {
            cur = merge(priv, cmp, part[lev], cur);
            part[lev] = nullptr;
        }
        if (lev > max_lev) {
            if (unlikely(lev >= MAX_LIST_LENGTH_BITS)) {
                if (!too_long_reported) {
                    too_long_reported = true;
                    printk(KERN_DEBUG "list passed to %s() too long for efficiency\n", __func__);
                }
                lev--;
            }
            max_lev = lev;
        }
        part[lev] = cur;
    }

    for (int lev = 0; lev < max_lev; lev++)
        if (part[lev])
            list = merge(priv, cmp, part[lev], list);

    merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}
