// The OSS mixer of a card: numbered channels bound to control elements.
#pragma once

#include <sound/core.h>
#include <sound/info.h>

extern "C" {

constexpr int SNDRV_OSS_MAX_MIXERS = 32;

struct snd_mixer_oss_file;
struct snd_mixer_oss_slot;

typedef int (*snd_mixer_oss_get_volume_t)(snd_mixer_oss_file* fmixer, snd_mixer_oss_slot* chn, int* left,
                                          int* right);
typedef int (*snd_mixer_oss_put_volume_t)(snd_mixer_oss_file* fmixer, snd_mixer_oss_slot* chn, int left,
                                          int right);
typedef int (*snd_mixer_oss_get_recsrc_t)(snd_mixer_oss_file* fmixer, snd_mixer_oss_slot* chn, int* active);
typedef int (*snd_mixer_oss_put_recsrc_t)(snd_mixer_oss_file* fmixer, snd_mixer_oss_slot* chn, int active);
typedef int (*snd_mixer_oss_get_recsrce_t)(snd_mixer_oss_file* fmixer, unsigned int* active_index);
typedef int (*snd_mixer_oss_put_recsrce_t)(snd_mixer_oss_file* fmixer, unsigned int active_index);

// One OSS channel and the handlers that carry it out. volume holds left and right in that order,
// matching the handlers' argument order. private_free belongs to private_data and has to run when
// the slot is cleared or rebound.
struct snd_mixer_oss_slot {
    int number;
    unsigned int stereo : 1;
    snd_mixer_oss_get_volume_t get_volume;
    snd_mixer_oss_put_volume_t put_volume;
    snd_mixer_oss_get_recsrc_t get_recsrc;
    snd_mixer_oss_put_recsrc_t put_recsrc;
    unsigned long private_value;
    void* private_data;
    void (*private_free)(snd_mixer_oss_slot* slot);
    int volume[2];
};

// The slots are embedded, one per OSS channel number, and 32 of them match the 32 bits of
// mask_recsrc. Capture sources can be switched per slot, or by the mixer-wide get_recsrc and
// put_recsrc pair, which deal in one active index instead of an on/off state for each channel.
struct snd_mixer_oss {
    snd_card* card;
    char name[32];
    snd_mixer_oss_slot slots[SNDRV_OSS_MAX_MIXERS];
    unsigned int mask_recsrc;
    snd_mixer_oss_get_recsrce_t get_recsrc;
    snd_mixer_oss_put_recsrce_t put_recsrc;
    void* private_data_recsrc;
    void (*private_free_recsrc)(snd_mixer_oss* mixer);
    mutex reg_mutex;
    snd_info_entry* proc_entry;
    int oss_dev_alloc;
    unsigned int oss_recsrc;
};

struct snd_mixer_oss_file {
    snd_card* card;
    snd_mixer_oss* mixer;
};

// Takes a card instead of an open mixer file, so it serves callers that hold no
// snd_mixer_oss_file.
int snd_mixer_oss_ioctl_card(snd_card* card, unsigned int cmd, unsigned long arg);

}  // extern "C"
