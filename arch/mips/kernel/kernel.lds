/* Layout of the kernel image, linked at 0x80001000. */
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

PHDRS
{
    text PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0x80001000;
    _text = .;

    .text : {
        KEEP(*(.text.head))
        _stext = .;
        *(.text.hot .text.hot.*)
        *(.text .text.*)
        . = ALIGN(8);
        __lock_text_start = .;
        *(.spinlock.text)
        __lock_text_end = .;
        . = ALIGN(8);
        __sched_text_start = .;
        *(.sched.text)
        __sched_text_end = .;
        __cpuidle_text_start = .;
        *(.cpuidle.text)
        __cpuidle_text_end = .;
        *(.fixup)
        *(.gnu.warning)
    } :text
    _etext = .;

    . = ALIGN(16);
    __ex_table : {
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
    }
    __dbe_table : {
        __start___dbe_table = .;
        KEEP(*(__dbe_table))
        __stop___dbe_table = .;
    }

    . = ALIGN(4096);
    .rodata : {
        __start_rodata = .;
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
        . = ALIGN(4);
        __start___ksymtab = .;
        KEEP(*(SORT(___ksymtab+*)))
        __stop___ksymtab = .;
        __start___ksymtab_gpl = .;
        KEEP(*(SORT(___ksymtab_gpl+*)))
        __stop___ksymtab_gpl = .;
        __start___kcrctab = .;
        __stop___kcrctab = .;
        . = ALIGN(4);
        __ksymtab_strings = .;
        *(__ksymtab_strings)
        . = ALIGN(4);
        __start___modver = .;
        KEEP(*(__modver))
        __stop___modver = .;
        . = ALIGN(4);
        __start_pci_fixups_early = .;
        KEEP(*(.pci_fixup_early))
        __end_pci_fixups_early = .;
        __start_pci_fixups_header = .;
        KEEP(*(.pci_fixup_header))
        __end_pci_fixups_header = .;
        __start_pci_fixups_final = .;
        KEEP(*(.pci_fixup_final))
        __end_pci_fixups_final = .;
        __start_pci_fixups_enable = .;
        KEEP(*(.pci_fixup_enable))
        __end_pci_fixups_enable = .;
        __start_pci_fixups_resume = .;
        KEEP(*(.pci_fixup_resume))
        __end_pci_fixups_resume = .;
        __start_pci_fixups_suspend = .;
        KEEP(*(.pci_fixup_suspend))
        __end_pci_fixups_suspend = .;
        __start_pci_fixups_resume_early = .;
        KEEP(*(.pci_fixup_resume_early))
        __end_pci_fixups_resume_early = .;
        . = ALIGN(4);
        __ktest_cases_start = .;
        KEEP(*(.ktest.cases))
        __ktest_cases_end = .;
        . = ALIGN(4);
        KEEP(*(.kallsyms))
        . = ALIGN(4);
        __start_notes = .;
        KEEP(*(.note.gnu.build-id))
        __stop_notes = .;
        __end_rodata = .;
    }

    . = ALIGN(8192);
    _sdata = .;
    .data : {
        KEEP(*(.data..init_thread_union))
        . = ALIGN(4096);
        *(.data..page_aligned)
        . = ALIGN(32);
        *(.data..cacheline_aligned)
        *(.data..read_mostly)
        /* .data..percpu* belongs to the per-CPU section below. */
        *(.data .data.[!.]*)
        *(.sdata .sdata.*)
    }
    _edata = .;

    . = ALIGN(4096);
    __init_begin = .;
    .init.text : {
        _sinittext = .;
        *(.init.text)
        _einittext = .;
    }
    .exit.text : {
        *(.exit.text)
    }
    .init.data : {
        *(.init.data .init.data.*)
        *(.init.rodata .init.rodata.*)
        . = ALIGN(16);
        __setup_start = .;
        KEEP(*(.init.setup))
        __setup_end = .;
        __initcall_start = .;
        KEEP(*(.initcallearly.init))
        __initcall0_start = .;
        KEEP(*(.initcall0.init))
        __initcall1_start = .;
        KEEP(*(.initcall1.init))
        __initcall2_start = .;
        KEEP(*(.initcall2.init))
        __initcall3_start = .;
        KEEP(*(.initcall3.init))
        __initcall4_start = .;
        KEEP(*(.initcall4.init))
        __initcall5_start = .;
        KEEP(*(.initcall5.init))
        KEEP(*(.initcallrootfs.init))
        __initcall6_start = .;
        KEEP(*(.initcall6.init))
        __initcall7_start = .;
        KEEP(*(.initcall7.init))
        KEEP(*(.initcall7s.init))
        __initcall_end = .;
        __con_initcall_start = .;
        KEEP(*(.con_initcall.init))
        __con_initcall_end = .;
        *(.exit.data)
        . = ALIGN(4);
        __exitcall_start = .;
        KEEP(*(.exitcall.exit))
        __exitcall_end = .;
        . = ALIGN(4096);
        __initramfs_start = .;
        KEEP(*(.init.ramfs))
        . = ALIGN(8);
        KEEP(*(.init.ramfs.info))
    }
    /* The static per-CPU section: copied into every CPU's unit at start-up
       and freed with the rest of the start-up memory. */
    . = ALIGN(4096);
    .data..percpu : {
        __per_cpu_load = .;
        __per_cpu_start = .;
        *(.data..percpu..first)
        . = ALIGN(4096);
        *(.data..percpu..page_aligned)
        . = ALIGN(32);
        *(.data..percpu..read_mostly)
        . = ALIGN(32);
        *(.data..percpu)
        *(.data..percpu..shared_aligned)
        __per_cpu_end = .;
    }
    . = ALIGN(4096);
    __init_end = .;

    .sbss : { *(.sbss .sbss.*) }
    . = ALIGN(16);
    __bss_start = .;
    .bss : {
        *(.bss..page_aligned)
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
    }
    __bss_stop = .;
    . = ALIGN(4096);
    _end = .;

    /DISCARD/ : {
        *(.MIPS.abiflags)
        *(.MIPS.options)
        *(.reginfo)
        *(.pdr)
        *(.comment)
        *(.got)
        *(.gnu.attributes)
        *(.eh_frame)
        *(.note.*)
    }
}
