// Lock-less list push and pop with compare-and-exchange.
#include <drelm/llist.h>

extern "C" {

bool llist_add_batch(llist_node* new_first, llist_node* new_last, llist_head* head)
{
    llist_node* first = READ_ONCE(head->first);
    for (;;) {
        new_last->next = first;
        llist_node* seen = cmpxchg(&head->first, first, new_first);
        if (seen == first)
            break;
        first = seen;
    }
    return first == nullptr;
}

// Several concurrent callers need a lock among themselves: a node popped
// and pushed again between another caller's read and its exchange would
// corrupt the list.
llist_node* llist_del_first(llist_head* head)
{
    llist_node* entry = READ_ONCE(head->first);
    for (;;) {
        if (!entry)
            return nullptr;
        llist_node* next = READ_ONCE(entry->next);
        llist_node* seen = cmpxchg(&head->first, entry, next);
        if (seen == entry)
            break;
        entry = seen;
    }
    return entry;
}

}  // extern "C"
