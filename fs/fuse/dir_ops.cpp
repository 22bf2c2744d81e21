// Changes to FUSE directories (create with atomic open, MKNOD, MKDIR,
// SYMLINK, LINK, UNLINK, RMDIR, RENAME), reading symbolic links, reading
// directories with READDIR or READDIRPLUS (which also fills the name and
// inode caches), the operations of an open directory, and the extended
// attributes.
#include <drelm/fs.h>
#include <drelm/namei.h>
#include <drelm/fs_struct.h>
#include <drelm/gfp.h>
#include <drelm/kdev_t.h>
#include <drelm/pagemap.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/xattr.h>

#include "fuse_i.h"

namespace {

// 0 stands for "no node", and the root already has its place; neither can be the node of a newly
// made name.
bool invalid_nodeid(u64 nodeid) { return !nodeid || nodeid == FUSE_ROOT_ID; }

// Stores a pointer to the dentry's own name, which must not change until the request is done. The
// size includes the terminating NUL.
void set_name_arg(fuse_in_arg* arg, const dentry* entry)
{
    arg->size = entry->d_name.len + 1;
    arg->value = entry->d_name.name;
}

// Sends a request that creates a name and binds the reply's inode to the
// dentry; shared by MKNOD, MKDIR, SYMLINK and LINK.
int create_new_entry(fuse_conn* fc, fuse_req* req, inode* dir, dentry* entry, umode_t mode)
{
    // The caller has set the opcode and the input arguments; the parent's node id and the reply
    // are filled in here. The request is given up on success and failure alike, so callers must
    // not put it again.
    fuse_forget_holder forget(fuse_alloc_forget());
    if (!forget.link) {
        fuse_put_request(fc, req);
        return -ENOMEM;
    }

    fuse_entry_out outarg;
    memset(&outarg, 0, sizeof(outarg));
    req->in.h.nodeid = get_node_id(dir);
    req->out.numargs = 1;
    req->out.args[0].size = fc->minor < 9 ? FUSE_COMPAT_ENTRY_OUT_SIZE : sizeof(outarg);
    req->out.args[0].value = &outarg;
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    if (err)
        return err;

    // mode serves for its type bits alone. If the daemon was asked for a directory and reports a
    // regular file, the name is not bound.
    if (invalid_nodeid(outarg.nodeid) || ((outarg.attr.mode ^ mode) & S_IFMT))
        return -EIO;

    inode* ino =
        fuse_iget(dir->i_sb, outarg.nodeid, outarg.generation, &outarg.attr, entry_attr_timeout(&outarg), 0);
    if (!ino) {
        // The daemon counted a lookup for the new node, but no inode is there to hold it.
        fuse_queue_forget(fc, forget.release(), outarg.nodeid, 1);
        return -ENOMEM;
    }

    if (S_ISDIR(ino->i_mode)) {
        // Held from the alias test to d_instantiate, so that fuse_lookup cannot attach the same
        // directory at another place in between.
        mutex_guard g(&fc->inst_mutex);
        dentry* alias = d_find_alias(ino);
        if (alias) {
            // The new directory moved elsewhere since MKDIR.
            dput(alias);
            iput(ino);
            return -EBUSY;
        }
        d_instantiate(entry, ino);
    } else {
        d_instantiate(entry, ino);
    }

    fuse_change_entry_timeout(entry, &outarg);
    // The new name changed the parent's times and perhaps its size, so its attributes are fetched
    // again when next needed.
    fuse_invalidate_attr(dir);
    return 0;
}

// Creates and opens a file with one request. An -ENOSYS from the daemon is passed up, and
// fuse_atomic_open then falls back on MKNOD. From its allocation on, ff must end in one of three
// ways: freed, released to the daemon, or stored in the file.
int fuse_create_open(inode* dir, dentry* entry, file* f, unsigned flags, umode_t mode, int* opened)
{
    fuse_conn* fc = get_fuse_conn(dir);

    // What CREATE makes is a regular file.
    if ((mode & S_IFMT) != S_IFREG)
        return -EINVAL;

    fuse_forget_holder forget(fuse_alloc_forget());
    if (!forget.link)
        return -ENOMEM;

    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    fuse_file* ff = fuse_file_alloc(fc);
    if (!ff) {
        fuse_put_request(fc, req);
        return -ENOMEM;
    }

    // The umask is applied here unless the daemon has asked to do it: 0666 under umask 022 becomes
    // 0644. The umask is sent along in either case. mode is a local copy, so the MKNOD fallback
    // starts from the original value.
    if (!fc->dont_mask)
        mode &= ~current_umask();

    flags &= ~O_NOCTTY;
    fuse_create_in inarg;
    fuse_open_out outopen;
    fuse_entry_out outentry;
    memset(&inarg, 0, sizeof(inarg));
    memset(&outentry, 0, sizeof(outentry));
    memset(&outopen, 0, sizeof(outopen));
    inarg.flags = flags;
    inarg.mode = mode;
    inarg.umask = current_umask();
    req->in.h.opcode = FUSE_CREATE;
    req->in.h.nodeid = get_node_id(dir);
    req->in.numargs = 2;
    // Before minor 12 the daemon expects the shorter argument of an open, so just that much of
    // inarg is sent.
    req->in.args[0].size = fc->minor < 12 ? sizeof(fuse_open_in) : sizeof(inarg);
    req->in.args[0].value = &inarg;
    set_name_arg(&req->in.args[1], entry);
    req->out.numargs = 2;
    req->out.args[0].size = fc->minor < 9 ? FUSE_COMPAT_ENTRY_OUT_SIZE : sizeof(outentry);
    req->out.args[0].value = &outentry;
    req->out.args[1].size = sizeof(outopen);
    req->out.args[1].value = &outopen;
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    if (!err && (!S_ISREG(outentry.attr.mode) || invalid_nodeid(outentry.nodeid)))
        err = -EIO;
    if (err) {
        fuse_file_free(ff);
        return err;
    }

    // Set before anything below can fail, because fuse_sync_release needs the handle to tell the
    // daemon which open to end.
    ff->fh = outopen.fh;
    ff->nodeid = outentry.nodeid;
    ff->open_flags = outopen.open_flags;
    inode* ino = fuse_iget(dir->i_sb, outentry.nodeid, outentry.generation, &outentry.attr,
                           entry_attr_timeout(&outentry), 0);
    if (!ino) {
        // The daemon already holds an open file that nobody here can use. It is released and the
        // lookup given back; the flags that asked for creation are not repeated in the release.
        flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
        fuse_sync_release(ff, flags);
        fuse_queue_forget(fc, forget.release(), outentry.nodeid, 1);
        return -ENOMEM;
    }
    d_instantiate(entry, ino);
    fuse_change_entry_timeout(entry, &outentry);
    fuse_invalidate_attr(dir);
    // On failure just the open is undone. The file has been created, and its dentry stays bound to
    // the inode.
    err = finish_open(f, entry, generic_file_open, opened);
    if (err) {
        fuse_sync_release(ff, flags);
    } else {
        f->f_private = fuse_file_get(ff);
        fuse_finish_open(ino, f);
    }
    return err;
}

// Returns a page with the NUL-terminated target, or an error pointer. The page belongs to the
// caller; fuse_put_link frees it in the end.
void* read_link(dentry* d)
{
    inode* ino = d->d_inode;
    fuse_conn* fc = get_fuse_conn(ino);
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return req;

    char* link = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!link) {
        link = static_cast<char*>(ERR_PTR(-ENOMEM));
    } else {
        req->in.h.opcode = FUSE_READLINK;
        req->in.h.nodeid = get_node_id(ino);
        req->out.argvar = 1;
        req->out.numargs = 1;
        // One byte is kept back for the terminator. With a 4096-byte page the target may have 4095
        // bytes, and the NUL then lands at index 4095, the last one.
        req->out.args[0].size = PAGE_SIZE - 1;
        req->out.args[0].value = link;
        fuse_request_send(fc, req);
        if (req->out.h.error) {
            free_page((unsigned long)link);
            link = static_cast<char*>(ERR_PTR(req->out.h.error));
        } else {
            // With argvar set, the size has been replaced by the length actually received. It has
            // to be read before the request is put.
            link[req->out.args[0].size] = '\0';
        }
    }
    fuse_put_request(fc, req);
    // The access time changed.
    fuse_invalidate_attr(ino);
    return link;
}

// Chooses the kind of read. In automatic mode the first read, at position 0, uses READDIRPLUS.
// Later ones do so if a lookup has left its hint since, and the test uses the hint up.
bool fuse_use_readdirplus(inode* dir, file* f)
{
    fuse_conn* fc = get_fuse_conn(dir);
    fuse_inode* fi = get_fuse_inode(dir);
    if (!fc->do_readdirplus)
        return false;
    if (!fc->readdirplus_auto)
        return true;
    if (test_and_clear_bit(FUSE_I_ADVISE_RDPLUS, &fi->state))
        return true;
    return f->f_pos == 0;
}

// Hands the records to filldir. f_pos moves past a record once it has been accepted, so after a
// refusal the next call starts with the refused one. Stopping early is no error and returns 0.
int parse_dirfile(const char* buf, size_t nbytes, file* f, void* dstbuf, filldir_t filldir)
{
    while (nbytes >= FUSE_NAME_OFFSET) {
        const fuse_dirent* dirent = reinterpret_cast<const fuse_dirent*>(buf);
        if (!dirent->namelen || dirent->namelen > FUSE_NAME_MAX)
            return -EIO;
        size_t reclen = fuse_dirent_size(dirent->namelen);
        // A record cut off at the end of the buffer is left alone; f_pos still points before it,
        // so the next READDIR can bring it whole.
        if (reclen > nbytes)
            break;
        if (filldir(dstbuf, dirent->name, dirent->namelen, f->f_pos, dirent->ino, dirent->type))
            break;
        buf += reclen;
        nbytes -= reclen;
        f->f_pos = dirent->off;
    }
    return 0;
}

// Enters one READDIRPLUS record into the name and inode caches.
int fuse_direntplus_link(file* f, const fuse_direntplus* direntplus, u64 attr_version)
{
    fuse_entry_out o = direntplus->entry_out;
    const fuse_dirent* dirent = &direntplus->dirent;
    dentry* parent = f->f_path.dentry;
    inode* dir = parent->d_inode;
    fuse_conn* fc = get_fuse_conn(dir);
    qstr name = QSTR_INIT(dirent->name, dirent->namelen);

    // Node id 0 offers nothing for this name.
    if (!o.nodeid)
        return 0;
    // "." has length 1 and ".." length 2 with a second dot. They are the directory itself and its
    // parent and get no dentries, while a name such as ".a" goes on.
    if (name.name[0] == '.' && (name.len == 1 || (name.len == 2 && name.name[1] == '.')))
        return 0;
    if (!fuse_valid_type(o.attr.mode) || invalid_nodeid(o.nodeid))
        return -EIO;

    // d_lookup searches by hash, and QSTR_INIT has set just the name and its length.
    name.hash = full_name_hash(name.name, name.len);
    dentry* entry = d_lookup(parent, &name);
    inode* ino;
    // The name is cached with this very node. The record still counts as a lookup at the daemon,
    // so nlookup rises as it does in fuse_dentry_revalidate.
    if (entry && entry->d_inode && get_node_id(entry->d_inode) == o.nodeid) {
        ino = entry->d_inode;
        spin_lock(&fc->lock);
        get_fuse_inode(ino)->nlookup++;
        spin_unlock(&fc->lock);
    } else {
        if (entry) {
            // The name now belongs to another node, and the old dentry has to go first. If it is
            // in use, the record is not entered and the cache stays as it was.
            if (entry->d_inode && d_invalidate(entry)) {
                dput(entry);
                return -EBUSY;
            }
            dput(entry);
        }
        entry = d_alloc(parent, &name);
        if (!entry)
            return -ENOMEM;
        ino = fuse_iget(dir->i_sb, o.nodeid, o.generation, &o.attr, entry_attr_timeout(&o), attr_version);
        if (!ino) {
            dput(entry);
            return -ENOMEM;
        }
        dentry* alias = d_materialise_unique(entry, ino);
        if (IS_ERR(alias)) {
            dput(entry);
            return PTR_ERR(alias);
        }
        // The inode already had a dentry that now takes this name. Switching entry to it puts the
        // new expiry on the right dentry, and the final dput drops the alias's reference.
        if (alias) {
            dput(entry);
            entry = alias;
        }
    }
    // Reached for a cached name and a new one alike, so a directory read also renews the
    // attributes of names already known.
    fuse_change_attributes(ino, &o.attr, entry_attr_timeout(&o), attr_version);
    fuse_change_entry_timeout(entry, &o);
    dput(entry);
    return 0;
}

// Unlike parse_dirfile it goes through the whole buffer after a refusal. If filldir takes 4 of 10
// records, f_pos stays at the offset given by the fourth. Records 5 to 10 are still linked now,
// and the next read delivers them to the caller.
int parse_dirplusfile(const char* buf, size_t nbytes, file* f, void* dstbuf, filldir_t filldir, u64 attr_version)
{
    bool over = false;
    while (nbytes >= FUSE_NAME_OFFSET_DIRENTPLUS) {
        const fuse_direntplus* direntplus = reinterpret_cast<const fuse_direntplus*>(buf);
        const fuse_dirent* dirent = &direntplus->dirent;
        if (!dirent->namelen || dirent->namelen > FUSE_NAME_MAX)
            return -EIO;
        size_t reclen = fuse_direntplus_size(dirent->namelen);
        if (reclen > nbytes)
            break;

        // Records the caller has no room for are still linked: the daemon
        // counted a lookup for each.
        if (!over) {
            over = filldir(dstbuf, dirent->name, dirent->namelen, f->f_pos, dirent->ino, dirent->type) != 0;
            if (!over)
                f->f_pos = dirent->off;
        }
        buf += reclen;
        nbytes -= reclen;

        if (fuse_direntplus_link(f, direntplus, attr_version))
            fuse_force_forget(f, direntplus->entry_out.nodeid);
    }
    return 0;
}

// Reads one page of records per call. At the end of the directory the reply is empty, so neither
// parser enters its loop, f_pos stays and 0 is returned.
int fuse_readdir(file* f, void* dstbuf, filldir_t filldir)
{
    inode* ino = file_inode(f);
    fuse_conn* fc = get_fuse_conn(ino);
    if (is_bad_inode(ino))
        return -EIO;

    fuse_req* req = fuse_get_req(fc, 1);
    if (IS_ERR(req))
        return PTR_ERR(req);
    page* pg = alloc_page(GFP_KERNEL);
    if (!pg) {
        fuse_put_request(fc, req);
        return -ENOMEM;
    }

    // Asked once and kept: the call may use up the hint, and the reply must be parsed in the
    // format that was requested.
    bool plus = fuse_use_readdirplus(ino, f);
    u64 attr_version = 0;
    req->out.argpages = 1;
    req->num_pages = 1;
    req->pages[0] = pg;
    req->page_descs[0].length = PAGE_SIZE;
    if (plus) {
        // Just READDIRPLUS brings attributes, so this is the case that needs the version from
        // before the request.
        attr_version = fuse_get_attr_version(fc);
        fuse_read_fill(req, f, f->f_pos, PAGE_SIZE, FUSE_READDIRPLUS);
    } else {
        fuse_read_fill(req, f, f->f_pos, PAGE_SIZE, FUSE_READDIR);
    }
    fuse_request_send(fc, req);
    // Length and error live in the request and are read before it is put. The page is ours and can
    // be parsed afterwards, until __free_page.
    size_t nbytes = req->out.args[0].size;
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    if (!err) {
        const char* buf = static_cast<const char*>(page_address(pg));
        if (plus)
            err = parse_dirplusfile(buf, nbytes, f, dstbuf, filldir, attr_version);
        else
            err = parse_dirfile(buf, nbytes, f, dstbuf, filldir);
    }
    __free_page(pg);
    // Reading changes the directory's access time, so its cached attributes are given up, even if
    // the read failed.
    fuse_invalidate_attr(ino);
    return err;
}

int fuse_dir_open(inode* i, file* f) { return fuse_open_common(i, f, true); }

int fuse_dir_release(inode*, file* f)
{
    fuse_release_common(f, FUSE_RELEASEDIR);
    return 0;
}

int fuse_dir_fsync(file* f, loff_t start, loff_t end, int datasync)
{
    return fuse_fsync_common(f, start, end, datasync, 1);
}

long fuse_dir_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    // Directory ioctls came with minor 18.
    if (get_fuse_conn(file_inode(f))->minor < 18)
        return -ENOTTY;
    return fuse_ioctl_common(f, cmd, arg, FUSE_IOCTL_DIR);
}

// The entry for callers with a different word size than the kernel; the extra flag tells the
// common code so. The limit on the minor version is the same as above.
long fuse_dir_compat_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    if (get_fuse_conn(file_inode(f))->minor < 18)
        return -ENOTTY;
    return fuse_ioctl_common(f, cmd, arg, FUSE_IOCTL_COMPAT | FUSE_IOCTL_DIR);
}

// GETXATTR and LISTXATTR: with a buffer the reply is the data, without one
// it is the size needed.
ssize_t xattr_read(inode* ino, int opcode, const char* name, void* value, size_t size)
{
    fuse_conn* fc = get_fuse_conn(ino);
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    fuse_getxattr_in inarg;
    fuse_getxattr_out outarg;
    memset(&inarg, 0, sizeof(inarg));
    memset(&outarg, 0, sizeof(outarg));
    inarg.size = size;
    req->in.h.opcode = opcode;
    req->in.h.nodeid = get_node_id(ino);
    // LISTXATTR passes no name and so sends one argument instead of two.
    req->in.numargs = name ? 2 : 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    if (name) {
        req->in.args[1].size = strlen(name) + 1;
        req->in.args[1].value = name;
    }
    req->out.numargs = 1;
    // A size of 0 is a question. If the data takes 37 bytes, the reply structure says 37 and that
    // is returned. With a buffer of 64 the data itself arrives, and argvar makes the received
    // length, again 37, the result.
    if (size) {
        req->out.argvar = 1;
        req->out.args[0].size = size;
        req->out.args[0].value = value;
    } else {
        req->out.args[0].size = sizeof(outarg);
        req->out.args[0].value = &outarg;
    }
    fuse_request_send(fc, req);
    // -ENOSYS is returned as it is; fuse_getxattr and fuse_listxattr turn it into -EOPNOTSUPP and
    // remember it.
    ssize_t ret = req->out.h.error;
    if (!ret) {
        ret = size ? (ssize_t)req->out.args[0].size : (ssize_t)outarg.size;
        // No attribute or list is larger; a bigger claim would read back as
        // a negative number.
        if (!size && outarg.size > XATTR_SIZE_MAX)
            ret = -E2BIG;
    }
    fuse_put_request(fc, req);
    return ret;
}

}  // namespace

extern "C" {

// Entries are read through fuse_readdir. A plain read() on a directory ends in generic_read_dir,
// which refuses it.
const file_operations fuse_dir_operations = {
    .owner = nullptr,
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .write = nullptr,
    .aio_read = nullptr,
    .aio_write = nullptr,
    .readdir = fuse_readdir,
    .poll = nullptr,
    .unlocked_ioctl = fuse_dir_ioctl,
    .compat_ioctl = fuse_dir_compat_ioctl,
    .mmap = nullptr,
    .open = fuse_dir_open,
    .flush = nullptr,
    .release = fuse_dir_release,
    .fsync = fuse_dir_fsync,
    .aio_fsync = nullptr,
    .fasync = nullptr,
    .lock = nullptr,
    .sendpage = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = nullptr,
    .splice_write = nullptr,
    .splice_read = nullptr,
    .setlease = nullptr,
    .fallocate = nullptr,
    .show_fdinfo = nullptr,
};

// The node id is left out here because create_new_entry sets it from dir. That function also
// compares the type in mode with the type the daemon reports.
int fuse_mknod(inode* dir, dentry* entry, umode_t mode, dev_t rdev)
{
    fuse_conn* fc = get_fuse_conn(dir);
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    if (!fc->dont_mask)
        mode &= ~current_umask();

    fuse_mknod_in inarg;
    memset(&inarg, 0, sizeof(inarg));
    inarg.mode = mode;
    inarg.rdev = new_encode_dev(rdev);
    inarg.umask = current_umask();
    req->in.h.opcode = FUSE_MKNOD;
    req->in.numargs = 2;
    // Daemons before minor 12 know a shorter argument, so the size is cut for them.
    req->in.args[0].size = fc->minor < 12 ? FUSE_COMPAT_MKNOD_IN_SIZE : sizeof(inarg);
    req->in.args[0].value = &inarg;
    set_name_arg(&req->in.args[1], entry);
    return create_new_entry(fc, req, dir, entry, mode);
}

// A regular file is made by MKNOD with device number 0; the last parameter is ignored.
int fuse_create(inode* dir, dentry* entry, umode_t mode, bool) { return fuse_mknod(dir, entry, mode, 0); }

// Looks up, creates and opens in one call where it can. finish_no_open tells the caller that the
// name is settled but the file not opened, so that an ordinary open follows; it takes over the
// reference in res. The paths that do not end there drop res themselves.
int fuse_atomic_open(inode* dir, dentry* entry, file* f, unsigned flags, umode_t mode, int* opened)
{
    fuse_conn* fc = get_fuse_conn(dir);
    dentry* res = nullptr;
    int err;

    // An unhashed dentry has not been looked up yet. The lookup may answer with another dentry,
    // which then replaces entry for the rest.
    if (d_unhashed(entry)) {
        res = fuse_lookup(dir, entry, 0);
        if (IS_ERR(res))
            return PTR_ERR(res);
        if (res)
            entry = res;
    }

    // Nothing is to be created: either O_CREAT is missing or the name exists already.
    if (!(flags & O_CREAT) || entry->d_inode)
        return finish_no_open(f, res);

    *opened |= FILE_CREATED;

    if (!fc->no_create) {
        err = fuse_create_open(dir, entry, f, flags, mode, opened);
        // Success and real errors end here. Just -ENOSYS goes on to MKNOD, and no_create spares
        // later calls the vain CREATE request.
        if (err != -ENOSYS) {
            dput(res);
            return err;
        }
        fc->no_create = 1;
    }

    err = fuse_mknod(dir, entry, mode, 0);
    if (err) {
        dput(res);
        return err;
    }
    return finish_no_open(f, res);
}

int fuse_mkdir(inode* dir, dentry* entry, umode_t mode)
{
    fuse_conn* fc = get_fuse_conn(dir);
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    if (!fc->dont_mask)
        mode &= ~current_umask();

    fuse_mkdir_in inarg;
    memset(&inarg, 0, sizeof(inarg));
    inarg.mode = mode;
    inarg.umask = current_umask();
    req->in.h.opcode = FUSE_MKDIR;
    req->in.numargs = 2;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    set_name_arg(&req->in.args[1], entry);
    // The expected type is passed as a constant, since the reply has to be a directory whatever
    // type bits mode carries.
    return create_new_entry(fc, req, dir, entry, S_IFDIR);
}

int fuse_symlink(inode* dir, dentry* entry, const char* link)
{
    fuse_conn* fc = get_fuse_conn(dir);
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    req->in.h.opcode = FUSE_SYMLINK;
    req->in.numargs = 2;
    // The new name goes first and the target second. The target is sent as text with its NUL and
    // is not looked up.
    set_name_arg(&req->in.args[0], entry);
    req->in.args[1].size = strlen(link) + 1;
    req->in.args[1].value = link;
    return create_new_entry(fc, req, dir, entry, S_IFLNK);
}

// The request is addressed to the new parent, whose node id create_new_entry fills in; the
// existing inode travels as oldnodeid. The reply must have the type of that inode.
int fuse_link(dentry* entry, inode* newdir, dentry* newent)
{
    inode* ino = entry->d_inode;
    fuse_conn* fc = get_fuse_conn(ino);
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    fuse_link_in inarg;
    memset(&inarg, 0, sizeof(inarg));
    inarg.oldnodeid = get_node_id(ino);
    req->in.h.opcode = FUSE_LINK;
    req->in.numargs = 2;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    set_name_arg(&req->in.args[1], newent);
    int err = create_new_entry(fc, req, newdir, newent, ino->i_mode);
    // Two names may now show one inode of the daemon's: the old inode's
    // attributes (link count among them) are asked for again.
    if (!err) {
        spin_lock(&fc->lock);
        // Raising the version marks attributes requested before the link as old, so that a late
        // reply does not bring back the former link count. inc_nlink keeps the local count right
        // until the next GETATTR.
        get_fuse_inode(ino)->attr_version = ++fc->attr_version;
        inc_nlink(ino);
        spin_unlock(&fc->lock);
        fuse_invalidate_attr(ino);
    } else if (err == -EINTR) {
        // An interrupted request may still have made the link, so the count is fetched again.
        fuse_invalidate_attr(ino);
    }
    return err;
}

// After success the inode, the directory and the name expire together: the link count, the
// directory's times and the binding of the name have changed. After -EINTR the outcome is unknown,
// and the dentry is invalidated so that the next use asks the daemon.
int fuse_unlink(inode* dir, dentry* entry)
{
    fuse_conn* fc = get_fuse_conn(dir);
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    req->in.h.opcode = FUSE_UNLINK;
    req->in.h.nodeid = get_node_id(dir);
    req->in.numargs = 1;
    set_name_arg(&req->in.args[0], entry);
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    if (!err) {
        inode* ino = entry->d_inode;
        spin_lock(&fc->lock);
        get_fuse_inode(ino)->attr_version = ++fc->attr_version;
        // The count comes from the daemon and may already be 0; lowering it further would wrap it
        // around.
        if (ino->i_nlink > 0)
            drop_nlink(ino);
        spin_unlock(&fc->lock);
        fuse_invalidate_attr(ino);
        fuse_invalidate_attr(dir);
        fuse_invalidate_entry_cache(entry);
    } else if (err == -EINTR) {
        fuse_invalidate_entry(entry);
    }
    return err;
}

int fuse_rmdir(inode* dir, dentry* entry)
{
    fuse_conn* fc = get_fuse_conn(dir);
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    req->in.h.opcode = FUSE_RMDIR;
    req->in.h.nodeid = get_node_id(dir);
    req->in.numargs = 1;
    set_name_arg(&req->in.args[0], entry);
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    if (!err) {
        // A removed directory has no links left, so the count goes straight to 0 and not down by
        // one as in fuse_unlink.
        clear_nlink(entry->d_inode);
        fuse_invalidate_attr(dir);
        fuse_invalidate_entry_cache(entry);
    } else if (err == -EINTR) {
        fuse_invalidate_entry(entry);
    }
    return err;
}

// Sends both parents and both names in one request; the old parent is the node addressed. The
// dentries are not moved here. This function just expires what the rename has made out of date.
int fuse_rename(inode* olddir, dentry* oldent, inode* newdir, dentry* newent)
{
    fuse_conn* fc = get_fuse_conn(olddir);
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    fuse_rename_in inarg;
    memset(&inarg, 0, sizeof(inarg));
    inarg.newdir = get_node_id(newdir);
    req->in.h.opcode = FUSE_RENAME;
    req->in.h.nodeid = get_node_id(olddir);
    req->in.numargs = 3;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    set_name_arg(&req->in.args[1], oldent);
    set_name_arg(&req->in.args[2], newent);
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    if (!err) {
        // The moved inode's change time moved too.
        fuse_invalidate_attr(oldent->d_inode);
        fuse_invalidate_attr(olddir);
        if (olddir != newdir)
            fuse_invalidate_attr(newdir);
        // A file that stood at the new name has lost a link, so its attributes and the old binding
        // expire. A negative newent has nothing to expire.
        if (newent->d_inode) {
            fuse_invalidate_attr(newent->d_inode);
            fuse_invalidate_entry_cache(newent);
        }
    } else if (err == -EINTR) {
        // Whether the rename happened is unknown: ask again next time.
        fuse_invalidate_entry(oldent);
        if (newent->d_inode)
            fuse_invalidate_entry(newent);
    }
    return err;
}

// read_link may return an error pointer, which is stored like a link. The caller finds it through
// nd_get_link, and fuse_put_link has to check for it before freeing.
void* fuse_follow_link(dentry* d, nameidata* nd)
{
    nd_set_link(nd, static_cast<char*>(read_link(d)));
    return nullptr;
}

void fuse_put_link(dentry*, nameidata* nd, void*)
{
    char* link = nd_get_link(nd);
    if (!IS_ERR(link))
        free_page((unsigned long)link);
}

// The first -ENOSYS sets no_setxattr, and later calls on this connection fail at once without a
// request. The caller sees -EOPNOTSUPP, the usual answer of a file system without extended
// attributes.
int fuse_setxattr(dentry* entry, const char* name, const void* value, size_t size, int flags)
{
    inode* ino = entry->d_inode;
    fuse_conn* fc = get_fuse_conn(ino);
    if (fc->no_setxattr)
        return -EOPNOTSUPP;

    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    fuse_setxattr_in inarg;
    memset(&inarg, 0, sizeof(inarg));
    inarg.size = size;
    inarg.flags = flags;
    req->in.h.opcode = FUSE_SETXATTR;
    req->in.h.nodeid = get_node_id(ino);
    req->in.numargs = 3;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    req->in.args[1].size = strlen(name) + 1;
    req->in.args[1].value = name;
    // The value is plain bytes and may contain NULs, so it goes out with its exact size, unlike
    // the name, which includes its terminator.
    req->in.args[2].size = size;
    req->in.args[2].value = value;
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    if (err == -ENOSYS) {
        fc->no_setxattr = 1;
        err = -EOPNOTSUPP;
    }
    return err;
}

// Returns the length of the value, or the size needed if size is 0. A missing daemon handler is
// remembered in a flag of its own, so listing and setting are still tried.
ssize_t fuse_getxattr(dentry* entry, const char* name, void* value, size_t size)
{
    inode* ino = entry->d_inode;
    fuse_conn* fc = get_fuse_conn(ino);
    if (fc->no_getxattr)
        return -EOPNOTSUPP;
    ssize_t ret = xattr_read(ino, FUSE_GETXATTR, name, value, size);
    if (ret == -ENOSYS) {
        fc->no_getxattr = 1;
        ret = -EOPNOTSUPP;
    }
    return ret;
}

ssize_t fuse_listxattr(dentry* entry, char* list, size_t size)
{
    inode* ino = entry->d_inode;
    fuse_conn* fc = get_fuse_conn(ino);
    // Listing names no attribute and checks here whether the calling process may use the mount at
    // all, before the daemon is asked.
    if (!fuse_allow_current_process(fc))
        return -EACCES;
    if (fc->no_listxattr)
        return -EOPNOTSUPP;
    ssize_t ret = xattr_read(ino, FUSE_LISTXATTR, nullptr, list, size);
    if (ret == -ENOSYS) {
        fc->no_listxattr = 1;
        ret = -EOPNOTSUPP;
    }
    return ret;
}

// Follows the pattern of fuse_setxattr with its own flag, no_removexattr. The name is the sole
// argument, and no reply data is expected beyond the error code.
int fuse_removexattr(dentry* entry, const char* name)
{
    inode* ino = entry->d_inode;
    fuse_conn* fc = get_fuse_conn(ino);
    if (fc->no_removexattr)
        return -EOPNOTSUPP;

    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);
    req->in.h.opcode = FUSE_REMOVEXATTR;
    req->in.h.nodeid = get_node_id(ino);
    req->in.numargs = 1;
    req->in.args[0].size = strlen(name) + 1;
    req->in.args[0].value = name;
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    if (err == -ENOSYS) {
        fc->no_removexattr = 1;
        err = -EOPNOTSUPP;
    }
    return err;
}

}  // extern "C"
