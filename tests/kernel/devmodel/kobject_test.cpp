// kobjects, ksets and the device events sent for them.
#include "devmodel_fixture.h"

#include <drelm/slab.h>
#include <drelm/sprintf.h>

using namespace dmt;

namespace {

// A test kset at the sysfs root whose hooks can be steered.
struct hooks_state {
    int filter_result = 1;
    const char* name = "dmtest";
    int uevent_result = 0;
    int extra_vars = 0;
};
hooks_state hooks;

int t_filter(kset*, kobject*) { return hooks.filter_result; }
const char* t_name(kset*, kobject*) { return hooks.name; }
int t_uevent(kset*, kobject*, kobj_uevent_env* env)
{
    for (int i = 0; i < hooks.extra_vars; i++)
        add_uevent_var(env, "X%d=%d", i, i);
    return hooks.uevent_result;
}
const kset_uevent_ops t_ops = {t_filter, t_name, t_uevent};

struct [[nodiscard]] top_kset {
    kset* k;
    top_kset()
    {
        hooks = hooks_state();
        k = kset_create_and_add("dmtest", &t_ops, nullptr);
    }
    ~top_kset() { kset_unregister(k); }
};

// A dynamic object with a release that counts.
int releases;
void counted_release(kobject* kobj)
{
    releases++;
    kfree(kobj);
}
kobj_type counted_ktype = {counted_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};

kobject* new_obj(void)
{
    kobject* o = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
    kobject_init(o, &counted_ktype);
    return o;
}

int refs(kobject* k) { return atomic_read(&k->kref.refcount); }

}  // namespace

KTEST_STAGE(KTEST_LATE, kobject, names_and_paths)
{
    top_kset t;
    KASSERT_TRUE(t.k);
    KEXPECT_TRUE(t.k->kobj.sd);

    kobject* a = new_obj();
    // A "/" would make a path of the name.
    KEXPECT_EQ(kobject_add(a, &t.k->kobj, "a/b"), 0);
    KEXPECT_STREQ(kobject_name(a), "a!b");
    KEXPECT_TRUE(has(&t.k->kobj, "a!b"));
    // No format: the name stays.
    KEXPECT_EQ(kobject_set_name(a, nullptr), 0);
    KEXPECT_STREQ(kobject_name(a), "a!b");

    char* path = kobject_get_path(a, GFP_KERNEL);
    KEXPECT_STREQ(path, "/dmtest/a!b");
    kfree(path);

    // Renaming installs the name as given.
    KEXPECT_EQ(kobject_rename(a, "c/d"), 0);
    KEXPECT_STREQ(kobject_name(a), "c/d");

    // A member without a parent lives in its kset's directory.
    kobject* m = new_obj();
    m->kset = t.k;
    KEXPECT_EQ(kobject_add(m, nullptr, "member"), 0);
    KEXPECT_EQ(m->parent, &t.k->kobj);
    path = kobject_get_path(m, GFP_KERNEL);
    KEXPECT_STREQ(path, "/dmtest/member");
    kfree(path);

    // An ancestor without a name has no path.
    kobject orphan = {};
    kobject nameless = {};
    orphan.name = "orphan";
    orphan.parent = &nameless;
    KEXPECT_EQ(kobject_get_path(&orphan, GFP_KERNEL), nullptr);

    releases = 0;
    kobject_put(a);
    kobject_put(m);
    KEXPECT_EQ(releases, 2);
}

KTEST_STAGE(KTEST_LATE, kobject, failed_adds_leave_the_object_unadded)
{
    top_kset t;
    kobject* parent = new_obj();
    KASSERT_EQ(kobject_add(parent, &t.k->kobj, "parent"), 0);
    const int parent_refs = refs(parent);

    // Empty names are refused.
    kobject* e = new_obj();
    KEXPECT_EQ(kobject_add(e, parent, "%s", ""), -EINVAL);
    KEXPECT_FALSE(e->state_in_sysfs);
    KEXPECT_EQ(e->parent, nullptr);
    KEXPECT_EQ(refs(parent), parent_refs);

    // A duplicate name under one parent: -EEXIST, out of its kset, the
    // parent reference dropped.
    kobject* first = new_obj();
    KEXPECT_EQ(kobject_add(first, parent, "twin"), 0);
    kobject* second = new_obj();
    second->kset = t.k;
    KEXPECT_EQ(kobject_add(second, parent, "twin"), -EEXIST);
    KEXPECT_EQ(second->parent, nullptr);
    KEXPECT_TRUE(list_empty(&second->entry));
    KEXPECT_EQ(refs(parent), parent_refs + 1);  // only the first twin's
    // It can still be added under another name.
    KEXPECT_EQ(kobject_add(second, parent, "other"), 0);

    // Uninitialised objects are refused.
    kobject raw = {};
    KEXPECT_EQ(kobject_add(&raw, parent, "raw"), -EINVAL);

    // Renaming an object without a parent changes nothing.
    kobject* loose = new_obj();
    kobject_set_name(loose, "loose");
    const int loose_refs = refs(loose);
    KEXPECT_EQ(kobject_rename(loose, "tight"), -EINVAL);
    KEXPECT_STREQ(kobject_name(loose), "loose");
    KEXPECT_EQ(refs(loose), loose_refs);

    releases = 0;
    kobject_put(e);
    kobject_put(first);
    kobject_put(second);
    kobject_put(loose);
    kobject_put(parent);
    KEXPECT_EQ(releases, 5);
}

KTEST_STAGE(KTEST_LATE, kobject, kset_lookups)
{
    top_kset t;
    kobject* a = new_obj();
    a->kset = t.k;
    KASSERT_EQ(kobject_add(a, nullptr, "x"), 0);
    kobject* holder = new_obj();
    KASSERT_EQ(kobject_add(holder, &t.k->kobj, "holder"), 0);
    kobject* b = new_obj();
    b->kset = t.k;
    KASSERT_EQ(kobject_add(b, holder, "x"), 0);

    kobject* found = kset_find_obj(t.k, "x");
    KEXPECT_EQ(found, a);
    kobject_put(found);
    KEXPECT_EQ(kset_find_obj(t.k, "nothing"), nullptr);

    // A member on its way out is not handed out, and the search stops at it
    // even though another member of that name follows.
    atomic_set(&a->kref.refcount, 0);
    KEXPECT_EQ(kset_find_obj(t.k, "x"), nullptr);
    atomic_set(&a->kref.refcount, 1);

    kobject_put(b);
    kobject_put(holder);
    kobject_put(a);
}

KTEST_STAGE(KTEST_LATE, kobject, namespace_types_only_network)
{
    kobj_ns_type_operations ops = {};
    ops.type = KOBJ_NS_TYPE_NONE;
    KEXPECT_EQ(kobj_ns_type_register(&ops), -EINVAL);
    ops.type = KOBJ_NS_TYPES;
    KEXPECT_EQ(kobj_ns_type_register(&ops), -EINVAL);
    KEXPECT_FALSE(kobj_ns_type_registered(KOBJ_NS_TYPE_NONE));
    KEXPECT_EQ(kobj_ns_grab_current(KOBJ_NS_TYPE_NONE), nullptr);
    KEXPECT_EQ(kobj_child_ns_ops(nullptr), nullptr);
}

KTEST_STAGE(KTEST_LATE, uevent, action_words)
{
    static const struct {
        const char* text;
        size_t len;
        int result;
        int action;
    } cases[] = {
        {"add", 3, 0, KOBJ_ADD},       {"add\n", 4, 0, KOBJ_ADD},
        {"add", 4, 0, KOBJ_ADD},       {"remove", 6, 0, KOBJ_REMOVE},
        {"change\n", 7, 0, KOBJ_CHANGE}, {"offline", 7, 0, KOBJ_OFFLINE},
        {"ad", 2, -EINVAL, 0},         {"adds", 4, -EINVAL, 0},
        {"", 0, -EINVAL, 0},           {"\n", 1, -EINVAL, 0},
        {"move\n\n", 6, -EINVAL, 0},
    };
    for (auto& c : cases) {
        kobject_action a = (kobject_action)-1;
        int r = kobject_action_type(c.text, c.len, &a);
        if (r != c.result || (r == 0 && a != c.action))
            ktest_fail(__ktest, __FILE__, __LINE__, "\"%s\" (%u bytes): %d, action %d", c.text,
                       (unsigned)c.len, r, (int)a);
    }
}

KTEST_STAGE(KTEST_LATE, uevent, environment_limits)
{
    kobj_uevent_env* env = static_cast<kobj_uevent_env*>(kzalloc(sizeof(*env), GFP_KERNEL));
    KASSERT_TRUE(env);
    for (int i = 0; i < UEVENT_NUM_ENVP; i++)
        KEXPECT_EQ(add_uevent_var(env, "K%d=v", i), 0);
    KEXPECT_EQ(add_uevent_var(env, "ONE=more"), -ENOMEM);
    KEXPECT_EQ(env->envp_idx, UEVENT_NUM_ENVP);
    KEXPECT_EQ(env->envp[UEVENT_NUM_ENVP], nullptr);  // still terminated
    KEXPECT_STREQ(env->envp[31], "K31=v");

    // A text must be strictly shorter than the room left, so that its NUL
    // still fits.
    memset(env, 0, sizeof(*env));
    static char filler[2048];
    memset(filler, 'a', sizeof(filler));
    filler[2000] = '\0';
    KEXPECT_EQ(add_uevent_var(env, "%s", filler), 0);  // 2001 bytes used, 47 left
    filler[2000] = 'a';
    filler[47] = '\0';
    KEXPECT_EQ(add_uevent_var(env, "%s", filler), -ENOMEM);
    KEXPECT_EQ(env->buflen, 2001);
    filler[46] = '\0';
    KEXPECT_EQ(add_uevent_var(env, "%s", filler), 0);
    KEXPECT_EQ(env->buflen, 2048);
    KEXPECT_EQ(env->envp_idx, 2);
    kfree(env);
}

KTEST_STAGE(KTEST_LATE, uevent, datagrams_and_hooks)
{
    top_kset t;
    // The object's own kset is null; its grandparent's kset speaks for it.
    kobject* g = new_obj();
    g->kset = t.k;
    KASSERT_EQ(kobject_add(g, nullptr, "g"), 0);
    kobject* p = new_obj();
    KASSERT_EQ(kobject_add(p, g, "p"), 0);
    kobject* o = new_obj();
    KASSERT_EQ(kobject_add(o, p, "o"), 0);

    uevent_capture cap;
    u64 seq = uevent_seqnum;
    char extra1[] = "FOO=1";
    char extra2[] = "BAR=two";
    char* envp[] = {extra1, extra2, nullptr};
    hooks.extra_vars = 1;
    KEXPECT_EQ(kobject_uevent_env(o, KOBJ_CHANGE, envp), 0);
    char want[256];
    snprintf(want, sizeof(want),
             "change@/dmtest/g/p/o|ACTION=change|DEVPATH=/dmtest/g/p/o|SUBSYSTEM=dmtest|FOO=1|"
             "BAR=two|X0=0|SEQNUM=%llu|",
             (unsigned long long)(seq + 1));
    KEXPECT_STREQ(cap.text(0), want);
    KEXPECT_EQ(cap.len[0], strlen(want));
    KEXPECT_EQ(uevent_seqnum, seq + 1);

    // 26 extra variables still fit.
    hooks.extra_vars = 26;
    KEXPECT_EQ(kobject_uevent(o, KOBJ_ONLINE), 0);
    KEXPECT_EQ(cap.n, 2);
    KEXPECT_TRUE(strstr(cap.text(1), "|X25=25|SEQNUM="));
    hooks.extra_vars = 0;

    // Dropped events consume no number: suppressed, filtered, without a
    // subsystem name, or refused by the subsystem's hook.
    seq = uevent_seqnum;
    o->uevent_suppress = 1;
    KEXPECT_EQ(kobject_uevent(o, KOBJ_CHANGE), 0);
    o->uevent_suppress = 0;
    hooks.filter_result = 0;
    KEXPECT_EQ(kobject_uevent(o, KOBJ_CHANGE), 0);
    hooks.filter_result = 1;
    hooks.name = nullptr;
    KEXPECT_EQ(kobject_uevent(o, KOBJ_CHANGE), 0);
    hooks.name = "dmtest";
    hooks.uevent_result = -EIO;
    KEXPECT_EQ(kobject_uevent(o, KOBJ_CHANGE), -EIO);
    hooks.uevent_result = 0;
    KEXPECT_EQ(uevent_seqnum, seq);
    KEXPECT_EQ(cap.n, 2);

    // Nothing above has a kset: no event at all.
    kobject* alone = new_obj();
    KASSERT_EQ(kobject_add(alone, nullptr, "dmtest-alone"), 0);
    KEXPECT_EQ(kobject_uevent(alone, KOBJ_ADD), -EINVAL);

    // Renaming and moving announce the old path.
    KEXPECT_EQ(kobject_rename(o, "o2"), 0);
    KEXPECT_TRUE(strstr(cap.text(2), "move@/dmtest/g/p/o2|") == cap.text(2));
    KEXPECT_TRUE(strstr(cap.text(2), "|DEVPATH_OLD=/dmtest/g/p/o|"));
    KEXPECT_EQ(kobject_move(o, g), 0);
    KEXPECT_EQ(o->parent, g);
    KEXPECT_TRUE(strstr(cap.text(3), "move@/dmtest/g/o2|") == cap.text(3));
    KEXPECT_TRUE(strstr(cap.text(3), "|DEVPATH_OLD=/dmtest/g/p/o2|"));

    // An announced object gets exactly one "remove" at its release; one
    // never announced gets none.
    KEXPECT_EQ(kobject_uevent(o, KOBJ_ADD), 0);
    const int before = cap.n;
    releases = 0;
    kobject_put(o);
    KEXPECT_EQ(releases, 1);
    KEXPECT_EQ(cap.n, before + 1);
    KEXPECT_EQ(cap.count("remove@/dmtest/g/o2"), 1);
    kobject_put(p);
    KEXPECT_EQ(cap.n, before + 1);

    // kobject_create_and_add sends nothing; a new kset in the tree does.
    kobject* plain = kobject_create_and_add("plain", g);
    KEXPECT_TRUE(plain);
    KEXPECT_EQ(cap.n, before + 1);
    kset* sub = kset_create_and_add("sub", nullptr, g);
    KASSERT_TRUE(sub);
    KEXPECT_EQ(cap.count("add@/dmtest/g/sub"), 1);
    kset_unregister(sub);
    KEXPECT_EQ(cap.count("remove@/dmtest/g/sub"), 1);
    kobject_put(plain);
    kobject_put(alone);
    kobject_put(g);
}
