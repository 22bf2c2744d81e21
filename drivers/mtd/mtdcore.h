// What the pieces of the flash core share among themselves.
#pragma once

#include <drelm/kdev_t.h>
#include <drelm/mtd/mtd.h>
#include <drelm/mutex.h>

// Guards device numbers, user notifiers and use counts; notifier callbacks
// run under it.
extern mutex mtd_table_mutex;

// The character-device number of device N's read-write node.
static inline dev_t MTD_DEVT(int index) { return MKDEV(MTD_CHAR_MAJOR_NR, index * 2); }
