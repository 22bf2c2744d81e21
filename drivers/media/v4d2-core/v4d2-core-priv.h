// What the node layer and the ioctl dispatcher share.
#pragma once

#include <drelm/media/v4d2-dev.h>

extern "C" {
void determine_valid_ioctls(video_device* vdev);
struct mutex* v4d2_ioctl_get_lock(video_device* vdev, unsigned int cmd);
}
