#include <drelm/elfcore.h>

extern "C" int elf_core_extra_phdrs(void) { return 0; }

extern "C" int elf_core_write_extra_phdrs(file*, loff_t) { return 1; }

extern "C" int elf_core_write_extra_data(file*) { return 1; }

extern "C" size_t elf_core_extra_data_size(void) { return 0; }
