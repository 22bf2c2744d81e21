// Time-ordered queues: a red-black tree by expiry with the earliest node
// cached in the head.  Equal expiries queue after the ones already there.
#include <drelm/timerqueue.h>
#include <drelm/bug.h>

extern "C" {

void timerqueue_add(timerqueue_head* head, timerqueue_node* node)
{
    // A node that is already queued would corrupt the tree.
    WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));

    rb_node** p = &head->head.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        timerqueue_node* ptr = rb_entry(parent, timerqueue_node, node);
        if (node->expires.tv64 < ptr->expires.tv64)
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }
    rb_link_node(&node->node, parent, p);
    rb_insert_color(&node->node, &head->head);

    if (!head->next || node->expires.tv64 < head->next->expires.tv64)
        head->next = node;
}

void timerqueue_del(timerqueue_head* head, timerqueue_node* node)
{
    WARN_ON_ONCE(RB_EMPTY_NODE(&node->node));

    if (head->next == node) {
        rb_node* rbn = rb_next(&node->node);
        head->next = rbn ? rb_entry(rbn, timerqueue_node, node) : nullptr;
    }
    rb_erase(&node->node, &head->head);
    RB_CLEAR_NODE(&node->node);
}

timerqueue_node* timerqueue_iterate_next(timerqueue_node* node)
{
    if (!node)
        return nullptr;
    rb_node* next = rb_next(&node->node);
    return next ? rb_entry(next, timerqueue_node, node) : nullptr;
}

}  // extern "C"
