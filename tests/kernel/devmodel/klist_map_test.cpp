// Reference-counted lists and device-number maps.
#include <drelm/completion.h>
#include <drelm/timer.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/klist.h>
#include <drelm/kobj_map.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/string.h>

namespace {

// Nodes that count the get and put callbacks of their list.
struct item {
    klist_node n;
    int id;
    int gets, puts;
};

item* to_item(klist_node* n) { return container_of(n, item, n); }
void item_get(klist_node* n) { to_item(n)->gets++; }
void item_put(klist_node* n) { to_item(n)->puts++; }

// The ids in iteration order, as a string of digits.
void walk(klist* k, char* out)
{
    klist_iter i;
    klist_iter_init(k, &i);
    while (klist_node* n = klist_next(&i))
        *out++ = (char)('0' + to_item(n)->id);
    *out = '\0';
    klist_iter_exit(&i);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, klist, insertion_places_and_callbacks)
{
    klist k;
    klist_init(&k, item_get, item_put);
    item it[5] = {};
    for (int i = 0; i < 5; i++)
        it[i].id = i;
    klist_add_tail(&it[1].n, &k);
    klist_add_head(&it[0].n, &k);
    klist_add_tail(&it[4].n, &k);
    klist_add_after(&it[2].n, &it[1].n);
    klist_add_before(&it[3].n, &it[4].n);
    char order[8];
    walk(&k, order);
    KEXPECT_STREQ(order, "01234");
    KEXPECT_EQ(it[2].gets, 1);
    KEXPECT_TRUE(klist_node_attached(&it[3].n));

    for (auto& x : it)
        klist_del(&x.n);
    walk(&k, order);
    KEXPECT_STREQ(order, "");
    for (auto& x : it) {
        KEXPECT_EQ(x.puts, 1);
        KEXPECT_FALSE(klist_node_attached(&x.n));
    }
}

KTEST_STAGE(KTEST_LATE, klist, deleting_under_an_iterator)
{
    klist k;
    klist_init(&k, item_get, item_put);
    item it[3] = {};
    for (int i = 0; i < 3; i++) {
        it[i].id = i;
        klist_add_tail(&it[i].n, &k);
    }

    klist_iter i;
    klist_iter_init(&k, &i);
    KASSERT_EQ(klist_next(&i), &it[0].n);
    KEXPECT_EQ(klist_next(&i), &it[1].n);
    // Deleted while the iterator stands on it: still listed (dead), its
    // put waits for the iterator's step.
    klist_del(&it[1].n);
    KEXPECT_TRUE(klist_node_attached(&it[1].n));
    KEXPECT_EQ(it[1].puts, 0);
    char order[8];
    walk(&k, order);
    KEXPECT_STREQ(order, "02");  // dead nodes are skipped
    KEXPECT_EQ(klist_next(&i), &it[2].n);
    KEXPECT_EQ(it[1].puts, 1);
    KEXPECT_FALSE(klist_node_attached(&it[1].n));
    KEXPECT_EQ(klist_next(&i), nullptr);
    klist_iter_exit(&i);

    // Started on a node, the first step returns the one after it.
    klist_iter_init_node(&k, &i, &it[0].n);
    KEXPECT_EQ(klist_next(&i), &it[2].n);
    klist_iter_exit(&i);

    // A node that is gone can be inserted again.
    klist_add_head(&it[1].n, &k);
    walk(&k, order);
    KEXPECT_STREQ(order, "102");
    klist_del(&it[0].n);
    klist_del(&it[1].n);
    klist_remove(&it[2].n);  // no walker: returns at once
    KEXPECT_FALSE(klist_node_attached(&it[2].n));
}

namespace {

struct holder {
    klist* k;
    klist_node* target;
    volatile int stage;  // 1 standing on the node, 2 moved on
    completion gone;     // the walker no longer touches the list
};

int hold_then_move_on(void* data)
{
    holder* h = static_cast<holder*>(data);
    klist_iter i;
    klist_iter_init_node(h->k, &i, h->target);
    h->stage = 1;
    msleep(30);
    h->stage = 2;
    klist_iter_exit(&i);
    complete(&h->gone);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, klist, remove_waits_for_the_walker)
{
    klist k;
    klist_init(&k, nullptr, nullptr);
    item it = {};
    klist_add_tail(&it.n, &k);

    holder h = {&k, &it.n, 0, {}};
    init_completion(&h.gone);
    task_struct* t = kthread_run(hold_then_move_on, &h, "klist-holder");
    KASSERT_FALSE(IS_ERR(t));
    while (h.stage == 0)
        msleep(1);
    klist_remove(&it.n);
    // Only the walker's step lets the node go.
    KEXPECT_EQ(h.stage, 2);
    // A remover that returns finds the node gone from its list, however
    // the two CPUs interleave.
    KEXPECT_FALSE(klist_node_attached(&it.n));
    // The list lives on this stack: the walker must be done with it.
    wait_for_completion(&h.gone);
}

namespace {

mutex map_lock = __MUTEX_INITIALIZER(map_lock);

struct probe_obj {
    kobject kobj;
    int calls;
    bool refuse;  // the probe finds nothing
};

probe_obj base_obj, narrow_obj, wide_obj, cross_obj, first_obj, second_obj;
int base_calls;

kobject* probe(dev_t, int*, void* data)
{
    probe_obj* o = static_cast<probe_obj*>(data);
    o->calls++;
    return o->refuse ? nullptr : &o->kobj;
}

kobject* base_probe(dev_t, int*, void*)
{
    base_calls++;
    return nullptr;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, kobj_map, lookups_find_the_narrowest_range)
{
    kobj_map_table* map = kobj_map_init(base_probe, &map_lock);
    KASSERT_TRUE(map);
    int index = -1;

    // Unknown numbers reach the fallback once, which finds nothing.
    base_calls = 0;
    KEXPECT_EQ(kobj_lookup(map, MKDEV(300, 1), &index), nullptr);
    KEXPECT_EQ(base_calls, 1);

    // A range across majors 4 and 5 serves numbers of both.
    KEXPECT_EQ(kobj_map(map, MKDEV(4, 0xffff0), 0x20, nullptr, probe, nullptr, &cross_obj), 0);
    KEXPECT_EQ(kobj_lookup(map, MKDEV(4, 0xffff5), &index), &cross_obj.kobj);
    KEXPECT_EQ(index, 5);
    KEXPECT_EQ(kobj_lookup(map, MKDEV(5, 3), &index), &cross_obj.kobj);
    KEXPECT_EQ(index, 0x13);

    // Two registrations of one range: the later is found first, and the
    // earlier again once the later is gone.
    kobj_map(map, MKDEV(7, 0), 4, nullptr, probe, nullptr, &first_obj);
    kobj_map(map, MKDEV(7, 0), 4, nullptr, probe, nullptr, &second_obj);
    KEXPECT_EQ(kobj_lookup(map, MKDEV(7, 2), &index), &second_obj.kobj);
    kobj_unmap(map, MKDEV(7, 0), 4);
    KEXPECT_EQ(kobj_lookup(map, MKDEV(7, 2), &index), &first_obj.kobj);

    // A narrow probe that finds nothing makes the walk retry only narrower
    // ranges: the wider one registered earlier is not tried.
    kobj_map(map, MKDEV(9, 0), 256, nullptr, probe, nullptr, &wide_obj);
    kobj_map(map, MKDEV(9, 10), 1, nullptr, probe, nullptr, &narrow_obj);
    narrow_obj.refuse = true;
    wide_obj.calls = narrow_obj.calls = 0;
    base_calls = 0;
    KEXPECT_EQ(kobj_lookup(map, MKDEV(9, 10), &index), nullptr);
    KEXPECT_EQ(narrow_obj.calls, 1);
    KEXPECT_EQ(wide_obj.calls, 0);
    KEXPECT_EQ(base_calls, 0);
    KEXPECT_EQ(kobj_lookup(map, MKDEV(9, 11), &index), &wide_obj.kobj);
    KEXPECT_EQ(index, 11);

    // A range spanning more than 255 majors fills every bucket once.
    kobj_map(map, MKDEV(1000, 0), 300u << MINORBITS, nullptr, probe, nullptr, &base_obj);
    KEXPECT_EQ(kobj_lookup(map, MKDEV(1299, 7), &index), &base_obj.kobj);
    kobj_unmap(map, MKDEV(1000, 0), 300u << MINORBITS);
    base_calls = 0;
    KEXPECT_EQ(kobj_lookup(map, MKDEV(1299, 7), &index), nullptr);
    KEXPECT_EQ(base_calls, 1);
}
