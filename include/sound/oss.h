// OSS-compatible minors on the legacy major and the sndstat status lines.
#pragma once

#include <sound/core.h>

extern "C" {

enum : int {
    // These numbers overlap the SNDRV_DEVICE_TYPE values (0 is mixer here and control there), so a
    // type is meaningful just with the OSS registration and lookup calls.
    SNDRV_OSS_DEVICE_TYPE_MIXER = 0,
    SNDRV_OSS_DEVICE_TYPE_SEQUENCER = 1,
    SNDRV_OSS_DEVICE_TYPE_PCM = 2,
    SNDRV_OSS_DEVICE_TYPE_MIDI = 3,
    SNDRV_OSS_DEVICE_TYPE_DMFM = 4,
    SNDRV_OSS_DEVICE_TYPE_SNDSTAT = 5,
    SNDRV_OSS_DEVICE_TYPE_MUSIC = 6,
};

enum : int {
    // Every value is below 16, so it fits a 4-bit slot. Second devices have their own minors with
    // no constant distance: mixer 0 to 11, PCM 3 to 12, MIDI 2 to 13, DMMIDI 9 to 14. Map them
    // case by case.
    SNDRV_MINOR_OSS_MIXER = 0,
    SNDRV_MINOR_OSS_SEQUENCER = 1,
    SNDRV_MINOR_OSS_MIDI = 2,
    SNDRV_MINOR_OSS_PCM = 3,
    SNDRV_MINOR_OSS_AUDIO = 4,
    SNDRV_MINOR_OSS_SNDSTAT = 6,
    SNDRV_MINOR_OSS_MUSIC = 8,
    SNDRV_MINOR_OSS_DMMIDI = 9,
    SNDRV_MINOR_OSS_DMFM = 10,
    SNDRV_MINOR_OSS_MIXER1 = 11,
    SNDRV_MINOR_OSS_PCM1 = 12,
    SNDRV_MINOR_OSS_MIDI1 = 13,
    SNDRV_MINOR_OSS_DMMIDI1 = 14,
};

enum : int {
    // The value 3 is skipped, so a table indexed by these needs six rows, not five.
    SNDRV_OSS_INFO_DEV_AUDIO = 0,
    SNDRV_OSS_INFO_DEV_SYNTH = 1,
    SNDRV_OSS_INFO_DEV_MIDI = 2,
    SNDRV_OSS_INFO_DEV_TIMERS = 4,
    SNDRV_OSS_INFO_DEV_MIXERS = 5,
};

int snd_register_oss_device(int type, snd_card* card, int dev, const file_operations* f_ops,
                            void* private_data);
int snd_unregister_oss_device(int type, snd_card* card, int dev);
void* snd_lookup_oss_minor_data(unsigned int minor, int type);
int snd_oss_info_register(int dev, int num, char* string);
int snd_info_minor_register(void);
int snd_info_minor_unregister(void);
int snd_minor_info_oss_init(void);
int snd_minor_info_oss_done(void);

}  // extern "C"
