// The OSS digital-audio emulation's open-file record.
#pragma once

#include <sound/pcm.h>

extern "C" {

struct snd_pcm_oss_file {
    snd_pcm_substream* streams[2];  // playback, capture; either may be absent
};

}  // extern "C"
