// The 32-bit ELF records the program loader reads, little-endian.
#pragma once

#include <drelm/types.h>

#define EI_NIDENT 16
#define ELFMAG "\177ELF"
#define SELFMAG 4
#define EI_CLASS 4
#define ELFCLASS32 1
#define EI_DATA 5
#define ELFDATA2LSB 1

#define ET_EXEC 2
#define ET_DYN 3
#define EM_MIPS 8

#define PT_LOAD 1
#define PT_INTERP 3
#define PT_GNU_STACK 0x6474e551

#define PF_X 0x1
#define PF_W 0x2
#define PF_R 0x4

// MIPS ABI bits of e_flags.
#define EF_MIPS_ABI2 0x20
#define EF_MIPS_ABI 0xf000
#define EF_MIPS_ABI_O32 0x1000

// Auxiliary-vector tags.
#define AT_NULL 0
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_UID 11
#define AT_EUID 12
#define AT_GID 13
#define AT_EGID 14
#define AT_PLATFORM 15
#define AT_HWCAP 16
#define AT_CLKTCK 17
#define AT_SECURE 23
#define AT_RANDOM 25
#define AT_EXECFN 31
#define AT_VECTOR_SIZE 40

extern "C" {
struct elf32_hdr {
    unsigned char e_ident[EI_NIDENT];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u32 e_entry;
    u32 e_phoff;
    u32 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52 && offsetof(elf32_hdr, e_entry) == 24 &&
              offsetof(elf32_hdr, e_phoff) == 28 && offsetof(elf32_hdr, e_flags) == 36 &&
              offsetof(elf32_hdr, e_phentsize) == 42 && offsetof(elf32_hdr, e_phnum) == 44);

struct elf32_phdr {
    u32 p_type;
    u32 p_offset;
    u32 p_vaddr;
    u32 p_paddr;
    u32 p_filesz;
    u32 p_memsz;
    u32 p_flags;
    u32 p_align;
};
static_assert(sizeof(elf32_phdr) == 32);

struct elf32_sym {
    u32 st_name;
    u32 st_value;
    u32 st_size;
    unsigned char st_info;
    unsigned char st_other;
    u16 st_shndx;
};
static_assert(sizeof(elf32_sym) == 16);
typedef elf32_sym Elf32_Sym;
}
