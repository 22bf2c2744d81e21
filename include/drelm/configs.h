// The build's configuration text as the image carries it: a gzip stream
// between two markers (see kernel/configs.S.in).
#pragma once

extern "C" {
extern const char kernel_config_data[];
extern const char kernel_config_gz[];
extern const char kernel_config_gz_end[];
}
