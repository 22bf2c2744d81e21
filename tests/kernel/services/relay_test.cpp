// Relay channels driven by a writer of the test's own, with buffer files on
// a small filesystem of the test's: opening, sub-buffer switching and the
// client's callbacks, reads through the files, reset and close, and a
// buffer per CPU filled on both CPUs.
#include <drelm/ktest.h>
#include <drelm/cpp.h>
#include <drelm/cred.h>
#include <drelm/sched.h>
#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/irqflags.h>
#include <drelm/mm.h>
#include <drelm/mm_types.h>
#include <drelm/mount.h>
#include <drelm/path.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/poll.h>
#include <drelm/relay.h>
#include <drelm/smp.h>
#include <drelm/splice.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

namespace {

// ---- the files' filesystem -------------------------------------------------

super_block* relayt_sb;

int relayt_fill_super(super_block* sb, void*, int)
{
    static const simple_file_desc none[] = {{"", nullptr, 0}};
    int err = simple_fill_super(sb, 0x52454c59, none);
    if (!err)
        relayt_sb = sb;
    return err;
}

dentry* relayt_mount(file_system_type* t, int flags, const char*, void* data)
{
    return mount_single(t, flags, data, relayt_fill_super);
}

file_system_type relayt_fs_type = {
    .name = "relaytestfs",
    .mount = relayt_mount,
    .kill_sb = kill_litter_super,
};

vfsmount* relayt_mnt;

struct cb_log {
    int creates, removes, starts, mapped, unmapped;
    int fail_create;  // refuse the file of this creation (1-based), 0: none
    bool global;
    size_t last_prev_padding;
};
cb_log clog;

dentry* t_create(const char* name, dentry* parent, umode_t mode, rchan_buf* buf, int* is_global)
{
    if (clog.fail_create && clog.creates + 1 == clog.fail_create)
        return nullptr;
    if (!parent)
        parent = relayt_sb->s_root;
    dentry* d = d_alloc_name(parent, name);
    if (!d)
        return nullptr;
    inode* ino = new_inode(relayt_sb);
    if (!ino) {
        dput(d);
        return nullptr;
    }
    ino->i_ino = get_next_ino();
    ino->i_mode = S_IFREG | mode;
    ino->i_fop = &relay_file_operations;
    ino->i_private = buf;
    d_add(d, ino);
    clog.creates++;
    if (clog.global)
        *is_global = 1;
    return d;
}

int t_remove(dentry* d)
{
    clog.removes++;
    d_drop(d);
    dput(d);
    return 0;
}

// Overwrite mode: always switch, so old sub-buffers are lost, not new ones.
int t_start_overwrite(rchan_buf*, void*, void*, size_t prev_padding)
{
    clog.starts++;
    clog.last_prev_padding = prev_padding;
    return 1;
}

void t_mapped(rchan_buf*, file*) { clog.mapped++; }
void t_unmapped(rchan_buf*, file*) { clog.unmapped++; }

// The client's record writer: copy in place, switching when it does not fit.
bool relay_put(rchan* chan, const void* data, size_t len)
{
    irq_save_guard irqs;
    rchan_buf* buf = chan->buf[smp_processor_id()];
    if (buf->offset + len > chan->subbuf_size) {
        if (!relay_switch_subbuf(buf, len))
            return false;
    }
    memcpy((char*)buf->data + buf->offset, data, len);
    buf->offset += len;
    return true;
}

// Record i of n bytes: every byte is i.
bool put_record(rchan* chan, int i, size_t n)
{
    char rec[1024];
    memset(rec, i, n);
    return relay_put(chan, rec, n);
}

file* open_buf_file(rchan* chan, unsigned int cpu)
{
    rchan_buf* buf = chan->buf[cpu];
    path p = {relayt_mnt, buf->dentry};
    return dentry_open(&p, O_RDONLY, current_cred());
}

ssize_t kread(file* f, char* dst, size_t n)
{
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    ssize_t r = vfs_read(f, dst, n, &f->f_pos);
    set_fs(fs);
    return r;
}

bool setup_fs()
{
    if (relayt_mnt)
        return true;
    if (register_filesystem(&relayt_fs_type))
        return false;
    relayt_mnt = kern_mount(&relayt_fs_type);
    return !IS_ERR(relayt_mnt);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, relay, open_arguments)
{
    struct {
        size_t size, n;
        size_t alloc;  // 0: refused
    } const cases[] = {
        {0, 4, 0},           {1000, 0, 0},       {0x10000, 0x10000, 0},
        {1, 0x40000000, 0},  {1000, 4, 4096},    {4096, 3, 12288},
        {5000, 1, 8192},
    };
    for (const auto& c : cases) {
        rchan* chan = relay_open(nullptr, nullptr, c.size, c.n, nullptr, nullptr);
        if (!c.alloc) {
            KEXPECT_EQ(chan, nullptr);
            continue;
        }
        KASSERT_NE(chan, nullptr);
        KEXPECT_EQ(chan->version, 7u);
        KEXPECT_EQ(chan->alloc_size, c.alloc);
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
            KASSERT_NE(chan->buf[cpu], nullptr);
            KEXPECT_EQ(chan->buf[cpu]->cpu, cpu);
            KEXPECT_EQ(chan->buf[cpu]->data, chan->buf[cpu]->start);
        }
        KEXPECT_NE(chan->buf[0], chan->buf[1]);
        relay_close(chan);
    }
    relay_close(nullptr);
}

KTEST_STAGE(KTEST_LATE, relay, switching_and_dropping)
{
    long long r;
    // No-overwrite mode (the default start callback): 4 sub-buffers of 1000.
    rchan* chan = relay_open(nullptr, nullptr, 1000, 4, nullptr, nullptr);
    KASSERT_NE(chan, nullptr);
    int cpu;
    {
        irq_save_guard irqs;
        cpu = smp_processor_id();
    }
    rchan_buf* buf = chan->buf[cpu];
    // Three records of 300 fill sub-buffer 0 up to 900; the fourth switches.
    int written = 0;
    for (int i = 0; i < 4; i++)
        written += put_record(chan, i, 300);
    KEXPECT_EQ(written, 4);
    KEXPECT_EQ(buf->subbufs_produced, 1u);
    KEXPECT_EQ(buf->padding[0], 100u);
    KEXPECT_EQ(buf->offset, 300u);
    KEXPECT_EQ(buf->early_bytes, 900u);

    // Fill the ring: the switch out of the last sub-buffer is refused, the
    // buffer goes to the full state and further records drop.
    while (buf->subbufs_produced < 3)
        put_record(chan, 9, 300);
    while (buf->offset + 300 <= 1000)
        put_record(chan, 9, 300);
    r = put_record(chan, 10, 300);
    KEXPECT_FALSE(r);
    KEXPECT_EQ(buf->subbufs_produced, 4u);
    KEXPECT_TRUE(relay_buf_full(buf));
    KEXPECT_EQ(buf->offset, 1001u);
    r = put_record(chan, 11, 1);
    KEXPECT_FALSE(r);
    KEXPECT_EQ(buf->subbufs_produced, 4u);

    // Consuming one frees a sub-buffer; the next record lands at its start.
    relay_subbufs_consumed(chan, cpu, 1);
    KEXPECT_EQ(buf->subbufs_consumed, 1u);
    r = put_record(chan, 12, 300);
    KEXPECT_TRUE(r);
    KEXPECT_EQ(buf->data, buf->start);
    KEXPECT_EQ(((char*)buf->start)[0], 12);

    // Consumption is bounded by production and by the ring, and ignores
    // CPUs out of range.
    relay_subbufs_consumed(chan, cpu, 5);
    KEXPECT_EQ(buf->subbufs_consumed, 1u);
    relay_subbufs_consumed(chan, 7, 1);
    relay_subbufs_consumed(chan, cpu, 4);
    KEXPECT_EQ(buf->subbufs_consumed, buf->subbufs_produced);

    // A record longer than a sub-buffer never fits; close reports it.
    char big[1001];
    memset(big, 0, sizeof big);
    r = relay_put(chan, big, sizeof big);
    KEXPECT_FALSE(r);
    KEXPECT_EQ(chan->last_toobig, 1001u);

    // Reset empties the ring.
    relay_reset(chan);
    KEXPECT_EQ(buf->subbufs_produced, 0u);
    KEXPECT_EQ(buf->subbufs_consumed, 0u);
    KEXPECT_EQ(buf->offset, 0u);
    KEXPECT_EQ(buf->padding[0], 0u);
    relay_close(chan);
}

KTEST_STAGE(KTEST_LATE, relay, reads_through_files)
{
    long long r;
    KASSERT_TRUE(setup_fs());
    clog = {};
    rchan_callbacks cb = {.create_buf_file = t_create, .remove_buf_file = t_remove};
    rchan* chan = relay_open("trace", nullptr, 1000, 4, &cb, nullptr);
    KASSERT_NE(chan, nullptr);
    KEXPECT_EQ(clog.creates, NR_CPUS);
    // Missing entries were filled with the defaults.
    KEXPECT_NE(cb.subbuf_start, nullptr);
    KEXPECT_NE(cb.buf_mapped, nullptr);
    KEXPECT_EQ(strcmp((const char*)chan->buf[1]->dentry->d_name.name, "trace1"), 0);

    int cpu;
    {
        irq_save_guard irqs;
        cpu = smp_processor_id();
    }
    file* f = open_buf_file(chan, cpu);
    KASSERT_FALSE(IS_ERR(f));
    char out[4096];
    // An empty ring reads nothing.
    r = kread(f, out, sizeof out);
    KEXPECT_EQ(r, 0);
    put_record(chan, 1, 300);
    put_record(chan, 2, 300);
    put_record(chan, 3, 300);
    put_record(chan, 4, 300);  // switches: sub-buffer 0 has 100 of padding
    KEXPECT_EQ(i_size_read(chan->buf[cpu]->dentry->d_inode), 900);

    // A short read, then the rest: padding never reaches the reader.
    r = kread(f, out, 450);
    KEXPECT_EQ(r, 450);
    KEXPECT_TRUE(out[0] == 1 && out[299] == 1 && out[300] == 2 && out[449] == 2);
    r = kread(f, out, sizeof out);
    KEXPECT_EQ(r, 750);
    KEXPECT_TRUE(out[0] == 2 && out[449] == 3 && out[450] == 4 && out[749] == 4);
    r = kread(f, out, sizeof out);
    KEXPECT_EQ(r, 0);
    // A zero count reads nothing; a bad user address reads nothing either.
    r = kread(f, out, 0);
    KEXPECT_EQ(r, 0);
    put_record(chan, 5, 300);
    r = vfs_read(f, (char*)0x10, 100, &f->f_pos);
    KEXPECT_EQ(r, 0);
    r = kread(f, out, sizeof out);
    KEXPECT_EQ(r, 300);
    KEXPECT_EQ(out[0], 5);

    // Files do not seek.
    r = vfs_llseek(f, 0, 0);
    KEXPECT_EQ(r, -ESPIPE);

    // Mappings: exactly the allocation, pages from the ring, bad page
    // offsets a bus error.
    vm_area_struct vma = {};
    vma.start = 0x400000;
    vma.end = 0x400000 + 8192;
    vma.vm_file = f;
    r = f->f_op->mmap(f, &vma);
    KEXPECT_EQ(r, -EINVAL);
    vma.end = 0x401000;
    r = f->f_op->mmap(f, &vma);
    KEXPECT_EQ(r, 0);
    KEXPECT_EQ(clog.mapped, 0);  // the defaults do nothing
    vm_fault vmf = {};
    vmf.pgoff = 0;
    r = vma.vm_ops->fault(&vma, &vmf);
    KEXPECT_EQ(r, 0);
    KEXPECT_EQ(vmf.page, chan->buf[cpu]->page_array[0]);
    put_page(vmf.page);
    vmf.pgoff = 1;
    r = vma.vm_ops->fault(&vma, &vmf);
    KEXPECT_EQ(r, FAULT_RES_SIGBUS);
    vmf.pgoff = 0x7fffffff;
    r = vma.vm_ops->fault(&vma, &vmf);
    KEXPECT_EQ(r, FAULT_RES_SIGBUS);
    vma.vm_ops->close(&vma);
    void* saved = f->f_private;
    f->f_private = nullptr;
    r = f->f_op->mmap(f, &vma);
    KEXPECT_EQ(r, -EBADF);
    f->f_private = saved;

    // Poll: readable once a sub-buffer is complete; an error after close.
    r = f->f_op->poll(f, nullptr);
    KEXPECT_EQ(r, 0u);
    relay_flush(chan);
    r = f->f_op->poll(f, nullptr);
    KEXPECT_EQ(r, (unsigned)(POLLIN | POLLRDNORM));
    relay_close(chan);
    // The open file keeps its buffer: polls fail, reads still drain it.
    KEXPECT_EQ(clog.removes, NR_CPUS - 1);
    r = f->f_op->poll(f, nullptr);
    KEXPECT_EQ(r, (unsigned)POLLERR);
    r = kread(f, out, sizeof out);
    KEXPECT_EQ(r, 0);
    __fput_sync(f);
    KEXPECT_EQ(clog.removes, NR_CPUS);
}

KTEST_STAGE(KTEST_LATE, relay, failed_file_undoes_open)
{
    // The second CPU's file cannot be made: the open fails and the first
    // buffer, file and all, is taken down again.
    KASSERT_TRUE(setup_fs());
    clog = {};
    clog.fail_create = 2;
    rchan_callbacks cb = {.create_buf_file = t_create, .remove_buf_file = t_remove};
    rchan* chan = relay_open("fail", nullptr, 512, 2, &cb, nullptr);
    KEXPECT_EQ(chan, nullptr);
    KEXPECT_EQ(clog.creates, 1);
    KEXPECT_EQ(clog.removes, 1);
}

KTEST_STAGE(KTEST_LATE, relay, overwrite_mode_reads_oldest_intact)
{
    long long r;
    KASSERT_TRUE(setup_fs());
    clog = {};
    rchan_callbacks cb = {.subbuf_start = t_start_overwrite, .create_buf_file = t_create,
                          .remove_buf_file = t_remove};
    rchan* chan = relay_open("ow", nullptr, 1000, 4, &cb, nullptr);
    KASSERT_NE(chan, nullptr);
    KEXPECT_EQ(clog.starts, NR_CPUS);  // one per buffer at its reset
    int cpu;
    {
        irq_save_guard irqs;
        cpu = smp_processor_id();
    }
    // Seven sub-buffers of one 500-byte record each, plus one in the eighth.
    for (int i = 0; i < 8; i++) {
        put_record(chan, 20 + i, 500);
        put_record(chan, 20 + i, 500);
    }
    KEXPECT_EQ(clog.last_prev_padding, 0u);
    KEXPECT_EQ(chan->buf[cpu]->subbufs_produced, 7u);
    file* f = open_buf_file(chan, cpu);
    KASSERT_FALSE(IS_ERR(f));
    // The ring overflowed: the read starts at the oldest sub-buffer still
    // intact (the fifth written) and runs through the one being written.
    char out[4096];
    r = kread(f, out, sizeof out);
    KEXPECT_EQ(r, 4000);
    KEXPECT_TRUE(out[0] == 24 && out[999] == 24 && out[1000] == 25 && out[3999] == 27);
    __fput_sync(f);
    relay_close(chan);
    KEXPECT_EQ(clog.removes, NR_CPUS);
}

namespace {

void put_on_this_cpu(void* info)
{
    rchan* chan = (rchan*)info;
    put_record(chan, 40 + smp_processor_id(), 100);
    relay_switch_subbuf(chan->buf[smp_processor_id()], 0);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, relay, both_cpus_and_late_files)
{
    long long r;
    KASSERT_TRUE(setup_fs());
    // A file callback asking for one shared buffer comes too late here:
    // the buffers are already one per CPU, and each still gets its file.
    for (bool global : {false, true}) {
        clog = {};
        rchan_callbacks cb = {.create_buf_file = t_create, .remove_buf_file = t_remove};
        rchan* chan = relay_open(nullptr, nullptr, 256, 8, &cb, nullptr);
        KASSERT_NE(chan, nullptr);
        KEXPECT_EQ(clog.creates, 0);
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            r = smp_call_function_single(cpu, put_on_this_cpu, chan, 1);
            KEXPECT_EQ(r, 0);
        }
        KEXPECT_EQ(chan->buf[0]->early_bytes, 100u);

        // Files afterwards: their size is what was written before them.
        r = relay_late_setup_files(nullptr, "late", nullptr);
        KEXPECT_EQ(r, -EINVAL);
        r = relay_late_setup_files(chan, nullptr, nullptr);
        KEXPECT_EQ(r, -EINVAL);
        clog.global = global;
        r = relay_late_setup_files(chan, "late", nullptr);
        KEXPECT_EQ(r, 0);
        clog.global = false;
        r = relay_late_setup_files(chan, "late", nullptr);
        KEXPECT_EQ(r, -EEXIST);
        KEXPECT_EQ(clog.creates, NR_CPUS);
        KEXPECT_FALSE(chan->is_global);
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
            KASSERT_NE(chan->buf[cpu]->dentry, nullptr);
            KEXPECT_EQ(i_size_read(chan->buf[cpu]->dentry->d_inode), 100);
            file* f = open_buf_file(chan, cpu);
            KASSERT_FALSE(IS_ERR(f));
            char out[512];
            r = kread(f, out, sizeof out);
            KEXPECT_EQ(r, 100);
            KEXPECT_TRUE(out[0] == (char)(40 + cpu) && out[99] == (char)(40 + cpu));
            __fput_sync(f);
        }
        relay_close(chan);
        KEXPECT_EQ(clog.removes, NR_CPUS);
    }
}

KTEST_STAGE(KTEST_LATE, relay, global_buffer_and_splice)
{
    long long r;
    KASSERT_TRUE(setup_fs());
    clog = {};
    clog.global = true;
    rchan_callbacks cb = {.buf_mapped = t_mapped, .buf_unmapped = t_unmapped,
                          .create_buf_file = t_create, .remove_buf_file = t_remove};
    rchan* chan = relay_open("all", nullptr, 1000, 5, &cb, nullptr);
    clog.global = false;
    KASSERT_NE(chan, nullptr);
    KEXPECT_TRUE(chan->is_global);
    KEXPECT_EQ(clog.creates, 1);
    KEXPECT_EQ(chan->buf[0], chan->buf[1]);

    put_record(chan, 60, 400);
    put_record(chan, 61, 400);
    relay_flush(chan);  // sub-buffer 0: 800 bytes and 200 of padding
    file* f = open_buf_file(chan, 0);
    KASSERT_FALSE(IS_ERR(f));

    // The ring (5000 bytes) is not a whole number of pages: a mapping
    // is the allocation size and the callbacks see it.
    vm_area_struct vma = {};
    vma.start = 0x400000;
    vma.end = 0x400000 + 4096;
    r = f->f_op->mmap(f, &vma);
    KEXPECT_EQ(r, -EINVAL);
    vma.end = 0x400000 + 8192;
    vma.vm_file = f;
    r = f->f_op->mmap(f, &vma);
    KEXPECT_EQ(r, 0);
    KEXPECT_EQ(clog.mapped, 1);
    vma.vm_ops->close(&vma);
    KEXPECT_EQ(clog.unmapped, 1);

    // Splicing hands the sub-buffer's pages to a pipe; the pipe's release
    // consumes them with their padding.
    file* pipes[2];
    r = create_pipe_files(pipes, 0);
    KASSERT_EQ(r, 0);
    pipe_inode_info* pipe = get_pipe_info(pipes[1]);
    KASSERT_NE(pipe, nullptr);
    loff_t pos = 0;
    r = f->f_op->splice_read(f, &pos, pipe, 4096, 0);
    KEXPECT_EQ(r, 800);
    KEXPECT_EQ(pos, 1000);
    char out[1024];
    r = kread(pipes[0], out, sizeof out);
    KEXPECT_EQ(r, 800);
    KEXPECT_TRUE(out[0] == 60 && out[399] == 60 && out[400] == 61 && out[799] == 61);
    KEXPECT_EQ(chan->buf[0]->subbufs_consumed, 1u);
    // Nothing left: no data, or -EAGAIN without waiting.
    r = f->f_op->splice_read(f, &pos, pipe, 4096, 0);
    KEXPECT_EQ(r, 0);
    r = f->f_op->splice_read(f, &pos, pipe, 4096, SPLICE_F_NONBLOCK);
    KEXPECT_EQ(r, -EAGAIN);

    // A sub-buffer flushed empty is all padding: splicing steps over it.
    relay_flush(chan);
    put_record(chan, 63, 100);
    relay_flush(chan);
    r = f->f_op->splice_read(f, &pos, pipe, 4096, 0);
    KEXPECT_EQ(r, 100);
    KEXPECT_EQ(pos, 3000);
    r = kread(pipes[0], out, sizeof out);
    KEXPECT_EQ(r, 100);
    KEXPECT_EQ(out[99], 63);
    // The empty sub-buffer counts as consumed like any other: with both
    // read, the sub-buffer being written is not handed over.
    KEXPECT_EQ(chan->buf[0]->subbufs_consumed, 3u);
    r = f->f_op->splice_read(f, &pos, pipe, 4096, SPLICE_F_NONBLOCK);
    KEXPECT_EQ(r, -EAGAIN);
    KEXPECT_EQ(pos, 3000);

    // Pages still in a pipe when the channel closes stay valid.
    put_record(chan, 62, 1000);
    relay_flush(chan);
    r = f->f_op->splice_read(f, &pos, pipe, 4096, 0);
    KEXPECT_EQ(r, 1000);
    relay_close(chan);
    __fput_sync(f);
    KEXPECT_EQ(clog.removes, 0);
    r = kread(pipes[0], out, sizeof out);
    KEXPECT_EQ(r, 1000);
    KEXPECT_EQ(out[999], 62);
    __fput_sync(pipes[0]);
    __fput_sync(pipes[1]);
    KEXPECT_EQ(clog.removes, 1);
}
