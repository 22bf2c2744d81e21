// The key service inside the kernel: what user programs cannot reach or
// set up.  Serials, instantiation twice, revocation rules, default
// permissions, full keyrings, the collector's compaction and grace period
// (and its absence), unregistering a kind with live keys, kernel requests
// through a kind's own construction actor, the quota and minimum-address
// sysctl handlers.
#include "../../../security/keys/internal.h"
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/security.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>
#include <drelm/timer.h>
#include <asm/uaccess.h>

namespace {

int revokes;

int counted_instantiate(key* k, key_prep* prep)
{
    k->payload.value = prep->data_len;
    return 0;
}

void counted_revoke(key*) { revokes++; }

int counted_match(const key* k, const void* desc) { return !strcmp(k->description, (const char*)desc); }

int destroyed;
void counted_destroy(key*) { destroyed++; }

// A kind whose keys are built by the kernel itself, without a program.
int actor_runs;
int test_actor(key_construction* cons, const char*, void* aux)
{
    actor_runs++;
    int err = aux ? key_instantiate_and_link(cons->key, "made", 4, nullptr, cons->authkey) : -ENOKEY;
    complete_request_key(cons, err);
    return err;
}

key_type ktest_type = {
    .name = "ktest",
    .instantiate = counted_instantiate,
    .match = counted_match,
    .revoke = counted_revoke,
    .destroy = counted_destroy,
    .construct_actor = test_actor,
};

key* new_key(const char* desc, unsigned long flags = KEY_ALLOC_NOT_IN_QUOTA)
{
    key* k = key_alloc(&ktest_type, desc, 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, flags);
    if (!IS_ERR(k) && key_instantiate_and_link(k, nullptr, 0, nullptr, nullptr) < 0) {
        key_put(k);
        return nullptr;
    }
    return IS_ERR(k) ? nullptr : k;
}

key* new_keyring(const char* desc)
{
    key* k = keyring_alloc(desc, 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    return IS_ERR(k) ? nullptr : k;
}

keyring_list* list_of(key* keyring) { return static_cast<keyring_list*>(keyring->payload.data); }

// Lets the collector finish what was queued.
void settle()
{
    for (int i = 0; i < 3; i++) {
        flush_work(&key_gc_work);
        msleep(20);
    }
}

int do_io(ctl_table* t, int write, char* buf, size_t len)
{
    loff_t pos = 0;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int ret = t->proc_handler(t, write, buf, &len, &pos);
    set_fs(old);
    return ret;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, keys, kinds_serials_and_instantiation)
{
    KASSERT_EQ(register_key_type(&ktest_type), 0);
    KEXPECT_EQ(register_key_type(&key_type_user), -EEXIST);

    // Serials are at least 3 and unique among live keys.
    key* keys[64];
    for (key*& k : keys) {
        k = new_key("serial");
        KASSERT_TRUE(k);
        KEXPECT_GE(k->serial, 3);
    }
    for (int i = 0; i < 64; i++)
        for (int j = i + 1; j < 64; j++)
            KEXPECT_NE(keys[i]->serial, keys[j]->serial);
    key* found = key_lookup(keys[7]->serial);
    KEXPECT_EQ(found, keys[7]);
    key_put(found);
    for (key* k : keys)
        key_put(k);
    KEXPECT_EQ(key_alloc(&ktest_type, "", 0, 0, current_cred(), 0, 0), (key*)ERR_PTR(-EINVAL));

    // Instantiated once only, positively or negatively.
    key* k = new_key("once");
    KASSERT_TRUE(k);
    KEXPECT_EQ(key_instantiate_and_link(k, nullptr, 0, nullptr, nullptr), -EBUSY);
    KEXPECT_EQ(key_reject_and_link(k, 10, ENOKEY, nullptr, nullptr), -EBUSY);
    KEXPECT_FALSE(key_flag(k, KEYF_NEGATIVE));

    // Revoking twice revokes once; an expired key keeps its expiry.
    revokes = 0;
    key_revoke(k);
    key_revoke(k);
    KEXPECT_EQ(revokes, 1);
    KEXPECT_EQ(key_validate(k), -EKEYREVOKED);
    key_put(k);

    k = new_key("expired");
    KASSERT_TRUE(k);
    k->expiry = key_now() - 5;
    s32 expiry = k->expiry;
    KEXPECT_EQ(key_validate(k), -EKEYEXPIRED);
    key_revoke(k);
    KEXPECT_EQ(k->expiry, expiry);
    key_put(k);

    // A rejected key carries its error and a timeout.
    k = key_alloc(&ktest_type, "rejected", 0, 0, current_cred(), KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    KASSERT_FALSE(IS_ERR(k));
    KEXPECT_EQ(key_reject_and_link(k, 60, EKEYREJECTED, nullptr, nullptr), 0);
    KEXPECT_EQ(wait_for_key_construction(k, false), -EKEYREJECTED);
    KEXPECT_GE(k->expiry, key_now() + 59);
    key_put(k);
}

KTEST_STAGE(KTEST_LATE, keys, default_permissions)
{
    key* ring = new_keyring("perm-ring");
    KASSERT_TRUE(ring);
    key_ref_t ref = make_key_ref(ring, true);

    struct {
        const char* kind;
        const char* desc;
        key_perm_t perm;
    } cases[] = {
        {"user", "u", 0x3f010000},
        {"logon", "l:x", 0x3d010000},
        {"keyring", "r", 0x3f010000},
    };
    for (auto& c : cases) {
        key_ref_t kr = key_create_or_update(ref, c.kind, c.desc, c.kind[0] == 'k' ? nullptr : "v",
                                            c.kind[0] == 'k' ? 0 : 1, KEY_PERM_UNDEF, KEY_ALLOC_NOT_IN_QUOTA);
        KASSERT_FALSE(IS_ERR(kr));
        KEXPECT_TRUE(is_key_possessed(kr));
        KEXPECT_EQ(key_ref_to_ptr(kr)->perm, c.perm);
        key_ref_put(kr);
    }
    KEXPECT_EQ(PTR_ERR(key_create_or_update(ref, "nosuch", "x", "v", 1, KEY_PERM_UNDEF, 0)), -ENODEV);
    key_put(ring);
}

KTEST_STAGE(KTEST_LATE, keys, full_keyring_replaces_least_recently_used)
{
    key* ring = new_keyring("full-ring");
    KASSERT_TRUE(ring);

    static key* linked[MAX_KEYRING_LINKS];
    for (unsigned i = 0; i < MAX_KEYRING_LINKS; i++) {
        char desc[12];
        snprintf(desc, sizeof(desc), "k%u", i);
        linked[i] = new_key(desc);
        KASSERT_TRUE(linked[i]);
        KASSERT_EQ(key_link(ring, linked[i]), 0);
        if (i == 4)
            KEXPECT_EQ(list_of(ring)->max_keys, 8);
        linked[i]->last_used = 1000 + i;
    }
    KEXPECT_EQ(list_of(ring)->nkeys, MAX_KEYRING_LINKS);
    KEXPECT_EQ(ring->data_len, 16u + 4 * MAX_KEYRING_LINKS);

    // One more: the link used least recently gives way.
    linked[17]->last_used = 5;
    key* extra = new_key("extra");
    KASSERT_EQ(key_link(ring, extra), 0);
    keyring_list* l = list_of(ring);
    KEXPECT_EQ(l->nkeys, MAX_KEYRING_LINKS);
    KEXPECT_EQ(l->keys[17], extra);

    // The same kind and description replace a link in place.
    key* again = new_key("k3");
    KASSERT_EQ(key_link(ring, again), 0);
    KEXPECT_EQ(list_of(ring)->keys[3], again);

    KEXPECT_EQ(keyring_clear(ring), 0);
    KEXPECT_EQ(ring->data_len, 16u);
    for (key* k : linked)
        key_put(k);
    key_put(extra);
    key_put(again);
    key_put(ring);
}

KTEST_STAGE(KTEST_LATE, keys, collector_compaction_and_grace)
{
    key* ring = new_keyring("gc-ring");
    KASSERT_TRUE(ring);
    key* a = new_key("a");
    key* b = new_key("b");
    key* c = new_key("c");
    KASSERT_TRUE(a && b && c);
    key_link(ring, a);
    key_link(ring, b);
    key_link(ring, c);

    // Survivors of a compaction end up in reverse order.
    key_invalidate(b);
    settle();
    keyring_list* l = list_of(ring);
    KASSERT_TRUE(l);
    KEXPECT_EQ(l->nkeys, 2);
    KEXPECT_EQ(l->keys[0], c);
    KEXPECT_EQ(l->keys[1], a);
    KEXPECT_EQ(ring->data_len, 16u + 8);

    // An expired key keeps its link for the grace period; with none it
    // goes at the first pass after its expiry.
    key_set_timeout(a, 1);
    msleep(1500);
    settle();
    KEXPECT_EQ(list_of(ring)->nkeys, 2);
    int delay = key_gc_delay;
    key_gc_delay = 0;
    key_schedule_gc_links();
    settle();
    KEXPECT_EQ(list_of(ring)->nkeys, 1);
    KEXPECT_EQ(list_of(ring)->keys[0], c);
    key_gc_delay = delay;

    // The last reference frees the key and gives its charge back.
    key_user* root = key_user_lookup(0);
    int before = root->quota_keys;
    key* charged = new_key("charged", KEY_ALLOC_IN_QUOTA);
    KASSERT_TRUE(charged);
    KEXPECT_EQ(root->quota_keys, before + 1);
    destroyed = 0;
    key_put(charged);
    settle();
    KEXPECT_EQ(root->quota_keys, before);
    KEXPECT_EQ(destroyed, 1);
    key_user_put(root);

    key_put(a);
    key_put(b);
    key_put(c);
    key_put(ring);
}

KTEST_STAGE(KTEST_LATE, keys, revoked_links_go_at_once_without_grace)
{
    key* ring = new_keyring("revoke-ring");
    key* k = new_key("revoked");
    key* keep = new_key("kept");
    KASSERT_TRUE(ring && k && keep);
    KASSERT_EQ(key_link(ring, k), 0);
    KASSERT_EQ(key_link(ring, keep), 0);

    // A revocation is due at once when there is no grace period: the run
    // it asks for removes the link, with no other run to help.
    int delay = key_gc_delay;
    key_gc_delay = 0;
    key_revoke(k);
    settle();
    keyring_list* l = list_of(ring);
    KEXPECT_TRUE(l && l->nkeys == 1 && l->keys[0] == keep);

    // So is a rejection that times out at once.
    key* neg = key_alloc(&ktest_type, "rejected-now", 0, 0, current_cred(), KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    KASSERT_FALSE(IS_ERR(neg));
    KEXPECT_EQ(key_reject_and_link(neg, 0, ENOKEY, ring, nullptr), 0);
    settle();
    l = list_of(ring);
    KEXPECT_TRUE(l && l->nkeys == 1 && l->keys[0] == keep);
    key_gc_delay = delay;

    key_put(neg);
    key_put(k);
    key_put(keep);
    key_put(ring);
}

KTEST_STAGE(KTEST_LATE, keys, permission_bytes)
{
    // A caller with filesystem ids 1000/1000 and supplementary group 50.
    cred* c = prepare_creds();
    KASSERT_TRUE(c);
    c->fs_uid = 1000;
    c->fs_gid = 1000;
    group_info* groups = groups_alloc(1);
    KASSERT_TRUE(groups);
    GROUP_AT(groups, 0) = 50;
    set_groups(c, groups);
    put_group_info(groups);

    key* k = new_key("perm");
    KASSERT_TRUE(k);
    struct {
        uid_t uid;
        gid_t gid;
        key_perm_t perm;
        bool possessed;
        key_perm_t want;
        int expected;
    } const cases[] = {
        {1000, 0, 0x00020000, false, KEY_READ, 0},           // the owner's byte
        {1000, 0, 0x00000002, false, KEY_READ, -EACCES},     // not the other byte
        {0, 1000, 0x00000200, false, KEY_READ, 0},           // group = fsgid
        {0, 50, 0x00000200, false, KEY_READ, 0},             // a supplementary group
        {0, 50, 0x00000002, false, KEY_READ, 0},             // no group bits: others
        {0, 60, 0x00000200, false, KEY_READ, -EACCES},       // another group
        {0, (gid_t)-1, 0x00000200, false, KEY_READ, -EACCES}, // no group at all
        {0, 0, 0x02000000, true, KEY_READ, 0},               // possession adds its byte
        {0, 0, 0x02000000, false, KEY_READ, -EACCES},
        {0, 0, 0x0a000002, true, KEY_READ | KEY_SEARCH, 0}, // bytes combine
        {0, 0, 0x02000000, true, KEY_READ | KEY_WRITE, -EACCES},
    };
    for (const auto& t : cases) {
        k->uid = t.uid;
        k->gid = t.gid;
        k->perm = t.perm;
        KEXPECT_EQ(key_task_permission(make_key_ref(k, t.possessed), c, t.want), t.expected);
    }
    key_put(k);
    abort_creds(c);
}

KTEST_STAGE(KTEST_LATE, keys, nested_requests_keep_the_first_requester)
{
    key* first = new_key("first-target");
    key* second = new_key("second-target");
    KASSERT_TRUE(first && second);

    key* auth1 = request_key_auth_new(first, "a", 1, nullptr);
    KASSERT_FALSE(IS_ERR(auth1));
    request_key_auth* rka1 = static_cast<request_key_auth*>(auth1->payload.data);
    KEXPECT_EQ(rka1->cred, current_cred());
    KEXPECT_EQ(rka1->pid, current->tid);
    char desc[12];
    snprintf(desc, sizeof(desc), "%x", first->serial);
    KEXPECT_STREQ(auth1->description, desc);
    KEXPECT_EQ(auth1->perm, 0x0b010000u);

    // A program servicing the first request asks in turn, under other
    // credentials: the new authorisation still names the first requester.
    const cred* requester = current_cred();
    cred* servicing = prepare_creds();
    KASSERT_TRUE(servicing);
    servicing->request_auth_key = key_get(auth1);
    const cred* saved = override_creds(servicing);
    key* auth2 = request_key_auth_new(second, "b", 1, nullptr);
    KASSERT_FALSE(IS_ERR(auth2));
    request_key_auth* rka2 = static_cast<request_key_auth*>(auth2->payload.data);
    KEXPECT_EQ(rka2->cred, requester);
    KEXPECT_EQ(rka2->pid, rka1->pid);

    // A revoked authorisation cannot be passed on.
    key_revoke(auth1);
    KEXPECT_EQ(PTR_ERR(request_key_auth_new(second, "c", 1, nullptr)), -EKEYREVOKED);
    revert_creds(saved);
    put_cred(servicing);

    key_revoke(auth2);
    key_put(auth2);
    key_put(auth1);
    key_put(first);
    key_put(second);
}

KTEST_STAGE(KTEST_LATE, keys, kernel_requests_through_an_actor)
{
    key* ring = new_keyring("req-ring");
    KASSERT_TRUE(ring);
    cred* nw = prepare_creds();
    KASSERT_TRUE(nw);
    KASSERT_EQ(install_session_keyring_to_cred(nw, ring), 0);
    commit_creds(nw);

    // Nothing to ask with: no construction.
    actor_runs = 0;
    KEXPECT_EQ(PTR_ERR(request_key(&ktest_type, "absent", nullptr)), -ENOKEY);
    KEXPECT_EQ(actor_runs, 0);

    key* k = request_key_with_auxdata(&ktest_type, "built", "info", 4, ring);
    KASSERT_FALSE(IS_ERR(k));
    KEXPECT_EQ(actor_runs, 1);
    KEXPECT_TRUE(key_is_instantiated(k));
    KEXPECT_EQ(k->payload.value, 4ul);
    key_put(k);

    // Found in the session keyring the next time.
    k = request_key(&ktest_type, "built", "info");
    KASSERT_FALSE(IS_ERR(k));
    KEXPECT_EQ(actor_runs, 1);
    key_put(k);

    // A failed construction leaves a negative key that answers at once.
    KEXPECT_EQ(PTR_ERR(request_key(&ktest_type, "refused", "info")), -ENOKEY);
    KEXPECT_EQ(PTR_ERR(request_key(&ktest_type, "refused", "info")), -ENOKEY);
    KEXPECT_EQ(actor_runs, 2);
    keyring_clear(ring);
    settle();
}

KTEST_STAGE(KTEST_LATE, keys, unregistering_a_kind_kills_its_keys)
{
    key* ring = new_keyring("dying-ring");
    key* k = new_key("victim");
    KASSERT_TRUE(ring && k);
    KASSERT_EQ(key_link(ring, k), 0);

    destroyed = 0;
    unregister_key_type(&ktest_type);
    KEXPECT_EQ(k->type, &key_type_dead);
    KEXPECT_TRUE(key_flag(k, KEYF_DEAD));
    KEXPECT_EQ(k->perm, 0u);
    KEXPECT_GE(destroyed, 1);
    KEXPECT_EQ(key_validate(k), -EKEYREVOKED);
    KEXPECT_FALSE(list_of(ring));
    KEXPECT_EQ(PTR_ERR(key_type_lookup("ktest")), -ENOKEY);
    key_put(k);
    key_put(ring);

    // A kind with no keys goes at once.
    static key_type empty = {.name = "ktest-empty", .instantiate = counted_instantiate, .match = counted_match};
    KASSERT_EQ(register_key_type(&empty), 0);
    unregister_key_type(&empty);
}

KTEST_STAGE(KTEST_LATE, keys, sysctl_handlers)
{
    char buf[16];
    ctl_table* maxkeys = nullptr;
    for (ctl_table* t = key_sysctls; t->procname; t++)
        if (!strcmp(t->procname, "maxkeys"))
            maxkeys = t;
    KASSERT_TRUE(maxkeys);
    strcpy(buf, "0");
    KEXPECT_EQ(do_io(maxkeys, 1, buf, 1), -EINVAL);
    strcpy(buf, "150");
    KEXPECT_EQ(do_io(maxkeys, 1, buf, 3), 0);
    KEXPECT_EQ(key_quota_maxkeys, 150);
    key_quota_maxkeys = 200;

    // The minimum mapping address: reads for all, writes only with the
    // raw-I/O capability, even of the same value.
    ctl_table mm = {.procname = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long),
                    .mode = 0644, .proc_handler = mmap_min_addr_handler};
    cred* weak = prepare_creds();
    KASSERT_TRUE(weak);
    cap_lower(weak->caps_effective, CAP_SYS_RAWIO);
    const cred* saved = override_creds(weak);
    memset(buf, 0, sizeof(buf));
    KEXPECT_EQ(do_io(&mm, 0, buf, sizeof(buf) - 1), 0);
    KEXPECT_STREQ(buf, "4096\n");
    strcpy(buf, "4096");
    KEXPECT_EQ(do_io(&mm, 1, buf, 4), -EPERM);
    KEXPECT_EQ(cap_mmap_addr(0), -EPERM);
    KEXPECT_EQ(cap_mmap_addr(4096), 0);
    revert_creds(saved);
    put_cred(weak);

    // With the capability a low address is allowed, and its use recorded.
    current->task_flags &= ~TSKF_SUPERPRIV;
    KEXPECT_EQ(cap_mmap_addr(4095), 0);
    KEXPECT_TRUE(current->task_flags & TSKF_SUPERPRIV);

    strcpy(buf, "8192");
    KEXPECT_EQ(do_io(&mm, 1, buf, 4), 0);
    KEXPECT_EQ(mmap_min_addr, 8192ul);
    strcpy(buf, "4096");
    KEXPECT_EQ(do_io(&mm, 1, buf, 4), 0);
    KEXPECT_EQ(mmap_min_addr, 4096ul);
}
