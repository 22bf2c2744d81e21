// The sysctl registry behind /proc/sys: registered tables are merged into
// one tree of directories whose entries are kept sorted by name, and a
// table leaves the tree only once no caller is inside it any longer.
#include <drelm/sysctl.h>
#include <drelm/completion.h>
#include <drelm/cred.h>
#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/namei.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/spinlock.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>

namespace {

constexpr size_t SYSCTL_PATH_MAX = 4096;

// The top directory of the main set: an entry with an empty name.
constinit ctl_table root_table[] = {
    {.procname = "", .mode = S_IFDIR | S_IRUGO | S_IXUGO},
    {},
};

}  // namespace

extern "C" {

// Guards every tree, and the used, count, registration and unregistering
// words of every header.
DEFINE_SPINLOCK(sysctl_lock);

constinit ctl_table_root sysctl_table_root = {
    .default_set = {.dir = {.header = {.table = root_table,
                                       .count = 1,
                                       .nreg = 1,
                                       .table_arg = root_table,
                                       .root = &sysctl_table_root,
                                       .set = &sysctl_table_root.default_set}}},
};

}  // extern "C"

namespace {

ctl_table_set* main_set() { return &sysctl_table_root.default_set; }

// Name order of a directory: bytewise over the shorter length, then the
// shorter name first.
int namecmp(const char* name1, int len1, const char* name2, int len2)
{
    int minlen = len1 < len2 ? len1 : len2;
    int cmp = memcmp(name1, name2, minlen);
    if (cmp == 0)
        cmp = len1 - len2;
    return cmp;
}

ctl_table* node_entry(ctl_node* node, ctl_table_header** phead)
{
    ctl_table_header* head = node->header;
    *phead = head;
    return &head->table[node - head->node];
}

// Called with sysctl_lock held.
ctl_table* find_entry(ctl_table_header** phead, ctl_dir* dir, const char* name, int namelen)
{
    rb_node* node = dir->root.rb_node;

    while (node) {
        ctl_table_header* head;
        ctl_node* ctl_node = container_of(node, struct ctl_node, node);
        ctl_table* entry = node_entry(ctl_node, &head);
        const char* procname = entry->procname;

        int cmp = namecmp(name, namelen, procname, strlen(procname));
        if (cmp < 0) {
            node = node->rb_left;
        } else if (cmp > 0) {
            node = node->rb_right;
        } else {
            *phead = head;
            return entry;
        }
    }
    return nullptr;
}

void sysctl_print_dir(ctl_dir* dir)
{
    if (dir->header.parent)
        sysctl_print_dir(dir->header.parent);
    printk(KERN_CONT "%s/", dir->header.table[0].procname);
}

int insert_entry(ctl_table_header* head, ctl_table* entry)
{
    rb_node* node = &head->node[entry - head->table].node;
    rb_node** p = &head->parent->root.rb_node;
    rb_node* parent = nullptr;
    const char* name = entry->procname;
    int namelen = strlen(name);

    while (*p) {
        ctl_table_header* parent_head;
        parent = *p;
        ctl_table* parent_entry = node_entry(container_of(parent, ctl_node, node), &parent_head);
        const char* parent_name = parent_entry->procname;

        int cmp = namecmp(name, namelen, parent_name, strlen(parent_name));
        if (cmp < 0) {
            p = &(*p)->rb_left;
        } else if (cmp > 0) {
            p = &(*p)->rb_right;
        } else {
            printk(KERN_ERR "sysctl duplicate entry: ");
            sysctl_print_dir(head->parent);
            printk(KERN_CONT "/%s\n", entry->procname);
            return -EEXIST;
        }
    }

    rb_link_node(node, parent, p);
    rb_insert_color(node, &head->parent->root);
    return 0;
}

void erase_entry(ctl_table_header* head, ctl_table* entry)
{
    rb_node* node = &head->node[entry - head->table].node;
    rb_erase(node, &head->parent->root);
}

// Takes the entries before `end` (all of them by default) out of the tree.
void erase_header(ctl_table_header* head, ctl_table* end = nullptr)
{
    // A header that never made it into a directory has nothing to erase.
    if (!head->parent)
        return;
    for (ctl_table* entry = head->table; entry->procname && entry != end; entry++)
        erase_entry(head, entry);
}

void init_header(ctl_table_header* head, ctl_table_root* root, ctl_table_set* set, ctl_node* node,
                 ctl_table* table)
{
    head->table = table;
    head->table_arg = table;
    head->used = 0;
    head->count = 1;
    head->nreg = 1;
    head->unregistering = nullptr;
    head->root = root;
    head->set = set;
    head->parent = nullptr;
    head->node = node;
    if (node) {
        for (ctl_table* entry = table; entry->procname; entry++, node++)
            node->header = head;
    }
}

// Whether a caller may enter the table; called with sysctl_lock held.
bool use_table(ctl_table_header* p)
{
    if (unlikely(p->unregistering))
        return false;
    p->used++;
    return true;
}

void unuse_table(ctl_table_header* p)
{
    if (!--p->used && unlikely(p->unregistering))
        complete(p->unregistering);
}

// Marks the table as going away and waits for the callers inside it.
// Called with sysctl_lock held; may drop it while waiting.
void start_unregistering(ctl_table_header* p)
{
    if (unlikely(p->used)) {
        completion wait;
        init_completion(&wait);
        p->unregistering = &wait;
        spin_unlock(&sysctl_lock);
        wait_for_completion(&wait);
        spin_lock(&sysctl_lock);
    } else {
        // Anything non-null makes the table invisible.
        p->unregistering = ERR_PTR(-EINVAL);
    }
    erase_header(p);
}

void free_head(rcu_head* rcu)
{
    kfree(container_of(rcu, ctl_table_header, rcu));
}

ctl_dir* find_subdir(ctl_dir* dir, const char* name, int namelen)
{
    ctl_table_header* head;
    ctl_table* entry = find_entry(&head, dir, name, namelen);
    if (!entry)
        return static_cast<ctl_dir*>(ERR_PTR(-ENOENT));
    if (!S_ISDIR(entry->mode))
        return static_cast<ctl_dir*>(ERR_PTR(-ENOTDIR));
    return container_of(head, ctl_dir, header);
}

// The directory of the same path as `dir` in another set.
ctl_dir* xlate_dir(ctl_table_set* set, ctl_dir* dir)
{
    if (!dir->header.parent)
        return &set->dir;
    ctl_dir* parent = xlate_dir(set, dir->header.parent);
    if (IS_ERR(parent))
        return parent;
    const char* procname = dir->header.table[0].procname;
    return find_subdir(parent, procname, strlen(procname));
}

void drop_sysctl_table(ctl_table_header* header);

// Drops the holds that this header's entries keep on their counterparts
// in the main set.
void put_links(ctl_table_header* header)
{
    ctl_table_root* root = header->root;
    ctl_dir* parent = header->parent;

    if (header->set == main_set())
        return;
    ctl_dir* core_parent = xlate_dir(main_set(), parent);
    if (IS_ERR(core_parent))
        return;

    for (ctl_table* entry = header->table; entry->procname; entry++) {
        ctl_table_header* link_head;
        const char* name = entry->procname;
        ctl_table* link = find_entry(&link_head, core_parent, name, strlen(name));
        if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
                     (S_ISLNK(link->mode) && link->data == root))) {
            drop_sysctl_table(link_head);
        } else {
            printk(KERN_ERR "sysctl link missing during unregister: ");
            sysctl_print_dir(parent);
            printk(KERN_CONT "/%s\n", name);
        }
    }
}

// Drops one registration hold and, with the last, takes the header out
// and moves up to its directory.  Called with sysctl_lock held.
void drop_sysctl_table(ctl_table_header* header)
{
    ctl_dir* parent = header->parent;

    if (--header->nreg)
        return;

    put_links(header);
    start_unregistering(header);
    if (!--header->count)
        call_rcu(&header->rcu, free_head);

    if (parent)
        drop_sysctl_table(&parent->header);
}

// Whether the main set already has a counterpart for every entry; if so,
// each of them gets a hold.
bool get_links(ctl_dir* dir, ctl_table* table, ctl_table_root* link_root)
{
    ctl_table_header* head;

    for (ctl_table* entry = table; entry->procname; entry++) {
        const char* procname = entry->procname;
        ctl_table* link = find_entry(&head, dir, procname, strlen(procname));
        if (!link)
            return false;
        if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
            continue;
        if (S_ISLNK(link->mode) && link->data == link_root)
            continue;
        return false;
    }

    for (ctl_table* entry = table; entry->procname; entry++) {
        const char* procname = entry->procname;
        find_entry(&head, dir, procname, strlen(procname));
        head->nreg++;
    }
    return true;
}

ctl_table_header* new_links(ctl_dir* dir, ctl_table* table, ctl_table_root* link_root)
{
    int nr_entries = 0;
    size_t name_bytes = 0;

    for (ctl_table* entry = table; entry->procname; entry++) {
        nr_entries++;
        name_bytes += strlen(entry->procname) + 1;
    }

    auto* links = static_cast<ctl_table_header*>(kzalloc(sizeof(ctl_table_header) + sizeof(ctl_node) * nr_entries +
                                                             sizeof(ctl_table) * (nr_entries + 1) + name_bytes,
                                                         GFP_KERNEL));
    if (!links)
        return nullptr;

    auto* node = reinterpret_cast<ctl_node*>(links + 1);
    auto* link_table = reinterpret_cast<ctl_table*>(node + nr_entries);
    auto* link_name = reinterpret_cast<char*>(&link_table[nr_entries + 1]);

    ctl_table* link = link_table;
    for (ctl_table* entry = table; entry->procname; link++, entry++) {
        size_t len = strlen(entry->procname) + 1;
        memcpy(link_name, entry->procname, len);
        link->procname = link_name;
        link->mode = S_IFLNK | S_IRWXUGO;
        link->data = link_root;
        link_name += len;
    }
    init_header(links, dir->header.root, dir->header.set, node, link_table);
    links->nreg = nr_entries;
    return links;
}

// Declared ahead: insert_header and insert_links refer to each other.
int insert_header(ctl_dir* dir, ctl_table_header* header);

// Entries registered in a set other than the main one show up in the
// main set as links resolved per caller.  Called with sysctl_lock held.
int insert_links(ctl_table_header* head)
{
    if (head->set == main_set())
        return 0;

    ctl_dir* core_parent = xlate_dir(main_set(), head->parent);
    if (IS_ERR(core_parent))
        return 0;

    if (get_links(core_parent, head->table, head->root))
        return 0;

    core_parent->header.nreg++;
    spin_unlock(&sysctl_lock);
    ctl_table_header* links = new_links(core_parent, head->table, head->root);
    spin_lock(&sysctl_lock);

    int err = -ENOMEM;
    if (links) {
        err = 0;
        if (get_links(core_parent, head->table, head->root)) {
            kfree(links);
        } else {
            err = insert_header(core_parent, links);
            if (err)
                kfree(links);
        }
    }
    drop_sysctl_table(&core_parent->header);
    return err;
}

int insert_header(ctl_dir* dir, ctl_table_header* header)
{
    int err;

    dir->header.nreg++;
    header->parent = dir;
    err = insert_links(header);
    if (err)
        goto fail_links;
    for (ctl_table* entry = header->table; entry->procname; entry++) {
        err = insert_entry(header, entry);
        if (err) {
            // Only the entries before the refused one are in the tree.
            erase_header(header, entry);
            put_links(header);
            goto fail_links;
        }
    }
    return 0;

fail_links:
    header->parent = nullptr;
    drop_sysctl_table(&dir->header);
    return err;
}

ctl_dir* new_dir(ctl_table_set* set, const char* name, int namelen)
{
    auto* nd = static_cast<ctl_dir*>(
        kzalloc(sizeof(ctl_dir) + sizeof(ctl_node) + sizeof(ctl_table) * 2 + namelen + 1, GFP_KERNEL));
    if (!nd)
        return nullptr;

    auto* node = reinterpret_cast<ctl_node*>(nd + 1);
    auto* table = reinterpret_cast<ctl_table*>(node + 1);
    auto* new_name = reinterpret_cast<char*>(table + 2);
    memcpy(new_name, name, namelen);
    new_name[namelen] = '\0';
    table[0].procname = new_name;
    table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
    init_header(&nd->header, set->dir.header.root, set, node, table);
    return nd;
}

// Finds or makes the subdirectory `name` of `dir` and returns it with a
// registration hold.  The caller's hold on `dir` is dropped either way.
ctl_dir* get_subdir(ctl_dir* dir, const char* name, int namelen)
{
    ctl_table_set* set = dir->header.set;
    ctl_dir* subdir;
    ctl_dir* nd = nullptr;
    int err;

    spin_lock(&sysctl_lock);
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;

    spin_unlock(&sysctl_lock);
    nd = new_dir(set, name, namelen);
    spin_lock(&sysctl_lock);
    subdir = static_cast<ctl_dir*>(ERR_PTR(-ENOMEM));
    if (!nd)
        goto failed;

    // Another registration may have made it while the lock was dropped.
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;

    err = insert_header(dir, &nd->header);
    subdir = static_cast<ctl_dir*>(ERR_PTR(err));
    if (err)
        goto failed;
    subdir = nd;
found:
    subdir->header.nreg++;
failed:
    if (unlikely(IS_ERR(subdir))) {
        printk(KERN_ERR "sysctl could not get directory: ");
        sysctl_print_dir(dir);
        printk(KERN_CONT "/%*.*s %ld\n", namelen, namelen, name, PTR_ERR(subdir));
    }
    drop_sysctl_table(&dir->header);
    if (nd)
        drop_sysctl_table(&nd->header);
    spin_unlock(&sysctl_lock);
    return subdir;
}

bool is_standard_handler(proc_handler* h)
{
    return h == proc_dostring || h == proc_dointvec || h == proc_dointvec_minmax || h == proc_dointvec_jiffies ||
           h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
           h == proc_doulongvec_ms_jiffies_minmax;
}

int sysctl_err(const char* path, ctl_table* table, const char* reason, unsigned mode = 0)
{
    char text[32];
    snprintf(text, sizeof(text), reason, mode);
    printk(KERN_ERR "sysctl table check failed: %s/%s %s\n", path, table->procname, text);
    return -EINVAL;
}

int sysctl_check_table(const char* path, ctl_table* table)
{
    int err = 0;

    for (; table->procname; table++) {
        if (table->child)
            err = sysctl_err(path, table, "Not a file");

        if (is_standard_handler(table->proc_handler)) {
            if (!table->data)
                err = sysctl_err(path, table, "No data");
            if (!table->maxlen)
                err = sysctl_err(path, table, "No maxlen");
        }
        if (!table->proc_handler)
            err = sysctl_err(path, table, "No proc_handler");

        if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode)
            err = sysctl_err(path, table, "bogus .mode 0%o", table->mode);
    }
    return err;
}

// The number of headers a table tree needs: one per table of files.
int count_subheaders(ctl_table* table)
{
    int has_files = 0;
    int nr_subheaders = 0;

    // No table, or an empty one, still takes one header.
    if (!table || !table->procname)
        return 1;

    for (ctl_table* entry = table; entry->procname; entry++) {
        if (entry->child)
            nr_subheaders += count_subheaders(entry->child);
        else
            has_files = 1;
    }
    return nr_subheaders + has_files;
}

// Appends "name/" to the path text; null when it would not fit.
char* append_path(const char* path, char* pos, const char* name)
{
    size_t namelen = strlen(name);
    if ((size_t)(pos - path) + namelen + 2 >= SYSCTL_PATH_MAX)
        return nullptr;
    memcpy(pos, name, namelen);
    pos[namelen] = '/';
    pos[namelen + 1] = '\0';
    return pos + namelen + 1;
}

int register_leaf_sysctl_tables(const char* path, char* pos, ctl_table_header*** subheader, ctl_table_set* set,
                                ctl_table* table)
{
    ctl_table* table_arg = nullptr;
    ctl_table* files;
    int nr_files = 0;
    int nr_dirs = 0;

    for (ctl_table* entry = table; entry->procname; entry++) {
        if (entry->child)
            nr_dirs++;
        else
            nr_files++;
    }

    files = table;
    // Files mixed with directories get a table of their own.
    if (nr_dirs && nr_files) {
        files = static_cast<ctl_table*>(kzalloc(sizeof(ctl_table) * (nr_files + 1), GFP_KERNEL));
        if (!files)
            return -ENOMEM;
        table_arg = files;
        ctl_table* nw = files;
        for (ctl_table* entry = table; entry->procname; entry++) {
            if (entry->child)
                continue;
            *nw++ = *entry;
        }
    }

    // A table that holds only directories needs no header of its own.
    if (nr_files || !nr_dirs) {
        ctl_table_header* header = __register_sysctl_table(set, path, files);
        if (!header) {
            kfree(table_arg);
            return -ENOMEM;
        }
        header->table_arg = table_arg;
        **subheader = header;
        (*subheader)++;
    }

    for (ctl_table* entry = table; entry->procname; entry++) {
        if (!entry->child)
            continue;
        char* child_pos = append_path(path, pos, entry->procname);
        if (!child_pos)
            return -ENAMETOOLONG;
        int err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
        pos[0] = '\0';
        if (err)
            return err;
    }
    return 0;
}

ctl_table_header* __register_sysctl_paths(ctl_table_set* set, const ctl_path* path, ctl_table* table)
{
    ctl_table* table_arg = table;
    int nr_subheaders = count_subheaders(table);
    ctl_table_header* header = nullptr;
    ctl_table_header** subheaders;
    ctl_table_header** subheader;
    char* new_path;
    char* pos;

    pos = new_path = static_cast<char*>(kmalloc(SYSCTL_PATH_MAX, GFP_KERNEL));
    if (!new_path)
        return nullptr;

    pos[0] = '\0';
    for (const ctl_path* component = path; component->procname; component++) {
        pos = append_path(new_path, pos, component->procname);
        if (!pos)
            goto out;
    }
    // A chain of single directories becomes part of the path.
    while (table->procname && table->child && !table[1].procname) {
        pos = append_path(new_path, pos, table->procname);
        if (!pos)
            goto out;
        table = table->child;
    }
    if (nr_subheaders == 1) {
        header = __register_sysctl_table(set, new_path, table);
        if (header)
            header->table_arg = table_arg;
    } else {
        header = static_cast<ctl_table_header*>(
            kzalloc(sizeof(*header) + sizeof(*subheaders) * nr_subheaders, GFP_KERNEL));
        if (!header)
            goto out;

        subheaders = reinterpret_cast<ctl_table_header**>(header + 1);
        subheader = subheaders;
        header->table_arg = table_arg;

        if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table)) {
            while (subheader > subheaders) {
                ctl_table_header* subh = *(--subheader);
                ctl_table* copied = subh->table_arg;
                unregister_sysctl_table(subh);
                kfree(copied);
            }
            kfree(header);
            header = nullptr;
        }
    }
out:
    kfree(new_path);
    return header;
}

}  // namespace

extern "C" {

ctl_table_header* __register_sysctl_table(ctl_table_set* set, const char* path, ctl_table* table)
{
    ctl_table_root* root = set->dir.header.root;
    ctl_dir* dir;
    int nr_entries = 0;

    for (ctl_table* entry = table; entry->procname; entry++)
        nr_entries++;

    auto* header =
        static_cast<ctl_table_header*>(kzalloc(sizeof(ctl_table_header) + sizeof(ctl_node) * nr_entries, GFP_KERNEL));
    if (!header)
        return nullptr;

    init_header(header, root, set, reinterpret_cast<ctl_node*>(header + 1), table);
    if (sysctl_check_table(path, table))
        goto fail;

    spin_lock(&sysctl_lock);
    dir = &set->dir;
    // The hold moves down the path with get_subdir.
    dir->header.nreg++;
    spin_unlock(&sysctl_lock);

    for (const char *name = path, *nextname; name; name = nextname) {
        int namelen;
        nextname = strchr(name, '/');
        if (nextname) {
            namelen = nextname - name;
            nextname++;
        } else {
            namelen = strlen(name);
        }
        if (namelen == 0)
            continue;

        dir = get_subdir(dir, name, namelen);
        if (IS_ERR(dir))
            goto fail;
    }

    spin_lock(&sysctl_lock);
    if (insert_header(dir, header)) {
        drop_sysctl_table(&dir->header);
        spin_unlock(&sysctl_lock);
        goto fail;
    }
    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
    return header;

fail:
    kfree(header);
    dump_stack();
    return nullptr;
}

ctl_table_header* register_sysctl(const char* path, ctl_table* table)
{
    return __register_sysctl_table(main_set(), path, table);
}

ctl_table_header* register_sysctl_paths(const ctl_path* path, ctl_table* table)
{
    return __register_sysctl_paths(main_set(), path, table);
}

ctl_table_header* register_sysctl_table(ctl_table* table)
{
    static const ctl_path null_path[] = {{}};
    return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(ctl_table_header* header)
{
    if (!header)
        return;

    int nr_subheaders = count_subheaders(header->table_arg);
    if (unlikely(nr_subheaders > 1)) {
        auto** subheaders = reinterpret_cast<ctl_table_header**>(header + 1);
        for (int i = nr_subheaders - 1; i >= 0; i--) {
            ctl_table_header* subh = subheaders[i];
            ctl_table* copied = subh->table_arg;
            unregister_sysctl_table(subh);
            kfree(copied);
        }
        kfree(header);
        return;
    }

    spin_lock_guard g(&sysctl_lock);
    drop_sysctl_table(header);
}

void setup_sysctl_set(ctl_table_set* set, ctl_table_root* root, int (*is_seen)(ctl_table_set*))
{
    memset(set, 0, sizeof(*set));
    set->is_seen = is_seen;
    init_header(&set->dir.header, root, set, nullptr, root_table);
}

void retire_sysctl_set(ctl_table_set* set)
{
    WARN_ON(!RB_EMPTY_ROOT(&set->dir.root));
}

void register_sysctl_root(ctl_table_root*) {}

void proc_sys_poll_notify(ctl_table_poll* poll)
{
    if (!poll)
        return;
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

// Grab and finish: every /proc/sys operation is bracketed by them, so
// that unregistration waits for it.
static ctl_table_header* sysctl_head_grab(ctl_table_header* head)
{
    if (!head)
        head = &main_set()->dir.header;
    spin_lock_guard g(&sysctl_lock);
    if (!use_table(head))
        head = static_cast<ctl_table_header*>(ERR_PTR(-ENOENT));
    return head;
}

void sysctl_head_finish(ctl_table_header* head)
{
    if (!head)
        return;
    spin_lock_guard g(&sysctl_lock);
    unuse_table(head);
}

void sysctl_head_get(ctl_table_header* head)
{
    spin_lock_guard g(&sysctl_lock);
    head->count++;
}

void sysctl_head_put(ctl_table_header* head)
{
    spin_lock_guard g(&sysctl_lock);
    if (!--head->count)
        call_rcu(&head->rcu, free_head);
}

// Looks a name up in a directory and enters its table.
ctl_table* sysctl_lookup_entry(ctl_table_header** phead, ctl_dir* dir, const char* name, int namelen)
{
    ctl_table_header* head;

    spin_lock_guard g(&sysctl_lock);
    ctl_table* entry = find_entry(&head, dir, name, namelen);
    if (entry && use_table(head))
        *phead = head;
    else
        entry = nullptr;
    return entry;
}

}  // extern "C"

// The /proc/sys filesystem over the tree.
extern "C" const inode_operations proc_sys_inode_operations;
extern "C" const file_operations proc_sys_file_operations;
extern "C" const inode_operations proc_sys_dir_operations;
extern "C" const file_operations proc_sys_dir_file_operations;
extern "C" const dentry_operations proc_sys_dentry_operations;

namespace {

ctl_table_header* grab_header(inode* i)
{
    return sysctl_head_grab(PROC_I(i)->sysctl);
}

// Whether the caller's effective ids grant `op` under `mode`: root is
// tested against the owner bits, group 0 against the group bits.
int test_perm(int mode, int op)
{
    if (current_euid() == 0)
        mode >>= 6;
    else if (in_egroup_p(0))
        mode >>= 3;
    if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
        return 0;
    return -EACCES;
}

int sysctl_perm(ctl_table_header* head, ctl_table* table, int op)
{
    ctl_table_root* root = head->root;
    int mode = root->permissions ? root->permissions(head, table) : table->mode;
    return test_perm(mode, op);
}

// Replaces a link entry by its target in the caller's set; the link's
// header is left and the target's entered.
int sysctl_follow_link(ctl_table_header** phead, ctl_table** pentry)
{
    ctl_table_header* head = *phead;
    ctl_table* entry = *pentry;
    auto* root = static_cast<ctl_table_root*>(entry->data);
    ctl_table_set* set = root->lookup ? root->lookup(root, current->ns_set) : &root->default_set;
    int ret;

    spin_lock_guard g(&sysctl_lock);
    ctl_dir* dir = xlate_dir(set, head->parent);
    if (IS_ERR(dir)) {
        ret = PTR_ERR(dir);
    } else {
        ctl_table_header* target = nullptr;
        ctl_table* found = find_entry(&target, dir, entry->procname, strlen(entry->procname));
        ret = -ENOENT;
        if (found && use_table(target)) {
            unuse_table(head);
            *phead = target;
            *pentry = found;
            ret = 0;
        }
    }
    return ret;
}

inode* proc_sys_make_inode(super_block* sb, ctl_table_header* head, ctl_table* table)
{
    inode* i = new_inode(sb);
    if (!i)
        return nullptr;
    i->i_ino = get_next_ino();
    sysctl_head_get(head);
    proc_inode* ei = PROC_I(i);
    ei->sysctl = head;
    ei->sysctl_entry = table;
    i->i_mtime = i->i_atime = i->i_ctime = current_kernel_time();
    i->i_mode = table->mode;
    if (S_ISDIR(table->mode)) {
        i->i_op = &proc_sys_dir_operations;
        i->i_fop = &proc_sys_dir_file_operations;
    } else {
        i->i_mode |= S_IFREG;
        i->i_op = &proc_sys_inode_operations;
        i->i_fop = &proc_sys_file_operations;
    }
    return i;
}

dentry* proc_sys_lookup(inode* dir, dentry* d, unsigned int)
{
    ctl_table_header* head = grab_header(dir);
    if (IS_ERR(head))
        return ERR_CAST(head);
    ctl_dir* cdir = container_of(head, ctl_dir, header);
    dentry* err = static_cast<dentry*>(ERR_PTR(-ENOENT));
    ctl_table_header* h = nullptr;
    ctl_table* p = sysctl_lookup_entry(&h, cdir, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
    if (p) {
        int ret = S_ISLNK(p->mode) ? sysctl_follow_link(&h, &p) : 0;
        if (ret) {
            err = static_cast<dentry*>(ERR_PTR(ret));
        } else {
            inode* i = proc_sys_make_inode(dir->i_sb, h, p);
            if (!i) {
                err = static_cast<dentry*>(ERR_PTR(-ENOMEM));
            } else {
                err = nullptr;
                d_set_d_op(d, &proc_sys_dentry_operations);
                d_add(d, i);
            }
        }
        sysctl_head_finish(h);
    }
    sysctl_head_finish(head);
    return err;
}

ssize_t proc_sys_call_handler(file* f, char* buf, size_t count, loff_t* ppos, int write)
{
    inode* i = file_inode(f);
    ctl_table_header* head = grab_header(i);
    if (IS_ERR(head))
        return PTR_ERR(head);
    ctl_table* table = PROC_I(i)->sysctl_entry;
    ssize_t error = -EPERM;
    if (!sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ)) {
        error = -EINVAL;
        if (table->proc_handler) {
            size_t res = count;
            error = table->proc_handler(table, write, buf, &res, ppos);
            if (!error)
                error = res;
        }
    }
    sysctl_head_finish(head);
    return error;
}

ssize_t proc_sys_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    return proc_sys_call_handler(f, buf, count, ppos, 0);
}

ssize_t proc_sys_write(file* f, const char* buf, size_t count, loff_t* ppos)
{
    return proc_sys_call_handler(f, const_cast<char*>(buf), count, ppos, 1);
}

int proc_sys_open(inode* i, file* f)
{
    ctl_table_header* head = grab_header(i);
    if (IS_ERR(head))
        return PTR_ERR(head);
    ctl_table* table = PROC_I(i)->sysctl_entry;
    // The event count seen at open tells poll whether a change is news.
    if (table->poll)
        f->f_private = reinterpret_cast<void*>(static_cast<unsigned long>(atomic_read(&table->poll->event)));
    sysctl_head_finish(head);
    return 0;
}

unsigned int proc_sys_poll(file* f, poll_table* wait)
{
    inode* i = file_inode(f);
    ctl_table_header* head = grab_header(i);
    if (IS_ERR(head))
        return POLLERR | POLLHUP;
    ctl_table* table = PROC_I(i)->sysctl_entry;
    unsigned int ret = POLLIN | POLLOUT | POLLRDNORM;
    if (table->proc_handler && table->poll) {
        poll_wait(f, &table->poll->wait, wait);
        unsigned long event = atomic_read(&table->poll->event);
        if (reinterpret_cast<unsigned long>(f->f_private) != event) {
            f->f_private = reinterpret_cast<void*>(event);
            ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
        }
    }
    sysctl_head_finish(head);
    return ret;
}

// Emits one entry, making its dentry and inode if the cache lacks them.
// Non-zero ends the listing.
int proc_sys_fill_cache(file* f, void* ctx, filldir_t filldir, ctl_table_header* head, ctl_table* table)
{
    dentry* dir = f->f_path.dentry;
    qstr qname;
    qname.name = reinterpret_cast<const unsigned char*>(table->procname);
    qname.len = strlen(table->procname);
    qname.hash = full_name_hash(qname.name, qname.len);

    dentry* child = d_lookup(dir, &qname);
    if (!child) {
        child = d_alloc(dir, &qname);
        if (!child)
            return -ENOMEM;
        inode* i = proc_sys_make_inode(dir->d_sb, head, table);
        if (!i) {
            dput(child);
            return -ENOMEM;
        }
        d_set_d_op(child, &proc_sys_dentry_operations);
        d_add(child, i);
    }
    inode* i = child->d_inode;
    ino_t ino = i ? i->i_ino : 1;
    unsigned type = i ? i->i_mode >> 12 : DT_UNKNOWN;
    dput(child);
    return !!filldir(ctx, table->procname, qname.len, f->f_pos, ino, type);
}

int proc_sys_link_fill_cache(file* f, void* ctx, filldir_t filldir, ctl_table_header* head, ctl_table* table)
{
    head = sysctl_head_grab(head);
    if (IS_ERR(head))
        return 0;
    int err = 0;
    // A link that cannot be followed is left out of the listing.
    if (!sysctl_follow_link(&head, &table))
        err = proc_sys_fill_cache(f, ctx, filldir, head, table);
    sysctl_head_finish(head);
    return err;
}

int scan(ctl_table_header* head, ctl_table* table, loff_t* pos, file* f, void* ctx, filldir_t filldir)
{
    if ((*pos)++ < f->f_pos)
        return 0;
    int res = S_ISLNK(table->mode) ? proc_sys_link_fill_cache(f, ctx, filldir, head, table)
                                   : proc_sys_fill_cache(f, ctx, filldir, head, table);
    if (res == 0)
        f->f_pos = *pos;
    return res;
}

// The first entry from `node` on whose table is live, entered.
ctl_node* first_usable_entry(rb_node* node)
{
    for (; node; node = rb_next(node)) {
        ctl_node* cnode = rb_entry(node, ctl_node, node);
        if (use_table(cnode->header))
            return cnode;
    }
    return nullptr;
}

void set_entry(ctl_node* cnode, ctl_table_header** phead, ctl_table** pentry)
{
    *phead = cnode ? cnode->header : nullptr;
    *pentry = cnode ? &cnode->header->table[cnode - cnode->header->node] : nullptr;
}

void first_entry(ctl_dir* dir, ctl_table_header** phead, ctl_table** pentry)
{
    spin_lock(&sysctl_lock);
    ctl_node* cnode = first_usable_entry(rb_first(&dir->root));
    spin_unlock(&sysctl_lock);
    set_entry(cnode, phead, pentry);
}

void next_entry(ctl_table_header** phead, ctl_table** pentry)
{
    ctl_table_header* head = *phead;
    ctl_node* cnode = &head->node[*pentry - head->table];

    spin_lock(&sysctl_lock);
    unuse_table(head);
    cnode = first_usable_entry(rb_next(&cnode->node));
    spin_unlock(&sysctl_lock);
    set_entry(cnode, phead, pentry);
}

int proc_sys_readdir(file* f, void* ctx, filldir_t filldir)
{
    dentry* d = f->f_path.dentry;
    inode* i = d->d_inode;
    ctl_table_header* head = grab_header(i);
    if (IS_ERR(head))
        return PTR_ERR(head);
    ctl_dir* cdir = container_of(head, ctl_dir, header);

    if (f->f_pos == 0) {
        if (filldir(ctx, ".", 1, f->f_pos, i->i_ino, DT_DIR) < 0)
            goto out;
        f->f_pos++;
    }
    if (f->f_pos == 1) {
        if (filldir(ctx, "..", 2, f->f_pos, d->d_parent->d_inode->i_ino, DT_DIR) < 0)
            goto out;
        f->f_pos++;
    }
    {
        loff_t pos = 2;
        ctl_table_header* h;
        ctl_table* entry;
        for (first_entry(cdir, &h, &entry); h; next_entry(&h, &entry)) {
            if (scan(h, entry, &pos, f, ctx, filldir)) {
                sysctl_head_finish(h);
                break;
            }
        }
    }
    sysctl_head_finish(head);
    return 1;
out:
    sysctl_head_finish(head);
    return 0;
}

int proc_sys_permission(inode* i, int mask)
{
    // Files are never executable, whatever their mode.
    if ((mask & MAY_EXEC) && S_ISREG(i->i_mode))
        return -EACCES;
    ctl_table_header* head = grab_header(i);
    if (IS_ERR(head))
        return PTR_ERR(head);
    ctl_table* table = PROC_I(i)->sysctl_entry;
    int error;
    if (!table)
        error = (mask & MAY_WRITE) ? -EACCES : 0;
    else
        error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);
    sysctl_head_finish(head);
    return error;
}

int proc_sys_setattr(dentry* d, iattr* attr)
{
    inode* i = d->d_inode;
    if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
        return -EPERM;
    int error = inode_change_ok(i, attr);
    if (error)
        return error;
    setattr_copy(i, attr);
    mark_inode_dirty(i);
    return 0;
}

int proc_sys_getattr(vfsmount*, dentry* d, stat_result* st)
{
    inode* i = d->d_inode;
    ctl_table_header* head = grab_header(i);
    if (IS_ERR(head))
        return PTR_ERR(head);
    generic_fillattr(i, st);
    ctl_table* table = PROC_I(i)->sysctl_entry;
    if (table)
        st->sr_mode = (st->sr_mode & S_IFMT) | (table->mode & ~S_IFMT);
    sysctl_head_finish(head);
    return 0;
}

int proc_sys_revalidate(dentry* d, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    inode* i = d->d_inode;
    return i && !PROC_I(i)->sysctl->unregistering;
}

int proc_sys_delete(const dentry* d)
{
    inode* i = d->d_inode;
    return i && PROC_I(i)->sysctl->unregistering;
}

bool sysctl_is_seen(ctl_table_header* p)
{
    ctl_table_set* set = p->set;
    bool res;
    spin_lock_guard g(&sysctl_lock);
    if (p->unregistering)
        res = false;
    else if (!set->is_seen)
        res = true;
    else
        res = set->is_seen(set);
    return res;
}

// Zero is a match.
int proc_sys_compare(const dentry*, const inode*, const dentry*, const inode* i, unsigned int len,
                     const char* str, const qstr* name)
{
    if (name->len != len || memcmp(name->name, str, len))
        return 1;
    if (!i)
        return 1;
    ctl_table_header* head = PROC_I(i)->sysctl;
    return !head || !sysctl_is_seen(head);
}

}  // namespace

extern "C" {

const file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read = proc_sys_read,
    .write = proc_sys_write,
    .poll = proc_sys_poll,
    .open = proc_sys_open,
};

const file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = proc_sys_readdir,
};

const inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

const inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

const dentry_operations proc_sys_dentry_operations = {
    .d_revalidate = proc_sys_revalidate,
    .d_compare = proc_sys_compare,
    .d_delete = proc_sys_delete,
};

int __init proc_sys_init(void)
{
    proc_dir_entry* proc_sys_root = proc_mkdir("sys", nullptr);
    if (proc_sys_root) {
        proc_sys_root->proc_iops = &proc_sys_dir_operations;
        proc_sys_root->proc_fops = &proc_sys_dir_file_operations;
        proc_sys_root->nlink = 0;
    }
    return sysctl_init();
}

}  // extern "C"
