// Messages the daemon sends on its own: wake pollers, drop cached
// attributes, pages and names when its store changed behind the kernel's
// back, delete names, push data into the page cache and ask for cached
// data back.  Every body is checked for its exact size before any effect.
#include <drelm/fs.h>
#include <drelm/pagemap.h>
#include <drelm/slab.h>
#include <drelm/swap.h>
#include <drelm/highmem.h>

#include "fuse_i.h"

namespace {

// The superblock stays while killsb is held for reading; -ENOENT once the
// filesystem is unmounted.
template <typename Fn>
int with_sb(fuse_conn* fc, Fn fn)
{
    rwsem_read_guard g(&fc->killsb);
    int err = fc->sb ? fn(fc->sb) : -ENOENT;
    return err;
}

int fuse_notify_poll(fuse_conn* fc, unsigned size, fuse_copy_state* cs)
{
    fuse_notify_poll_wakeup_out outarg;
    int err = -EINVAL;
    if (size == sizeof(outarg))
        err = fuse_copy_one(cs, &outarg, sizeof(outarg));
    fuse_copy_finish(cs);
    if (err)
        return err;
    return fuse_notify_poll_wakeup(fc, &outarg);
}

int fuse_notify_inval_inode(fuse_conn* fc, unsigned size, fuse_copy_state* cs)
{
    fuse_notify_inval_inode_out outarg;
    int err = -EINVAL;
    if (size == sizeof(outarg))
        err = fuse_copy_one(cs, &outarg, sizeof(outarg));
    fuse_copy_finish(cs);
    if (err)
        return err;
    return with_sb(fc, [&](super_block* sb) { return fuse_reverse_inval_inode(sb, outarg.ino, outarg.off, outarg.len); });
}

// Reads a record followed by a name of namelen bytes and one more byte;
// shared by NOTIFY_INVAL_ENTRY and NOTIFY_DELETE.
template <typename Out>
int read_named_notify(unsigned size, fuse_copy_state* cs, Out* outarg, char* buf, qstr* name)
{
    if (size < sizeof(*outarg))
        return -EINVAL;
    int err = fuse_copy_one(cs, outarg, sizeof(*outarg));
    if (err)
        return err;
    if (outarg->namelen > FUSE_NAME_MAX)
        return -ENAMETOOLONG;
    if (size != sizeof(*outarg) + outarg->namelen + 1)
        return -EINVAL;
    err = fuse_copy_one(cs, buf, outarg->namelen + 1);
    if (err)
        return err;
    buf[outarg->namelen] = 0;
    name->name = reinterpret_cast<const unsigned char*>(buf);
    name->len = outarg->namelen;
    name->hash = full_name_hash(name->name, name->len);
    return 0;
}

template <typename Out>
int fuse_notify_named(fuse_conn* fc, unsigned size, fuse_copy_state* cs, bool with_child)
{
    Out outarg;
    qstr name;
    char* buf = static_cast<char*>(kzalloc(FUSE_NAME_MAX + 1, GFP_KERNEL));
    if (!buf) {
        fuse_copy_finish(cs);
        return -ENOMEM;
    }
    int err = read_named_notify(size, cs, &outarg, buf, &name);
    fuse_copy_finish(cs);
    if (!err) {
        u64 child = 0;
        if constexpr (requires { outarg.child; })
            child = with_child ? outarg.child : 0;
        err = with_sb(fc, [&](super_block* sb) { return fuse_reverse_inval_entry(sb, outarg.parent, child, &name); });
    }
    kfree(buf);
    return err;
}

int fuse_notify_store(fuse_conn* fc, unsigned size, fuse_copy_state* cs)
{
    fuse_notify_store_out outarg;
    int err = -EINVAL;
    if (size < sizeof(outarg))
        goto out_finish;
    err = fuse_copy_one(cs, &outarg, sizeof(outarg));
    if (err)
        goto out_finish;
    err = -EINVAL;
    if (size - sizeof(outarg) != outarg.size)
        goto out_finish;

    err = with_sb(fc, [&](super_block* sb) -> int {
        // Data beyond what a file can hold would land in a wrapped page index.
        if (outarg.offset > (u64)sb->s_maxbytes || outarg.size > (u64)sb->s_maxbytes - outarg.offset)
            return -EINVAL;
        inode* ino = fuse_ilookup(sb, outarg.nodeid);
        if (!ino)
            return -ENOENT;

        address_space* mapping = ino->i_mapping;
        pgoff_t index = outarg.offset >> PAGE_SHIFT;
        unsigned offset = outarg.offset & ~PAGE_MASK;
        loff_t end = outarg.offset + outarg.size;
        if (end > i_size_read(ino))
            fuse_write_update_size(ino, end);

        int ret = 0;
        unsigned num = outarg.size;
        while (num) {
            page* pg = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
            if (!pg) {
                ret = -ENOMEM;
                break;
            }
            unsigned this_num = min(num, (unsigned)PAGE_SIZE - offset);
            bool was_uptodate = PageUptodate(pg);
            ret = fuse_copy_page(cs, &pg, offset, this_num, 0);
            if (!ret && offset == 0) {
                // A page filled only in part is up to date with zeros after
                // the data.
                if (!was_uptodate && this_num < PAGE_SIZE)
                    zero_user_segment(pg, this_num, PAGE_SIZE);
                SetPageUptodate(pg);
            }
            unlock_page(pg);
            page_cache_release(pg);
            if (ret)
                break;
            num -= this_num;
            offset = 0;
            index++;
        }
        iput(ino);
        return ret;
    });

out_finish:
    fuse_copy_finish(cs);
    return err;
}

void fuse_retrieve_end(fuse_conn*, fuse_req* req) { release_pages(req->pages, req->num_pages, 0); }

int fuse_retrieve(fuse_conn* fc, inode* ino, const fuse_notify_retrieve_out* outarg)
{
    address_space* mapping = ino->i_mapping;
    unsigned offset = outarg->offset & ~PAGE_MASK;
    loff_t file_size = i_size_read(ino);

    unsigned num = outarg->size;
    if (outarg->offset > (u64)file_size)
        num = 0;
    else if (outarg->offset + num > (u64)file_size)
        num = file_size - outarg->offset;

    unsigned num_pages = (num + offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
    num_pages = min(num_pages, FUSE_MAX_PAGES_PER_REQ);

    fuse_req* req = fuse_get_req(fc, num_pages);
    if (IS_ERR(req))
        return PTR_ERR(req);

    req->in.h.opcode = FUSE_NOTIFY_REPLY;
    req->in.h.nodeid = outarg->nodeid;
    req->in.numargs = 2;
    req->in.argpages = 1;
    req->page_descs[0].offset = offset;
    req->end = fuse_retrieve_end;

    pgoff_t index = outarg->offset >> PAGE_SHIFT;
    size_t total_len = 0;
    while (num && req->num_pages < num_pages) {
        page* pg = find_get_page(mapping, index);
        if (!pg)
            break;
        unsigned this_num = min(num, (unsigned)PAGE_SIZE - offset);
        req->pages[req->num_pages] = pg;
        req->page_descs[req->num_pages].offset = offset;
        req->page_descs[req->num_pages].length = this_num;
        req->num_pages++;
        offset = 0;
        num -= this_num;
        total_len += this_num;
        index++;
    }
    req->misc.retrieve_in.offset = outarg->offset;
    req->misc.retrieve_in.size = total_len;
    req->in.args[0].size = sizeof(req->misc.retrieve_in);
    req->in.args[0].value = &req->misc.retrieve_in;
    req->in.args[1].size = total_len;

    // Sent without a reply, under the id the daemon chose.
    req->isreply = 0;
    req->in.h.unique = outarg->notify_unique;
    spin_lock(&fc->lock);
    if (fc->connected) {
        fuse_queue_request(fc, req);
        spin_unlock(&fc->lock);
        return 0;
    }
    spin_unlock(&fc->lock);
    fuse_retrieve_end(fc, req);
    fuse_put_request(fc, req);
    return -ENODEV;
}

int fuse_notify_retrieve(fuse_conn* fc, unsigned size, fuse_copy_state* cs)
{
    fuse_notify_retrieve_out outarg;
    int err = -EINVAL;
    if (size == sizeof(outarg))
        err = fuse_copy_one(cs, &outarg, sizeof(outarg));
    fuse_copy_finish(cs);
    if (err)
        return err;

    return with_sb(fc, [&](super_block* sb) -> int {
        inode* ino = fuse_ilookup(sb, outarg.nodeid);
        if (!ino)
            return -ENOENT;
        int ret = fuse_retrieve(fc, ino, &outarg);
        iput(ino);
        return ret;
    });
}

}  // namespace

extern "C" {

int fuse_notify(fuse_conn* fc, int code, unsigned size, fuse_copy_state* cs)
{
    switch (code) {
    case FUSE_NOTIFY_POLL:
        return fuse_notify_poll(fc, size, cs);
    case FUSE_NOTIFY_INVAL_INODE:
        return fuse_notify_inval_inode(fc, size, cs);
    case FUSE_NOTIFY_INVAL_ENTRY:
        return fuse_notify_named<fuse_notify_inval_entry_out>(fc, size, cs, false);
    case FUSE_NOTIFY_STORE:
        return fuse_notify_store(fc, size, cs);
    case FUSE_NOTIFY_RETRIEVE:
        return fuse_notify_retrieve(fc, size, cs);
    case FUSE_NOTIFY_DELETE:
        return fuse_notify_named<fuse_notify_delete_out>(fc, size, cs, true);
    default:
        fuse_copy_finish(cs);
        return -EINVAL;
    }
}

int fuse_reverse_inval_inode(super_block* sb, u64 nodeid, loff_t offset, loff_t len)
{
    inode* ino = fuse_ilookup(sb, nodeid);
    if (!ino)
        return -ENOENT;

    fuse_invalidate_attr(ino);
    if (offset >= 0) {
        u64 first = (u64)offset >> PAGE_SHIFT;
        u64 last = len <= 0 ? ~0ull : ((u64)offset + (u64)len - 1) >> PAGE_SHIFT;
        // Page indexes are 32-bit: anything past them is not cached.
        if (first <= (pgoff_t)~0ul)
            invalidate_inode_pages2_range(ino->i_mapping, (pgoff_t)first,
                                          last > (pgoff_t)~0ul ? (pgoff_t)~0ul : (pgoff_t)last);
    }
    iput(ino);
    return 0;
}

int fuse_reverse_inval_entry(super_block* sb, u64 parent_nodeid, u64 child_nodeid, qstr* name)
{
    inode* parent = fuse_ilookup(sb, parent_nodeid);
    if (!parent)
        return -ENOENT;

    int err = -ENOTDIR;
    mutex_lock(&parent->i_mutex);
    if (S_ISDIR(parent->i_mode)) {
        err = -ENOENT;
        dentry* dir = d_find_alias(parent);
        dentry* entry = nullptr;
        if (dir) {
            entry = d_lookup(dir, name);
            dput(dir);
        }
        if (entry) {
            fuse_invalidate_attr(parent);
            fuse_invalidate_entry(entry);
            err = 0;
            if (child_nodeid != 0 && entry->d_inode) {
                inode* child = entry->d_inode;
                mutex_lock(&child->i_mutex);
                if (get_node_id(child) != child_nodeid) {
                    err = -ENOENT;
                } else if (d_mountpoint(entry)) {
                    err = -EBUSY;
                } else if (S_ISDIR(child->i_mode)) {
                    shrink_dcache_parent(entry);
                    if (!simple_empty(entry))
                        err = -ENOTEMPTY;
                    else
                        child->i_flags |= S_DEAD;
                }
                if (!err) {
                    dont_mount(entry);
                    clear_nlink(child);
                }
                mutex_unlock(&child->i_mutex);
                if (!err)
                    d_delete(entry);
            }
            dput(entry);
        }
    }
    mutex_unlock(&parent->i_mutex);
    iput(parent);
    return err;
}

}  // extern "C"
