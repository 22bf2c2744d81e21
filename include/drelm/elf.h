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

#define ET_REL 1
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

struct elf32_shdr {
    u32 sh_name;
    u32 sh_type;
    u32 sh_flags;
    u32 sh_addr;
    u32 sh_offset;
    u32 sh_size;
    u32 sh_link;
    u32 sh_info;
    u32 sh_addralign;
    u32 sh_entsize;
};
static_assert(sizeof(elf32_shdr) == 40);
typedef elf32_shdr Elf32_Shdr;
typedef elf32_hdr Elf32_Ehdr;

struct elf32_rel {
    u32 r_offset;
    u32 r_info;
};
static_assert(sizeof(elf32_rel) == 8);
typedef elf32_rel Elf32_Rel;
}

#define SHT_NULL 0
#define SHT_PROGBITS 1
#define SHT_SYMTAB 2
#define SHT_STRTAB 3
#define SHT_RELA 4
#define SHT_NOTE 7
#define SHT_NOBITS 8
#define SHT_REL 9

#define SHF_WRITE 0x1
#define SHF_ALLOC 0x2
#define SHF_EXECINSTR 0x4

#define SHN_UNDEF 0
#define SHN_LORESERVE 0xff00
#define SHN_ABS 0xfff1
#define SHN_COMMON 0xfff2

#define STB_LOCAL 0
#define STB_GLOBAL 1
#define STB_WEAK 2
#define STT_OBJECT 1
#define ELF_ST_BIND(info) ((info) >> 4)
#define ELF_ST_TYPE(info) ((info) & 0xf)
#define ELF32_R_SYM(info) ((info) >> 8)
#define ELF32_R_TYPE(info) ((info) & 0xff)

#define R_MIPS_NONE 0
#define R_MIPS_16 1
#define R_MIPS_32 2
#define R_MIPS_REL32 3
#define R_MIPS_26 4
#define R_MIPS_HI16 5
#define R_MIPS_LO16 6
