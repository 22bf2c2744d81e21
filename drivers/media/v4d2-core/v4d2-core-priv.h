// What the node layer and the ioctl dispatcher share.
#pragma once

#include <drelm/media/v4d2-dev.h>

extern "C" {
void determine_valid_ioctls(video_device* vdev);
struct mutex* v4d2_ioctl_get_lock(video_device* vdev, unsigned int cmd);

// Prints an ioctl's argument as a continuation of the current log line;
// write_only: the command only passes data to the driver.
typedef void (*v4d2_arg_printer)(const void* arg, bool write_only);
v4d2_arg_printer v4d2_ioctl_printer(unsigned int cmd);
void v4d_print_default(const void* arg, bool write_only);
}
