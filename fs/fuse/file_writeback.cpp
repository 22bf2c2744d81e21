// Pages become dirty only through writable shared mappings.  Writing one
// back copies it into a temporary page and ends the page-cache page's
// write-back at once, so that reclaim never waits for the daemon; the copy
// travels in a background WRITE, and until it is answered its index counts
// as under write-back for readers, writers and faulting writers.
#include <drelm/fs.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/printk.h>
#include <drelm/vmstat.h>
#include <drelm/writeback.h>
#include <drelm/bug.h>

#include "fuse_i.h"

namespace {

loff_t page_pos(const page* pg) { return (loff_t)pg->index << PAGE_SHIFT; }

void fuse_writepage_free(fuse_req* req)
{
    __free_page(req->pages[0]);
    fuse_file_put(req->ff, false);
}

// Takes the request off the write-back list and wakes the waiters; lock
// held.
void fuse_writepage_finish(fuse_req* req)
{
    inode* ino = req->inode;
    fuse_inode* fi = get_fuse_inode(ino);
    backing_dev_info* bdi = ino->i_mapping->a_bdi;

    list_del_init(&req->writepages_entry);
    __dec_bdi_stat(bdi, BDI_WRITEBACK);
    dec_zone_page_state(req->pages[0], NR_WRITEBACK_TEMP);
    bdi_writeout_inc(bdi);
    wake_up(&fi->page_waitq);
}

// Sends one queued write-back, or ends it unsent when the connection is
// gone or the page was truncated away.  Lock held; may drop it.
void fuse_send_writepage(fuse_conn* fc, fuse_req* req)
{
    fuse_inode* fi = get_fuse_inode(req->inode);
    loff_t size = i_size_read(req->inode);
    fuse_write_in* inarg = &req->misc.write.in;

    if (fc->connected && (loff_t)inarg->offset < size) {
        if ((loff_t)inarg->offset + (loff_t)PAGE_SIZE <= size)
            inarg->size = PAGE_SIZE;
        else
            inarg->size = size & (PAGE_SIZE - 1);
        req->in.args[1].size = inarg->size;
        fi->writectr++;
        fuse_request_send_background_locked(fc, req);
        return;
    }

    fuse_writepage_finish(req);
    spin_unlock(&fc->lock);
    fuse_writepage_free(req);
    fuse_put_request(fc, req);
    spin_lock(&fc->lock);
}

void fuse_writepage_end(fuse_conn* fc, fuse_req* req)
{
    inode* ino = req->inode;
    fuse_inode* fi = get_fuse_inode(ino);

    // Reported by the next fsync or close.
    mapping_set_error(ino->i_mapping, req->out.h.error);
    spin_lock(&fc->lock);
    fi->writectr--;
    fuse_writepage_finish(req);
    spin_unlock(&fc->lock);
    fuse_writepage_free(req);
}

int fuse_writepage_locked(page* pg)
{
    address_space* mapping = pg->mapping;
    inode* ino = mapping->a_host;
    fuse_conn* fc = get_fuse_conn(ino);
    fuse_inode* fi = get_fuse_inode(ino);

    test_set_page_writeback(pg);

    fuse_req* req = fuse_request_alloc_nofs(1);
    page* tmp_page = req ? alloc_page(GFP_NOFS | GFP_ZONE_HIGH) : nullptr;
    if (!tmp_page) {
        if (req)
            fuse_request_free(req);
        // The caller cleared the dirty bit: set it again, so that the
        // data written through the mapping goes out on a later write-back
        // instead of staying in a clean page the daemon never saw.
        __set_page_dirty_nobuffers(pg);
        end_page_writeback(pg);
        return -ENOMEM;
    }

    spin_lock(&fc->lock);
    if (list_empty(&fi->write_files)) {
        // Nothing to write through: the page stays dirty in the cache
        // rather than losing its data.
        spin_unlock(&fc->lock);
        fuse_request_free(req);
        __free_page(tmp_page);
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "fuse: dirty page without a writable file, kept in the cache\n");
        }
        __set_page_dirty_nobuffers(pg);
        end_page_writeback(pg);
        return 0;
    }
    fuse_file* ff = list_entry(fi->write_files.next, fuse_file, write_entry);
    req->ff = fuse_file_get(ff);
    spin_unlock(&fc->lock);

    fuse_write_fill(req, ff, page_pos(pg), 0);
    copy_page(page_address(tmp_page), page_address(pg));
    req->misc.write.in.write_flags |= FUSE_WRITE_CACHE;
    req->in.argpages = 1;
    req->num_pages = 1;
    req->pages[0] = tmp_page;
    req->page_descs[0].offset = 0;
    req->page_descs[0].length = PAGE_SIZE;
    req->end = fuse_writepage_end;
    req->inode = ino;

    __inc_bdi_stat(mapping->a_bdi, BDI_WRITEBACK);
    inc_zone_page_state(tmp_page, NR_WRITEBACK_TEMP);
    end_page_writeback(pg);

    spin_lock(&fc->lock);
    list_add(&req->writepages_entry, &fi->writepages);
    list_add_tail(&req->list, &fi->queued_writes);
    fuse_flush_writepages(ino);
    spin_unlock(&fc->lock);
    return 0;
}

void fuse_vma_close(vm_area_struct* vma)
{
    // Queue the mapping's dirty pages while its file can still carry them.
    filemap_write_and_wait(vma->vm_file->f_mapping);
}

int fuse_page_mkwrite(vm_area_struct* vma, vm_fault* vmf)
{
    // The set-id bits go first, as under write().
    if (int ret = filemap_fault_remove_suid(vma, vmf))
        return ret;
    // The file's mapping, not the page's, which a truncation may clear.
    inode* ino = vma->vm_file->f_mapping->a_host;
    fuse_wait_on_page_writeback(ino, vmf->page->index);
    return 0;
}

const vm_operations_struct fuse_file_vm_ops = {
    .open = nullptr,
    .close = fuse_vma_close,
    .fault = filemap_fault,
    .page_mkwrite = fuse_page_mkwrite,
    .access = nullptr,
    .remap_pages = generic_file_remap_pages,
};

}  // namespace

extern "C" {

bool fuse_page_is_writeback(inode* i, pgoff_t index)
{
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    spin_lock_guard g(&fc->lock);
    for (fuse_req* req : list_entries(&fi->writepages, &fuse_req::writepages_entry)) {
        if ((pgoff_t)(req->misc.write.in.offset >> PAGE_SHIFT) == index)
            return true;
    }
    return false;
}

int fuse_wait_on_page_writeback(inode* i, pgoff_t index)
{
    fuse_inode* fi = get_fuse_inode(i);
    wait_event(fi->page_waitq, !fuse_page_is_writeback(i, index));
    return 0;
}

void fuse_flush_writepages(inode* i)
{
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    while (fi->writectr >= 0 && !list_empty(&fi->queued_writes)) {
        fuse_req* req = list_entry(fi->queued_writes.next, fuse_req, list);
        list_del_init(&req->list);
        fuse_send_writepage(fc, req);
    }
}

int fuse_writepage(page* pg, writeback_control*)
{
    int err = fuse_writepage_locked(pg);
    unlock_page(pg);
    return err;
}

int fuse_launder_page(page* pg)
{
    int err = 0;
    if (clear_page_dirty_for_io(pg)) {
        inode* ino = pg->mapping->a_host;
        err = fuse_writepage_locked(pg);
        if (!err)
            fuse_wait_on_page_writeback(ino, pg->index);
    }
    return err;
}

int fuse_file_mmap(file* f, vm_area_struct* vma)
{
    if ((vma->vm_flags & VMA_SHARED) && (vma->vm_flags & VMA_MAY_WRITE)) {
        inode* ino = file_inode(f);
        fuse_conn* fc = get_fuse_conn(ino);
        fuse_inode* fi = get_fuse_inode(ino);
        fuse_file* ff = static_cast<fuse_file*>(f->f_private);
        // Page write-back goes through this file.
        spin_lock(&fc->lock);
        if (list_empty(&ff->write_entry))
            list_add(&ff->write_entry, &fi->write_files);
        spin_unlock(&fc->lock);
    }
    if (!(f->f_flags & O_NOATIME))
        touch_atime(&f->f_path);
    vma->vm_ops = &fuse_file_vm_ops;
    return 0;
}

int fuse_direct_mmap(file* f, vm_area_struct* vma)
{
    // Shared mappings cannot be kept coherent with direct I/O.
    if (vma->vm_flags & VMA_MAY_SHARE)
        return -ENODEV;
    invalidate_inode_pages2(f->f_mapping);
    return generic_file_mmap(f, vma);
}

}  // extern "C"
