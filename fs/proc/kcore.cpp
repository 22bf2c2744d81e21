// /proc/kcore: the kernel's virtual address space as an ELF core file.  A
// generated header (notes and one load segment per memory area) comes
// first; the memory follows at offsets that are its addresses less the
// direct map's base plus the header length.
#include "internal.h"

#include <drelm/capability.h>
#include <drelm/elf.h>
#include <drelm/elfcore.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/ioport.h>
#include <drelm/kcore.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mmzone.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <asm/page.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long KCORE_VMALLOC_START = 0xe0000000ul;
constexpr size_t KCORE_VMALLOC_SIZE = 0x1ffcd000;
constexpr const char CORE_STR[] = "CORE";
// The task note's fixed size; the task record is copied into it.
constexpr size_t TASK_NOTE_SIZE = 1112;

struct elf_note_header {
    u32 n_namesz;
    u32 n_descsz;
    u32 n_type;
};

constexpr size_t NOTE_NAME_SIZE = (sizeof(CORE_STR) + 3) & ~3u;
constexpr size_t note_size(size_t desc) { return sizeof(elf_note_header) + NOTE_NAME_SIZE + ((desc + 3) & ~3u); }
constexpr size_t NOTES_SIZE =
    note_size(sizeof(elf_prstatus)) + note_size(sizeof(elf_prpsinfo)) + note_size(TASK_NOTE_SIZE);
static_assert(NOTES_SIZE == 1556);

LIST_HEAD(kclist_head);
DEFINE_RWLOCK(kclist_lock);
int kcore_need_update = 1;
proc_dir_entry* proc_root_kcore;
kcore_list kcore_vmalloc;

unsigned long kc_vaddr_to_offset(unsigned long vaddr) { return vaddr - PAGE_OFFSET; }

// The number of program headers, the header length and the file size.
// Called with kclist_lock held.
size_t get_kcore_size(int* nphdr, size_t* elf_buflen)
{
    size_t size = 0;
    *nphdr = 1;  // the notes
    for (kcore_list* m : list_entries(&kclist_head, &kcore_list::list)) {
        size_t try_size = m->addr + m->size - PAGE_OFFSET;
        if (try_size > size)
            size = try_size;
        *nphdr = *nphdr + 1;
    }
    *elf_buflen = sizeof(elf32_hdr) + (*nphdr + 2) * sizeof(elf32_phdr) + 3 * (sizeof(elf_note_header) + NOTE_NAME_SIZE) +
                  sizeof(elf_prstatus) + sizeof(elf_prpsinfo) + TASK_NOTE_SIZE;
    *elf_buflen = PAGE_ALIGN(*elf_buflen);
    return size + *elf_buflen;
}

char* store_note(char* bufp, u32 type, const void* data, size_t datasz, size_t descsz)
{
    elf_note_header en = {sizeof(CORE_STR), (u32)descsz, type};
    memcpy(bufp, &en, sizeof(en));
    bufp += sizeof(en);
    memcpy(bufp, CORE_STR, sizeof(CORE_STR));
    bufp += NOTE_NAME_SIZE;
    memcpy(bufp, data, datasz);
    return bufp + ((descsz + 3) & ~3u);
}

// The header into a zero-filled buffer of the header length.
void elf_kcore_store_hdr(char* bufp, int nphdr, size_t dataoff)
{
    auto* elf = (elf32_hdr*)bufp;
    static constexpr unsigned char ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
    memcpy(elf->e_ident, ident, sizeof(ident));
    elf->e_type = 4;     // core
    elf->e_machine = 8;  // MIPS
    elf->e_version = 1;
    elf->e_phoff = sizeof(elf32_hdr);
    elf->e_ehsize = sizeof(elf32_hdr);
    elf->e_phentsize = sizeof(elf32_phdr);
    elf->e_phnum = nphdr;

    auto* nhdr = (elf32_phdr*)(bufp + sizeof(elf32_hdr));
    size_t offset = sizeof(elf32_hdr) + nphdr * sizeof(elf32_phdr);
    nhdr->p_type = 4;  // note
    nhdr->p_offset = offset;
    nhdr->p_filesz = NOTES_SIZE;

    elf32_phdr* phdr = nhdr + 1;
    for (kcore_list* m : list_entries(&kclist_head, &kcore_list::list)) {
        phdr->p_type = 1;   // load
        phdr->p_flags = 7;  // read, write, execute
        phdr->p_offset = kc_vaddr_to_offset(m->addr) + dataoff;
        phdr->p_vaddr = m->addr;
        phdr->p_filesz = phdr->p_memsz = m->size;
        phdr->p_align = PAGE_SIZE;
        phdr++;
    }

    char* notes = bufp + offset;
    elf_prstatus prstatus = {};
    notes = store_note(notes, 1, &prstatus, sizeof(prstatus), sizeof(prstatus));

    elf_prpsinfo prpsinfo = {};
    prpsinfo.pr_sname = 'R';
    strcpy(prpsinfo.pr_fname, "vmdrelm");
    strncpy(prpsinfo.pr_psargs, saved_command_line, sizeof(prpsinfo.pr_psargs));
    notes = store_note(notes, 3, &prpsinfo, sizeof(prpsinfo), sizeof(prpsinfo));

    store_note(notes, 4, current, min(sizeof(task_struct), TASK_NOTE_SIZE), TASK_NOTE_SIZE);
}

int kclist_add_private(unsigned long pfn, unsigned long nr_pages, void* arg)
{
    auto* head = (list_head*)arg;
    auto* ent = (kcore_list*)kmalloc(sizeof(kcore_list), GFP_KERNEL);
    if (!ent)
        return -ENOMEM;
    ent->addr = (unsigned long)__va(pfn << PAGE_SHIFT);
    ent->size = nr_pages << PAGE_SHIFT;
    // Only RAM the direct map reaches, and below the vmalloc area.
    if (!virt_addr_valid((void*)ent->addr) || ent->addr > KCORE_VMALLOC_START) {
        kfree(ent);
        return 1;
    }
    if (~0ul - ent->addr < ent->size)
        ent->size = ~0ul - ent->addr;
    if (KCORE_VMALLOC_START - ent->addr < ent->size)
        ent->size = KCORE_VMALLOC_START - ent->addr;
    ent->type = KCORE_RAM;
    list_add_tail(&ent->list, head);
    return 0;
}

void free_kclist_ents(list_head* head)
{
    for (kcore_list* pos : list_entries(head, &kcore_list::list)) {
        list_del(&pos->list);
        kfree(pos);
    }
}

// Replaces the RAM areas by the ones on list.
int kcore_update_ram_list(list_head* list)
{
    LIST_HEAD(garbage);
    int nphdr;
    size_t size;
    {
        write_lock(&kclist_lock);
        if (kcore_need_update) {
            for (kcore_list* pos : list_entries(&kclist_head, &kcore_list::list)) {
                if (pos->type == KCORE_RAM || pos->type == KCORE_VMEMMAP)
                    list_move(&pos->list, &garbage);
            }
            list_splice_tail(list, &kclist_head);
        } else {
            list_splice(list, &garbage);
        }
        kcore_need_update = 0;
        size_t buflen;
        size = get_kcore_size(&nphdr, &buflen);
        proc_root_kcore->size = size;
        write_unlock(&kclist_lock);
    }
    free_kclist_ents(&garbage);
    return 1;
}

int open_kcore(inode* i, file*)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    if (kcore_need_update)
        kcore_update_ram();
    if (i_size_read(i) != proc_root_kcore->size) {
        mutex_lock(&i->i_mutex);
        i_size_write(i, proc_root_kcore->size);
        mutex_unlock(&i->i_mutex);
    }
    return 0;
}

// The area holding start, or none.  Called with kclist_lock held.
kcore_list* find_area(unsigned long start)
{
    for (kcore_list* m : list_entries(&kclist_head, &kcore_list::list))
        if (start >= m->addr && start < m->addr + m->size)
            return m;
    return nullptr;
}

ssize_t read_kcore(file*, char* buffer, size_t buflen, loff_t* fpos)
{
    ssize_t acc = 0;
    size_t size, elf_buflen;
    int nphdr;

    read_lock(&kclist_lock);
    size = get_kcore_size(&nphdr, &elf_buflen);
    if (buflen == 0 || *fpos >= (loff_t)size) {
        read_unlock(&kclist_lock);
        return 0;
    }
    if (buflen > size - *fpos)
        buflen = size - *fpos;

    if ((size_t)*fpos < elf_buflen) {
        size_t tsz = min(elf_buflen - (size_t)*fpos, buflen);
        char* elf_buf = (char*)kzalloc(elf_buflen, GFP_ATOMIC);
        if (!elf_buf) {
            read_unlock(&kclist_lock);
            return -ENOMEM;
        }
        elf_kcore_store_hdr(elf_buf, nphdr, elf_buflen);
        read_unlock(&kclist_lock);
        bool fault = copy_to_user(buffer, elf_buf + *fpos, tsz);
        kfree(elf_buf);
        if (fault)
            return -EFAULT;
        buflen -= tsz;
        *fpos += tsz;
        buffer += tsz;
        acc += tsz;
        if (buflen == 0)
            return acc;
    } else {
        read_unlock(&kclist_lock);
    }

    unsigned long start = (unsigned long)(*fpos - elf_buflen) + PAGE_OFFSET;
    size_t tsz = PAGE_SIZE - (start & ~PAGE_MASK);
    if (tsz > buflen)
        tsz = buflen;
    while (buflen) {
        int type = -1;
        {
            read_lock(&kclist_lock);
            if (kcore_list* m = find_area(start))
                type = m->type;
            read_unlock(&kclist_lock);
        }
        if (type < 0) {
            // Between areas the file reads as zeros.
            if (clear_user(buffer, tsz))
                return -EFAULT;
        } else if (type == KCORE_VMALLOC || is_vmalloc_or_module_addr((void*)start)) {
            // Holes and device memory in this area read as zeros.
            char* elf_buf = (char*)kzalloc(tsz, GFP_KERNEL);
            if (!elf_buf)
                return -ENOMEM;
            vread(elf_buf, (char*)start, tsz);
            bool fault = copy_to_user(buffer, elf_buf, tsz);
            kfree(elf_buf);
            if (fault)
                return -EFAULT;
        } else {
            unsigned long n = copy_to_user(buffer, (char*)start, tsz);
            // What could not be read is cleared.
            if (n && clear_user(buffer + tsz - n, n))
                return -EFAULT;
        }
        buflen -= tsz;
        *fpos += tsz;
        buffer += tsz;
        acc += tsz;
        start += tsz;
        tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
    }
    return acc;
}

const file_operations proc_kcore_operations = {
    .read = read_kcore,
    .open = open_kcore,
};

int __init proc_kcore_init(void)
{
    proc_root_kcore = proc_create("kcore", S_IRUSR, nullptr, &proc_kcore_operations);
    if (!proc_root_kcore) {
        printk(KERN_ERR "couldn't create /proc/kcore\n");
        return 0;
    }
    kclist_add(&kcore_vmalloc, (void*)KCORE_VMALLOC_START, KCORE_VMALLOC_SIZE, KCORE_VMALLOC);
    kcore_update_ram();
    return 0;
}
device_initcall(proc_kcore_init);

}  // namespace

extern "C" {

void kclist_add(kcore_list* new_area, void* addr, size_t size, int type)
{
    new_area->addr = (unsigned long)addr;
    new_area->size = size;
    new_area->type = type;
    write_lock_guard g(&kclist_lock);
    list_add_tail(&new_area->list, &kclist_head);
}

int kcore_update_ram(void)
{
    LIST_HEAD(head);
    pg_data_t* pgdat = NODE_DATA(0);
    unsigned long end_pfn = pgdat->first_pfn + pgdat->frames_spanned;
    int ret = walk_system_ram_range(0, end_pfn, &head, kclist_add_private);
    if (ret) {
        free_kclist_ents(&head);
        return -ENOMEM;
    }
    return kcore_update_ram_list(&head);
}

}  // extern "C"
