// The screen-memory devices of major 7: "vcs" nodes read and write the
// characters of a virtual terminal's screen, "vcsa" nodes a 4-byte header
// (size and cursor) followed by the whole 16-bit cells.  Minor 0 and 128
// follow the foreground console.
#include "vt_internal.h"
#include <drelm/cdev.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/major.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

namespace {

// Serves a console's screen as a file, as bare characters or as a header plus cells. Each read,
// write and seek finds its console from the minor number through vcs_vc, under the console lock.
// Reads and writes go in rounds of at most CON_BUF_SIZE bytes through a kernel buffer. Polling
// works separately: the first poll or fasync on an open file creates a vcs_poll_data, whose
// notifier clears seen_last_update when the screen changes, and the next read sets it again.
constexpr unsigned int HEADER_SIZE = 4;
constexpr size_t CON_BUF_SIZE = 4096;
constexpr unsigned int VCS_MAJOR = 7;

// State for change notices, owned by one open file through f_private and freed on release.
// cons_num counts from 1; 0 means whichever console is in the foreground.
struct vcs_poll_data {
    notifier_block notifier;
    unsigned int cons_num;
    bool seen_last_update;
    wait_queue_head waitq;
    fasync_struct* fasync;
};

constinit device_class* vc_class;
cdev vc_cdev;

// The low seven bits select the console and bit 7 the cell form: minor 130 is console 2 with
// header and attributes.
inline unsigned int console_of(const inode* inode) { return iminor(inode) & 127; }
inline bool attr_form(const inode* inode) { return iminor(inode) & 128; }

int vcs_notifier(notifier_block* nb, unsigned long code, void* _param)
{
    auto* param = static_cast<vt_notifier_param*>(_param);
    vcs_poll_data* poll = container_of(nb, vcs_poll_data, notifier);
    int currcons = poll->cons_num;
    if (code != VT_UPDATE)
        return 0;
    // The foreground console is looked up at each update, so a file on minor 0 follows console
    // switches.
    if (currcons == 0)
        currcons = fg_console;
    else
        currcons--;
    if (currcons != param->vc->vc_num)
        return 0;
    // Cleared before the wake-up, so that a woken poller finds the change already recorded.
    poll->seen_last_update = false;
    wake_up_interruptible(&poll->waitq);
    kill_fasync(&poll->fasync, SIGIO, POLL_IN);
    return 0;
}

void vcs_poll_data_free(vcs_poll_data* poll)
{
    // The notifier block lies inside this memory, so it must leave the chain before the free.
    unregister_vt_notifier(&poll->notifier);
    kfree(poll);
}

// Returns the file's poll state, creating it on first use; null means that allocation or
// registration failed.
vcs_poll_data* vcs_poll_data_get(file* f)
{
    auto* poll = static_cast<vcs_poll_data*>(f->f_private);
    if (poll)
        return poll;
    poll = static_cast<vcs_poll_data*>(kzalloc(sizeof(*poll), GFP_KERNEL));
    if (!poll)
        return nullptr;
    poll->cons_num = console_of(file_inode(f));
    init_waitqueue_head(&poll->waitq);
    poll->notifier.notifier_call = vcs_notifier;
    // Registered before it is published in f_private, so a state that other callers can find
    // already receives updates.
    if (register_vt_notifier(&poll->notifier) != 0) {
        kfree(poll);
        return nullptr;
    }
    // Two racing first users each made one; the first installed wins.
    spin_lock(&f->f_lock);
    if (!f->f_private) {
        f->f_private = poll;
    } else {
        vcs_poll_data* kill = poll;
        poll = static_cast<vcs_poll_data*>(f->f_private);
        spin_unlock(&f->f_lock);
        // The loser is already on the notifier chain, so it needs the full teardown, done after
        // f_lock is released.
        vcs_poll_data_free(kill);
        return poll;
    }
    spin_unlock(&f->f_lock);
    return poll;
}

// Finds the console behind a node, or null if it is not allocated. viewed may be null; otherwise
// it is set to 1 for the nodes that follow the foreground and 0 for numbered ones. The caller must
// hold the console lock, which the answer depends on.
vc_data* vcs_vc(inode* inode, int* viewed)
{
    unsigned int currcons = console_of(inode);
    WARN_CONSOLE_UNLOCKED();
    if (currcons == 0) {
        currcons = fg_console;
        if (viewed)
            *viewed = 1;
    } else {
        currcons--;
        if (viewed)
            *viewed = 0;
    }
    return vc_cons_allocated(currcons) ? vc_cons[currcons].d : nullptr;
}

int vcs_size(inode* inode)
{
    vc_data* vc = vcs_vc(inode, nullptr);
    if (!vc)
        return -ENXIO;
    // An 80 by 25 screen has 2000 bytes in the character form and 2 * 2000 + 4 = 4004 in the cell
    // form.
    int size = vc->vc_rows * vc->vc_cols;
    if (attr_form(inode))
        size = 2 * size + HEADER_SIZE;
    return size;
}

loff_t vcs_lseek(file* f, loff_t offset, int orig)
{
    console_lock();
    int size = vcs_size(file_inode(f));
    console_unlock();
    if (size < 0)
        return size;
    switch (orig) {
    case 0:
        break;
    case 1:
        offset += f->f_pos;
        break;
    case 2:
        offset += size;
        break;
    default:
        return -EINVAL;
    }
    // The position just past the last byte is allowed, and a read there returns 0. The size is the
    // one at the time of the call.
    if (offset < 0 || offset > size)
        return -EINVAL;
    f->f_pos = offset;
    return f->f_pos;
}

ssize_t vcs_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    inode* inode = file_inode(f);
    bool attr = attr_form(inode);
    vc_data* vc;
    vcs_poll_data* poll;
    long pos;
    int viewed, read;
    ssize_t ret;
    char* con_buf;

    con_buf = static_cast<char*>(kmalloc(CON_BUF_SIZE, GFP_KERNEL));
    if (!con_buf)
        return -ENOMEM;
    pos = *ppos;
    console_lock();
    vc = vcs_vc(inode, &viewed);
    ret = -ENXIO;
    if (!vc)
        goto unlock_out;
    ret = -EINVAL;
    if (pos < 0)
        goto unlock_out;
    poll = static_cast<vcs_poll_data*>(f->f_private);
    // Set before any cell is read, so an update arriving later clears it again and is reported by
    // the next poll.
    if (count && poll)
        poll->seen_last_update = true;
    read = 0;
    ret = 0;
    while (count) {
        char *con_buf0, *con_buf_start;
        long this_round, size;
        ssize_t orig_count;
        long p = pos;

        size = vcs_size(inode);
        if (size < 0) {
            if (read)
                break;
            ret = size;
            goto unlock_out;
        }
        // At or past the end the loop stops, and the result is 0 if nothing was read.
        if (pos >= size)
            break;
        if (count > (size_t)(size - pos))
            count = size - pos;
        this_round = count;
        if (this_round > (long)CON_BUF_SIZE)
            this_round = CON_BUF_SIZE;

        con_buf_start = con_buf0 = con_buf;
        orig_count = this_round;
        if (!attr) {
            u16* org = screen_pos(vc, p, viewed);
            int col = p % vc->vc_cols;
            while (this_round-- > 0) {
                *con_buf0++ = (vcs_scr_readw(vc, org++) & 0xff);
                // At the end of a row the address is asked for again instead of assuming that the
                // next row follows in memory.
                if (++col == (int)vc->vc_cols) {
                    org = screen_pos(vc, p + 1, viewed);
                    col = 0;
                }
                p++;
            }
        } else {
            // Header bytes come first and cells fill the rest of the round. Reading 10 bytes at
            // position 2 takes header bytes 2 and 3, the cursor, and then four cells from the top
            // left.
            if (p < (long)HEADER_SIZE) {
                unsigned char header[HEADER_SIZE];
                header[0] = (char)vc->vc_rows;
                header[1] = (char)vc->vc_cols;
                getconsxy(vc, header + 2);
                long tmp = HEADER_SIZE - p;
                if (tmp > this_round)
                    tmp = this_round;
                memcpy(con_buf0, header + p, tmp);
                con_buf0 += tmp;
                this_round -= tmp;
                p = 0;
            } else {
                p -= HEADER_SIZE;
            }
            if (this_round > 0) {
                u16* org = screen_pos(vc, p / 2, viewed);
                int col = (p / 2) % vc->vc_cols;
                // An odd offset starts in the middle of a cell: file position 7 gives p = 3, the
                // high byte of cell 1. After this byte the loop below works on whole cells.
                if (p & 1) {
                    u16 w = vcs_scr_readw(vc, org++);
                    *con_buf0++ = (char)(w >> 8);
                    this_round--;
                    p++;
                    if (++col == (int)vc->vc_cols) {
                        org = screen_pos(vc, p / 2, viewed);
                        col = 0;
                    }
                }
                // Each cell goes out low byte first, character then attribute, whatever the
                // machine's byte order.
                while (this_round > 1) {
                    u16 w = vcs_scr_readw(vc, org++);
                    *con_buf0++ = (char)w;
                    *con_buf0++ = (char)(w >> 8);
                    this_round -= 2;
                    p += 2;
                    if (++col == (int)vc->vc_cols) {
                        org = screen_pos(vc, p / 2, viewed);
                        col = 0;
                    }
                }
                if (this_round > 0) {
                    // A trailing half cell: its character byte.
                    u16 w = vcs_scr_readw(vc, org);
                    *con_buf0++ = (char)w;
                    this_round--;
                }
            }
        }
        console_unlock();
        ret = copy_to_user(buf, con_buf_start, orig_count);
        console_lock();
        if (ret) {
            // ret counts the bytes that were not copied: with 96 of 4096 missing, 4000 count as
            // read. The error reaches the caller only if nothing at all was read.
            read += orig_count - ret;
            ret = -EFAULT;
            break;
        }
        buf += orig_count;
        pos += orig_count;
        read += orig_count;
        count -= orig_count;
    }
    *ppos += read;
    if (read)
        ret = read;
unlock_out:
    console_unlock();
    kfree(con_buf);
    return ret;
}

ssize_t vcs_write(file* f, const char* buf, size_t count, loff_t* ppos)
{
    inode* inode = file_inode(f);
    bool attr = attr_form(inode);
    vc_data* vc;
    long pos;
    long size;
    int viewed;
    ssize_t ret = 0, written = 0;
    char* con_buf;
    u16* org0 = nullptr;
    u16* org = nullptr;

    con_buf = static_cast<char*>(kmalloc(CON_BUF_SIZE, GFP_KERNEL));
    if (!con_buf)
        return -ENOMEM;
    pos = *ppos;
    console_lock();
    vc = vcs_vc(inode, &viewed);
    ret = -ENXIO;
    if (!vc)
        goto unlock_out;
    size = vcs_size(inode);
    ret = -EINVAL;
    // Writing exactly at the end is allowed, but count is then cut to 0, so a write never extends
    // the screen.
    if (pos < 0 || pos > size)
        goto unlock_out;
    if (count > (size_t)(size - pos))
        count = size - pos;
    written = 0;
    while (count) {
        long this_round = count;
        size_t ncopied;
        char* con_buf0;
        long p;

        if (this_round > (long)CON_BUF_SIZE)
            this_round = CON_BUF_SIZE;
        // The copy from user space may fault and sleep, so the console lock is not held across it.
        console_unlock();
        ncopied = copy_from_user(con_buf, buf, this_round);
        console_lock();
        if (ncopied) {
            // ncopied counts the bytes that did not arrive; those that did are still written.
            this_round -= ncopied;
            if (this_round == 0) {
                if (!written)
                    written = -EFAULT;
                break;
            }
        }
        // While the lock was free the console may have been deallocated, or another one may have
        // come to the foreground, so the earlier pointer cannot be used.
        vc = vcs_vc(inode, &viewed);
        if (!vc) {
            if (!written)
                written = -ENXIO;
            break;
        }
        // The screen may also have been resized meanwhile; the round is cut to the new size below.
        size = vcs_size(inode);
        if (size < 0) {
            if (written)
                break;
            ret = size;
            goto unlock_out;
        }
        if (pos >= size)
            break;
        if (this_round > size - pos)
            this_round = size - pos;

        con_buf0 = con_buf;
        p = pos;
        org0 = nullptr;
        int orig_count = this_round;
        if (!attr) {
            org0 = org = screen_pos(vc, p, viewed);
            int col = p % vc->vc_cols;
            while (this_round > 0) {
                unsigned char c = *con_buf0++;
                this_round--;
                // Replaces the character and keeps the attribute: writing 0x42 over cell 0x0741
                // gives 0x0742.
                vcs_scr_writew(vc, (vcs_scr_readw(vc, org) & 0xff00) | c, org);
                org++;
                if (++col == (int)vc->vc_cols) {
                    org = screen_pos(vc, p + 1, viewed);
                    col = 0;
                }
                p++;
            }
        } else {
            if (p < (long)HEADER_SIZE) {
                unsigned char header[HEADER_SIZE];
                // Loads the current cursor first, so that a write covering only one of its two
                // bytes keeps the other. Bytes written to the size fields are accepted and
                // dropped.
                getconsxy(vc, header + 2);
                while (p < (long)HEADER_SIZE && this_round > 0) {
                    this_round--;
                    header[p++] = *con_buf0++;
                }
                // Only a numbered node moves its console's cursor.
                if (!viewed)
                    putconsxy(vc, header + 2);
            }
            // From here p counts from the first cell. If the data ended inside the header,
            // this_round is 0 and no cell is touched.
            p -= HEADER_SIZE;
            int col = (p / 2) % vc->vc_cols;
            if (this_round > 0) {
                org0 = org = screen_pos(vc, p / 2, viewed);
                if ((p & 1) && this_round > 0) {
                    unsigned char c = *con_buf0++;
                    this_round--;
                    // Replaces the attribute and keeps the character: byte 0x1f over cell 0x0741
                    // gives 0x1f41.
                    vcs_scr_writew(vc, (vcs_scr_readw(vc, org) & 0xff) | (c << 8), org);
                    org++;
                    p++;
                    if (++col == (int)vc->vc_cols) {
                        org = screen_pos(vc, p / 2, viewed);
                        col = 0;
                    }
                }
                while (this_round > 1) {
                    // Builds the cell low byte first on any machine: bytes 0x41, 0x07 make 0x0741.
                    // The casts keep bytes above 0x7f from being sign-extended into the other
                    // half.
                    unsigned short w = (unsigned char)con_buf0[0] | ((unsigned char)con_buf0[1] << 8);
                    vcs_scr_writew(vc, w, org++);
                    con_buf0 += 2;
                    this_round -= 2;
                    p += 2;
                    if (++col == (int)vc->vc_cols) {
                        org = screen_pos(vc, p / 2, viewed);
                        col = 0;
                    }
                }
                if (this_round > 0) {
                    unsigned char c = *con_buf0++;
                    // A trailing single byte is the character half; the attribute stays.
                    vcs_scr_writew(vc, (vcs_scr_readw(vc, org) & 0xff00) | c, org);
                    org++;
                }
            }
        }
        count -= orig_count;
        written += orig_count;
        buf += orig_count;
        pos += orig_count;
        // org0 stays null when a round wrote only header bytes, and then there are no cells to
        // redraw.
        if (org0)
            update_region(vc, reinterpret_cast<unsigned long>(org0), org - org0);
    }
    *ppos += written;
    ret = written;
    if (written > 0)
        vcs_scr_updated(vc);
unlock_out:
    console_unlock();
    kfree(con_buf);
    return ret;
}

unsigned int vcs_poll(file* f, poll_table* wait)
{
    vcs_poll_data* poll = vcs_poll_data_get(f);
    // The answer while an update is unread: POLLERR and POLLPRI mark the change. Fresh state
    // counts as unread, so the first poll reports one, and so does a poll whose state could not be
    // created.
    unsigned int ret = POLLIN | POLLRDNORM | POLLOUT | POLLPRI | POLLERR;
    if (poll) {
        // Joins the wait queue before the flag is tested, so an update in between still wakes the
        // caller.
        poll_wait(f, &poll->waitq, wait);
        if (poll->seen_last_update)
            ret = POLLIN | POLLRDNORM | POLLOUT;
    }
    return ret;
}

int vcs_fasync(int fd, file* f, int on)
{
    vcs_poll_data* poll = static_cast<vcs_poll_data*>(f->f_private);
    if (!poll) {
        // Switching notices off needs no state if none was ever made.
        if (!on)
            return 0;
        poll = vcs_poll_data_get(f);
        if (!poll)
            return -ENOMEM;
    }
    return fasync_helper(fd, f, on, &poll->fasync);
}

int vcs_open(inode* inode, file*)
{
    unsigned int currcons = console_of(inode);
    int ret = 0;
    console_lock();
    // A numbered node opens only while its console is allocated; minors 0 and 128 skip the check,
    // as the foreground console is looked up at each use.
    if (currcons && !vc_cons_allocated(currcons - 1))
        ret = -ENXIO;
    console_unlock();
    return ret;
}

int vcs_release(inode*, file* f)
{
    auto* poll = static_cast<vcs_poll_data*>(f->f_private);
    // Stays null for files that never used poll or fasync.
    if (poll)
        vcs_poll_data_free(poll);
    return 0;
}

constexpr file_operations vcs_fops = {
    .llseek = vcs_lseek,
    .read = vcs_read,
    .write = vcs_write,
    .poll = vcs_poll,
    .open = vcs_open,
    .release = vcs_release,
    .fasync = vcs_fasync,
};

}  // namespace

// Creates both nodes of a console. index counts from 0 and the names from 1: index 0 gives vcs1 at
// minor 1 and vcsa1 at minor 129.
extern "C" void vcs_make_sysfs(int index)
{
    if (!vc_class)
        return;
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 1), nullptr, "vcs%u", index + 1);
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 129), nullptr, "vcsa%u", index + 1);
}

extern "C" void vcs_remove_sysfs(int index)
{
    if (!vc_class)
        return;
    // The minors must match those used in vcs_make_sysfs.
    device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 1));
    device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 129));
}

extern "C" int vcs_init(void)
{
    cdev_init(&vc_cdev, &vcs_fops);
    // All 256 minors are claimed at once, so a console that appears later needs only its nodes,
    // not another registration.
    if (cdev_add(&vc_cdev, MKDEV(VCS_MAJOR, 0), 256) ||
        register_chrdev_region(MKDEV(VCS_MAJOR, 0), 256, "vcs") < 0)
        panic("unable to get major %d for vcs device", VCS_MAJOR);
    vc_class = class_create(nullptr, "vc");
    if (IS_ERR(vc_class)) {
        // A missing class is not fatal: the character device still works. The error pointer must
        // become null, because vcs_make_sysfs and vcs_remove_sysfs test only for null.
        vc_class = nullptr;
        return 0;
    }
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs");
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 128), nullptr, "vcsa");
    // The first console's nodes are made here, since a call to vcs_make_sysfs before the class
    // exists does nothing.
    for (int i = 0; i < 1; i++)
        vcs_make_sysfs(i);
    return 0;
}
