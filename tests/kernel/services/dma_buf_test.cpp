// Shared buffers with an exporter of the test's own: argument checks,
// the kernel-mapping count, attachments and user-mapping bounds.
#include <drelm/ktest.h>
#include <drelm/device.h>
#include <drelm/dma-buf.h>
#include <drelm/err.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/mm_types.h>
#include <drelm/string.h>

namespace {

struct exporter_log {
    int attaches, refuse_attach, mmaps, vmaps, vunmaps, releases;
};
exporter_log xlog;
char backing[4];

int x_attach(dma_buf*, device*, dma_buf_attachment*)
{
    xlog.attaches++;
    return xlog.refuse_attach;
}
sg_table* x_map(dma_buf_attachment*, enum dma_data_direction) { return nullptr; }
void x_unmap(dma_buf_attachment*, sg_table*, enum dma_data_direction) {}
void x_release(dma_buf*) { xlog.releases++; }
void* x_kmap(dma_buf*, unsigned long) { return backing; }
int x_mmap(dma_buf*, vm_area_struct*)
{
    xlog.mmaps++;
    return 0;
}
void* x_vmap(dma_buf*)
{
    xlog.vmaps++;
    return backing;
}
void x_vunmap(dma_buf*, void*) { xlog.vunmaps++; }

constexpr dma_buf_ops full_ops = {
    .attach = x_attach,
    .map_dma_buf = x_map,
    .unmap_dma_buf = x_unmap,
    .release = x_release,
    .kmap_atomic = x_kmap,
    .kmap = x_kmap,
    .mmap = x_mmap,
    .vmap = x_vmap,
    .vunmap = x_vunmap,
};

}  // namespace

KTEST_STAGE(KTEST_LATE, dma_buf, export_map_and_release)
{
    // A table without the page-map operation is refused.
    dma_buf_ops partial = full_ops;
    partial.kmap = nullptr;
    KEXPECT_EQ(PTR_ERR(dma_buf_export(backing, &partial, 16384, O_RDWR)), -EINVAL);

    xlog = {};
    dma_buf* buf = dma_buf_export(backing, &full_ops, 16384, O_RDWR);
    KASSERT_FALSE(IS_ERR(buf));

    // Through a descriptor and back.
    int fd = dma_buf_fd(buf, O_CLOEXEC);
    KASSERT_TRUE(fd >= 0);
    // (Calls stay out of the checks, which evaluate their operands again on
    // a failure.)
    dma_buf* again = dma_buf_get(fd);
    KEXPECT_EQ(again, buf);
    dma_buf_put(buf);
    KEXPECT_EQ(PTR_ERR(dma_buf_get(1000)), -EBADF);

    // One kernel mapping, counted.
    void* v1 = dma_buf_vmap(buf);
    void* v2 = dma_buf_vmap(buf);
    KEXPECT_EQ(v1, (void*)backing);
    KEXPECT_EQ(v2, (void*)backing);
    KEXPECT_EQ(xlog.vmaps, 1);
    dma_buf_vunmap(buf, backing);
    KEXPECT_EQ(xlog.vunmaps, 0);
    dma_buf_vunmap(buf, backing);
    KEXPECT_EQ(xlog.vunmaps, 1);

    // An attach the exporter refuses leaves the list as it was.
    device dev = {};
    xlog.refuse_attach = -EBUSY;
    dma_buf_attachment* refused = dma_buf_attach(buf, &dev);
    KEXPECT_EQ(PTR_ERR(refused), -EBUSY);
    KEXPECT_TRUE(list_empty(&buf->attachments));
    xlog.refuse_attach = 0;
    dma_buf_attachment* at = dma_buf_attach(buf, &dev);
    KASSERT_FALSE(IS_ERR(at));
    KEXPECT_FALSE(list_empty(&buf->attachments));
    dma_buf_detach(buf, at);
    KEXPECT_TRUE(list_empty(&buf->attachments));

    // Four pages: three from page 2 do not fit, three from page 1 do.
    vm_area_struct vma = {};
    vma.start = 0x10000000;
    vma.end = vma.start + 3 * 4096;
    int too_far = dma_buf_mmap(buf, &vma, 2);
    int wraps = dma_buf_mmap(buf, &vma, ~0ul);
    KEXPECT_EQ(too_far, -EINVAL);
    KEXPECT_EQ(wraps, -EOVERFLOW);
    KEXPECT_EQ(xlog.mmaps, 0);
    int fits = dma_buf_mmap(buf, &vma, 1);
    KEXPECT_EQ(fits, 0);
    KEXPECT_EQ(xlog.mmaps, 1);
    KEXPECT_EQ(vma.vm_file, buf->file);
    fput(vma.vm_file);

    KEXPECT_EQ(xlog.releases, 0);
    KEXPECT_EQ(sys_close(fd), 0);
    // The release runs from the deferred file release.
    flush_delayed_fput();
    KEXPECT_EQ(xlog.releases, 1);
}

KTEST_STAGE(KTEST_LATE, dma_buf, null_arguments_warn)
{
    KEXPECT_EQ(dma_buf_fd(nullptr, 0), -EINVAL);
    KEXPECT_EQ(PTR_ERR(dma_buf_attach(nullptr, nullptr)), -EINVAL);
    KEXPECT_EQ(dma_buf_vmap(nullptr), nullptr);
    KEXPECT_EQ(dma_buf_begin_cpu_access(nullptr, 0, 0, DMA_TO_DEVICE), -EINVAL);
}
