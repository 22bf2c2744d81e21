// The SCSI generic driver's control interface: the ioctls of an open "sg"
// file, SG_IO among them, and the files under /proc/scsi/sg.
#include "sg_internal.h"
#include <drelm/capability.h>
#include <drelm/blkpg.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/jiffies.h>
#include <drelm/kstrtox.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include <scsi/scsi_ioctl.h>
#include <asm/uaccess.h>

namespace {

// Ioctl numbers of the generic driver beyond those the block layer shares.
constexpr unsigned int SG_GET_TRANSFORM = 0x2205;
constexpr unsigned int SG_GET_COMMAND_Q = 0x2270;
constexpr unsigned int SG_SET_COMMAND_Q = 0x2271;
constexpr unsigned int SG_GET_SCSI_ID = 0x2276;
constexpr unsigned int SG_SET_FORCE_LOW_DMA = 0x2279;
constexpr unsigned int SG_GET_LOW_DMA = 0x227a;
constexpr unsigned int SG_SET_FORCE_PACK_ID = 0x227b;
constexpr unsigned int SG_GET_PACK_ID = 0x227c;
constexpr unsigned int SG_GET_NUM_WAITING = 0x227d;
constexpr unsigned int SG_SET_DEBUG = 0x227e;
constexpr unsigned int SG_GET_SG_TABLESIZE = 0x227f;
constexpr unsigned int SG_NEXT_CMD_LEN = 0x2283;
constexpr unsigned int SG_GET_REQUEST_TABLE = 0x2286;
constexpr unsigned int SG_SET_KEEP_ORPHAN = 0x2287;
constexpr unsigned int SG_GET_KEEP_ORPHAN = 0x2288;
constexpr unsigned int SG_GET_ACCESS_COUNT = 0x2289;

// User space sees this layout, so the assertion pins it at 32 bytes: five ints, two shorts and two
// spare ints.
struct sg_scsi_id {
    int host_no;
    int channel;
    int scsi_id;
    int lun;
    int scsi_type;
    short h_cmd_per_lun;
    short d_queue_depth;
    int unused[2];
};
static_assert(sizeof(sg_scsi_id) == 32);

// One row of the table for SG_GET_REQUEST_TABLE. The 20 bytes need 4-byte pointers: four chars,
// then four fields of 4 bytes.
struct sg_req_info {
    // Holds done plus one: 1 in flight, 2 completed and unread, 3 being read. A row left at 0
    // holds no command.
    char req_state;
    char orphan;
    char sg_io_owned;
    char problem;
    int pack_id;
    void* usr_ptr;
    unsigned int duration;
    int unused;
};
static_assert(sizeof(sg_req_info) == 20);

sg_handle* handle_of(file* filp) { return static_cast<sg_handle*>(filp->f_private); }

int sg_jif_to_ms(int jifs) { return jiffies_to_msecs(jifs); }

// Wake-up condition of sg_io. It reads done under slot_lock, the lock under which sg_io moves a
// completed slot on to 2.
bool slot_done(sg_handle* sfp, sg_slot* srp)
{
    unsigned long flags;
    read_lock_irqsave(&sfp->slot_lock, flags);
    bool done = srp->done;
    read_unlock_irqrestore(&sfp->slot_lock, flags);
    return done;
}

void sg_fill_request_table(sg_handle* sfp, sg_req_info* rinfo)
{
    // The caller copies out every row, so all are cleared first: unused rows read as state 0 and
    // no stale heap bytes reach the user.
    memset(rinfo, 0, SG_MAX_QUEUE * sizeof(*rinfo));
    int val = 0;
    for (sg_slot* srp = sfp->slots_head; srp && val < SG_MAX_QUEUE; srp = srp->next, val++) {
        rinfo[val].req_state = srp->done + 1;
        rinfo[val].problem = srp->header.masked_status & srp->header.host_status & srp->header.driver_status;
        // While a command is in flight, header.duration holds its start time in milliseconds;
        // afterwards, the time it took. Started at 5000 and seen at 5120 it reports 120; a clock
        // below the start gives 0, not a huge unsigned number.
        if (srp->done) {
            rinfo[val].duration = srp->header.duration;
        } else {
            unsigned int ms = jiffies_to_msecs(jiffies);
            rinfo[val].duration = ms > srp->header.duration ? ms - srp->header.duration : 0;
        }
        rinfo[val].orphan = srp->orphan;
        rinfo[val].sg_io_owned = srp->sg_io_owned;
        rinfo[val].pack_id = srp->header.pack_id;
        rinfo[val].usr_ptr = srp->header.usr_ptr;
    }
}

// Does a write and a read in one call: queues the command from the user's header, sleeps on
// read_wait until the slot completes, then has sg_new_read return the result through the same
// header.
long sg_io(sg_handle* sfp, file* filp, void* p)
{
    sg_node* sdp = sfp->node;
    if (sdp->detached)
        return -ENODEV;
    if (!scsi_block_when_processing_errors(sdp->lun))
        return -ENXIO;
    if (!access_ok(VERIFY_WRITE, p, sizeof(sg_io_hdr)))
        return -EFAULT;

    sg_slot* srp;
    // The 1 marks the slot as owned by SG_IO. SG_GET_PACK_ID and SG_GET_NUM_WAITING pass over such
    // slots, so no other reader is told of a result that this call collects itself.
    long result = sg_new_write(sfp, filp, static_cast<const char*>(p), sizeof(sg_io_hdr),
                               (filp->f_mode & (FMODE_READ | FMODE_WRITE)) != (FMODE_READ | FMODE_WRITE), 1, &srp);
    if (result < 0)
        return result;

    // The wait's return value goes unused: after a signal the code below looks at done itself, so
    // a command that completed meanwhile is still read.
    result = wait_event_interruptible(sfp->read_wait, slot_done(sfp, srp) || sdp->detached);
    if (sdp->detached)
        return -ENODEV;

    unsigned long iflags;
    // Testing done and acting on it share one hold of the write lock. Otherwise a completion could
    // slip in between, and a slot whose result is ready would be marked an orphan.
    write_lock_irqsave(&sfp->slot_lock, iflags);
    if (srp->done) {
        srp->done = 2;
        // Released before sg_new_read, which gets the user's buffer: access to user memory may
        // sleep, and that is forbidden under this lock.
        write_unlock_irqrestore(&sfp->slot_lock, iflags);
        result = sg_new_read(sfp, static_cast<char*>(p), sizeof(sg_io_hdr), srp);
        return result < 0 ? result : 0;
    }
    // Interrupted: the command finishes on its own and nobody reads it.
    srp->orphan = 1;
    write_unlock_irqrestore(&sfp->slot_lock, iflags);
    return -ERESTARTSYS;
}

// A request for nothing succeeds without privilege, an unknown kind gives EINVAL, and only a real
// reset needs both capabilities.
long sg_reset(sg_handle* sfp, file* filp, int* ip)
{
    sg_node* sdp = sfp->node;
    if (sdp->detached)
        return -ENODEV;
    // A non-blocking file gets EBUSY during error recovery. A blocking one sleeps until recovery
    // ends and gets EBUSY only if the device is then offline.
    if (filp->f_flags & O_NONBLOCK) {
        if (scsi_host_in_recovery(sdp->lun->host))
            return -EBUSY;
    } else if (!scsi_block_when_processing_errors(sdp->lun)) {
        return -EBUSY;
    }

    int val;
    if (get_user(val, ip))
        return -EFAULT;
    // Indexed by the user's value, so the order is part of the interface: 1 device, 2 bus, 3 host,
    // 4 target. Anything from 5 up fails the bounds check below.
    static constexpr int reset_kinds[] = {0, SCSI_TRY_RESET_DEVICE, SCSI_TRY_RESET_BUS, SCSI_TRY_RESET_HOST,
                                          SCSI_TRY_RESET_TARGET};
    if (val == SG_SCSI_RESET_NOTHING)
        return 0;
    if (val < 0 || val >= (int)ARRAY_SIZE(reset_kinds))
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
        return -EACCES;
    return scsi_reset_provider(sdp->lun, reset_kinds[val]) == SUCCESS ? 0 : -EIO;
}

}  // namespace

extern "C" long sg_ioctl(file* filp, unsigned int cmd_in, unsigned long arg)
{
    void* p = reinterpret_cast<void*>(arg);
    int* ip = static_cast<int*>(p);
    sg_handle* sfp = handle_of(filp);
    if (!sfp || !sfp->node)
        return -ENXIO;
    sg_node* sdp = sfp->node;
    // Also true for a write-only file: just one opened for both reading and writing makes it
    // false.
    bool read_only = (filp->f_mode & (FMODE_READ | FMODE_WRITE)) != (FMODE_READ | FMODE_WRITE);
    int result, val;

    switch (cmd_in) {
    case SG_IO:
        return sg_io(sfp, filp, p);
    case SG_SET_TIMEOUT:
        if (get_user(val, ip))
            return -EFAULT;
        if (val < 0)
            return -EIO;
        // In milliseconds the value must still fit an int.
        if (val > INT_MAX / 10)
            val = INT_MAX / 10;
        // One unit is 10 ms, so 6000 means 60000 ms, one minute. The user's figure is kept beside
        // the converted one so that SG_GET_TIMEOUT can return it without rounding.
        sfp->timeout_user = val;
        sfp->timeout = msecs_to_jiffies(val * 10);
        return 0;
    case SG_GET_TIMEOUT:
        // Returned as the result itself, not through ip. It can't look like an error, since
        // negative values are refused above.
        return sfp->timeout_user;
    case SG_SET_FORCE_LOW_DMA:
        if (get_user(val, ip))
            return -EFAULT;
        // Zero doesn't always clear the flag: a host limited to ISA DMA keeps it set. Finding that
        // out needs the host, hence the detached test on this branch alone.
        if (val) {
            sfp->low_dma = 1;
        } else {
            if (sdp->detached)
                return -ENODEV;
            sfp->low_dma = sdp->lun->host->unchecked_isa_dma ? 1 : 0;
        }
        return 0;
    case SG_GET_LOW_DMA:
        return put_user((int)sfp->low_dma, ip);
    case SG_GET_SCSI_ID: {
        if (!access_ok(VERIFY_WRITE, p, sizeof(sg_scsi_id)))
            return -EFAULT;
        if (sdp->detached)
            return -ENODEV;
        // The braces zero the unused ints too, which are copied out with the rest.
        sg_scsi_id id = {};
        id.host_no = sdp->lun->host->host_no;
        id.channel = sdp->lun->channel;
        id.scsi_id = sdp->lun->id;
        id.lun = sdp->lun->lun;
        id.scsi_type = sdp->lun->type;
        id.h_cmd_per_lun = sdp->lun->host->cmd_per_lun;
        id.d_queue_depth = sdp->lun->queue_depth;
        return copy_to_user(p, &id, sizeof(id)) ? -EFAULT : 0;
    }
    case SG_SET_FORCE_PACK_ID:
        if (get_user(val, ip))
            return -EFAULT;
        sfp->force_packid = val ? 1 : 0;
        return 0;
    case SG_GET_PACK_ID: {
        if (!access_ok(VERIFY_WRITE, ip, sizeof(int)))
            return -EFAULT;
        unsigned long iflags;
        read_lock_irqsave(&sfp->slot_lock, iflags);
        // Stays -1 if no result waits. Otherwise the first match in list order wins: with one slot
        // in flight and then ids 7 and 9 completed, the answer is 7.
        int id = -1;
        for (sg_slot* srp = sfp->slots_head; srp; srp = srp->next) {
            if (srp->done == 1 && !srp->sg_io_owned) {
                id = srp->header.pack_id;
                break;
            }
        }
        read_unlock_irqrestore(&sfp->slot_lock, iflags);
        return put_user(id, ip);
    }
    case SG_GET_NUM_WAITING: {
        unsigned long iflags;
        read_lock_irqsave(&sfp->slot_lock, iflags);
        int n = 0;
        for (sg_slot* srp = sfp->slots_head; srp; srp = srp->next)
            if (srp->done == 1 && !srp->sg_io_owned)
                n++;
        read_unlock_irqrestore(&sfp->slot_lock, iflags);
        return put_user(n, ip);
    }
    case SG_GET_SG_TABLESIZE:
        return put_user(sdp->table_size, ip);
    case SG_SET_RESERVED_SIZE: {
        if (get_user(val, ip))
            return -EFAULT;
        if (val < 0)
            return -EINVAL;
        // A larger wish is cut, without an error, to what one request can carry: with a limit of
        // 1024 sectors, 1 MiB becomes 524288 bytes.
        val = min_t(int, val, queue_max_sectors(sdp->lun->request_queue) * 512);
        // An unchanged size skips the busy test, so repeating a setting succeeds even while the
        // buffer is in use.
        if (val != (int)sfp->reserve.bufflen) {
            // The pages are about to be freed, so neither a running command nor a user mapping may
            // refer to them.
            if (sg_res_in_use(sfp) || sfp->mmap_called)
                return -EBUSY;
            sg_remove_scat(&sfp->reserve);
            sg_build_reserve(sfp, val, sg_raw_pages_ok(filp));
        }
        return 0;
    }
    case SG_GET_RESERVED_SIZE:
        val = min_t(int, sfp->reserve.bufflen, queue_max_sectors(sdp->lun->request_queue) * 512);
        return put_user(val, ip);
    case SG_SET_COMMAND_Q:
        if (get_user(val, ip))
            return -EFAULT;
        sfp->cmd_queue = val ? 1 : 0;
        return 0;
    case SG_GET_COMMAND_Q:
        return put_user((int)sfp->cmd_queue, ip);
    case SG_SET_KEEP_ORPHAN:
        if (get_user(val, ip))
            return -EFAULT;
        sfp->keep_orphan = val;
        return 0;
    case SG_GET_KEEP_ORPHAN:
        return put_user((int)sfp->keep_orphan, ip);
    case SG_NEXT_CMD_LEN:
        if (get_user(val, ip))
            return -EFAULT;
        sfp->next_cdb_len = val > 0 ? val : 0;
        return 0;
    case SG_GET_VERSION_NUM:
        return put_user(SG_VERSION_NUM, ip);
    case SG_GET_ACCESS_COUNT:
        // Not a count: 1 while the node has a device, otherwise 0.
        return put_user(sdp->lun ? 1 : 0, ip);
    case SG_GET_REQUEST_TABLE: {
        // __copy_to_user makes no check of its own and relies on this one for the whole table.
        if (!access_ok(VERIFY_WRITE, p, SG_MAX_QUEUE * sizeof(sg_req_info)))
            return -EFAULT;
        sg_req_info* rinfo = static_cast<sg_req_info*>(kmalloc(SG_MAX_QUEUE * sizeof(sg_req_info), GFP_KERNEL));
        if (!rinfo)
            return -ENOMEM;
        unsigned long iflags;
        // The rows are gathered in kernel memory under the lock and copied out after it, because
        // the copy may sleep.
        read_lock_irqsave(&sfp->slot_lock, iflags);
        sg_fill_request_table(sfp, rinfo);
        read_unlock_irqrestore(&sfp->slot_lock, iflags);
        result = __copy_to_user(p, rinfo, SG_MAX_QUEUE * sizeof(sg_req_info)) ? -EFAULT : 0;
        kfree(rinfo);
        return result;
    }
    case SG_EMULATED_HOST:
        if (sdp->detached)
            return -ENODEV;
        return put_user((int)sdp->lun->host->hostt->emulated, ip);
    case SG_SCSI_RESET:
        return sg_reset(sfp, filp, ip);
    case SCSI_IOCTL_SEND_COMMAND:
        if (sdp->detached)
            return -ENODEV;
        // Without both access modes, the opcode in the first data byte must pass the block layer's
        // command filter; scanners are exempt. WRITE_6 is only a starting value that the copy
        // replaces.
        if (read_only) {
            unsigned char opcode = WRITE_6;
            scsi_ioctl_command* siocp = static_cast<scsi_ioctl_command*>(p);
            if (copy_from_user(&opcode, siocp->data, 1))
                return -EFAULT;
            if (sdp->lun->type != TYPE_SCANNER && blk_verify_command(&opcode, filp->f_mode & FMODE_WRITE))
                return -EPERM;
        }
        return sg_scsi_ioctl(sdp->lun->request_queue, nullptr, filp->f_mode, static_cast<scsi_ioctl_command*>(p));
    case SG_SET_DEBUG:
        if (get_user(val, ip))
            return -EFAULT;
        sdp->debug = (char)val;
        return 0;
    case BLKSECTGET:
        // In bytes, where a block device answers this ioctl in sectors.
        return put_user(queue_max_sectors(sdp->lun->request_queue) * 512, ip);
    // Named here to keep them out of the default branch, which would pass them to scsi_ioctl.
    case BLKTRACESETUP:
    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACETEARDOWN:
        return -ENOTTY;
    // Listed apart from the default branch so that files without both access modes may use them.
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SCSI_IOCTL_PROBE_HOST:
    case SG_GET_TRANSFORM:
        if (sdp->detached)
            return -ENODEV;
        return scsi_ioctl(sdp->lun, cmd_in, p);
    default:
        if (read_only)
            return -EPERM;
        return scsi_ioctl(sdp->lun, cmd_in, p);
    }
}

// /proc/scsi/sg -------------------------------------------------------------------

namespace {

// Null until sg_proc_init has made the directory; sg_proc_cleanup then has nothing to remove.
proc_dir_entry* sg_proc_sgp;

int sg_proc_seq_show_int(seq_file* s, void*)
{
    seq_printf(s, "%d\n", *static_cast<int*>(s->seq_private));
    return 0;
}

int sg_proc_single_open_adio(inode*, file* f) { return single_open(f, sg_proc_seq_show_int, &sg_allow_dio); }

int sg_proc_single_open_dressz(inode*, file* f) { return single_open(f, sg_proc_seq_show_int, &sg_big_buff); }

// Base 0 accepts 1, 0x1 and 01 alike, and any nonzero number is stored as 1.
ssize_t sg_proc_write_adio(file*, const char* buffer, size_t count, loff_t*)
{
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
        return -EACCES;
    unsigned long num;
    int err = kstrtoul_from_user(buffer, count, 0, &num);
    if (err)
        return err;
    sg_allow_dio = num ? 1 : 0;
    return count;
}

ssize_t sg_proc_write_dressz(file*, const char* buffer, size_t count, loff_t*)
{
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
        return -EACCES;
    unsigned long k = ULONG_MAX;
    int err = kstrtoul_from_user(buffer, count, 0, &k);
    if (err)
        return err;
    if (k <= 1048576) {
        sg_big_buff = k;
        return count;
    }
    return -ERANGE;
}

int sg_proc_seq_show_version(seq_file* s, void*)
{
    seq_printf(s, "%d\t%s [%s]\n", SG_VERSION_NUM, SG_VERSION_STR, SG_VERSION_DATE);
    return 0;
}

int sg_proc_single_open_version(inode*, file* f) { return single_open(f, sg_proc_seq_show_version, nullptr); }

// Titles for the rows of sg_proc_seq_show_dev; both need the same nine columns in the same order.
int sg_proc_seq_show_devhdr(seq_file* s, void*)
{
    seq_printf(s, "host\tchan\tid\tlun\ttype\topens\tqdepth\tbusy\tonline\n");
    return 0;
}

int sg_proc_single_open_devhdr(inode*, file* f) { return single_open(f, sg_proc_seq_show_devhdr, nullptr); }

// The iterator of the listings: one position per index.
struct sg_proc_deviter {
    loff_t index;
    // Bound taken at the start of a pass. Nodes may go before the walk reaches them, so each show
    // function looks its node up anew.
    size_t max;
};

void* dev_seq_start(seq_file* s, loff_t* pos)
{
    sg_proc_deviter* it = static_cast<sg_proc_deviter*>(kmalloc(sizeof(*it), GFP_KERNEL));
    // Stored before any return: seq_file calls dev_seq_stop even after a null result, and the
    // iterator is freed there.
    s->seq_private = it;
    if (!it)
        return nullptr;
    unsigned long iflags;
    read_lock_irqsave(&sg_index_lock, iflags);
    it->max = sg_last_dev();
    read_unlock_irqrestore(&sg_index_lock, iflags);
    it->index = *pos;
    if (it->index >= (loff_t)it->max)
        return nullptr;
    return it;
}

// Moves the iterator and seq_file's position together, so a later pass resumes at the right index.
// With max 3, a start at 0 is followed by 1, 2 and null.
void* dev_seq_next(seq_file* s, void* v, loff_t* pos)
{
    sg_proc_deviter* it = static_cast<sg_proc_deviter*>(s->seq_private);
    *pos = ++it->index;
    return it->index < (loff_t)it->max ? it : nullptr;
    (void)v;
}

void dev_seq_stop(seq_file* s, void*) { kfree(s->seq_private); }

bool node_online(const scsi_device* scsidp) { return scsi_device_online(scsidp); }

// Holds the index lock from the lookup to the last use of the node. An index without a usable node
// still gets a row, of nine times -1, so row and index stay in step.
int sg_proc_seq_show_dev(seq_file* s, void* v)
{
    sg_proc_deviter* it = static_cast<sg_proc_deviter*>(v);
    unsigned long iflags;
    read_lock_irqsave(&sg_index_lock, iflags);
    sg_node* sdp = it ? sg_lookup_dev(it->index) : nullptr;
    if (sdp && sdp->lun && !sdp->detached) {
        scsi_device* scsidp = sdp->lun;
        // The sixth value, titled opens, is a constant 1 and not a count.
        seq_printf(s, "%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", scsidp->host->host_no, scsidp->channel, scsidp->id,
                   scsidp->lun, (int)scsidp->type, 1, (int)scsidp->queue_depth, (int)scsidp->device_busy,
                   (int)node_online(scsidp));
    } else {
        seq_printf(s, "-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\n");
    }
    read_unlock_irqrestore(&sg_index_lock, iflags);
    return 0;
}

int sg_proc_seq_show_devstrs(seq_file* s, void* v)
{
    sg_proc_deviter* it = static_cast<sg_proc_deviter*>(v);
    unsigned long iflags;
    read_lock_irqsave(&sg_index_lock, iflags);
    sg_node* sdp = it ? sg_lookup_dev(it->index) : nullptr;
    // The precisions matter: these are fixed inquiry fields of 8, 16 and 4 characters without a
    // terminator, and a plain %s would run on.
    if (sdp && sdp->lun && !sdp->detached)
        seq_printf(s, "%8.8s\t%16.16s\t%4.4s\n", sdp->lun->vendor, sdp->lun->model, sdp->lun->rev);
    else
        seq_printf(s, "<no active device>\n");
    read_unlock_irqrestore(&sg_index_lock, iflags);
    return 0;
}

// The caller holds sg_index_lock, and each file's slot_lock is taken inside it; code that needs
// both must keep this order.
void sg_proc_debug_helper(seq_file* s, sg_node* sdp)
{
    int k = 0;
    for (sg_handle* fp : list_entries(&sdp->handles, &sg_handle::siblings)) {
        k++;
        unsigned long iflags;
        read_lock_irqsave(&fp->slot_lock, iflags);
        seq_printf(s, "   FD(%d): timeout=%dms bufflen=%d (res)sgat=%d low_dma=%d\n", k, sg_jif_to_ms(fp->timeout),
                   fp->reserve.bufflen, (int)fp->reserve.k_use_sg, (int)fp->low_dma);
        seq_printf(s, "   cmd_q=%d f_packid=%d k_orphan=%d closed=0\n", (int)fp->cmd_queue, (int)fp->force_packid,
                   (int)fp->keep_orphan);
        for (sg_slot* srp = fp->slots_head; srp; srp = srp->next) {
            sg_io_hdr* hp = &srp->header;
            bool new_interface = hp->interface_id != '\0';
            const char* cp;
            // The first match wins. A mapped command uses the reserve buffer too, so its test has
            // to come before the plain one.
            if (srp->uses_reserve && new_interface && (hp->flags & SG_FLAG_MMAP_IO))
                cp = "     mmap>> ";
            else if (srp->uses_reserve)
                cp = "     rb>> ";
            else if (hp->info & SG_INFO_DIRECT_IO_MASK)
                cp = "     dio>> ";
            else
                cp = "     ";
            seq_printf(s, "%s", cp);
            int blen = srp->data.bufflen;
            int usg = srp->data.k_use_sg;
            seq_printf(s, srp->done ? ((srp->done == 1) ? "rcv:" : "fin:") : "act:");
            seq_printf(s, " id=%d blen=%d", srp->header.pack_id, blen);
            if (srp->done) {
                seq_printf(s, " dur=%d", hp->duration);
            } else {
                unsigned int ms = jiffies_to_msecs(jiffies);
                seq_printf(s, " t_o/elap=%d/%d", new_interface ? (int)hp->timeout : sg_jif_to_ms(fp->timeout),
                           ms > hp->duration ? (int)(ms - hp->duration) : 0);
            }
            seq_printf(s, "ms sgat=%d op=0x%02x\n", usg, (int)srp->data.cmd_opcode);
        }
        if (!fp->slots_head)
            seq_printf(s, "     No requests active\n");
        read_unlock_irqrestore(&fp->slot_lock, iflags);
    }
}

// The driver-wide values go out with index 0 only, so they aren't repeated for each device.
int sg_proc_seq_show_debug(seq_file* s, void* v)
{
    sg_proc_deviter* it = static_cast<sg_proc_deviter*>(v);
    if (it && it->index == 0)
        seq_printf(s, "max_active_device=%d(origin 1)\n", (int)it->max);
    if (it && it->index == 0)
        seq_printf(s, " def_reserved_size=%d\n", sg_big_buff);

    unsigned long iflags;
    read_lock_irqsave(&sg_index_lock, iflags);
    sg_node* sdp = it ? sg_lookup_dev(it->index) : nullptr;
    if (sdp && !list_empty(&sdp->handles)) {
        seq_printf(s, " >>> device=%s ", sdp->disk->disk_name);
        // A detached node that still has open files is listed, but without reading lun.
        if (sdp->detached) {
            seq_printf(s, "detached pending close ");
        } else {
            scsi_device* scsidp = sdp->lun;
            seq_printf(s, "scsi%d chan=%d id=%d lun=%d   em=%d", scsidp->host->host_no, scsidp->channel, scsidp->id,
                       scsidp->lun, (int)scsidp->host->hostt->emulated);
        }
        seq_printf(s, " sg_tablesize=%d excl=%d\n", sdp->table_size, (int)sdp->exclusive);
        sg_proc_debug_helper(s, sdp);
    }
    read_unlock_irqrestore(&sg_index_lock, iflags);
    return 0;
}

constexpr seq_operations dev_seq_ops = {dev_seq_start, dev_seq_stop, dev_seq_next, sg_proc_seq_show_dev};
constexpr seq_operations devstrs_seq_ops = {dev_seq_start, dev_seq_stop, dev_seq_next, sg_proc_seq_show_devstrs};
constexpr seq_operations debug_seq_ops = {dev_seq_start, dev_seq_stop, dev_seq_next, sg_proc_seq_show_debug};

int sg_proc_open_dev(inode*, file* f) { return seq_open(f, &dev_seq_ops); }
int sg_proc_open_devstrs(inode*, file* f) { return seq_open(f, &devstrs_seq_ops); }
int sg_proc_open_debug(inode*, file* f) { return seq_open(f, &debug_seq_ops); }

// single_release frees the operations that single_open allocated, so it must not be paired with
// seq_open, whose operations are static here.
constexpr file_operations adio_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = sg_proc_write_adio,
    .open = sg_proc_single_open_adio,
    .release = single_release,
};
constexpr file_operations dressz_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = sg_proc_write_dressz,
    .open = sg_proc_single_open_dressz,
    .release = single_release,
};
constexpr file_operations version_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = sg_proc_single_open_version, .release = single_release};
constexpr file_operations devhdr_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = sg_proc_single_open_devhdr, .release = single_release};
constexpr file_operations dev_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = sg_proc_open_dev, .release = seq_release};
constexpr file_operations devstrs_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = sg_proc_open_devstrs, .release = seq_release};
constexpr file_operations debug_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = sg_proc_open_debug, .release = seq_release};

struct sg_proc_leaf {
    const char* name;
    const file_operations* fops;
    umode_t mode;
};

// Both sg_proc_init and sg_proc_cleanup walk this table, so a new file needs one entry. Mode 0644
// goes with the two files that have a write handler.
constexpr sg_proc_leaf sg_proc_leaf_arr[] = {
    {"allow_dio", &adio_fops, 0644},  {"debug", &debug_fops, 0444},         {"def_reserved_size", &dressz_fops, 0644},
    {"device_hdr", &devhdr_fops, 0444}, {"devices", &dev_fops, 0444},      {"device_strs", &devstrs_fops, 0444},
    {"version", &version_fops, 0444},
};

}  // namespace

extern "C" {

int sg_proc_init(void)
{
    sg_proc_sgp = proc_mkdir("scsi/sg", nullptr);
    if (!sg_proc_sgp)
        return 1;
    for (const sg_proc_leaf& leaf : sg_proc_leaf_arr)
        proc_create(leaf.name, leaf.mode, sg_proc_sgp, leaf.fops);
    return 0;
}

void sg_proc_cleanup(void)
{
    if (!sg_proc_sgp)
        return;
    for (const sg_proc_leaf& leaf : sg_proc_leaf_arr)
        remove_proc_entry(leaf.name, sg_proc_sgp);
    remove_proc_entry("scsi/sg", nullptr);
}

}  // extern "C"
