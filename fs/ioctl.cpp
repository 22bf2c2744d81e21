// The generic part of ioctl: the commands the file layer answers itself
// before a file's own handler sees the request, and the extent-map query
// with the helpers filesystems answer it with.
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/fiemap.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/pagemap.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/spinlock.h>
#include <drelm/stat.h>
#include <asm/uaccess.h>
#include <drelm/export.h>
#include <drelm/syscalls.h>

namespace {

constexpr unsigned int FIOCLEX = 0x6601;
constexpr unsigned int FIONCLEX = 0x6602;
constexpr unsigned int FIOASYNC = 0x667d;
constexpr unsigned int FIONBIO = 0x667e;
constexpr unsigned int FIONREAD = 0x467f;
constexpr unsigned int FIOQSIZE = 0x667f;
constexpr unsigned int FIGETBSZ = 0x20000002;
constexpr unsigned int FIFREEZE = 0xc0045877;
constexpr unsigned int FITHAW = 0xc0045878;
constexpr unsigned int FIBMAP = 0x20000001;
constexpr unsigned int FS_IOC_RESVSP = 0x80305828;
constexpr unsigned int FS_IOC_RESVSP64 = 0x8030582a;

// The preallocation request of FS_IOC_RESVSP.
struct space_resv {
    s16 l_type;
    s16 l_whence;
    s64 l_start;
    s64 l_len;
    s32 l_sysid;
    u32 l_pid;
    s32 l_pad[4];
};
static_assert(sizeof(space_resv) == 48 && __builtin_offsetof(space_resv, l_start) == 8);

long vfs_ioctl(file* filp, unsigned int cmd, unsigned long arg)
{
    if (!filp->f_op || !filp->f_op->unlocked_ioctl)
        return -ENOTTY;
    long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
    if (error == -ENOIOCTLCMD)
        error = -ENOTTY;
    return error;
}

int ioctl_fionbio(file* filp, int* argp)
{
    int on;
    if (get_user(on, argp))
        return -EFAULT;
    spin_lock_guard g(&filp->f_lock);
    if (on)
        filp->f_flags |= O_NONBLOCK;
    else
        filp->f_flags &= ~O_NONBLOCK;
    return 0;
}

int ioctl_fioasync(unsigned int fd, file* filp, int* argp)
{
    int on;
    if (get_user(on, argp))
        return -EFAULT;
    unsigned int flag = on ? FASYNC : 0;
    if ((flag ^ filp->f_flags) & FASYNC) {
        if (!filp->f_op || !filp->f_op->fasync)
            return -ENOTTY;
        int error = filp->f_op->fasync(fd, filp, on);
        return error < 0 ? error : 0;
    }
    return 0;
}

// The range of a request cut to what the filesystem can hold.
int fiemap_check_ranges(super_block* sb, u64 start, u64 len, u64* new_len)
{
    u64 maxbytes = (u64)sb->s_maxbytes;
    *new_len = len;
    if (len == 0)
        return -EINVAL;
    if (start > maxbytes)
        return -EFBIG;
    if (len > maxbytes || (maxbytes - len) < start)
        *new_len = maxbytes - start;
    return 0;
}

int ioctl_fiemap(file* filp, unsigned long arg)
{
    fiemap fm;
    fiemap* ufiemap = reinterpret_cast<fiemap*>(arg);
    inode* ino = file_inode(filp);
    fiemap_extent_info fieinfo = {};
    u64 len;
    int error;

    if (!ino->i_op->fiemap)
        return -EOPNOTSUPP;
    if (copy_from_user(&fm, ufiemap, sizeof(fm)))
        return -EFAULT;
    if (fm.fm_extent_count > FIEMAP_MAX_EXTENTS)
        return -EINVAL;
    error = fiemap_check_ranges(ino->i_sb, fm.fm_start, fm.fm_length, &len);
    if (error)
        return error;

    fieinfo.fi_flags = fm.fm_flags;
    fieinfo.fi_extents_max = fm.fm_extent_count;
    fieinfo.fi_extents_start = reinterpret_cast<fiemap_extent*>(ufiemap + 1);
    if (fm.fm_extent_count != 0 &&
        !access_ok(VERIFY_WRITE, fieinfo.fi_extents_start, fieinfo.fi_extents_max * sizeof(fiemap_extent)))
        return -EFAULT;

    if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC)
        filemap_write_and_wait(ino->i_mapping);

    error = ino->i_op->fiemap(ino, &fieinfo, fm.fm_start, len);
    fm.fm_flags = fieinfo.fi_flags;
    fm.fm_mapped_extents = fieinfo.fi_extents_mapped;
    if (copy_to_user(ufiemap, &fm, sizeof(fm)))
        error = -EFAULT;
    return error;
}

int ioctl_fibmap(file* filp, int* p)
{
    address_space* mapping = filp->f_mapping;
    int block;

    if (!mapping->a_ops->bmap)
        return -EINVAL;
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    if (get_user(block, p))
        return -EFAULT;
    int res = (int)mapping->a_ops->bmap(mapping, block);
    return put_user(res, p);
}

int ioctl_preallocate(file* filp, void* argp)
{
    inode* ino = file_inode(filp);
    space_resv sr;

    if (copy_from_user(&sr, argp, sizeof(sr)))
        return -EFAULT;
    switch (sr.l_whence) {
    case 0:
        break;
    case 1:
        sr.l_start += filp->f_pos;
        break;
    case 2:
        sr.l_start += i_size_read(ino);
        break;
    default:
        return -EINVAL;
    }
    return do_fallocate(filp, FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

// The commands that only regular files answer here; other files take them
// to their own handler.
long file_ioctl(file* filp, unsigned int cmd, unsigned long arg)
{
    inode* ino = file_inode(filp);
    int* p = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case FIBMAP:
        return ioctl_fibmap(filp, p);
    case FIONREAD:
        return put_user(static_cast<int>(i_size_read(ino) - filp->f_pos), p);
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
        return ioctl_preallocate(filp, p);
    }
    return vfs_ioctl(filp, cmd, arg);
}

// Freezing needs the filesystem's own freeze operation: the generic
// protocol alone would stop writers but leave its state unsettled.
int ioctl_fsfreeze(file* filp)
{
    super_block* sb = file_inode(filp)->i_sb;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!sb->s_op->freeze_fs)
        return -EOPNOTSUPP;
    return freeze_super(sb);
}

int ioctl_fsthaw(file* filp)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return thaw_super(file_inode(filp)->i_sb);
}

}  // namespace

extern "C" int do_vfs_ioctl(file* filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
    int* argp = reinterpret_cast<int*>(arg);
    inode* ino = file_inode(filp);
    switch (cmd) {
    case FIOCLEX:
        set_close_on_exec(fd, 1);
        return 0;
    case FIONCLEX:
        set_close_on_exec(fd, 0);
        return 0;
    case FIONBIO:
        return ioctl_fionbio(filp, argp);
    case FIOASYNC:
        return ioctl_fioasync(fd, filp, argp);
    case FIFREEZE:
        return ioctl_fsfreeze(filp);
    case FITHAW:
        return ioctl_fsthaw(filp);
    case FIGETBSZ:
        return put_user(static_cast<int>(ino->i_sb->s_blocksize), argp);
    case FS_IOC_FIEMAP:
        return ioctl_fiemap(filp, arg);
    case FIOQSIZE: {
        if (!S_ISDIR(ino->i_mode) && !S_ISREG(ino->i_mode) && !S_ISLNK(ino->i_mode))
            return -ENOTTY;
        loff_t bytes = inode_get_bytes(ino);
        return copy_to_user(argp, &bytes, sizeof(bytes)) ? -EFAULT : 0;
    }
    default:
        if (S_ISREG(ino->i_mode))
            return file_ioctl(filp, cmd, arg);
        return vfs_ioctl(filp, cmd, arg);
    }
}

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    int fput_needed;
    file* filp = fget_light(fd, &fput_needed);
    if (!filp)
        return -EBADF;
    long error = do_vfs_ioctl(filp, fd, cmd, arg);
    fput_light(filp, fput_needed);
    return error;
}

extern "C" {

int fiemap_check_flags(fiemap_extent_info* fieinfo, u32 fs_flags)
{
    u32 incompat_flags = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
    if (incompat_flags) {
        fieinfo->fi_flags = incompat_flags;
        return -EBADR;
    }
    return 0;
}

int fiemap_fill_next_extent(fiemap_extent_info* fieinfo, u64 logical, u64 phys, u64 len, u32 flags)
{
    fiemap_extent extent;
    fiemap_extent* dest = fieinfo->fi_extents_start;

    // Only counting.
    if (fieinfo->fi_extents_max == 0) {
        fieinfo->fi_extents_mapped++;
        return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
    }
    if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
        return 1;

    if (flags & FIEMAP_EXTENT_DELALLOC)
        flags |= FIEMAP_EXTENT_UNKNOWN;
    if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
        flags |= FIEMAP_EXTENT_ENCODED;
    if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
        flags |= FIEMAP_EXTENT_NOT_ALIGNED;

    memset(&extent, 0, sizeof(extent));
    extent.fe_logical = logical;
    extent.fe_physical = phys;
    extent.fe_length = len;
    extent.fe_flags = flags;
    dest += fieinfo->fi_extents_mapped;
    if (copy_to_user(dest, &extent, sizeof(extent)))
        return -EFAULT;

    fieinfo->fi_extents_mapped++;
    if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
        return 1;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

int __generic_block_fiemap(inode* i, fiemap_extent_info* fieinfo, loff_t start, loff_t len,
                           get_block_t* get_block)
{
    const unsigned blkbits = i->i_blkbits;
    buffer_head map_bh;
    sector_t start_blk, last_blk;
    loff_t isize = i_size_read(i);
    u64 logical = 0, phys = 0, size = 0;
    u32 flags = FIEMAP_EXTENT_MERGED;
    bool past_eof = false, whole_file = false;
    int ret;

    ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC);
    if (ret)
        return ret;

    if (len >= isize) {
        whole_file = true;
        len = isize;
    }
    // Even an empty file is asked about one block.
    if ((len >> blkbits) == 0)
        len = (loff_t)1 << blkbits;

    start_blk = start >> blkbits;
    last_blk = (start + len - 1) >> blkbits;

    for (;;) {
        memset(&map_bh, 0, sizeof(map_bh));
        // One lookup maps at most this much; the rest comes next round.
        map_bh.b_size = len > (1 << 30) ? (1 << 30) : (size_t)len;

        ret = get_block(i, start_blk, &map_bh, 0);
        if (ret)
            break;

        if (!buffer_mapped(&map_bh)) {
            start_blk++;
            // Holes from here to the end: the extent before them is the last.
            if (!past_eof && ((loff_t)start_blk << blkbits) >= isize)
                past_eof = true;
            if (past_eof && size) {
                flags = FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST;
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
            } else if (size) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                size = 0;
            }
            if (start_blk > last_blk || past_eof || ret)
                break;
        } else {
            // Past the range asked for: the pending extent is reported
            // without knowing whether it is the last.
            if (start_blk > last_blk && !whole_file) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                break;
            }
            if (size) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                if (ret)
                    break;
            }
            logical = (u64)start_blk << blkbits;
            phys = (u64)map_bh.b_blocknr << blkbits;
            size = map_bh.b_size;
            flags = FIEMAP_EXTENT_MERGED;
            start_blk += size >> blkbits;
            if (!past_eof && logical + size >= (u64)isize)
                past_eof = true;
        }
        cond_resched();
    }

    // A full array is not an error.
    if (ret == 1)
        ret = 0;
    return ret;
}

int generic_block_fiemap(inode* i, fiemap_extent_info* fieinfo, u64 start, u64 len, get_block_t* get_block)
{
    mutex_guard g(&i->i_mutex);
    return __generic_block_fiemap(i, fieinfo, (loff_t)start, (loff_t)len, get_block);
}

}  // extern "C"

EXPORT_SYMBOL(__generic_block_fiemap);
EXPORT_SYMBOL(fiemap_check_flags);
EXPORT_SYMBOL(fiemap_fill_next_extent);
EXPORT_SYMBOL(generic_block_fiemap);
