// What the framebuffer core's files share among themselves.
#pragma once

struct device_class;

// The class "graphics" of the /dev/fbN devices; none when it could not be
// made.
extern device_class* fb_class;
