// Direct transfers between a disk and a shared mapping of a file, one of
// whose pages cannot be pinned while the transfer is first tried.  Whether
// the request ends at that page or gets past it later, its result is the
// bytes it moved: a read's buffer holds the disk's bytes that far and the
// file's after it, a write's disk the file's bytes that far and its own
// after it.
#include <drelm/aio.h>
#include <drelm/file.h>
#include <drelm/kdev_t.h>
#include <drelm/mm.h>
#include <drelm/sched.h>
#include <drelm/stat.h>
#include <drelm/syscalls.h>
#include <asm/uaccess.h>

#include "../block/ramdisk.h"
#include "fs_test_util.h"

namespace {

// The records of asynchronous I/O as user space lays them out.
struct user_iocb {
    u64 data;
    u32 key, reserved1;
    u16 opcode;
    s16 prio;
    u32 fd;
    u64 buf, nbytes;
    s64 offset;
    u64 reserved2;
    u32 flags, resfd;
};
static_assert(sizeof(user_iocb) == 64);
struct user_io_event {
    u64 data, obj;
    s64 res, res2;
};
static_assert(sizeof(user_io_event) == 32);
constexpr u16 IOCB_PREAD = 0, IOCB_PWRITE = 1;

constexpr size_t LEN = 8192;

// The second page of the mapping refuses its faults while refuse() says
// so.
const vm_operations_struct* file_vm_ops;
vm_operations_struct refusing_vm_ops;
bool (*refuse)();
ramdisk* disk_of_test;
int faults_of_second_page;

int fault_refusing_second_page(vm_area_struct* vma, vm_fault* vmf)
{
    if (vmf->pgoff == 1 && refuse())
        return FAULT_RES_SIGBUS;
    return file_vm_ops->fault(vma, vmf);
}

// A read stops at the refused page and returns what it read before; a
// retry after that part has reached the disk would pin the page.
bool until_the_disk_is_asked() { return READ_ONCE(disk_of_test->nr_requests) == 0; }

// A write stops before the refused page and goes on through the cache,
// whose copy faults it once more: both end short.  The asynchronous
// request's retry then pins the page and is queued.
bool for_three_faults() { return faults_of_second_page++ < 3; }

void fill(u8* p, size_t len, u8 seed)
{
    for (size_t k = 0; k < len; k++)
        p[k] = u8(seed + k * 7 + (k >> 9));
}

long transfer_async(u16 opcode, long fd, unsigned long buf, size_t len)
{
    unsigned long ctx = 0;
    long ret = sys_io_setup(4, &ctx);
    if (ret)
        return ret;
    user_iocb cb = {};
    cb.opcode = opcode;
    cb.fd = u32(fd);
    cb.buf = buf;
    cb.nbytes = len;
    user_iocb* cbs[1] = {&cb};
    user_io_event ev = {};
    timespec wait = {5, 0};
    ret = sys_io_submit(ctx, 1, reinterpret_cast<aio_request_block**>(cbs));
    if (ret == 1)
        ret = sys_io_getevents(ctx, 1, 1, reinterpret_cast<aio_event*>(&ev), &wait) == 1 ? long(ev.res) : -ETIME;
    sys_io_destroy(ctx);
    return ret;
}

struct outcome {
    long got;
    // The buffer, or the disk, holds the moved bytes exactly as far as got.
    bool moved_as_reported;
};

// One read of the disk's first LEN bytes into a new shared mapping of a
// file holding file_bytes, or one write of it there, with the disk first
// holding disk_bytes.
outcome transfer_with_refusing_mapping(ramdisk* rd, bool write, bool async, bool (*refusal)(), const u8* disk_bytes,
                                       const u8* file_bytes)
{
    static u8 back[LEN];
    outcome out = {-EINVAL, false};
    memcpy(rd->data, disk_bytes, LEN);
    ramdisk_drop_cache(rd);
    kernel_ds_guard ds;
    long wfd = sys_open("/kt-dio-buffer", O_RDWR | O_CREAT | O_TRUNC, 0644);
    long written = wfd >= 0 ? sys_write(wfd, reinterpret_cast<const char*>(file_bytes), LEN) : wfd;
    if (wfd >= 0)
        sys_close(wfd);
    file* buffer_file = filp_open("/kt-dio-buffer", O_RDWR, 0);
    long fd = sys_open("/kt-dio-disk", (write ? O_RDWR : O_RDONLY) | O_DIRECT, 0);
    if (written == (long)LEN && !IS_ERR(buffer_file) && fd >= 0) {
        unsigned long a = vm_mmap(buffer_file, 0, LEN, 0x3 /* read, write */, 0x1 /* shared */, 0);
        if (a < (unsigned long)-4095) {
            vm_area_struct* vma = find_vma(current->addr_space, a);
            file_vm_ops = vma->vm_ops;
            refusing_vm_ops = *vma->vm_ops;
            refusing_vm_ops.fault = fault_refusing_second_page;
            vma->vm_ops = &refusing_vm_ops;
            refuse = refusal;
            disk_of_test = rd;
            faults_of_second_page = 0;
            rd->nr_requests = 0;
            char* buf = reinterpret_cast<char*>(a);
            if (async)
                out.got = transfer_async(write ? IOCB_PWRITE : IOCB_PREAD, fd, a, LEN);
            else
                out.got = write ? sys_write(fd, buf, LEN) : sys_read(fd, buf, LEN);
            size_t done = out.got > 0 ? size_t(out.got) : 0;
            if (write) {
                memcpy(back, rd->data, LEN);
                out.moved_as_reported = done <= LEN && memcmp(back, file_bytes, done) == 0 &&
                                        memcmp(back + done, disk_bytes + done, LEN - done) == 0;
            } else if (copy_from_user(back, buf, LEN) == 0) {
                out.moved_as_reported = done <= LEN && memcmp(back, disk_bytes, done) == 0 &&
                                        memcmp(back + done, file_bytes + done, LEN - done) == 0;
            }
            vm_munmap(a, LEN);
        }
    }
    if (fd >= 0)
        sys_close(fd);
    if (!IS_ERR(buffer_file))
        filp_close(buffer_file, nullptr);
    sys_unlink("/kt-dio-buffer");
    fs_settle();
    return out;
}

}  // namespace

// Before, the asynchronous read went on from the refused page once the
// first part was read, pinned it then, and completed with the count of
// that second part only: 4096, with 8192 bytes of the disk in the buffer;
// the asynchronous write, retried from the refused page, completed with
// 4096 too, with 8192 bytes of the file on the disk.
KTEST_STAGE(KTEST_LATE, direct_aio, transfers_past_a_refused_page_report_what_they_moved)
{
    static ramdisk rd;
    KASSERT_EQ(ramdisk_create(&rd, 64, true, "ktram-dio"), 0);
    static u8 disk_bytes[LEN], file_bytes[LEN];
    fill(disk_bytes, LEN, 3);
    fill(file_bytes, LEN, 90);
    {
        kernel_ds_guard ds;
        KASSERT_EQ(sys_mknod("/kt-dio-disk", S_IFBLK | 0600, new_encode_dev(disk_devt(rd.disk))), 0L);
    }
    struct row {
        bool write, async;
        bool (*refusal)();
        long want;
    };
    static const row rows[] = {
        {false, false, until_the_disk_is_asked, 4096},
        {false, true, until_the_disk_is_asked, 4096},
        {true, false, for_three_faults, 4096},
        {true, true, for_three_faults, 8192},
    };
    mm_struct* mm = mm_alloc();
    KASSERT_TRUE(mm);
    arch_pick_mmap_layout(mm);
    use_mm(mm);
    outcome got[ARRAY_SIZE(rows)];
    for (size_t r = 0; r < ARRAY_SIZE(rows); r++)
        got[r] = transfer_with_refusing_mapping(&rd, rows[r].write, rows[r].async, rows[r].refusal, disk_bytes,
                                                file_bytes);
    unuse_mm(mm);
    mmput(mm);
    for (size_t r = 0; r < ARRAY_SIZE(rows); r++) {
        if (got[r].got != rows[r].want || !got[r].moved_as_reported)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s %s gave %ld (want %ld), %s", rows[r].async ? "asynchronous" : "synchronous",
                       rows[r].write ? "write" : "read", got[r].got, rows[r].want,
                       got[r].moved_as_reported ? "as many bytes moved" : "other bytes moved");
    }
    {
        kernel_ds_guard ds;
        KEXPECT_EQ(sys_unlink("/kt-dio-disk"), 0L);
    }
    ramdisk_destroy(&rd);
}
