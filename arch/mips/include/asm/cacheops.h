// Operation codes of the cache instruction: the cache in bits 0-1
// (0 instruction, 1 data, 3 secondary) and the operation in bits 2-4.
#pragma once

#define Index_Invalidate_I 0x00
#define Index_Writeback_Inv_D 0x01
#define Index_Load_Tag_I 0x04
#define Index_Load_Tag_D 0x05
#define Index_Store_Tag_I 0x08
#define Index_Store_Tag_D 0x09
#define Create_Dirty_Excl_D 0x0d
#define Create_Dirty_Excl_SD 0x0f
#define Hit_Invalidate_I 0x10
#define Hit_Invalidate_D 0x11
#define Fill 0x14
#define Hit_Writeback_Inv_D 0x15
#define Hit_Writeback_Inv_SD 0x17
