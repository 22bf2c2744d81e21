// The video ioctl dispatcher: the driver's hooks, argument copying and the
// table of analogue TV standards.
#pragma once

#include <drelm/media/v4d2-dev.h>
#include <drelm/media/videodev2.h>

extern "C" {

struct v4d2_fh;
struct v4d2_event_subscription;

struct v4d2_ioctl_ops {
    int (*vidioc_querycap)(file* f, void* fh, void* arg);
    int (*vidioc_g_priority)(file* f, void* fh, void* arg);
    int (*vidioc_s_priority)(file* f, void* fh, unsigned int i);
    int (*vidioc_enum_fmt_vid_cap)(file* f, void* fh, void* arg);
    int (*vidioc_enum_fmt_vid_overlay)(file* f, void* fh, void* arg);
    int (*vidioc_enum_fmt_vid_out)(file* f, void* fh, void* arg);
    int (*vidioc_enum_fmt_vid_cap_mplane)(file* f, void* fh, void* arg);
    int (*vidioc_enum_fmt_vid_out_mplane)(file* f, void* fh, void* arg);
    int (*vidioc_g_fmt_vid_cap)(file* f, void* fh, void* arg);
    int (*vidioc_g_fmt_vid_overlay)(file* f, void* fh, void* arg);
    int (*vidioc_g_fmt_vid_out)(file* f, void* fh, void* arg);
    int (*vidioc_g_fmt_vid_out_overlay)(file* f, void* fh, void* arg);
    int (*vidioc_g_fmt_vbi_cap)(file* f, void* fh, void* arg);
    int (*vidioc_g_fmt_vbi_out)(file* f, void* fh, void* arg);
    int (*vidioc_g_fmt_sliced_vbi_cap)(file* f, void* fh, void* arg);
    int (*vidioc_g_fmt_sliced_vbi_out)(file* f, void* fh, void* arg);
    int (*vidioc_g_fmt_vid_cap_mplane)(file* f, void* fh, void* arg);
    int (*vidioc_g_fmt_vid_out_mplane)(file* f, void* fh, void* arg);
    int (*vidioc_s_fmt_vid_cap)(file* f, void* fh, void* arg);
    int (*vidioc_s_fmt_vid_overlay)(file* f, void* fh, void* arg);
    int (*vidioc_s_fmt_vid_out)(file* f, void* fh, void* arg);
    int (*vidioc_s_fmt_vid_out_overlay)(file* f, void* fh, void* arg);
    int (*vidioc_s_fmt_vbi_cap)(file* f, void* fh, void* arg);
    int (*vidioc_s_fmt_vbi_out)(file* f, void* fh, void* arg);
    int (*vidioc_s_fmt_sliced_vbi_cap)(file* f, void* fh, void* arg);
    int (*vidioc_s_fmt_sliced_vbi_out)(file* f, void* fh, void* arg);
    int (*vidioc_s_fmt_vid_cap_mplane)(file* f, void* fh, void* arg);
    int (*vidioc_s_fmt_vid_out_mplane)(file* f, void* fh, void* arg);
    int (*vidioc_try_fmt_vid_cap)(file* f, void* fh, void* arg);
    int (*vidioc_try_fmt_vid_overlay)(file* f, void* fh, void* arg);
    int (*vidioc_try_fmt_vid_out)(file* f, void* fh, void* arg);
    int (*vidioc_try_fmt_vid_out_overlay)(file* f, void* fh, void* arg);
    int (*vidioc_try_fmt_vbi_cap)(file* f, void* fh, void* arg);
    int (*vidioc_try_fmt_vbi_out)(file* f, void* fh, void* arg);
    int (*vidioc_try_fmt_sliced_vbi_cap)(file* f, void* fh, void* arg);
    int (*vidioc_try_fmt_sliced_vbi_out)(file* f, void* fh, void* arg);
    int (*vidioc_try_fmt_vid_cap_mplane)(file* f, void* fh, void* arg);
    int (*vidioc_try_fmt_vid_out_mplane)(file* f, void* fh, void* arg);
    int (*vidioc_reqbufs)(file* f, void* fh, void* arg);
    int (*vidioc_querybuf)(file* f, void* fh, void* arg);
    int (*vidioc_qbuf)(file* f, void* fh, void* arg);
    int (*vidioc_expbuf)(file* f, void* fh, void* arg);
    int (*vidioc_dqbuf)(file* f, void* fh, void* arg);
    int (*vidioc_create_bufs)(file* f, void* fh, void* arg);
    int (*vidioc_prepare_buf)(file* f, void* fh, void* arg);
    int (*vidioc_overlay)(file* f, void* fh, unsigned int i);
    int (*vidioc_g_fbuf)(file* f, void* fh, void* arg);
    int (*vidioc_s_fbuf)(file* f, void* fh, void* arg);
    int (*vidioc_streamon)(file* f, void* fh, unsigned int i);
    int (*vidioc_streamoff)(file* f, void* fh, unsigned int i);
    int (*vidioc_g_std)(file* f, void* fh, void* arg);
    int (*vidioc_s_std)(file* f, void* fh, void* arg);
    int (*vidioc_querystd)(file* f, void* fh, void* arg);
    int (*vidioc_enum_input)(file* f, void* fh, void* arg);
    int (*vidioc_g_input)(file* f, void* fh, void* arg);
    int (*vidioc_s_input)(file* f, void* fh, unsigned int i);
    int (*vidioc_enum_output)(file* f, void* fh, void* arg);
    int (*vidioc_g_output)(file* f, void* fh, void* arg);
    int (*vidioc_s_output)(file* f, void* fh, unsigned int i);
    int (*vidioc_queryctrl)(file* f, void* fh, void* arg);
    int (*vidioc_g_ctrl)(file* f, void* fh, void* arg);
    int (*vidioc_s_ctrl)(file* f, void* fh, void* arg);
    int (*vidioc_g_ext_ctrls)(file* f, void* fh, void* arg);
    int (*vidioc_s_ext_ctrls)(file* f, void* fh, void* arg);
    int (*vidioc_try_ext_ctrls)(file* f, void* fh, void* arg);
    int (*vidioc_querymenu)(file* f, void* fh, void* arg);
    int (*vidioc_enumaudio)(file* f, void* fh, void* arg);
    int (*vidioc_g_audio)(file* f, void* fh, void* arg);
    int (*vidioc_s_audio)(file* f, void* fh, void* arg);
    int (*vidioc_enumaudout)(file* f, void* fh, void* arg);
    int (*vidioc_g_audout)(file* f, void* fh, void* arg);
    int (*vidioc_s_audout)(file* f, void* fh, void* arg);
    int (*vidioc_g_modulator)(file* f, void* fh, void* arg);
    int (*vidioc_s_modulator)(file* f, void* fh, void* arg);
    int (*vidioc_cropcap)(file* f, void* fh, void* arg);
    int (*vidioc_g_crop)(file* f, void* fh, void* arg);
    int (*vidioc_s_crop)(file* f, void* fh, void* arg);
    int (*vidioc_g_selection)(file* f, void* fh, void* arg);
    int (*vidioc_s_selection)(file* f, void* fh, void* arg);
    int (*vidioc_g_jpegcomp)(file* f, void* fh, void* arg);
    int (*vidioc_s_jpegcomp)(file* f, void* fh, void* arg);
    int (*vidioc_g_enc_index)(file* f, void* fh, void* arg);
    int (*vidioc_encoder_cmd)(file* f, void* fh, void* arg);
    int (*vidioc_try_encoder_cmd)(file* f, void* fh, void* arg);
    int (*vidioc_decoder_cmd)(file* f, void* fh, void* arg);
    int (*vidioc_try_decoder_cmd)(file* f, void* fh, void* arg);
    int (*vidioc_g_parm)(file* f, void* fh, void* arg);
    int (*vidioc_s_parm)(file* f, void* fh, void* arg);
    int (*vidioc_g_tuner)(file* f, void* fh, void* arg);
    int (*vidioc_s_tuner)(file* f, void* fh, void* arg);
    int (*vidioc_g_frequency)(file* f, void* fh, void* arg);
    int (*vidioc_s_frequency)(file* f, void* fh, void* arg);
    int (*vidioc_enum_freq_bands)(file* f, void* fh, void* arg);
    int (*vidioc_g_sliced_vbi_cap)(file* f, void* fh, void* arg);
    int (*vidioc_log_status)(file* f, void* fh, void* arg);
    int (*vidioc_s_hw_freq_seek)(file* f, void* fh, void* arg);
    int (*vidioc_g_chip_ident)(file* f, void* fh, void* arg);
    int (*vidioc_enum_framesizes)(file* f, void* fh, void* arg);
    int (*vidioc_enum_frameintervals)(file* f, void* fh, void* arg);
    int (*vidioc_enum_dv_presets)(file* f, void* fh, void* arg);
    int (*vidioc_s_dv_preset)(file* f, void* fh, void* arg);
    int (*vidioc_g_dv_preset)(file* f, void* fh, void* arg);
    int (*vidioc_query_dv_preset)(file* f, void* fh, void* arg);
    int (*vidioc_s_dv_timings)(file* f, void* fh, void* arg);
    int (*vidioc_g_dv_timings)(file* f, void* fh, void* arg);
    int (*vidioc_query_dv_timings)(file* f, void* fh, void* arg);
    int (*vidioc_enum_dv_timings)(file* f, void* fh, void* arg);
    int (*vidioc_dv_timings_cap)(file* f, void* fh, void* arg);
    int (*vidioc_subscribe_event)(v4d2_fh* fh, const v4d2_event_subscription* sub);
    int (*vidioc_unsubscribe_event)(v4d2_fh* fh, const v4d2_event_subscription* sub);
    long (*vidioc_default)(file* f, void* fh, bool valid_prio, unsigned int cmd, void* arg);
};
static_assert(sizeof(v4d2_ioctl_ops) == 111 * sizeof(void*));

typedef long (*v4d2_kioctl)(file* f, unsigned int cmd, void* arg);

long video_usercopy(file* f, unsigned int cmd, unsigned long arg, v4d2_kioctl func);
// Logs an ioctl's name (or its type, direction and number), after
// "prefix: " when a prefix is given.
void v4d_printk_ioctl(const char* prefix, unsigned int cmd);
long video_ioctl2(file* f, unsigned int cmd, unsigned long arg);
bool v4d2_is_known_ioctl(unsigned int cmd);
const char* v4d2_norm_to_name(u64 id);
int v4d2_video_std_construct(v4d2_standard* vs, int id, const char* name);
void v4d2_video_std_frame_period(int id, v4d2_fract* frameperiod);
}

// A driver switches an ioctl off before registering its node.
static inline void v4d2_disable_ioctl(video_device* vdev, unsigned int cmd)
{
    if ((cmd & 0xff) < BASE_VIDIOC_PRIVATE)
        set_bit(cmd & 0xff, vdev->valid_ioctls);
}
static inline void v4d2_disable_ioctl_locking(video_device* vdev, unsigned int cmd)
{
    if ((cmd & 0xff) < BASE_VIDIOC_PRIVATE)
        set_bit(cmd & 0xff, vdev->disable_locking);
}
