// Circular doubly linked lists and hash-bucket lists, embedded in the records
// they link.
#pragma once

#include <drelm/compiler.h>

#define LIST_POISON1 ((list_head*)0x00100100)
#define LIST_POISON2 ((list_head*)0x00200200)

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(list_head* list)
{
    WRITE_ONCE(list->next, list);
    list->prev = list;
}

static inline void __list_add(list_head* item, list_head* prev, list_head* next)
{
    next->prev = item;
    item->next = next;
    item->prev = prev;
    prev->next = item;
}

static inline void list_add(list_head* item, list_head* head) { __list_add(item, head, head->next); }
static inline void list_add_tail(list_head* item, list_head* head) { __list_add(item, head->prev, head); }

static inline void __list_del(list_head* prev, list_head* next)
{
    next->prev = prev;
    WRITE_ONCE(prev->next, next);
}

static inline void __list_del_entry(list_head* entry) { __list_del(entry->prev, entry->next); }

static inline void list_del(list_head* entry)
{
    __list_del(entry->prev, entry->next);
    entry->next = LIST_POISON1;
    entry->prev = LIST_POISON2;
}

static inline void list_del_init(list_head* entry)
{
    __list_del_entry(entry);
    INIT_LIST_HEAD(entry);
}

static inline void list_replace(list_head* old, list_head* item)
{
    item->next = old->next;
    item->next->prev = item;
    item->prev = old->prev;
    item->prev->next = item;
}

static inline void list_replace_init(list_head* old, list_head* item)
{
    list_replace(old, item);
    INIT_LIST_HEAD(old);
}

static inline void list_move(list_head* list, list_head* head)
{
    __list_del_entry(list);
    list_add(list, head);
}

static inline void list_move_tail(list_head* list, list_head* head)
{
    __list_del_entry(list);
    list_add_tail(list, head);
}

static inline bool list_is_last(const list_head* list, const list_head* head) { return list->next == head; }
static inline bool list_empty(const list_head* head) { return READ_ONCE(head->next) == head; }

static inline bool list_empty_careful(const list_head* head)
{
    list_head* next = head->next;
    return next == head && next == head->prev;
}

static inline void list_rotate_left(list_head* head)
{
    if (!list_empty(head))
        list_move_tail(head->next, head);
}

static inline bool list_is_singular(const list_head* head)
{
    return !list_empty(head) && head->next == head->prev;
}

static inline void __list_cut_position(list_head* list, list_head* head, list_head* entry)
{
    list_head* new_first = entry->next;
    list->next = head->next;
    list->next->prev = list;
    list->prev = entry;
    entry->next = list;
    head->next = new_first;
    new_first->prev = head;
}

// Moves the entries from the first up to and including `entry` to `list`.
static inline void list_cut_position(list_head* list, list_head* head, list_head* entry)
{
    if (list_empty(head))
        return;
    if (list_is_singular(head) && head->next != entry && head != entry)
        return;
    if (entry == head)
        INIT_LIST_HEAD(list);
    else
        __list_cut_position(list, head, entry);
}

static inline void __list_splice(const list_head* list, list_head* prev, list_head* next)
{
    list_head* first = list->next;
    list_head* last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

static inline void list_splice(const list_head* list, list_head* head)
{
    if (!list_empty(list))
        __list_splice(list, head, head->next);
}

static inline void list_splice_tail(list_head* list, list_head* head)
{
    if (!list_empty(list))
        __list_splice(list, head->prev, head);
}

static inline void list_splice_init(list_head* list, list_head* head)
{
    if (!list_empty(list)) {
        __list_splice(list, head, head->next);
        INIT_LIST_HEAD(list);
    }
}

static inline void list_splice_tail_init(list_head* list, list_head* head)
{
    if (!list_empty(list)) {
        __list_splice(list, head->prev, head);
        INIT_LIST_HEAD(list);
    }
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_first_entry_or_null(ptr, type, member) \
    (!list_empty(ptr) ? list_first_entry(ptr, type, member) : nullptr)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

#define list_for_each_entry(pos, head, member)                                \
    for (pos = list_entry((head)->next, __typeof__(*pos), member);            \
         &pos->member != (head);                                              \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_reverse(pos, head, member)                        \
    for (pos = list_entry((head)->prev, __typeof__(*pos), member);            \
         &pos->member != (head);                                              \
         pos = list_entry(pos->member.prev, __typeof__(*pos), member))

#define list_for_each_entry_continue(pos, head, member)                       \
    for (pos = list_entry(pos->member.next, __typeof__(*pos), member);        \
         &pos->member != (head);                                              \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_from(pos, head, member)                           \
    for (; &pos->member != (head);                                            \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_safe(pos, n, head, member)                        \
    for (pos = list_entry((head)->next, __typeof__(*pos), member),            \
        n = list_entry(pos->member.next, __typeof__(*pos), member);           \
         &pos->member != (head);                                              \
         pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

#define list_for_each_entry_safe_reverse(pos, n, head, member)                \
    for (pos = list_entry((head)->prev, __typeof__(*pos), member),            \
        n = list_entry(pos->member.prev, __typeof__(*pos), member);           \
         &pos->member != (head);                                              \
         pos = n, n = list_entry(n->member.prev, __typeof__(*n), member))

// Typed range over the records of a list: for (foo* f : list_entries(&head, &foo::node)).
// The next node is read before the body runs, so the body may unlink the
// current record.
template <typename T>
class list_entry_range {
public:
    list_entry_range(list_head* head, list_head T::*member) : head_(head), member_(member) {}

    class iterator {
    public:
        iterator(list_head* pos, list_head T::*member)
            : pos_(pos), next_(pos->next), member_(member) {}
        T* operator*() const
        {
            auto offset = reinterpret_cast<uintptr_t>(&(static_cast<T*>(nullptr)->*member_));
            return reinterpret_cast<T*>(reinterpret_cast<char*>(pos_) - offset);
        }
        iterator& operator++()
        {
            pos_ = next_;
            next_ = pos_->next;
            return *this;
        }
        bool operator!=(const iterator& o) const { return pos_ != o.pos_; }

    private:
        list_head* pos_;
        list_head* next_;
        list_head T::*member_;
    };

    iterator begin() const { return iterator(head_->next, member_); }
    iterator end() const { return iterator(head_, member_); }

private:
    list_head* head_;
    list_head T::*member_;
};

template <typename T>
list_entry_range<T> list_entries(list_head* head, list_head T::*member)
{
    return list_entry_range<T>(head, member);
}

// Hash-bucket lists.
#define HLIST_HEAD_INIT {nullptr}
#define HLIST_HEAD(name) hlist_head name = {nullptr}
#define INIT_HLIST_HEAD(ptr) ((ptr)->first = nullptr)

static inline void INIT_HLIST_NODE(hlist_node* h)
{
    h->next = nullptr;
    h->pprev = nullptr;
}

static inline bool hlist_unhashed(const hlist_node* h) { return !h->pprev; }
static inline bool hlist_empty(const hlist_head* h) { return !READ_ONCE(h->first); }

static inline void __hlist_del(hlist_node* n)
{
    hlist_node* next = n->next;
    hlist_node** pprev = n->pprev;
    WRITE_ONCE(*pprev, next);
    if (next)
        next->pprev = pprev;
}

static inline void hlist_del(hlist_node* n)
{
    __hlist_del(n);
    n->next = (hlist_node*)LIST_POISON1;
    n->pprev = (hlist_node**)LIST_POISON2;
}

static inline void hlist_del_init(hlist_node* n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        INIT_HLIST_NODE(n);
    }
}

static inline void hlist_add_head(hlist_node* n, hlist_head* h)
{
    hlist_node* first = h->first;
    n->next = first;
    if (first)
        first->pprev = &n->next;
    WRITE_ONCE(h->first, n);
    n->pprev = &h->first;
}

static inline void hlist_add_before(hlist_node* n, hlist_node* next)
{
    n->pprev = next->pprev;
    n->next = next;
    next->pprev = &n->next;
    WRITE_ONCE(*(n->pprev), n);
}

static inline void hlist_add_after(hlist_node* n, hlist_node* next)
{
    next->next = n->next;
    WRITE_ONCE(n->next, next);
    next->pprev = &n->next;
    if (next->next)
        next->next->pprev = &next->next;
}

static inline void hlist_move_list(hlist_head* old, hlist_head* item)
{
    item->first = old->first;
    if (item->first)
        item->first->pprev = &item->first;
    old->first = nullptr;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member)                                   \
    ({                                                                        \
        __typeof__(ptr) ____ptr = (ptr);                                      \
        ____ptr ? hlist_entry(____ptr, type, member) : nullptr;               \
    })

#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
#define hlist_for_each_safe(pos, n, head) \
    for (pos = (head)->first; pos && ({ n = pos->next; 1; }); pos = n)

#define hlist_for_each_entry(pos, head, member)                               \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member);   \
         pos;                                                                 \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))

#define hlist_for_each_entry_safe(pos, n, head, member)                       \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);     \
         pos && ({ n = pos->member.next; 1; });                               \
         pos = hlist_entry_safe(n, __typeof__(*pos), member))
