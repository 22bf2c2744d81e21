// Fixed major device numbers.
#pragma once

#define UNNAMED_MAJOR 0
#define MEM_MAJOR 1
#define TTY_MAJOR 4
#define TTYAUX_MAJOR 5
#define LOOP_MAJOR 7
#define SCSI_DISK0_MAJOR 8
#define MISC_MAJOR 10
#define SCSI_CDROM_MAJOR 11
#define INPUT_MAJOR 13
#define SOUND_MAJOR 14
#define FB_MAJOR 29
#define MTD_BLOCK_MAJOR 31
#define MTD_CHAR_MAJOR 90
#define UNIX98_PTY_MASTER_MAJOR 128
#define UNIX98_PTY_SLAVE_MAJOR 136
#define BLOCK_EXT_MAJOR 259
#define SCSI_OSD_MAJOR 260
