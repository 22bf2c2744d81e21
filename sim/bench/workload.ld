ENTRY(_start)
PHDRS { text PT_LOAD; }
SECTIONS {
    . = 0x80001000;
    .text : { *(.text.start) *(.text*) } :text
    .rodata : { *(.rodata*) } :text
    .data : { *(.data*) *(.sdata*) } :text
    .bss : { *(.bss*) *(.sbss*) *(COMMON) } :text
    . = ALIGN(16);
    . += 0x10000;
    stack_top = .;
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) }
}
