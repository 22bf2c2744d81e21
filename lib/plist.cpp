// Priority-sorted lists.
#include <drelm/plist.h>
#include <drelm/bug.h>

extern "C" {

void plist_add(plist_node* node, plist_head* head)
{
    list_head* node_next = &head->node_list;

    WARN_ON(!plist_node_empty(node));
    WARN_ON(!list_empty(&node->prio_list));

    if (!plist_head_empty(head)) {
        // Walk the distinct priorities to the first one above ours.
        plist_node* first = plist_first(head);
        plist_node* iter = first;
        plist_node* prev = nullptr;
        do {
            if (node->prio < iter->prio) {
                node_next = &iter->node_list;
                break;
            }
            prev = iter;
            iter = list_entry(iter->prio_list.next, plist_node, prio_list);
        } while (iter != first);

        // A new priority also joins the prio list.
        if (!prev || prev->prio != node->prio)
            list_add_tail(&node->prio_list, &iter->prio_list);
    }
    list_add_tail(&node->node_list, node_next);
}

void plist_del(plist_node* node, plist_head* head)
{
    if (!list_empty(&node->prio_list)) {
        // The next node of equal priority takes over our place on the prio list.
        if (node->node_list.next != &head->node_list) {
            plist_node* next = list_entry(node->node_list.next, plist_node, node_list);
            if (list_empty(&next->prio_list))
                list_add(&next->prio_list, &node->prio_list);
        }
        list_del_init(&node->prio_list);
    }
    list_del_init(&node->node_list);
}

}  // extern "C"
