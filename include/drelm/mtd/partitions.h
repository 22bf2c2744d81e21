// Fixed partitions of a flash device, as boards describe them.
#pragma once

#include <drelm/types.h>

extern "C" {
struct nand_ecclayout;

struct mtd_partition {
    const char* name;
    const char* const* types;
    u64 size;
    u64 offset;
    u32 mask_flags;
    nand_ecclayout* ecclayout;
};
}
