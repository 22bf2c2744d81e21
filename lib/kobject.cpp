// kobjects and ksets: naming, adding to and removing from the /sys tree,
// reference counting, paths, renaming and moving, and the registry of
// namespace types.
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/kobject.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

// The warnings of this file cite fixed places.
#define KOBJ_WARN(line, ...) warn_slowpath_fmt("lib/kobject.cpp", line, __VA_ARGS__)

// Stops at the first failing file and leaves the earlier ones in place, since create_dir then
// removes the whole directory. A type without default attributes succeeds with nothing to do.
static int populate_dir(kobject* kobj)
{
    kobj_type* t = get_ktype(kobj);
    if (!t || !t->default_attrs)
        return 0;
    for (int i = 0; t->default_attrs[i]; i++) {
        int error = sysfs_create_file(kobj, t->default_attrs[i]);
        if (error)
            return error;
    }
    return 0;
}

// Either the directory exists with all its default files or, after a failure, not at all, so the
// caller has nothing in sysfs to undo.
static int create_dir(kobject* kobj)
{
    int error = sysfs_create_dir(kobj);
    if (!error) {
        error = populate_dir(kobj);
        if (error)
            sysfs_remove_dir(kobj);
    }
    return error;
}

// Counts the bytes kobject_get_path must allocate, starting at 1 for the terminating NUL. For
// "sda" under a root named "block" this is 1 + 4 + 6 = 11, the size of "/block/sda" with its NUL.
// An unnamed object anywhere on the way up gives 0, which means that no path exists.
static int get_kobj_path_length(kobject* kobj)
{
    int length = 1;
    kobject* parent = kobj;
    // Every name gets a "/" in front of it.
    do {
        if (!kobject_name(parent))
            return 0;
        length += strlen(kobject_name(parent)) + 1;
        parent = parent->parent;
    } while (parent);
    return length;
}

// Writes from the end backwards, because the walk goes from the object up to its root. With length
// 11 for "/block/sda", the start is cut to 10, "sda" lands at offset 7, its slash at 6, "block" at
// 1 and the last slash at 0. Byte 10 is never written: the terminator comes from the zeroed
// buffer. The names must be the same ones that get_kobj_path_length measured.
static void fill_kobj_path(kobject* kobj, char* path, int length)
{
    --length;
    for (kobject* parent = kobj; parent; parent = parent->parent) {
        int cur = strlen(kobject_name(parent));
        length -= cur;
        memcpy(path + length, kobject_name(parent), cur);
        *(path + --length) = '/';
    }
}

// The caller owns the returned string and frees it with kfree. Null stands for both an unnamed
// object on the path and a failed allocation.
extern "C" char* kobject_get_path(kobject* kobj, gfp_t gfp_mask)
{
    int len = get_kobj_path_length(kobj);
    if (len == 0)
        return nullptr;
    char* path = static_cast<char*>(kzalloc(len, gfp_mask));
    if (!path)
        return nullptr;
    fill_kobj_path(kobj, path, len);
    return path;
}

// Each member holds a reference on its kset, so the kset outlives its list of members.
// kobj_kset_leave is the exact counterpart.
static void kobj_kset_join(kobject* kobj)
{
    if (!kobj->kset)
        return;
    kset_get(kobj->kset);
    spin_lock(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
    spin_unlock(&kobj->kset->list_lock);
}

static void kobj_kset_leave(kobject* kobj)
{
    if (!kobj->kset)
        return;
    spin_lock(&kobj->kset->list_lock);
    list_del_init(&kobj->entry);
    spin_unlock(&kobj->kset->list_lock);
    // Dropped last and outside the lock: this may be the final reference, and the lock lives
    // inside the kset that would be freed.
    kset_put(kobj->kset);
}

// Name, parent, kset and ktype are left alone. kset_create relies on this, as it fills them in
// before kset_register comes through here by way of kset_init.
static void kobject_init_internal(kobject* kobj)
{
    if (!kobj)
        return;
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
}

// Expects the name, parent and kset to be set already. On success the object holds a reference on
// its parent and, if it has one, on its kset, until kobject_del drops them. On failure both are
// given back here, but the object's own reference and its name stay with the caller.
static int kobject_add_internal(kobject* kobj)
{
    if (!kobj)
        return -ENOENT;

    if (!kobj->name || !kobj->name[0]) {
        KOBJ_WARN(165, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
        // The object stays unadded: keep no parent it holds no reference on.
        kobj->parent = nullptr;
        return -EINVAL;
    }

    // A null parent is fine: kobject_get passes it through, and without a kset the object becomes
    // a root of the tree.
    kobject* parent = kobject_get(kobj->parent);

    // A member without a parent of its own lives under its kset.
    if (kobj->kset) {
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }

    int error = create_dir(kobj);
    if (error) {
        // Undoes the join and the parent reference. Because state_in_sysfs stays 0, a later final
        // put skips kobject_del and does not drop them a second time.
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;

        if (error == -EEXIST)
            KOBJ_WARN(193,
                      "%s failed for %s with -EEXIST, don't try to register things with the same "
                      "name in the same directory.\n",
                      __func__, kobject_name(kobj));
        else
            KOBJ_WARN(198, "%s failed for %s (error: %d parent: %s)\n", __func__,
                      kobject_name(kobj), error, parent ? kobject_name(parent) : "'none'");
    } else {
        kobj->state_in_sysfs = 1;
    }
    return error;
}

// A null format keeps a name that is already set, so an object can be named first and added later
// without one.
extern "C" int kobject_set_name_vargs(kobject* kobj, const char* fmt, va_list vargs)
{
    if (kobj->name && !fmt)
        return 0;

    const char* old_name = kobj->name;
    char* s = kvasprintf(GFP_KERNEL, fmt, vargs);
    kobj->name = s;
    if (!s)
        return -ENOMEM;

    // A name never holds a "/": that would make a path of it.
    while ((s = strchr(s, '/')))
        s[0] = '!';

    // The old name is freed only after the new one is formatted, so the arguments may point into
    // the old name.
    kfree(old_name);
    return 0;
}

extern "C" int kobject_set_name(kobject* kobj, const char* fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    va_end(vargs);
    return retval;
}

// A null object or type is only logged, as there is no return value; in that case the object is
// not touched. Otherwise the caller ends up holding the single initial reference.
extern "C" void kobject_init(kobject* kobj, kobj_type* ktype)
{
    const char* err_str;

    if (!kobj) {
        err_str = "invalid kobject pointer!";
        goto error;
    }
    if (!ktype) {
        err_str = "must have a ktype to be initialized properly!\n";
        goto error;
    }
    if (kobj->state_initialized) {
        // Not fatal: the count is reset below, which may leak the object.
        printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is "
                        "seriously wrong.\n",
               kobj);
        dump_stack();
    }

    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;

error:
    printk(KERN_ERR "kobject (%p): %s\n", kobj, err_str);
    dump_stack();
}

static int kobject_add_varg(kobject* kobj, kobject* parent, const char* fmt, va_list vargs)
{
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    if (retval) {
        printk(KERN_ERR "kobject: can not set name properly!\n");
        return retval;
    }
    // Stored without a reference for now; kobject_add_internal takes it, or clears the pointer
    // when the add fails.
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

// After a failure in the add itself the caller still holds its reference and gives the object up
// with kobject_put, which also frees the name.
extern "C" int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...)
{
    if (!kobj)
        return -EINVAL;

    if (!kobj->state_initialized) {
        printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is "
                        "seriously wrong.\n",
               kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

// Initialising resets the reference count, so this is for an object that nobody else refers to
// yet.
extern "C" int kobject_init_and_add(kobject* kobj, kobj_type* ktype, kobject* parent,
                                    const char* fmt, ...)
{
    kobject_init(kobj, ktype);
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

// An object without a parent cannot be renamed. The result is that of the sysfs rename; whether
// the event could be sent does not affect it.
extern "C" int kobject_rename(kobject* kobj, const char* new_name)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    if (!kobj->parent) {
        kobject_put(kobj);
        return -EINVAL;
    }

    int error;
    char* devpath_string = nullptr;
    char* envp[2];
    const char* name = nullptr;
    const char* old_name;
    // Taken before the rename, because the event builds its DEVPATH from the new name while
    // listeners also need the old one.
    char* devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        error = -ENOMEM;
        goto out;
    }
    // The prefix "DEVPATH_OLD=" takes 12 bytes and the terminator 1, so the 15 extra bytes are
    // enough.
    devpath_string = static_cast<char*>(kmalloc(strlen(devpath) + 15, GFP_KERNEL));
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
    envp[0] = devpath_string;
    envp[1] = nullptr;

    name = kstrdup(new_name, GFP_KERNEL);
    if (!name) {
        error = -ENOMEM;
        goto out;
    }

    error = sysfs_rename_dir(kobj, new_name);
    if (error)
        goto out;

    // Installed as given: unlike naming, renaming keeps a "/".
    old_name = kobj->name;
    kobj->name = name;
    // After the swap, name holds the old string, so the shared exit frees the old name on success
    // and the unused copy when sysfs refuses the rename.
    name = old_name;

    kobject_uevent_env(kobj, KOBJ_MOVE, envp);

out:
    kfree(name);
    kfree(devpath_string);
    kfree(devpath);
    kobject_put(kobj);
    return error;
}

// Changes the parent only; the object stays a member of the same kset. As with renaming, the old
// path is recorded first and sent along with the move event.
extern "C" int kobject_move(kobject* kobj, kobject* new_parent)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    new_parent = kobject_get(new_parent);
    // No new parent means a move to directly below the object's kset. With no kset either,
    // sysfs_move_dir is called with null.
    if (!new_parent) {
        if (kobj->kset)
            new_parent = kobject_get(&kobj->kset->kobj);
    }

    int error;
    kobject* old_parent;
    char* devpath_string = nullptr;
    char* envp[2];
    char* devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        error = -ENOMEM;
        goto out;
    }
    devpath_string = static_cast<char*>(kmalloc(strlen(devpath) + 15, GFP_KERNEL));
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
    envp[0] = devpath_string;
    envp[1] = nullptr;
    error = sysfs_move_dir(kobj, new_parent);
    if (error)
        goto out;
    old_parent = kobj->parent;
    kobj->parent = new_parent;
    // The reference taken above now belongs to kobj->parent. Clearing the variable turns the put
    // at the exit into a no-op; on the error paths that put gives the reference back.
    new_parent = nullptr;
    kobject_put(old_parent);
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
    kobject_put(new_parent);
    kobject_put(kobj);
    kfree(devpath_string);
    kfree(devpath);
    return error;
}

// Undoes a successful add, once per add: kobj->kset stays set, so a second call would drop a kset
// reference that is no longer held. The object's own count does not change, and the object stays
// usable until its last put.
extern "C" void kobject_del(kobject* kobj)
{
    if (!kobj)
        return;
    sysfs_remove_dir(kobj);
    kobj->state_in_sysfs = 0;
    kobj_kset_leave(kobj);
    kobject_put(kobj->parent);
    kobj->parent = nullptr;
}

// Returns its argument, null included, so that a reference can be taken within an assignment.
extern "C" kobject* kobject_get(kobject* kobj)
{
    if (kobj)
        kref_get(&kobj->kref);
    return kobj;
}

// Runs when the last reference is gone. The "remove" event must come before kobject_del, which
// clears the parent pointer that the event needs for the path and for finding the kset.
static void kobject_cleanup(kobject* kobj)
{
    kobj_type* t = get_ktype(kobj);
    // Saved up front because release may free the structure, as dynamic_kobj_release does. The
    // string itself is freed after release, which can therefore still read the name.
    const char* name = kobj->name;

    // Every "add" user space saw gets its "remove".
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
        kobject_uevent(kobj, KOBJ_REMOVE);

    if (kobj->state_in_sysfs)
        kobject_del(kobj);

    if (t && t->release)
        t->release(kobj);

    kfree(name);
}

static void kobject_release(kref* kref) { kobject_cleanup(container_of(kref, kobject, kref)); }

// An uninitialised object only causes a warning; the reference is dropped all the same.
extern "C" void kobject_put(kobject* kobj)
{
    if (!kobj)
        return;
    if (!kobj->state_initialized)
        KOBJ_WARN(598, "kobject: '%s' (%p): is not initialized, yet %s() is being called.\n", kobject_name(kobj), kobj,
                  __func__);
    kref_put(&kobj->kref, kobject_release);
}

// Frees just the structure; kobject_cleanup frees the name.
static void dynamic_kobj_release(kobject* kobj) { kfree(kobj); }

kobj_type dynamic_kobj_ktype = {dynamic_kobj_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};

extern "C" kobject* kobject_create(void)
{
    // Zeroed memory matters here: kobject_init reads state_initialized and complains if it is set.
    kobject* kobj = static_cast<kobject*>(kzalloc(sizeof(*kobj), GFP_KERNEL));
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);
    return kobj;
}

extern "C" kobject* kobject_create_and_add(const char* name, kobject* parent)
{
    kobject* kobj = kobject_create();
    if (!kobj)
        return nullptr;
    int retval = kobject_add(kobj, parent, "%s", name);
    if (retval) {
        printk(KERN_WARNING "%s: kobject_add error: %d\n", __func__, retval);
        // Frees the name along with the object, through kobject_cleanup and the dynamic type's
        // release.
        kobject_put(kobj);
        kobj = nullptr;
    }
    return kobj;
}

// Sets the count to one and empties the member list, so it must not be run on a kset already in
// use.
extern "C" void kset_init(kset* k)
{
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->list_lock);
}

// sysfs passes the plain attribute, and the handler is found in the kobj_attribute around it.
// Every attribute used with kobj_sysfs_ops must therefore be embedded in one. A missing handler
// reads as -EIO.
static ssize_t kobj_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    kobj_attribute* kattr = container_of(attr, kobj_attribute, attr);
    if (kattr->show)
        return kattr->show(kobj, kattr, buf);
    return -EIO;
}

static ssize_t kobj_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    kobj_attribute* kattr = container_of(attr, kobj_attribute, attr);
    if (kattr->store)
        return kattr->store(kobj, kattr, buf, count);
    return -EIO;
}

const sysfs_ops kobj_sysfs_ops = {kobj_attr_show, kobj_attr_store, nullptr};

// The embedded object needs its name and ktype beforehand. On failure nothing is freed, which
// leaves the kset to the caller.
extern "C" int kset_register(kset* k)
{
    if (!k)
        return -EINVAL;
    kset_init(k);
    int err = kobject_add_internal(&k->kobj);
    if (err)
        return err;
    // The result is ignored: a kset with no kset of its own or above it gets -EINVAL here and
    // simply sends no event.
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}

// Drops a single reference. Every listed member holds another, so removal from sysfs and release
// wait until the last member has left.
extern "C" void kset_unregister(kset* k)
{
    if (!k)
        return;
    kobject_put(&k->kobj);
}

// The match is returned with a reference that the caller must put. The list lock keeps
// kobj_kset_leave from unlinking a member during the walk. The search ends at the first equal
// name, even when that member is not handed out.
extern "C" kobject* kset_find_obj(kset* k, const char* name)
{
    kobject* ret = nullptr;
    spin_lock(&k->list_lock);
    for (kobject* k2 : list_entries(&k->list, &kobject::entry)) {
        if (kobject_name(k2) && !strcmp(kobject_name(k2), name)) {
            // A member on its way out is not handed out again.
            if (atomic_read(&k2->kref.refcount) > 0)
                ret = kobject_get(k2);
            break;
        }
    }
    spin_unlock(&k->list_lock);
    return ret;
}

static void kset_release(kobject* kobj) { kfree(container_of(kobj, kset, kobj)); }

kobj_type kset_ktype = {kset_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};

static kset* kset_create(const char* name, const kset_uevent_ops* uevent_ops,
                         kobject* parent_kobj)
{
    kset* k = static_cast<kset*>(kzalloc(sizeof(*k), GFP_KERNEL));
    if (!k)
        return nullptr;
    // The name is taken literally, never as a format.
    int retval = kobject_set_name(&k->kobj, "%s", name);
    if (retval) {
        // The only failure is a failed allocation, which leaves no name to free.
        kfree(k);
        return nullptr;
    }
    k->uevent_ops = uevent_ops;
    k->kobj.parent = parent_kobj;
    k->kobj.ktype = &kset_ktype;
    k->kobj.kset = nullptr;
    return k;
}

extern "C" kset* kset_create_and_add(const char* name, const kset_uevent_ops* uevent_ops,
                                     kobject* parent_kobj)
{
    kset* k = kset_create(name, uevent_ops, parent_kobj);
    if (!k)
        return nullptr;
    int error = kset_register(k);
    if (error) {
        // The failed add has already returned its references on the parent, so the name and the
        // kset are freed directly and not through the count.
        kfree(k->kobj.name);
        kfree(k);
        return nullptr;
    }
    return k;
}

// Namespace types: only the network type can be registered.
static DEFINE_SPINLOCK(kobj_ns_type_lock);
// Indexed by type and guarded by kobj_ns_type_lock. A slot is filled once and never cleared here,
// and it keeps just the pointer, so the operations must stay valid from then on.
static const kobj_ns_type_operations* kobj_ns_ops_tbl[KOBJ_NS_TYPES];

// Gives -EINVAL for a type outside the table, KOBJ_NS_TYPE_NONE included, and -EBUSY for a slot
// already taken.
extern "C" int kobj_ns_type_register(const kobj_ns_type_operations* ops)
{
    kobj_ns_type type = ops->type;
    int error;

    spin_lock(&kobj_ns_type_lock);
    error = -EINVAL;
    if (type >= KOBJ_NS_TYPES || type <= KOBJ_NS_TYPE_NONE)
        goto out;
    error = -EBUSY;
    if (kobj_ns_ops_tbl[type])
        goto out;
    error = 0;
    kobj_ns_ops_tbl[type] = ops;
out:
    spin_unlock(&kobj_ns_type_lock);
    return error;
}

extern "C" int kobj_ns_type_registered(kobj_ns_type type)
{
    int registered = 0;
    spin_lock(&kobj_ns_type_lock);
    if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES)
        registered = kobj_ns_ops_tbl[type] != nullptr;
    spin_unlock(&kobj_ns_type_lock);
    return registered;
}

// Null means that the children of this parent are not divided by namespace; a null parent or a
// missing type also gives null.
extern "C" const kobj_ns_type_operations* kobj_child_ns_ops(kobject* parent)
{
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

// Whether an object belongs to a namespace is decided by its parent's type, not by its own.
extern "C" const kobj_ns_type_operations* kobj_ns_ops(kobject* kobj)
{
    return kobj_child_ns_ops(kobj->parent);
}

// The caller holds kobj_ns_type_lock. The range is tested first, so that the table is never read
// outside its bounds.
static bool kobj_ns_valid(kobj_ns_type type)
{
    return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES && kobj_ns_ops_tbl[type];
}

// The callback runs under the spinlock and so must not sleep; the same goes for the lookups below.
// An unregistered type gives null.
extern "C" void* kobj_ns_grab_current(kobj_ns_type type)
{
    void* ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_valid(type))
        ns = kobj_ns_ops_tbl[type]->grab_current_ns();
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

extern "C" const void* kobj_ns_netlink(kobj_ns_type type, sock* sk)
{
    const void* ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_valid(type))
        ns = kobj_ns_ops_tbl[type]->netlink_ns(sk);
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

extern "C" const void* kobj_ns_initial(kobj_ns_type type)
{
    const void* ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_valid(type))
        ns = kobj_ns_ops_tbl[type]->initial_ns();
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

extern "C" void kobj_ns_drop(kobj_ns_type type, void* ns)
{
    spin_lock(&kobj_ns_type_lock);
    // drop_ns is the one callback tested for null before use; the other three must be supplied by
    // every registered type.
    if (kobj_ns_valid(type) && kobj_ns_ops_tbl[type]->drop_ns)
        kobj_ns_ops_tbl[type]->drop_ns(ns);
    spin_unlock(&kobj_ns_type_lock);
}
