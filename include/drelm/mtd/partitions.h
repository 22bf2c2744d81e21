// Partitions of flash devices: the descriptions boards and drivers hand in,
// the partition-table parsers, and the calls that cut a master device into
// partitions registered as devices of their own.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>

extern "C" {
struct nand_ecclayout;
struct mtd_info;
struct module;

constexpr u64 PART_SIZE_FULL = 0;
constexpr u64 PART_OFFSET_APPEND = (u64)-1;
constexpr u64 PART_OFFSET_NEXT_BLOCK = (u64)-2;
constexpr u64 PART_OFFSET_RETAIN = (u64)-3;

struct mtd_partition {
    const char* name;
    u64 size;
    u64 offset;
    u32 mask_flags;
    nand_ecclayout* ecclayout;
};

struct mtd_part_parser {
    list_head list;
    module* owner;
    const char* name;
    int (*parse_fn)(mtd_info* master, mtd_partition** pparts, unsigned long data);
};

int mtd_device_parse_register(mtd_info* master, const char* const* types, unsigned long parser_data,
                              const mtd_partition* parts, int nr_parts);
int mtd_device_unregister(mtd_info* master);
int add_mtd_partitions(mtd_info* master, const mtd_partition* parts, int nbparts);
int del_mtd_partitions(mtd_info* master);
int mtd_add_partition(mtd_info* master, const char* name, long long offset, long long length);
int mtd_del_partition(mtd_info* master, int partno);
int mtd_is_partition(const mtd_info* mtd);
u64 mtd_get_device_size(const mtd_info* mtd);
int register_mtd_parser(mtd_part_parser* parser);
int deregister_mtd_parser(mtd_part_parser* parser);
int parse_mtd_partitions(mtd_info* master, const char* const* types, mtd_partition** pparts,
                         unsigned long data);
}
