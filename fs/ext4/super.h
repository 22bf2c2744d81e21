// What the superblock files of ext4 share among themselves: option
// parsing, the journal's attachment at mount, error-report timer and the
// per-mount /proc and sysfs entries.
#pragma once

#include <drelm/printk.h>

#include "ext4.h"

extern "C" {
struct seq_file;

// super_opts.cpp
int parse_options(char* options, super_block* sb, unsigned long* journal_devnum,
                  unsigned int* journal_ioprio, int is_remount);
int ext4_show_options(seq_file* seq, dentry* root);
int ext4_remount(super_block* sb, int* flags, char* data);
int ext4_register_proc_options(super_block* sb);
void ext4_unregister_proc_options(super_block* sb);

// super.cpp
unsigned long ext4_stripe_size(ext4_incore_super* sbi, unsigned long option);

// super_errors.cpp
void print_daily_error_info(unsigned long arg);
int ext4_sync_fs(super_block* sb, int wait);
int ext4_freeze(super_block* sb);
int ext4_unfreeze(super_block* sb);

// super_journal.cpp
int ext4_load_journal(super_block* sb, ext4_disk_super* es, unsigned long journal_devnum);
int ext4_attach_journal_features(super_block* sb);
int ext4_settle_data_mode(super_block* sb, unsigned int journal_ioprio);
void ext4_mark_recovery_complete(super_block* sb, ext4_disk_super* es);
void ext4_clear_journal_err(super_block* sb, ext4_disk_super* es);
void ext4_orphan_cleanup(super_block* sb, ext4_disk_super* es);
void ext4_release_journal_device(ext4_incore_super* sbi);
void ext4_set_journal_ioprio(super_block* sb, unsigned int ioprio);
unsigned int ext4_journal_thread_ioprio(super_block* sb);

// icache.cpp
inode* ext4_alloc_inode(super_block* sb);
void ext4_destroy_inode(inode* i);
int ext4_drop_inode(inode* i);

// The default I/O priority of the journal thread: best effort, level 3.
#define EXT4_IOPRIO_CLASS_BE 2
#define EXT4_IOPRIO_CLASS_SHIFT 13
#define EXT4_DEF_JOURNAL_IOPRIO ((EXT4_IOPRIO_CLASS_BE << EXT4_IOPRIO_CLASS_SHIFT) | 3)
}
