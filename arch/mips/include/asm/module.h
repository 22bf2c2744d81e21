// The processor's hooks of module loading: section preparation, the REL
// relocations, the bus-error tables and their removal.
#pragma once

#include <drelm/elf.h>

extern "C" {
struct module;
struct exception_table_entry;

int module_frob_arch_sections(Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, char* secstrings, module* mod);
int apply_relocate(Elf32_Shdr* sechdrs, const char* strtab, unsigned int symindex, unsigned int relsec,
                   module* me);
int module_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* me);
void module_arch_cleanup(module* mod);
const exception_table_entry* search_module_dbetables(unsigned long addr);

// The relocation types one at a time (a module's code is patched by
// apply_relocate; these are its table).
int apply_r_mips_none(module* me, u32* location, u32 v);
int apply_r_mips_32_rel(module* me, u32* location, u32 v);
int apply_r_mips_26_rel(module* me, u32* location, u32 v);
int apply_r_mips_hi16_rel(module* me, u32* location, u32 v);
int apply_r_mips_lo16_rel(module* me, u32* location, u32 v);
}
