// The direct/indirect block map of ext4 inodes without the extents flag:
// mapping and allocation, direct I/O, reservation and credit estimates,
// truncation and hole punching.
#pragma once

#include "ext4.h"

struct iovec;

extern "C" {

int ext4_ind_map_blocks(handle_t* handle, inode* i, ext4_map_request* map, int flags);
ssize_t ext4_ind_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs);
int ext4_ind_calc_metadata_amount(inode* i, sector_t lblock);
int ext4_ind_trans_blocks(inode* i, int nrblocks, int chunk);
void ext4_ind_truncate(inode* i);
int ext4_ind_punch_hole(file* f, loff_t offset, loff_t length);

}  // extern "C"
