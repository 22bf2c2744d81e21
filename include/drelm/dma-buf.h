// Buffers shared between drivers and with user space: an exporter wraps
// its memory in a buffer backed by an anonymous file; importers attach
// their devices and ask the exporter for DMA tables or mappings.
#pragma once

#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/types.h>
#include <asm/dma-mapping.h>

extern "C" {
struct device;
struct file;
struct sg_table;
struct vm_area_struct;
struct dma_buf;
struct dma_buf_attachment;

struct dma_buf_ops {
    int (*attach)(dma_buf* buf, device* dev, dma_buf_attachment* attach);
    void (*detach)(dma_buf* buf, dma_buf_attachment* attach);
    sg_table* (*map_dma_buf)(dma_buf_attachment* attach, enum dma_data_direction dir);
    void (*unmap_dma_buf)(dma_buf_attachment* attach, sg_table* table, enum dma_data_direction dir);
    void (*release)(dma_buf* buf);
    int (*begin_cpu_access)(dma_buf* buf, size_t start, size_t len, enum dma_data_direction dir);
    void (*end_cpu_access)(dma_buf* buf, size_t start, size_t len, enum dma_data_direction dir);
    void* (*kmap_atomic)(dma_buf* buf, unsigned long page_num);
    void (*kunmap_atomic)(dma_buf* buf, unsigned long page_num, void* addr);
    void* (*kmap)(dma_buf* buf, unsigned long page_num);
    void (*kunmap)(dma_buf* buf, unsigned long page_num, void* addr);
    int (*mmap)(dma_buf* buf, vm_area_struct* vma);
    void* (*vmap)(dma_buf* buf);
    void (*vunmap)(dma_buf* buf, void* vaddr);
};

struct dma_buf {
    size_t size;
    file* file;
    list_head attachments;
    const dma_buf_ops* ops;
    mutex lock;  // the attachment list and the kernel mapping
    unsigned vmapping_counter;
    void* vmap_ptr;
    void* priv;
};

struct dma_buf_attachment {
    dma_buf* dmabuf;
    device* dev;
    list_head node;
    void* priv;
};

dma_buf* dma_buf_export(void* priv, const dma_buf_ops* ops, size_t size, int flags);
int dma_buf_fd(dma_buf* buf, int flags);
dma_buf* dma_buf_get(int fd);
void dma_buf_put(dma_buf* buf);
dma_buf_attachment* dma_buf_attach(dma_buf* buf, device* dev);
void dma_buf_detach(dma_buf* buf, dma_buf_attachment* attach);
sg_table* dma_buf_map_attachment(dma_buf_attachment* attach, enum dma_data_direction dir);
void dma_buf_unmap_attachment(dma_buf_attachment* attach, sg_table* table, enum dma_data_direction dir);
int dma_buf_begin_cpu_access(dma_buf* buf, size_t start, size_t len, enum dma_data_direction dir);
void dma_buf_end_cpu_access(dma_buf* buf, size_t start, size_t len, enum dma_data_direction dir);
void* dma_buf_kmap_atomic(dma_buf* buf, unsigned long page_num);
void dma_buf_kunmap_atomic(dma_buf* buf, unsigned long page_num, void* vaddr);
void* dma_buf_kmap(dma_buf* buf, unsigned long page_num);
void dma_buf_kunmap(dma_buf* buf, unsigned long page_num, void* vaddr);
int dma_buf_mmap(dma_buf* buf, vm_area_struct* vma, unsigned long pgoff);
void* dma_buf_vmap(dma_buf* buf);
void dma_buf_vunmap(dma_buf* buf, void* vaddr);
}
