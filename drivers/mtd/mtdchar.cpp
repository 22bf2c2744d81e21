// The flash character devices of major 90: minor 2N reads and writes MTD
// device N, minor 2N+1 only reads it. Byte-addressed read, write and seek
// over the whole device, erasing, out-of-band access, bad blocks, locks,
// ECC information, a raw mode past the ECC, and partitions added and
// removed at run time.
#include <drelm/mtd/mtd-abi.h>
#include <drelm/mtd/mtd.h>
#include <drelm/mtd/partitions.h>

#include <drelm/blkpg.h>
#include <drelm/capability.h>
#include <drelm/cdev.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/mount.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/wait.h>
#include <asm/page.h>

#include "mtdcore.h"

namespace {

constexpr unsigned long MTD_INODE_FS_MAGIC = 0x11307854;
// Bounds the kernel buffer that a single out-of-band request can make the driver allocate.
constexpr size_t MAX_OOB_LEN = 4096;

// One open file: its device (with a use held), the device's inode of the
// pseudo filesystem, and normal or raw mode.
struct mtd_file_info {
    mtd_info* mtd;
    inode* ino;
    int mode;
};

// Serialises opens and ioctls across all devices. Reads, writes and closes do not take it.
DEFINE_MUTEX(mtd_mutex);

// The internal mount and its pin count, handled by simple_pin_fs and simple_release_fs: mounted
// for the first open file, dropped after the last.
vfsmount* mtd_inode_mnt;
int mtd_inode_count;

const super_operations mtd_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
};

// This filesystem is never mounted by users; it only supplies one inode per device for
// mtdchar_open.
dentry* mtd_inodefs_mount(file_system_type* fs_type, int, const char*, void*)
{
    return mount_pseudo(fs_type, "mtd_inode:", &mtd_ops, nullptr, MTD_INODE_FS_MAGIC);
}

file_system_type mtd_inodefs_type = {
    .name = "mtd_inodefs",
    .mount = mtd_inodefs_mount,
    .kill_sb = kill_anon_super,
};

loff_t mtdchar_lseek(file* f, loff_t offset, int orig)
{
    mtd_file_info* mfi = static_cast<mtd_file_info*>(f->f_private);
    mtd_info* mtd = mfi->mtd;

    switch (orig) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += f->f_pos;
        break;
    case SEEK_END:
        // The offset is normally negative here: -512 on a device of 1 MiB gives 1048064.
        offset += mtd->size;
        break;
    default:
        return -EINVAL;
    }

    // The position just past the last byte is allowed. The sign is tested first, because the cast
    // would turn a negative offset into a huge one.
    if (offset >= 0 && (u64)offset <= mtd->size)
        return f->f_pos = offset;
    return -EINVAL;
}

// Takes three things in order: a pin on the pseudo filesystem, a use of the device, and a
// reference to its inode. On success all three belong to the open file until mtdchar_close gives
// them back.
int mtdchar_open(inode* ino, file* f)
{
    int minor = iminor(ino);
    // Minors come in pairs: 4 and 5 both mean device 2, and 5 is its read-only node.
    int devnum = minor >> 1;
    int ret = 0;
    mtd_info* mtd;
    mtd_file_info* mfi;
    inode* mtd_ino;

    // Odd minors are the read-only nodes.
    if ((f->f_mode & FMODE_WRITE) && (minor & 1))
        return -EACCES;

    // Must come first, since iget_locked below needs the superblock of the mount.
    ret = simple_pin_fs(&mtd_inodefs_type, &mtd_inode_mnt, &mtd_inode_count);
    if (ret)
        return ret;

    mutex_lock(&mtd_mutex);
    mtd = get_mtd_device(nullptr, devnum);
    // get_mtd_device reports failure as an error pointer, not as null, and no use is held in that
    // case.
    if (IS_ERR(mtd)) {
        ret = PTR_ERR(mtd);
        goto out;
    }

    if (mtd->type == MTD_TYPE_ABSENT) {
        ret = -ENODEV;
        goto out1;
    }

    // The inode number is the device number, so each later open finds the inode that the first one
    // made, as long as it is still cached.
    mtd_ino = iget_locked(mtd_inode_mnt->mnt_sb, devnum);
    if (!mtd_ino) {
        ret = -ENOMEM;
        goto out1;
    }
    // I_NEW is set only for the opener that created the inode. Others looking it up wait until
    // unlock_new_inode, so they do not see it half filled in.
    if (mtd_ino->i_state & I_NEW) {
        mtd_ino->i_private = mtd;
        mtd_ino->i_mode = S_IFCHR;
        mtd_ino->i_data.a_bdi = mtd->bdi;
        unlock_new_inode(mtd_ino);
    }
    // Every file open on the device shares one page cache.
    f->f_mapping = mtd_ino->i_mapping;

    // This concerns the device, not the node: even the even minor of a read-only flash cannot be
    // opened for writing.
    if ((f->f_mode & FMODE_WRITE) && !(mtd->flags & MTD_FLAG_WRITEABLE)) {
        ret = -EACCES;
        goto out2;
    }

    mfi = static_cast<mtd_file_info*>(kzalloc(sizeof(*mfi), GFP_KERNEL));
    if (!mfi) {
        ret = -ENOMEM;
        goto out2;
    }
    // kzalloc has left the mode at zero; MTDIOC_FILE_MODE can change it later for this open file
    // alone.
    mfi->ino = mtd_ino;
    mfi->mtd = mtd;
    f->f_private = mfi;
    mutex_unlock(&mtd_mutex);
    return 0;

// The labels fall through and give things back in reverse order. The pin is dropped after
// mtd_mutex is released.
out2:
    iput(mtd_ino);
out1:
    put_mtd_device(mtd);
out:
    mutex_unlock(&mtd_mutex);
    simple_release_fs(&mtd_inode_mnt, &mtd_inode_count);
    return ret;
}

int mtdchar_close(inode*, file* f)
{
    mtd_file_info* mfi = static_cast<mtd_file_info*>(f->f_private);
    mtd_info* mtd = mfi->mtd;

    // Only sync if opened for writing.
    if (f->f_mode & FMODE_WRITE)
        mtd_sync(mtd);

    // The inode points to the device and its bdi, so its reference goes before the use of the
    // device is dropped.
    iput(mfi->ino);
    put_mtd_device(mtd);
    f->f_private = nullptr;
    kfree(mfi);
    simple_release_fs(&mtd_inode_mnt, &mtd_inode_count);
    return 0;
}

// Copies through a kernel buffer piece by piece, moving *ppos with each piece, and returns the
// number of bytes delivered.
ssize_t mtdchar_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    mtd_file_info* mfi = static_cast<mtd_file_info*>(f->f_private);
    mtd_info* mtd = mfi->mtd;
    size_t retlen;
    size_t total_retlen = 0;
    int ret = 0;
    size_t size = count;

    if ((u64)*ppos + count > mtd->size)
        count = mtd->size - *ppos;
    if (!count)
        return 0;

    // size goes in as the wish and comes back as what could be allocated, so the loop below works
    // in pieces. If 1 MiB is asked for and 128 KiB obtained, it runs eight times.
    size = count;
    char* kbuf = static_cast<char*>(mtd_kmalloc_up_to(mtd, &size));
    if (!kbuf)
        return -ENOMEM;

    while (count) {
        size_t len = min_t(size_t, count, size);

        // Raw mode goes through the out-of-band call with a data buffer only, and takes the byte
        // count from ops instead of retlen.
        if (mfi->mode == MTDCHAR_MODE_RAW) {
            mtd_oob_ops ops = {};
            ops.mode = OOB_MODE_RAW;
            ops.datbuf = reinterpret_cast<u8*>(kbuf);
            ops.len = len;
            ret = mtd_read_oob(mtd, *ppos, &ops);
            retlen = ops.retlen;
        } else {
            ret = mtd_read(mtd, *ppos, len, &retlen, reinterpret_cast<u8*>(kbuf));
        }

        // Corrected and uncorrectable data are delivered as read.
        if (!ret || mtd_is_bitflip_or_eccerr(ret)) {
            *ppos += retlen;
            // Only retlen bytes are copied, since the rest of the buffer was not filled by this
            // read.
            if (copy_to_user(buf, kbuf, retlen)) {
                kfree(kbuf);
                return -EFAULT;
            }
            total_retlen += retlen;
            count -= retlen;
            buf += retlen;
            // A read that makes no progress ends the loop, which would otherwise never finish.
            if (retlen == 0)
                count = 0;
        } else {
            kfree(kbuf);
            return ret;
        }
    }

    kfree(kbuf);
    return total_retlen;
}

// Mirrors mtdchar_read with the copy going the other way. Nothing is erased here; preparing the
// range is up to the user.
ssize_t mtdchar_write(file* f, const char* buf, size_t count, loff_t* ppos)
{
    mtd_file_info* mfi = static_cast<mtd_file_info*>(f->f_private);
    mtd_info* mtd = mfi->mtd;
    size_t retlen;
    size_t total_retlen = 0;
    int ret = 0;

    // Writing at the very end is an error, while reading there returns 0 as end of file.
    if ((u64)*ppos == mtd->size)
        return -ENOSPC;
    if ((u64)*ppos + count > mtd->size)
        count = mtd->size - *ppos;
    if (!count)
        return 0;

    size_t size = count;
    char* kbuf = static_cast<char*>(mtd_kmalloc_up_to(mtd, &size));
    if (!kbuf)
        return -ENOMEM;

    while (count) {
        size_t len = min_t(size_t, count, size);

        // Each piece is fetched just before it is written, so a bad user address in a later piece
        // is noticed only after the earlier ones are on the flash.
        if (copy_from_user(kbuf, buf, len)) {
            kfree(kbuf);
            return -EFAULT;
        }

        if (mfi->mode == MTDCHAR_MODE_RAW) {
            mtd_oob_ops ops = {};
            ops.mode = OOB_MODE_RAW;
            ops.datbuf = reinterpret_cast<u8*>(kbuf);
            ops.len = len;
            ret = mtd_write_oob(mtd, *ppos, &ops);
            retlen = ops.retlen;
        } else {
            ret = mtd_write(mtd, *ppos, len, &retlen, reinterpret_cast<u8*>(kbuf));
        }

        // Unlike in the read path, no error is tolerated here, since the bit-flip codes only
        // concern reads.
        if (!ret) {
            *ppos += retlen;
            total_retlen += retlen;
            count -= retlen;
            buf += retlen;
            if (retlen == 0)
                count = 0;
        } else {
            kfree(kbuf);
            return ret;
        }
    }

    kfree(kbuf);
    return total_retlen;
}

// priv carries the address of the wait queue on the stack of mtdchar_erase.
void mtdchar_erase_callback(erase_info* instr)
{
    wake_up(reinterpret_cast<wait_queue_head*>(instr->priv));
}

// The offset of the out-of-band area inside its page, and the page.
int oob_ops_for(const mtd_file_info* mfi, mtd_info* mtd, u64 start, u32 length, mtd_oob_ops* ops)
{
    ops->ooblen = length;
    // One user offset encodes both values. With writesize 2048, start 0x1010 means byte 0x10 of
    // the out-of-band area of the page at 0x1000. The callers compute the page, and the mask needs
    // a writesize that is a power of two.
    ops->ooboffs = start & (mtd->writesize - 1);
    // No data buffer: these calls transfer out-of-band bytes only.
    ops->datbuf = nullptr;
    ops->mode = mfi->mode == MTDCHAR_MODE_RAW ? OOB_MODE_RAW : OOB_MODE_PLACE;
    if (ops->ooboffs && ops->ooblen > mtd->oobsize - ops->ooboffs)
        return -EINVAL;
    return 0;
}

// Writes out-of-band bytes of one page address and stores the number written through retp. The
// user's bytes are copied into the kernel first, so the driver works on a stable buffer.
int mtdchar_writeoob(file* f, mtd_info* mtd, u64 start, u32 length, void* ptr, u32* retp)
{
    mtd_file_info* mfi = static_cast<mtd_file_info*>(f->f_private);
    mtd_oob_ops ops = {};
    int ret;

    if (!(f->f_mode & FMODE_WRITE))
        return -EPERM;
    if (length > MAX_OOB_LEN)
        return -EINVAL;
    // Checked on the method pointer, so a device without out-of-band writing is refused before any
    // memory is allocated.
    if (!mtd->write_oob)
        ret = -EOPNOTSUPP;
    else
        ret = access_ok(VERIFY_READ, ptr, length) ? 0 : -EFAULT;
    if (ret)
        return ret;

    ret = oob_ops_for(mfi, mtd, start, length, &ops);
    if (ret)
        return ret;

    ops.oobbuf = static_cast<u8*>(memdup_user(ptr, length));
    if (IS_ERR(ops.oobbuf))
        return PTR_ERR(ops.oobbuf);

    // Clears the part already saved in ops.ooboffs, leaving the page address: 0x1010 becomes
    // 0x1000 with a writesize of 2048.
    start &= ~((u64)mtd->writesize - 1);
    ret = mtd_write_oob(mtd, start, &ops);

    if (ops.oobretlen > 0xFFFFFFFFU)
        ret = -EOVERFLOW;
    u32 retlen = ops.oobretlen;
    // The count is reported even if the write failed, so the user can see how far it got.
    if (copy_to_user(retp, &retlen, sizeof(length)))
        ret = -EFAULT;

    kfree(ops.oobbuf);
    return ret;
}

// The counterpart of mtdchar_writeoob. It needs no write permission, and reports the number of
// bytes read before copying them out.
int mtdchar_readoob(file* f, mtd_info* mtd, u64 start, u32 length, void* ptr, u32* retp)
{
    mtd_file_info* mfi = static_cast<mtd_file_info*>(f->f_private);
    mtd_oob_ops ops = {};
    int ret = 0;

    // Keeps the kmalloc below within MAX_OOB_LEN, as length comes straight from the user.
    if (length > MAX_OOB_LEN)
        return -EINVAL;
    if (!access_ok(VERIFY_WRITE, ptr, length))
        return -EFAULT;

    ret = oob_ops_for(mfi, mtd, start, length, &ops);
    if (ret)
        return ret;

    ops.oobbuf = static_cast<u8*>(kmalloc(length, GFP_KERNEL));
    if (!ops.oobbuf)
        return -ENOMEM;

    start &= ~((u64)mtd->writesize - 1);
    ret = mtd_read_oob(mtd, start, &ops);

    // Only this many bytes are copied out. The buffer is not cleared, so anything beyond them
    // would be old kernel memory.
    u32 retlen = ops.oobretlen;
    if (put_user(retlen, retp))
        ret = -EFAULT;
    else if (ops.oobretlen && copy_to_user(ptr, ops.oobbuf, ops.oobretlen))
        ret = -EFAULT;

    kfree(ops.oobbuf);

    // The bytes were delivered whatever the ECC said.
    if (mtd_is_bitflip_or_eccerr(ret))
        ret = 0;
    return ret;
}

// The layout in the user record, at most 64 ECC positions and 8 free
// ranges; the free bytes are counted from the ranges copied.
int shrink_ecclayout(const nand_ecclayout* from, mtd_user_ecclayout* to)
{
    // The caller has to provide the target record; a device without a layout gives -EINVAL.
    if (!from || !to)
        return -EINVAL;
    // The caller's record comes from kmalloc uncleared and is copied to the user whole, so unused
    // entries must be zeroed here.
    memset(to, 0, sizeof(*to));
    to->eccbytes = min<u32>(from->eccbytes, 64);
    for (u32 i = 0; i < to->eccbytes; i++)
        to->eccpos[i] = from->eccpos[i];
    for (int i = 0; i < 8; i++) {
        // An entry with neither offset nor length ends the list, unless all 8 are in use. Ranges
        // of 6 and 10 bytes give oobavail 16.
        if (from->oobfree[i].length == 0 && from->oobfree[i].offset == 0)
            break;
        to->oobavail += from->oobfree[i].length;
        to->oobfree[i].offset = from->oobfree[i].offset;
        to->oobfree[i].length = from->oobfree[i].length;
    }
    return 0;
}

// Adds or deletes a partition, for CAP_SYS_ADMIN only. The argument is nested: the outer record
// holds a user pointer to the partition record, hence the two copies.
int mtdchar_blkpg_ioctl(mtd_info* mtd, blkpg_ioctl_arg* arg)
{
    blkpg_ioctl_arg a;
    blkpg_partition p;

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (copy_from_user(&a, arg, sizeof(blkpg_ioctl_arg)))
        return -EFAULT;
    if (copy_from_user(&p, a.data, sizeof(blkpg_partition)))
        return -EFAULT;

    switch (a.op) {
    case BLKPG_ADD_PARTITION:
        // Partitions are cut from whole devices only.
        if (mtd_is_partition(mtd))
            return -EINVAL;
        // The name comes from the user and may lack its terminator; mtd_add_partition takes it as
        // a string.
        p.devname[BLKPG_DEVNAMELTH - 1] = '\0';
        return mtd_add_partition(mtd, p.devname, p.start, p.length);
    case BLKPG_DEL_PARTITION:
        if (p.pno < 0)
            return -EINVAL;
        return mtd_del_partition(mtd, p.pno);
    default:
        return -EINVAL;
    }
}

// Writes page data and out-of-band bytes in one operation. Either part may be left out by passing
// a null pointer for it.
int mtdchar_write_ioctl(mtd_info* mtd, mtd_user_write_req* argp)
{
    mtd_user_write_req req;
    mtd_oob_ops ops = {};
    int ret;

    if (copy_from_user(&req, argp, sizeof(req)) ||
        !access_ok(VERIFY_READ, (char*)(unsigned long)req.usr_data, req.len) ||
        !access_ok(VERIFY_READ, (char*)(unsigned long)req.usr_oob, req.ooblen))
        return -EFAULT;
    if (!mtd->write_oob)
        return -EOPNOTSUPP;

    ops.mode = req.mode;
    ops.len = (u32)req.len;
    ops.ooblen = (u32)req.ooblen;
    // Out-of-band bytes start at the beginning of the area; unlike with mtdchar_writeoob, no
    // offset is taken from the start address.
    ops.ooboffs = 0;

    if (req.usr_data) {
        ops.datbuf = static_cast<u8*>(memdup_user((void*)(unsigned long)req.usr_data, ops.len));
        if (IS_ERR(ops.datbuf))
            return PTR_ERR(ops.datbuf);
    } else {
        ops.datbuf = nullptr;
    }

    if (req.usr_oob) {
        ops.oobbuf = static_cast<u8*>(memdup_user((void*)(unsigned long)req.usr_oob, ops.ooblen));
        // The data copy already exists at this point and must be freed. It may be null, which
        // kfree accepts.
        if (IS_ERR(ops.oobbuf)) {
            kfree(ops.datbuf);
            return PTR_ERR(ops.oobbuf);
        }
    } else {
        ops.oobbuf = nullptr;
    }

    // The target address and mode are handed on as the user gave them; checking them is left to
    // the MTD call.
    ret = mtd_write_oob(mtd, req.start, &ops);
    kfree(ops.datbuf);
    kfree(ops.oobbuf);
    return ret;
}

// Turns the asynchronous erase into a blocking call that returns 0 or an error.
int mtdchar_erase(file* f, mtd_info* mtd, u64 addr, u64 len)
{
    if (!(f->f_mode & FMODE_WRITE))
        return -EPERM;

    erase_info* erase = static_cast<erase_info*>(kzalloc(sizeof(erase_info), GFP_KERNEL));
    if (!erase)
        return -ENOMEM;

    wait_queue_head waitq;
    init_waitqueue_head(&waitq);
    erase->addr = addr;
    erase->len = len;
    erase->mtd = mtd;
    erase->callback = mtdchar_erase_callback;
    erase->priv = reinterpret_cast<unsigned long>(&waitq);

    int ret = mtd_erase(mtd, erase);
    // Only an accepted erase is waited for. The record and the wait queue must live until it ends,
    // so nothing is freed before that.
    if (!ret) {
        wait_event(waitq, erase->state == ERASE_STATE_DONE || erase->state == ERASE_STATE_FAILED);
        ret = erase->state == ERASE_STATE_FAILED ? -EIO : 0;
    }
    kfree(erase);
    return ret;
}

// Runs with mtd_mutex held, taken by mtdchar_unlocked_ioctl. Cases either set ret and break or
// return directly, so a case must not leave anything allocated when it returns.
int mtdchar_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    mtd_file_info* mfi = static_cast<mtd_file_info*>(f->f_private);
    mtd_info* mtd = mfi->mtd;
    void* argp = reinterpret_cast<void*>(arg);
    int ret = 0;
    u32 ur_idx;
    mtd_user_info info;

    // The argument range of a request that reads or writes user memory.
    u32 size = (cmd >> 16) & 0x1fff;
    // These two tests cover the argument record itself. Buffers it points to are checked by the
    // handlers that use them.
    if (cmd & 0x40000000) {
        if (!access_ok(VERIFY_WRITE, argp, size))
            return -EFAULT;
    }
    if (cmd & 0x80000000) {
        if (!access_ok(VERIFY_READ, argp, size))
            return -EFAULT;
    }

    switch (cmd) {
    case MTDIOC_GET_REGION_COUNT:
        if (copy_to_user(argp, &mtd->numeraseregions, sizeof(int)))
            return -EFAULT;
        break;

    case MTDIOC_GET_REGION_INFO: {
        mtd_user_region_info* ur = static_cast<mtd_user_region_info*>(argp);
        if (get_user(ur_idx, &ur->regionindex))
            return -EFAULT;
        // The index comes from the user. On a device without erase regions the count is 0, so
        // every index is refused.
        if (ur_idx >= (u32)mtd->numeraseregions)
            return -EINVAL;
        mtd_erase_region* kr = &mtd->eraseregions[ur_idx];
        if (put_user((u32)kr->offset, &ur->offset) || put_user(kr->erasesize, &ur->erasesize) ||
            put_user(kr->numblocks, &ur->numblocks))
            return -EFAULT;
        break;
    }

    case MTDIOC_GET_INFO:
        // The record is copied out whole, so clearing it keeps padding and unset fields from
        // carrying stack contents to the user.
        memset(&info, 0, sizeof(info));
        info.type = mtd->type;
        info.flags = mtd->flags;
        info.size = (u32)mtd->size;
        info.erasesize = mtd->erasesize;
        info.writesize = mtd->writesize;
        info.oobsize = mtd->oobsize;
        if (copy_to_user(argp, &info, sizeof(mtd_user_info)))
            return -EFAULT;
        break;

    case MTDIOC_ERASE:
    case MTDIOC_ERASE64: {
        if (!(f->f_mode & FMODE_WRITE))
            return -EPERM;
        u64 addr, len;
        // The two requests differ only in the width of their fields; both are widened to 64 bits
        // and share mtdchar_erase.
        if (cmd == MTDIOC_ERASE64) {
            mtd_user_erase64 e64;
            if (copy_from_user(&e64, argp, sizeof(e64)))
                return -EFAULT;
            addr = e64.start;
            len = e64.length;
        } else {
            mtd_user_erase e32;
            if (copy_from_user(&e32, argp, sizeof(e32)))
                return -EFAULT;
            addr = e32.start;
            len = e32.length;
        }
        ret = mtdchar_erase(f, mtd, addr, len);
        break;
    }

    case MTDIOC_WRITE_OOB: {
        mtd_user_oob_buf buf;
        mtd_user_oob_buf* bp = static_cast<mtd_user_oob_buf*>(argp);
        if (copy_from_user(&buf, argp, sizeof(buf)))
            return -EFAULT;
        // The count goes back into the length field of the user's record, replacing the length
        // that was asked for.
        ret = mtdchar_writeoob(f, mtd, buf.start, buf.length, (void*)(unsigned long)buf.ptr, &bp->length);
        break;
    }

    case MTDIOC_READ_OOB: {
        mtd_user_oob_buf buf;
        mtd_user_oob_buf* bp = static_cast<mtd_user_oob_buf*>(argp);
        if (copy_from_user(&buf, argp, sizeof(buf)))
            return -EFAULT;
        // This request returns its count in the start field, unlike the other three out-of-band
        // requests, which use length. User programs see the difference, so it must stay.
        ret = mtdchar_readoob(f, mtd, buf.start, buf.length, (void*)(unsigned long)buf.ptr, &bp->start);
        break;
    }

    case MTDIOC_WRITE_OOB64: {
        mtd_user_oob_buf64 buf;
        mtd_user_oob_buf64* bp = static_cast<mtd_user_oob_buf64*>(argp);
        if (copy_from_user(&buf, argp, sizeof(buf)))
            return -EFAULT;
        ret = mtdchar_writeoob(f, mtd, buf.start, buf.length, (void*)(unsigned long)buf.usr_ptr, &bp->length);
        break;
    }

    case MTDIOC_READ_OOB64: {
        mtd_user_oob_buf64 buf;
        mtd_user_oob_buf64* bp = static_cast<mtd_user_oob_buf64*>(argp);
        if (copy_from_user(&buf, argp, sizeof(buf)))
            return -EFAULT;
        ret = mtdchar_readoob(f, mtd, buf.start, buf.length, (void*)(unsigned long)buf.usr_ptr, &bp->length);
        break;
    }

    case MTDIOC_WRITE:
        ret = mtdchar_write_ioctl(mtd, static_cast<mtd_user_write_req*>(argp));
        break;

    case MTDIOC_LOCK:
    case MTDIOC_UNLOCK:
    case MTDIOC_IS_LOCKED: {
        mtd_user_erase einfo;
        if (copy_from_user(&einfo, argp, sizeof(einfo)))
            return -EFAULT;
        // All three take the same 32-bit range. For the query, the result of mtd_is_locked becomes
        // the return value of the ioctl.
        if (cmd == MTDIOC_LOCK)
            ret = mtd_lock(mtd, einfo.start, einfo.length);
        else if (cmd == MTDIOC_UNLOCK)
            ret = mtd_unlock(mtd, einfo.start, einfo.length);
        else
            ret = mtd_is_locked(mtd, einfo.start, einfo.length);
        break;
    }

    case MTDIOC_GET_OOB_SEL: {
        mtd_user_oobinfo oi;
        if (!mtd->ecclayout)
            return -EOPNOTSUPP;
        // This older record has a fixed array of positions. A layout with more is refused instead
        // of being cut short, as MTDIOC_ECC_GET_LAYOUT would do.
        if (mtd->ecclayout->eccbytes > ARRAY_SIZE(oi.eccpos))
            return -EINVAL;
        memset(&oi, 0, sizeof(oi));
        oi.useecc = 2;  // the layout the device places automatically
        memcpy(&oi.eccpos, mtd->ecclayout->eccpos, sizeof(oi.eccpos));
        memcpy(&oi.oobfree, mtd->ecclayout->oobfree, sizeof(oi.oobfree));
        oi.eccbytes = mtd->ecclayout->eccbytes;
        if (copy_to_user(argp, &oi, sizeof(oi)))
            return -EFAULT;
        break;
    }

    case MTDIOC_GET_BAD_BLOCK: {
        loff_t offs;
        if (copy_from_user(&offs, argp, sizeof(loff_t)))
            return -EFAULT;
        // The answer is the return value itself; nothing is written to the user's argument.
        return mtd_block_isbad(mtd, offs);
    }

    case MTDIOC_SET_BAD_BLOCK: {
        loff_t offs;
        if (copy_from_user(&offs, argp, sizeof(loff_t)))
            return -EFAULT;
        return mtd_block_markbad(mtd, offs);
    }

    case MTDIOC_ECC_GET_LAYOUT: {
        if (!mtd->ecclayout)
            return -EOPNOTSUPP;
        // Allocated to keep the record off the kernel stack. shrink_ecclayout clears it before
        // filling it in.
        mtd_user_ecclayout* usrlay = static_cast<mtd_user_ecclayout*>(kmalloc(sizeof(*usrlay), GFP_KERNEL));
        if (!usrlay)
            return -ENOMEM;
        shrink_ecclayout(mtd->ecclayout, usrlay);
        if (copy_to_user(argp, usrlay, sizeof(*usrlay)))
            ret = -EFAULT;
        kfree(usrlay);
        break;
    }

    case MTDIOC_ECC_GET_STATS:
        if (copy_to_user(argp, &mtd->ecc_stats, sizeof(mtd_ecc_stats)))
            return -EFAULT;
        break;

    case MTDIOC_FILE_MODE:
        // Reset first, so a refused or unknown mode leaves the file in normal mode and not in its
        // previous one.
        mfi->mode = MTDCHAR_MODE_NORMAL;
        switch (arg) {
        case MTDCHAR_MODE_OTP_FACTORY:
        case MTDCHAR_MODE_OTP_USER:
            ret = -EOPNOTSUPP;
            break;
        case MTDCHAR_MODE_RAW:
            // Raw transfers use the out-of-band calls, so a device without them cannot offer this
            // mode. This return skips the rewind below.
            if (!mtd_has_oob(mtd))
                return -EOPNOTSUPP;
            mfi->mode = MTDCHAR_MODE_RAW;
            break;
        case MTDCHAR_MODE_NORMAL:
            break;
        default:
            ret = -EINVAL;
        }
        // The position starts again at 0 after a mode request, even if the file was already in
        // that mode.
        f->f_pos = 0;
        break;

    case BLKPG:
        ret = mtdchar_blkpg_ioctl(mtd, static_cast<blkpg_ioctl_arg*>(argp));
        break;

    case BLKRRPART:
        // No partition tables to read again.
        ret = 0;
        break;

    default:
        ret = -ENOTTY;
    }
    return ret;
}

// One mutex serves all devices, so a long erase on one holds up ioctls and opens on the others.
long mtdchar_unlocked_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    mutex_lock(&mtd_mutex);
    int ret = mtdchar_ioctl(f, cmd, arg);
    mutex_unlock(&mtd_mutex);
    return ret;
}

int mtdchar_mmap(file*, vm_area_struct*)
{
    return -ENOSYS;
}

const file_operations mtd_fops = {
    .owner = THIS_MODULE,
    .llseek = mtdchar_lseek,
    .read = mtdchar_read,
    .write = mtdchar_write,
    .unlocked_ioctl = mtdchar_unlocked_ioctl,
    .mmap = mtdchar_mmap,
    .open = mtdchar_open,
    .release = mtdchar_close,
};

// Registers the whole minor range of the major at once. Nodes without a device behind them fail in
// mtdchar_open, so nothing has to be registered per device.
int __init init_mtdchar(void)
{
    int ret = __register_chrdev(MTD_CHAR_MAJOR_NR, 0, 1 << MINORBITS, "mtd", &mtd_fops);
    if (ret < 0) {
        pr_notice("Can't allocate major number %d for Memory Technology Devices.\n", MTD_CHAR_MAJOR_NR);
        return ret;
    }

    ret = register_filesystem(&mtd_inodefs_type);
    if (ret) {
        pr_notice("Can't register mtd_inodefs filesystem: %d\n", ret);
        // Without the pseudo filesystem no open could succeed, so the major is given back with the
        // same range and name.
        __unregister_chrdev(MTD_CHAR_MAJOR_NR, 0, 1 << MINORBITS, "mtd");
        return ret;
    }
    return 0;
}

}  // namespace

device_initcall(init_mtdchar);
