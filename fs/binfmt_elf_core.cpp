// The ELF core writer: a 32-bit little-endian MIPS core file with a note
// segment (registers, process information, signal, auxiliary vector,
// mapped files, floating-point registers, and the same per other thread)
// and one load segment per mapping, holding the pages the dump filter
// selects.
#include <drelm/elfcore.h>
#include <drelm/binfmts.h>
#include <drelm/coredump.h>
#include <drelm/cred.h>
#include <drelm/dcache.h>
#include <drelm/elf.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/jiffies.h>
#include <drelm/kernel_stat.h>
#include <drelm/list.h>
#include <drelm/mm.h>
#include <drelm/pid.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <asm/elfcore.h>
#include <asm/processor.h>
#include <asm/ptrace.h>

namespace {

constexpr u16 ET_CORE = 4;
constexpr u32 PT_NOTE = 4;
constexpr u16 PN_XNUM = 0xffff;
constexpr u32 NT_PRSTATUS = 1;
constexpr u32 NT_PRFPREG = 2;
constexpr u32 NT_PRPSINFO = 3;
constexpr u32 NT_AUXV = 6;
constexpr u32 NT_SIGINFO = 0x53494749;
constexpr u32 NT_FILE = 0x46494c45;
constexpr unsigned long CORE_PAGE = 4096;
constexpr int NUM_NOTES = 8;
constexpr unsigned long MAX_FILE_NOTE_SIZE = 4UL << 20;

// Dump filter bits of the address space's flag word.
constexpr unsigned long MMF_DUMP_ANON_PRIVATE = 1UL << 2;
constexpr unsigned long MMF_DUMP_ANON_SHARED = 1UL << 3;
constexpr unsigned long MMF_DUMP_MAPPED_PRIVATE = 1UL << 4;
constexpr unsigned long MMF_DUMP_MAPPED_SHARED = 1UL << 5;
constexpr unsigned long MMF_DUMP_ELF_HEADERS = 1UL << 6;
constexpr unsigned long MMF_DUMP_HUGETLB_PRIVATE = 1UL << 7;
constexpr unsigned long MMF_DUMP_HUGETLB_SHARED = 1UL << 8;


static_assert(sizeof(mips_fpu_struct) == 264);

struct elf32_note {
    u32 n_namesz;
    u32 n_descsz;
    u32 n_type;
};

struct memelfnote {
    const char* name;
    u32 type;
    unsigned int datasz;
    void* data;
};

struct elf_thread_status {
    list_head list;
    elf_prstatus prstatus;
    mips_fpu_struct fpu;
    task_struct* thread;
    memelfnote notes[3];
    int num_notes;
};

constexpr u32 roundup4(u32 n) { return (n + 3) & ~3u; }

unsigned int notesize(const memelfnote* en)
{
    return sizeof(elf32_note) + roundup4((u32)strlen(en->name) + 1) + roundup4(en->datasz);
}

void fill_note(memelfnote* note, const char* name, u32 type, unsigned int sz, void* data)
{
    note->name = name;
    note->type = type;
    note->datasz = sz;
    note->data = data;
}

// Zero bytes up to the next multiple of 4 of the file offset.
bool alignfile(file* f, loff_t* foffset)
{
    static const char buf[4] = {};
    unsigned int pad = (unsigned int)(roundup4((u32)*foffset) - *foffset);
    if (pad && !dump_write(f, buf, (int)pad))
        return false;
    *foffset += pad;
    return true;
}

bool writenote(const memelfnote* men, file* f, loff_t* foffset)
{
    elf32_note en;
    en.n_namesz = (u32)strlen(men->name) + 1;
    en.n_descsz = men->datasz;
    en.n_type = men->type;

    if (!dump_write(f, &en, sizeof(en)))
        return false;
    *foffset += sizeof(en);
    if (!dump_write(f, men->name, (int)en.n_namesz))
        return false;
    *foffset += en.n_namesz;
    if (!alignfile(f, foffset))
        return false;
    if (men->datasz && !dump_write(f, men->data, (int)men->datasz))
        return false;
    *foffset += men->datasz;
    return alignfile(f, foffset);
}

void cputime_to_core(unsigned long ticks, core_timeval* tv)
{
    timeval v;
    jiffies_to_timeval(ticks, &v);
    tv->tv_sec = (s32)v.tv_sec;
    tv->tv_usec = (s32)v.tv_usec;
}

void fill_prstatus(elf_prstatus* prstatus, task_struct* p, long signr)
{
    prstatus->pr_info.si_signo = prstatus->pr_cursig = (s16)signr;
    prstatus->pr_sigpend = (u32)p->private_pending.signal.sig[0];
    prstatus->pr_sighold = (u32)p->blocked_mask.sig[0];
    rcu_read_lock();
    prstatus->pr_ppid = task_tgid_vnr(rcu_dereference(p->report_parent));
    rcu_read_unlock();
    prstatus->pr_pid = task_pid_vnr(p);
    prstatus->pr_pgrp = task_pgrp_vnr(p);
    prstatus->pr_sid = task_session_vnr(p);
    if (thread_group_leader(p)) {
        task_cputime cputime;
        // The leader stands for the whole group's time.
        thread_group_cputime(p, &cputime);
        cputime_to_core(cputime.utime, &prstatus->pr_utime);
        cputime_to_core(cputime.stime, &prstatus->pr_stime);
    } else {
        cputime_to_core(p->utime, &prstatus->pr_utime);
        cputime_to_core(p->stime, &prstatus->pr_stime);
    }
    cputime_to_core(p->sig_group->cutime, &prstatus->pr_cutime);
    cputime_to_core(p->sig_group->cstime, &prstatus->pr_cstime);
}

void fill_psinfo(elf_prpsinfo* psinfo, task_struct* p, mm_struct* mm)
{
    memset(psinfo, 0, sizeof(*psinfo));

    unsigned long len = mm->args_end - mm->args_start;
    if (len >= sizeof(psinfo->pr_psargs))
        len = sizeof(psinfo->pr_psargs) - 1;
    if (copy_from_user(psinfo->pr_psargs, (const void*)mm->args_start, len))
        return;
    for (unsigned long i = 0; i < len; i++)
        if (psinfo->pr_psargs[i] == 0)
            psinfo->pr_psargs[i] = ' ';
    psinfo->pr_psargs[len] = 0;

    rcu_read_lock();
    psinfo->pr_ppid = task_tgid_vnr(rcu_dereference(p->report_parent));
    rcu_read_unlock();
    psinfo->pr_pid = task_pid_vnr(p);
    psinfo->pr_pgrp = task_pgrp_vnr(p);
    psinfo->pr_sid = task_session_vnr(p);

    long state = p->run_state;
    int i = state ? __builtin_ctzl((unsigned long)state) + 1 : 0;
    psinfo->pr_state = (char)i;
    psinfo->pr_sname = (i > 5) ? '.' : "RSDTZW"[i];
    psinfo->pr_zomb = psinfo->pr_sname == 'Z';
    psinfo->pr_nice = (char)task_nice(p);
    psinfo->pr_flag = p->task_flags;
    const cred* c = get_task_cred(p);
    psinfo->pr_uid = high_uid_to_uid(c->real_uid);
    psinfo->pr_gid = high_gid_to_gid(c->real_gid);
    put_cred(c);
    strncpy(psinfo->pr_fname, p->exe_name, sizeof(psinfo->pr_fname));
}

// The saved auxiliary vector up to and including its closing (0, 0) pair.
void fill_auxv_note(memelfnote* note, mm_struct* mm)
{
    unsigned long* auxv = mm->saved_aux_vector;
    unsigned int i = 0;
    do
        i += 2;
    while (auxv[i - 2] != AT_NULL && i < AT_VECTOR_SIZE);
    fill_note(note, "CORE", NT_AUXV, i * sizeof(unsigned long), auxv);
}

// count, page size, (start, end, file page offset) per file mapping, then
// their paths.
int fill_files_note(memelfnote* note, mm_struct* mm)
{
    unsigned int count = (unsigned int)mm->vma_count;
    unsigned long size = (count * 64 + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);

    for (;;) {
        if (size >= MAX_FILE_NOTE_SIZE)
            return -EINVAL;
        u32* data = (u32*)kmalloc(size, GFP_KERNEL);
        if (!data)
            return -ENOMEM;

        u32* start_end_ofs = data + 2;
        char* name_base = (char*)(start_end_ofs + 3 * count);
        char* name_curpos = name_base;
        unsigned long remaining = size - (unsigned long)(name_base - (char*)data);
        bool retry = false;
        unsigned int n = 0;

        for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->next) {
            file* f = vma->vm_file;
            if (!f)
                continue;
            char* filename = d_path(&f->f_path, name_curpos, (int)remaining);
            if (IS_ERR(filename)) {
                if (PTR_ERR(filename) == -ENAMETOOLONG) {
                    retry = true;
                    break;
                }
                continue;
            }
            // d_path writes at the end of the buffer: move the name down.
            unsigned long len = strlen(filename) + 1;
            memmove(name_curpos, filename, len);
            name_curpos += len;
            remaining -= len;

            start_end_ofs[3 * n + 0] = (u32)vma->start;
            start_end_ofs[3 * n + 1] = (u32)vma->end;
            start_end_ofs[3 * n + 2] = (u32)vma->pgoff;
            n++;
        }
        if (retry) {
            kfree(data);
            size = size * 5 / 4;
            continue;
        }

        data[0] = n;
        data[1] = PAGE_SIZE;
        // Fewer file mappings than slots: close the gap before the names.
        unsigned int shift = count - n;
        if (shift) {
            unsigned long names = (unsigned long)(name_curpos - name_base);
            memmove(start_end_ofs + 3 * n, name_base, names);
            name_curpos -= shift * 3 * sizeof(u32);
        }
        fill_note(note, "CORE", NT_FILE, (unsigned int)(name_curpos - (char*)data), data);
        return 0;
    }
}

bool always_dump_vma(vm_area_struct* vma)
{
    const char* name = arch_vma_name(vma);
    return name && !strcmp(name, "[vdso]");
}

unsigned long vma_dump_size(vm_area_struct* vma, unsigned long mm_flags)
{
    auto filter = [mm_flags](unsigned long bit) { return (mm_flags & bit) != 0; };
    unsigned long whole = vma->end - vma->start;

    if (always_dump_vma(vma))
        return whole;
    if (vma->vm_flags & VMA_DONT_DUMP)
        return 0;
    if (vma->vm_flags & VMA_HUGE_TLB) {
        if ((vma->vm_flags & VMA_SHARED) && filter(MMF_DUMP_HUGETLB_SHARED))
            return whole;
        if (!(vma->vm_flags & VMA_SHARED) && filter(MMF_DUMP_HUGETLB_PRIVATE))
            return whole;
        return 0;
    }
    if (vma->vm_flags & VMA_IO)
        return 0;
    if (vma->vm_flags & VMA_SHARED) {
        if (file_inode(vma->vm_file)->i_nlink == 0 ? filter(MMF_DUMP_ANON_SHARED)
                                                     : filter(MMF_DUMP_MAPPED_SHARED))
            return whole;
        return 0;
    }
    if (vma->anon_vma && filter(MMF_DUMP_ANON_PRIVATE))
        return whole;
    if (!vma->vm_file)
        return 0;
    if (filter(MMF_DUMP_MAPPED_PRIVATE))
        return whole;

    // The first page of a mapped ELF file lets a debugger identify it.
    if (filter(MMF_DUMP_ELF_HEADERS) && vma->pgoff == 0 && (vma->vm_flags & VMA_READ)) {
        u32 word;
        mm_segment_t fs = get_fs();
        set_fs(USER_DS);
        bool got = !get_user(word, (const u32*)vma->start);
        set_fs(fs);
        if (got && word == 0x464c457fu)
            return CORE_PAGE;
    }
    return 0;
}

void free_thread_list(list_head* thread_list)
{
    while (!list_empty(thread_list)) {
        elf_thread_status* t = list_entry(thread_list->next, elf_thread_status, list);
        list_del(&t->list);
        kfree(t);
    }
}

}  // namespace

extern "C" int elf_core_dump(coredump_params* cprm)
{
    mm_struct* mm = current->addr_space;
    LIST_HEAD(thread_list);
    int has_dumped = 0;
    unsigned long size = 0;
    memelfnote* notes = nullptr;
    elf_prstatus* prstatus = nullptr;
    elf_prpsinfo* psinfo = nullptr;
    mips_fpu_struct* fpu = nullptr;
    void* files_data = nullptr;
    elf32_hdr* elf = (elf32_hdr*)kzalloc(sizeof(*elf), GFP_KERNEL);
    if (!elf)
        goto out;
    notes = (memelfnote*)kcalloc(NUM_NOTES, sizeof(*notes), GFP_KERNEL);
    prstatus = (elf_prstatus*)kzalloc(sizeof(*prstatus), GFP_KERNEL);
    psinfo = (elf_prpsinfo*)kzalloc(sizeof(*psinfo), GFP_KERNEL);
    fpu = (mips_fpu_struct*)kzalloc(sizeof(*fpu), GFP_KERNEL);
    if (!notes || !prstatus || !psinfo || !fpu)
        goto out;

    {
        int signr = cprm->cp_siginfo->si_signo;
        int segs = mm->vma_count + 1 + elf_core_extra_phdrs();
        u16 e_phnum = segs > PN_XNUM ? PN_XNUM : (u16)segs;

        // The other threads, parked in their exit paths.
        for (core_thread* ct = current->addr_space->core_dump_state->dumper.next; ct; ct = ct->next) {
            elf_thread_status* ets = (elf_thread_status*)kzalloc(sizeof(*ets), GFP_KERNEL);
            if (!ets)
                goto out;
            ets->thread = ct->task;
            list_add(&ets->list, &thread_list);
            fill_prstatus(&ets->prstatus, ets->thread, 0);
            dump_task_regs(ets->thread, ets->prstatus.pr_reg);
            fill_note(&ets->notes[0], "CORE", NT_PRSTATUS, sizeof(ets->prstatus), &ets->prstatus);
            ets->num_notes = 1;
            if (dump_task_fpu(ets->thread, &ets->fpu)) {
                ets->prstatus.pr_fpvalid = 1;
                fill_note(&ets->notes[1], "CORE", NT_PRFPREG, sizeof(ets->fpu), &ets->fpu);
                ets->num_notes = 2;
            }
        }

        fill_prstatus(prstatus, current, signr);
        elf_dump_regs(prstatus->pr_reg, cprm->cp_regs);

        memcpy(elf->e_ident, ELFMAG, SELFMAG);
        elf->e_ident[EI_CLASS] = ELFCLASS32;
        elf->e_ident[EI_DATA] = ELFDATA2LSB;
        elf->e_ident[6] = 1;  // EI_VERSION
        elf->e_type = ET_CORE;
        elf->e_machine = EM_MIPS;
        elf->e_version = 1;
        elf->e_phoff = sizeof(elf32_hdr);
        elf->e_ehsize = sizeof(elf32_hdr);
        elf->e_phentsize = sizeof(elf32_phdr);
        elf->e_phnum = e_phnum;

        int numnote = 0;
        fill_note(&notes[numnote++], "CORE", NT_PRSTATUS, sizeof(*prstatus), prstatus);
        fill_psinfo(psinfo, current->group_lead, mm);
        fill_note(&notes[numnote++], "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);

        static_assert(sizeof(siginfo) == 128);
        siginfo* csigdata = (siginfo*)kzalloc(sizeof(siginfo), GFP_KERNEL);
        if (!csigdata)
            goto out;
        {
            mm_segment_t old_fs = get_fs();
            set_fs(KERNEL_DS);
            copy_siginfo_to_user(csigdata, cprm->cp_siginfo);
            set_fs(old_fs);
        }
        fill_note(&notes[numnote++], "CORE", NT_SIGINFO, sizeof(siginfo), csigdata);
        fill_auxv_note(&notes[numnote++], mm);
        if (!fill_files_note(&notes[numnote], mm)) {
            files_data = notes[numnote].data;
            numnote++;
        }
        if (dump_task_fpu(current, fpu)) {
            prstatus->pr_fpvalid = 1;
            fill_note(&notes[numnote++], "CORE", NT_PRFPREG, sizeof(*fpu), fpu);
        }

        has_dumped = 1;
        current->task_flags |= TSKF_DUMPCORE;

        mm_segment_t fs = get_fs();
        set_fs(KERNEL_DS);

        loff_t offset = sizeof(elf32_hdr) + (loff_t)segs * sizeof(elf32_phdr);
        loff_t foffset = offset;
        unsigned int notes_size = 0;
        for (int i = 0; i < numnote; i++)
            notes_size += notesize(&notes[i]);
        elf_thread_status* tmp;
        list_for_each_entry(tmp, &thread_list, list) {
            for (int i = 0; i < tmp->num_notes; i++)
                notes_size += notesize(&tmp->notes[i]);
        }
        offset += notes_size;
        loff_t dataoff = offset = (offset + CORE_PAGE - 1) & ~(loff_t)(CORE_PAGE - 1);
        if (e_phnum == PN_XNUM) {
            loff_t end = dataoff;
            for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->next)
                end += vma_dump_size(vma, cprm->cp_mm_flags);
            end += elf_core_extra_data_size();
            elf->e_shoff = (u32)end;
            elf->e_shentsize = sizeof(elf32_shdr);
            elf->e_shnum = 1;
        }

        {
            elf32_phdr phdr = {};
            size += sizeof(*elf);
            if (size > cprm->cp_limit || !dump_write(cprm->cp_file, elf, sizeof(*elf)))
                goto end_coredump;

            phdr.p_type = PT_NOTE;
            phdr.p_offset = (u32)foffset;
            phdr.p_filesz = notes_size;
            size += sizeof(phdr);
            if (size > cprm->cp_limit || !dump_write(cprm->cp_file, &phdr, sizeof(phdr)))
                goto end_coredump;

            for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->next) {
                elf32_phdr ph = {};
                ph.p_type = PT_LOAD;
                ph.p_offset = (u32)offset;
                ph.p_vaddr = (u32)vma->start;
                ph.p_filesz = (u32)vma_dump_size(vma, cprm->cp_mm_flags);
                ph.p_memsz = (u32)(vma->end - vma->start);
                offset += ph.p_filesz;
                ph.p_flags = (vma->vm_flags & VMA_READ ? PF_R : 0) | (vma->vm_flags & VMA_WRITE ? PF_W : 0) |
                             (vma->vm_flags & VMA_EXEC ? PF_X : 0);
                ph.p_align = CORE_PAGE;
                size += sizeof(ph);
                if (size > cprm->cp_limit || !dump_write(cprm->cp_file, &ph, sizeof(ph)))
                    goto end_coredump;
            }
            if (!elf_core_write_extra_phdrs(cprm->cp_file, offset))
                goto end_coredump;

            for (int i = 0; i < numnote; i++)
                if (!writenote(&notes[i], cprm->cp_file, &foffset))
                    goto end_coredump;
            list_for_each_entry(tmp, &thread_list, list) {
                for (int i = 0; i < tmp->num_notes; i++)
                    if (!writenote(&tmp->notes[i], cprm->cp_file, &foffset))
                        goto end_coredump;
            }

            if (!dump_seek(cprm->cp_file, dataoff - foffset))
                goto end_coredump;

            for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->next) {
                unsigned long end = vma->start + vma_dump_size(vma, cprm->cp_mm_flags);
                for (unsigned long addr = vma->start; addr < end; addr += CORE_PAGE) {
                    page* pg = get_dump_page(addr);
                    if (pg) {
                        size += CORE_PAGE;
                        bool ok = size <= cprm->cp_limit &&
                                  dump_write(cprm->cp_file, page_address(pg), CORE_PAGE);
                        page_cache_release(pg);
                        if (!ok)
                            goto end_coredump;
                    } else if (!dump_seek(cprm->cp_file, CORE_PAGE)) {
                        goto end_coredump;
                    }
                }
            }
            if (!elf_core_write_extra_data(cprm->cp_file))
                goto end_coredump;

            if (e_phnum == PN_XNUM) {
                elf32_shdr shdr = {};
                shdr.sh_size = 1;
                shdr.sh_info = (u32)segs;
                size += sizeof(shdr);
                if (size > cprm->cp_limit || !dump_write(cprm->cp_file, &shdr, sizeof(shdr)))
                    goto end_coredump;
            }
        }

    end_coredump:
        set_fs(fs);
        kfree(csigdata);
    }

out:
    free_thread_list(&thread_list);
    kfree(files_data);
    kfree(fpu);
    kfree(psinfo);
    kfree(prstatus);
    kfree(notes);
    kfree(elf);
    return has_dumped;
}
