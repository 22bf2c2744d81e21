// Bios over caller memory for pass-through commands: pinned user pages,
// the pages of a kernel buffer, or bounce pages filled from and copied back
// to user or kernel memory.  These bios come from the general allocator
// with as many inline vectors as pages.
#include <drelm/bio.h>
#include <drelm/blkdev.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/gfp.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/writeback.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <asm/uaccess.h>

namespace {

// The record of a bounce bio, kept in its bi_private.
struct bio_map_data {
    bio_vec* bmd_iovecs;
    sg_iovec* bmd_sgvecs;
    int bmd_nr_sgvecs;
    int bmd_is_our_pages;
};

constexpr unsigned long page_shift = PAGE_SHIFT;

unsigned int dma_alignment_of(request_queue* q) { return q ? q->dma_alignment : 511; }

// The pages a user vector spans, or -EINVAL for one that wraps around.
int vector_pages(const sg_iovec& v)
{
    unsigned long uaddr = (unsigned long)v.iov_base;
    unsigned long end = (uaddr + v.iov_len + PAGE_SIZE - 1) >> page_shift;
    unsigned long start = uaddr >> page_shift;
    if (end < start)
        return -EINVAL;
    return (int)(end - start);
}

bio_map_data* bio_alloc_map_data(int nr_segs, int iov_count, gfp_t gfp_mask)
{
    if (iov_count > 1024)
        return nullptr;
    bio_map_data* bmd = static_cast<bio_map_data*>(kzalloc(sizeof(*bmd), gfp_mask));
    if (!bmd)
        return nullptr;
    bmd->bmd_iovecs = static_cast<bio_vec*>(kmalloc(sizeof(bio_vec) * nr_segs, gfp_mask));
    bmd->bmd_sgvecs = static_cast<sg_iovec*>(kmalloc(sizeof(sg_iovec) * iov_count, gfp_mask));
    if (!bmd->bmd_iovecs || !bmd->bmd_sgvecs) {
        kfree(bmd->bmd_iovecs);
        kfree(bmd->bmd_sgvecs);
        kfree(bmd);
        return nullptr;
    }
    return bmd;
}

void bio_free_map_data(bio_map_data* bmd)
{
    kfree(bmd->bmd_iovecs);
    kfree(bmd->bmd_sgvecs);
    kfree(bmd);
}

void bio_set_map_data(bio_map_data* bmd, bio* b, const sg_iovec* iov, int iov_count, int is_our_pages)
{
    memcpy(bmd->bmd_iovecs, b->bi_io_vec, sizeof(bio_vec) * b->bi_vcnt);
    memcpy(bmd->bmd_sgvecs, iov, sizeof(sg_iovec) * iov_count);
    bmd->bmd_nr_sgvecs = iov_count;
    bmd->bmd_is_our_pages = is_our_pages;
    b->bi_private = bmd;
}

// Walks the bio's vectors (with the saved lengths) against the user
// vectors, copying between them; after a fault nothing more is copied but
// the walk goes on so that pages are still freed.
int bio_copy_iov(bio* b, bio_vec* iovecs, const sg_iovec* iov, int iov_count, bool to_user, bool from_user,
                 bool free_pages)
{
    int ret = 0;
    int iov_idx = 0;
    unsigned int iov_off = 0;
    for (unsigned int i = 0; i < b->bi_vcnt; i++) {
        bio_vec* bvec = &b->bi_io_vec[i];
        char* bv_addr = static_cast<char*>(page_address(bvec->bv_page)) + bvec->bv_offset;
        unsigned int bv_len = iovecs[i].bv_len;
        while (bv_len && iov_idx < iov_count) {
            unsigned int bytes = min_t(u32, iov[iov_idx].iov_len - iov_off, bv_len);
            char* iov_addr = static_cast<char*>(iov[iov_idx].iov_base) + iov_off;
            if (!ret) {
                if (to_user)
                    ret = copy_to_user(iov_addr, bv_addr, bytes) ? -EFAULT : 0;
                if (from_user)
                    ret = copy_from_user(bv_addr, iov_addr, bytes) ? -EFAULT : 0;
            }
            bv_len -= bytes;
            bv_addr += bytes;
            iov_addr += bytes;
            iov_off += bytes;
            if (iov[iov_idx].iov_len == iov_off) {
                iov_idx++;
                iov_off = 0;
            }
        }
        if (free_pages)
            __free_page(bvec->bv_page);
    }
    return ret;
}

bio* map_user_iov(request_queue* q, block_device* bdev, const sg_iovec* iov, int iov_count, int write_to_vm,
                  gfp_t gfp_mask)
{
    int nr_pages = 0;
    for (int i = 0; i < iov_count; i++) {
        int n = vector_pages(iov[i]);
        if (n < 0)
            return (bio*)ERR_PTR(-EINVAL);
        // The address must suit the device's DMA alignment.
        if ((unsigned long)iov[i].iov_base & dma_alignment_of(q))
            return (bio*)ERR_PTR(-EINVAL);
        nr_pages += n;
    }
    if (!nr_pages)
        return (bio*)ERR_PTR(-EINVAL);

    bio* b = bio_kmalloc(gfp_mask, nr_pages);
    if (!b)
        return (bio*)ERR_PTR(-ENOMEM);
    page** pages = static_cast<page**>(kcalloc(nr_pages, sizeof(page*), gfp_mask));
    int ret = -ENOMEM;
    if (!pages)
        goto out;

    for (int i = 0, cur_page = 0; i < iov_count; i++) {
        unsigned long uaddr = (unsigned long)iov[i].iov_base;
        unsigned long len = iov[i].iov_len;
        int local_nr = vector_pages(iov[i]);
        ret = get_user_pages_fast(uaddr, local_nr, write_to_vm, &pages[cur_page]);
        if (ret < local_nr) {
            ret = -EFAULT;
            goto out_unmap;
        }
        unsigned int offset = uaddr & ~PAGE_MASK;
        int page_limit = cur_page + local_nr;
        int j;
        for (j = cur_page; j < page_limit; j++) {
            unsigned int bytes = PAGE_SIZE - offset;
            if (len <= 0)
                break;
            if (bytes > len)
                bytes = len;
            if (bio_add_pc_page(q, b, pages[j], bytes, offset) < (int)bytes)
                break;
            len -= bytes;
            offset = 0;
        }
        cur_page = j;
        // Pinned pages the bio did not take are released now, and their
        // slots cleared so that a failure further on does not release
        // them again.
        for (; j < page_limit; j++) {
            put_page(pages[j]);
            pages[j] = nullptr;
        }
    }
    kfree(pages);
    if (!write_to_vm)
        b->bi_rw |= REQ_WRITE;
    b->bi_bdev = bdev;
    bio_set_flag(b, BIO_USER_MAPPED);
    return b;

out_unmap:
    for (int i = 0; i < nr_pages; i++) {
        if (!pages[i])
            break;
        put_page(pages[i]);
    }
out:
    kfree(pages);
    bio_put(b);
    return (bio*)ERR_PTR(ret);
}

void bio_map_kern_endio(bio* b, int) { bio_put(b); }

void bio_copy_kern_endio(bio* b, int)
{
    bio_map_data* bmd = static_cast<bio_map_data*>(b->bi_private);
    char* p = static_cast<char*>(bmd->bmd_sgvecs[0].iov_base);
    bool reading = !(b->bi_rw & REQ_WRITE);
    for (unsigned int i = 0; i < b->bi_vcnt; i++) {
        bio_vec* bvec = &b->bi_io_vec[i];
        char* addr = static_cast<char*>(page_address(bvec->bv_page));
        unsigned int len = bmd->bmd_iovecs[i].bv_len;
        if (reading)
            memcpy(p, addr, len);
        __free_page(bvec->bv_page);
        p += len;
    }
    bio_free_map_data(bmd);
    bio_put(b);
}

}  // namespace

extern "C" {

bio* bio_map_user_iov(request_queue* q, block_device* bdev, const sg_iovec* iov, int iov_count, int write_to_vm,
                      gfp_t gfp_mask)
{
    bio* b = map_user_iov(q, bdev, iov, iov_count, write_to_vm, gfp_mask);
    if (IS_ERR(b))
        return b;
    // The caller's reference; bio_unmap_user drops it with the bio's own.
    bio_get(b);
    return b;
}

bio* bio_map_user(request_queue* q, block_device* bdev, unsigned long uaddr, unsigned int len, int write_to_vm,
                  gfp_t gfp_mask)
{
    sg_iovec iov = {(void*)uaddr, len};
    return bio_map_user_iov(q, bdev, &iov, 1, write_to_vm, gfp_mask);
}

int bio_unmap_user(bio* b)
{
    int refused = 0;
    for (unsigned int i = 0; i < b->bi_vcnt; i++) {
        page* pg = b->bi_io_vec[i].bv_page;
        // A page its filesystem cannot keep dirty fails the command.
        if (!(b->bi_rw & REQ_WRITE)) {
            int err = set_page_dirty_lock(pg);
            if (err < 0 && !refused)
                refused = err;
        }
        put_page(pg);
    }
    bio_put(b);
    bio_put(b);
    return refused;
}

bio* bio_copy_user_iov(request_queue* q, rq_map_data* map_data, const sg_iovec* iov, int iov_count,
                       int write_to_vm, gfp_t gfp_mask)
{
    unsigned int len = 0;
    int nr_pages = 0;
    for (int i = 0; i < iov_count; i++) {
        int n = vector_pages(iov[i]);
        if (n < 0)
            return (bio*)ERR_PTR(-EINVAL);
        nr_pages += n;
        len += iov[i].iov_len;
    }
    unsigned int offset = 0;
    if (map_data)
        offset = map_data->offset & ~PAGE_MASK;
    if (offset)
        nr_pages++;

    bio_map_data* bmd = bio_alloc_map_data(nr_pages, iov_count, gfp_mask);
    if (!bmd)
        return (bio*)ERR_PTR(-ENOMEM);
    bio* b = bio_kmalloc(gfp_mask, nr_pages);
    int ret = -ENOMEM;
    if (!b)
        goto out_bmd;
    if (!write_to_vm)
        b->bi_rw |= REQ_WRITE;

    {
        int i = 0;
        if (map_data) {
            nr_pages = 1 << map_data->page_order;
            i = map_data->offset / PAGE_SIZE;
        }
        while (len) {
            unsigned int bytes = PAGE_SIZE;
            bytes -= offset;
            if (bytes > len)
                bytes = len;
            page* pg;
            if (map_data) {
                if (i == map_data->nr_entries * nr_pages) {
                    ret = -ENOMEM;
                    goto cleanup;
                }
                pg = map_data->pages[i / nr_pages];
                pg += i % nr_pages;
                i++;
            } else {
                pg = alloc_page(q->bounce_gfp | gfp_mask);
                if (!pg) {
                    ret = -ENOMEM;
                    goto cleanup;
                }
            }
            if (bio_add_pc_page(q, b, pg, bytes, offset) < (int)bytes) {
                // A page the bio refused is not left behind.
                if (!map_data)
                    __free_page(pg);
                break;
            }
            len -= bytes;
            offset = 0;
        }
    }

    if ((!write_to_vm && (!map_data || !map_data->null_mapped)) || (map_data && map_data->from_user)) {
        ret = bio_copy_iov(b, b->bi_io_vec, iov, iov_count, false, true, false);
        if (ret)
            goto cleanup;
    }
    bio_set_map_data(bmd, b, iov, iov_count, map_data ? 0 : 1);
    return b;

cleanup:
    if (!map_data)
        for (unsigned int k = 0; k < b->bi_vcnt; k++)
            __free_page(b->bi_io_vec[k].bv_page);
    bio_put(b);
out_bmd:
    bio_free_map_data(bmd);
    return (bio*)ERR_PTR(ret);
}

bio* bio_copy_user(request_queue* q, rq_map_data* map_data, unsigned long uaddr, unsigned int len,
                   int write_to_vm, gfp_t gfp_mask)
{
    sg_iovec iov = {(void*)uaddr, len};
    return bio_copy_user_iov(q, map_data, &iov, 1, write_to_vm, gfp_mask);
}

int bio_uncopy_user(bio* b)
{
    bio_map_data* bmd = static_cast<bio_map_data*>(b->bi_private);
    int ret = 0;
    if (!bio_flagged(b, BIO_NULL_MAPPED))
        ret = bio_copy_iov(b, bmd->bmd_iovecs, bmd->bmd_sgvecs, bmd->bmd_nr_sgvecs, !(b->bi_rw & REQ_WRITE), false,
                           bmd->bmd_is_our_pages);
    bio_free_map_data(bmd);
    bio_put(b);
    return ret;
}

bio* bio_map_kern(request_queue* q, void* data, unsigned int len, gfp_t gfp_mask)
{
    unsigned long kaddr = (unsigned long)data;
    unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = kaddr >> PAGE_SHIFT;
    int nr_pages = end - start;
    unsigned int offset = offset_in_page(kaddr);

    bio* b = bio_kmalloc(gfp_mask, nr_pages);
    if (!b)
        return (bio*)ERR_PTR(-ENOMEM);
    char* p = static_cast<char*>(data);
    unsigned int left = len;
    for (int i = 0; i < nr_pages && left; i++) {
        unsigned int bytes = PAGE_SIZE - offset;
        if (bytes > left)
            bytes = left;
        if (bio_add_pc_page(q, b, virt_to_page(p), bytes, offset) < (int)bytes)
            break;
        p += bytes;
        left -= bytes;
        offset = 0;
    }
    b->bi_end_io = bio_map_kern_endio;
    if (b->bi_size != len) {
        bio_put(b);
        return (bio*)ERR_PTR(-EINVAL);
    }
    return b;
}

bio* bio_copy_kern(request_queue* q, void* data, unsigned int len, gfp_t gfp_mask, int reading)
{
    bio* b = bio_copy_user(q, nullptr, (unsigned long)data, len, 1, gfp_mask);
    if (IS_ERR(b))
        return b;
    if (!reading) {
        char* p = static_cast<char*>(data);
        for (unsigned int i = 0; i < b->bi_vcnt; i++) {
            bio_vec* bvec = &b->bi_io_vec[i];
            memcpy(page_address(bvec->bv_page), p, bvec->bv_len);
            p += bvec->bv_len;
        }
    }
    b->bi_end_io = bio_copy_kern_endio;
    return b;
}

}  // extern "C"
