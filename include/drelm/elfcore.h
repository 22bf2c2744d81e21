#pragma once
// Hooks through which an architecture adds segments of its own to a core
// dump; this one adds none.

#include <drelm/types.h>

struct file;

extern "C" {
int elf_core_extra_phdrs(void);
int elf_core_write_extra_phdrs(file* file, loff_t offset);
int elf_core_write_extra_data(file* file);
size_t elf_core_extra_data_size(void);
}
