// /proc/key-users: one line per user that owns keys, in uid order, with
// its reference count, key counts and quota use against its limits.
#include "internal.h"
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/stat.h>

namespace {

void* proc_key_users_start(seq_file*, loff_t* pos_io)
{
    loff_t pos = *pos_io;

    spin_lock(&key_user_lock);
    rb_node* p = rb_first(&key_user_tree);
    while (pos > 0 && p) {
        pos--;
        p = rb_next(p);
    }
    return p;
}

void* proc_key_users_next(seq_file*, void* v, loff_t* pos)
{
    (*pos)++;
    return rb_next(static_cast<rb_node*>(v));
}

void proc_key_users_stop(seq_file*, void*) { spin_unlock(&key_user_lock); }

int proc_key_users_show(seq_file* m, void* v)
{
    key_user* user = rb_entry(static_cast<rb_node*>(v), key_user, node);
    unsigned int maxkeys = user->uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
    unsigned int maxbytes = user->uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes;

    seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", high_uid_to_uid(user->uid), atomic_read(&user->usage),
               atomic_read(&user->key_count), atomic_read(&user->instantiated_count), user->quota_keys, maxkeys,
               user->quota_bytes, maxbytes);
    return 0;
}

constinit const seq_operations proc_key_users_ops = {
    .start = proc_key_users_start,
    .stop = proc_key_users_stop,
    .next = proc_key_users_next,
    .show = proc_key_users_show,
};

int proc_key_users_open(inode*, file* f) { return seq_open(f, &proc_key_users_ops); }

constinit const file_operations proc_key_users_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_key_users_open,
    .release = seq_release,
};

int __init key_proc_init(void)
{
    if (!proc_create("key-users", 0, nullptr, &proc_key_users_fops))
        panic("Cannot create /proc/key-users\n");
    return 0;
}

}  // namespace

device_initcall(key_proc_init);
