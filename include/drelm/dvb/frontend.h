// The frontend (tuner and demodulator) core and its user records.
#pragma once

#include <drelm/dvb/dvbdev.h>
#include <drelm/time.h>

extern "C" {
struct dvb_frontend_info {
    char name[128];
    u32 type;
    u32 frequency_min;
    u32 frequency_max;
    u32 frequency_stepsize;
    u32 frequency_tolerance;
    u32 symbol_rate_min;
    u32 symbol_rate_max;
    u32 symbol_rate_tolerance;
    u32 notifier_delay;
    u32 caps;
};
static_assert(sizeof(dvb_frontend_info) == 168 && __builtin_offsetof(dvb_frontend_info, caps) == 164);

#define FE_CAN_INVERSION_AUTO 0x1
#define FE_CAN_RECOVER 0x40000000

enum fe_type { FE_QPSK = 0, FE_QAM = 1, FE_OFDM = 2, FE_ATSC = 3 };

#define FE_HAS_LOCK 0x10

enum fe_delivery_system {
    SYS_UNDEFINED = 0,
    SYS_DVBC_ANNEX_A = 1,
    SYS_DVBC_ANNEX_B = 2,
    SYS_DVBT = 3,
    SYS_DSS = 4,
    SYS_DVBS = 5,
    SYS_DVBS2 = 6,
    SYS_DVBH = 7,
    SYS_ISDBT = 8,
    SYS_ISDBS = 9,
    SYS_ISDBC = 10,
    SYS_ATSC = 11,
    SYS_ATSCMH = 12,
    SYS_DTMB = 13,
    SYS_CMMB = 14,
    SYS_DAB = 15,
    SYS_DVBT2 = 16,
    SYS_TURBO = 17,
    SYS_DVBC_ANNEX_C = 18,
};

struct dvb_frontend_parameters {
    u32 frequency;
    u32 inversion;
    union {
        struct {
            u32 symbol_rate;
            u32 fec_inner;
        } qpsk;
        struct {
            u32 symbol_rate;
            u32 fec_inner;
            u32 modulation;
        } qam;
        struct {
            u32 bandwidth;
            u32 code_rate_HP;
            u32 code_rate_LP;
            u32 constellation;
            u32 transmission_mode;
            u32 guard_interval;
            u32 hierarchy_information;
        } ofdm;
        struct {
            u32 modulation;
        } vsb;
    } u;
};
static_assert(sizeof(dvb_frontend_parameters) == 36);

struct dvb_frontend_event {
    u32 status;
    dvb_frontend_parameters parameters;
};
static_assert(sizeof(dvb_frontend_event) == 40);

struct dvb_diseqc_master_cmd {
    u8 msg[6];
    u8 msg_len;
};
static_assert(sizeof(dvb_diseqc_master_cmd) == 7);

struct dvb_diseqc_slave_reply {
    u8 msg[4];
    u8 msg_len;
    int timeout;
};
static_assert(sizeof(dvb_diseqc_slave_reply) == 12);

struct __attribute__((packed)) dtv_stats {
    u8 scale;
    union {
        u64 uvalue;
        s64 svalue;
    };
};

#define MAX_DTV_STATS 4
struct __attribute__((packed)) dtv_fe_stats {
    u8 len;
    dtv_stats stat[MAX_DTV_STATS];
};
static_assert(sizeof(dtv_fe_stats) == 37);

struct __attribute__((packed)) dtv_property {
    u32 cmd;
    u32 reserved[3];
    union {
        u32 data;
        dtv_fe_stats st;
        struct __attribute__((packed)) {
            u8 data[32];
            u32 len;
            u32 reserved1[3];
            void* reserved2;
        } buffer;
    } u;
    int result;
};
static_assert(sizeof(dtv_property) == 72 && __builtin_offsetof(dtv_property, result) == 68);

#define DTV_IOCTL_MAX_MSGS 64

struct dtv_properties {
    u32 num;
    dtv_property* props;
};
static_assert(sizeof(dtv_properties) == 8);

enum dtv_cmd {
    DTV_UNDEFINED = 0,
    DTV_TUNE = 1,
    DTV_CLEAR = 2,
    DTV_FREQUENCY = 3,
    DTV_MODULATION = 4,
    DTV_BANDWIDTH_HZ = 5,
    DTV_INVERSION = 6,
    DTV_DISEQC_MASTER = 7,
    DTV_SYMBOL_RATE = 8,
    DTV_INNER_FEC = 9,
    DTV_VOLTAGE = 10,
    DTV_TONE = 11,
    DTV_PILOT = 12,
    DTV_ROLLOFF = 13,
    DTV_DISEQC_SLAVE_REPLY = 14,
    DTV_FE_CAPABILITY_COUNT = 15,
    DTV_FE_CAPABILITY = 16,
    DTV_DELIVERY_SYSTEM = 17,
    DTV_ISDBT_PARTIAL_RECEPTION = 18,
    DTV_ISDBT_SOUND_BROADCASTING = 19,
    DTV_ISDBT_SB_SUBCHANNEL_ID = 20,
    DTV_ISDBT_SB_SEGMENT_IDX = 21,
    DTV_ISDBT_SB_SEGMENT_COUNT = 22,
    DTV_ISDBT_LAYERA_FEC = 23,
    DTV_ISDBT_LAYERC_TIME_INTERLEAVING = 34,
    DTV_API_VERSION = 35,
    DTV_CODE_RATE_HP = 36,
    DTV_CODE_RATE_LP = 37,
    DTV_GUARD_INTERVAL = 38,
    DTV_TRANSMISSION_MODE = 39,
    DTV_HIERARCHY = 40,
    DTV_ISDBT_LAYER_ENABLED = 41,
    DTV_STREAM_ID = 42,
    DTV_ISDBS_TS_ID_LEGACY = 43,
    DTV_ENUM_DELSYS = 44,
    DTV_SETTING_FIRST = 45,
    DTV_SETTING_LAST = 59,
    DTV_SETTING_60 = 60,
    DTV_LNA = 61,
    DTV_STAT_FIRST = 62,
    DTV_STAT_LAST = 69,
};

#define FE_GET_INFO 0x40a86f3du
#define FE_DISEQC_RESET_OVERLOAD 0x20006f3eu
#define FE_DISEQC_SEND_MASTER_CMD 0x80076f3fu
#define FE_DISEQC_RECV_SLAVE_REPLY 0x400c6f40u
#define FE_DISEQC_SEND_BURST 0x20006f41u
#define FE_SET_TONE 0x20006f42u
#define FE_SET_VOLTAGE 0x20006f43u
#define FE_ENABLE_HIGH_LNB_VOLTAGE 0x20006f44u
#define FE_READ_STATUS 0x40046f45u
#define FE_READ_BER 0x40046f46u
#define FE_READ_SIGNAL_STRENGTH 0x40026f47u
#define FE_READ_SNR 0x40026f48u
#define FE_READ_UNCORRECTED_BLOCKS 0x40046f49u
#define FE_SET_FRONTEND 0x80246f4cu
#define FE_GET_FRONTEND 0x40246f4du
#define FE_GET_EVENT 0x40286f4eu
#define FE_DISHNETWORK_SEND_LEGACY_CMD 0x20006f50u
#define FE_SET_FRONTEND_TUNE_MODE 0x20006f51u
#define FE_SET_PROPERTY 0x80086f52u
#define FE_GET_PROPERTY 0x40086f53u

#define FE_TUNE_MODE_ONESHOT 0x01

enum dvbfe_algo {
    DVBFE_ALGO_HW = 1,
    DVBFE_ALGO_SW = 2,
    DVBFE_ALGO_CUSTOM = 4,
};

#define DVBFE_ALGO_SEARCH_SUCCESS 1
#define DVBFE_ALGO_SEARCH_AGAIN 0x10

struct dvb_frontend;

struct dvb_frontend_tune_settings {
    int min_delay_ms;
    int step_size;
    int max_drift;
};

struct dvb_tuner_info {
    char name[128];
    u32 frequency_min;
    u32 frequency_max;
    u32 frequency_step;
    u32 bandwidth_min;
    u32 bandwidth_max;
    u32 bandwidth_step;
};

struct dvb_tuner_ops {
    dvb_tuner_info info;
    int (*release)(dvb_frontend* fe);
    int (*init)(dvb_frontend* fe);
    int (*sleep)(dvb_frontend* fe);
    int (*set_params)(dvb_frontend* fe);
    int (*get_frequency)(dvb_frontend* fe, u32* frequency);
    int (*get_bandwidth)(dvb_frontend* fe, u32* bandwidth);
    int (*get_status)(dvb_frontend* fe, u32* status);
};

struct analog_demod_ops {
    const char* name;
    void (*release)(dvb_frontend* fe);
};

struct dtv_frontend_properties;

struct dvb_frontend_ops {
    dvb_frontend_info info;
    u8 delsys[8];
    void (*release)(dvb_frontend* fe);
    void (*release_sec)(dvb_frontend* fe);
    int (*init)(dvb_frontend* fe);
    int (*sleep)(dvb_frontend* fe);
    int (*write)(dvb_frontend* fe, const u8* buf, int len);
    int (*tune)(dvb_frontend* fe, bool re_tune, unsigned int mode_flags, unsigned int* delay, u32* status);
    int (*get_frontend_algo)(dvb_frontend* fe);
    int (*set_frontend)(dvb_frontend* fe);
    int (*get_tune_settings)(dvb_frontend* fe, dvb_frontend_tune_settings* settings);
    int (*get_frontend)(dvb_frontend* fe);
    int (*read_status)(dvb_frontend* fe, u32* status);
    int (*read_ber)(dvb_frontend* fe, u32* ber);
    int (*read_signal_strength)(dvb_frontend* fe, u16* strength);
    int (*read_snr)(dvb_frontend* fe, u16* snr);
    int (*read_ucblocks)(dvb_frontend* fe, u32* ucblocks);
    int (*diseqc_reset_overload)(dvb_frontend* fe);
    int (*diseqc_send_master_cmd)(dvb_frontend* fe, dvb_diseqc_master_cmd* cmd);
    int (*diseqc_recv_slave_reply)(dvb_frontend* fe, dvb_diseqc_slave_reply* reply);
    int (*diseqc_send_burst)(dvb_frontend* fe, int minicmd);
    int (*set_tone)(dvb_frontend* fe, int tone);
    int (*set_voltage)(dvb_frontend* fe, int voltage);
    int (*enable_high_lnb_voltage)(dvb_frontend* fe, long arg);
    int (*dishnetwork_send_legacy_command)(dvb_frontend* fe, unsigned long cmd);
    int (*i2c_gate_ctrl)(dvb_frontend* fe, int enable);
    int (*ts_bus_ctrl)(dvb_frontend* fe, int acquire);
    int (*set_lna)(dvb_frontend* fe);
    int (*search)(dvb_frontend* fe);
    dvb_tuner_ops tuner_ops;
    analog_demod_ops analog_ops;
    int (*set_property)(dvb_frontend* fe, dtv_property* tvp);
    int (*get_property)(dvb_frontend* fe, dtv_property* tvp);
};

struct isdbt_layer {
    u8 segment_count;
    u32 fec;
    u32 modulation;
    u8 interleaving;
};

struct dtv_frontend_properties {
    u32 state;
    u32 frequency;
    u32 modulation;
    u32 voltage;
    u32 sectone;
    u32 inversion;
    u32 fec_inner;
    u32 transmission_mode;
    u32 bandwidth_hz;
    u32 guard_interval;
    u32 hierarchy;
    u32 symbol_rate;
    u32 code_rate_HP;
    u32 code_rate_LP;
    u32 pilot;
    u32 rolloff;
    u32 delivery_system;
    u32 setting_60;
    u8 isdbt_partial_reception;
    u8 isdbt_sb_mode;
    u8 isdbt_sb_subchannel;
    u32 isdbt_sb_segment_idx;
    u32 isdbt_sb_segment_count;
    u8 isdbt_layer_enabled;
    isdbt_layer layer[3];
    u32 stream_id;
    u8 settings[15];
    u32 lna;
    dtv_fe_stats stats[8];
};

#define DTV_TUNE_STATE_UNDEFINED 0
#define DTV_TUNE_STATE_TUNE 1
#define DTV_TUNE_STATE_CLEAR 2

struct dvb_frontend {
    dvb_frontend_ops ops;
    dvb_adapter* dvb;
    void* demodulator_priv;
    void* tuner_priv;
    void* frontend_priv;
    void* sec_priv;
    void* analog_demod_priv;
    dtv_frontend_properties dtv_property_cache;
    int (*callback)(void* adapter_priv, int component, int cmd, int arg);
    int id;
};

extern int dvb_frontend_debug;
extern int dvb_shutdown_timeout;
extern int dvb_force_auto_inversion;
extern int dvb_override_tune_delay;
extern int dvb_powerdown_on_sleep;
extern int dvb_mfe_wait_time;

int dvb_register_frontend(dvb_adapter* dvb, dvb_frontend* fe);
int dvb_unregister_frontend(dvb_frontend* fe);
void dvb_frontend_detach(dvb_frontend* fe);
void dvb_frontend_reinitialise(dvb_frontend* fe);
int dvb_frontend_suspend(dvb_frontend* fe);
int dvb_frontend_resume(dvb_frontend* fe);
void dvb_frontend_sleep_until(timeval* waketime, u32 add_usec);
s32 timeval_usec_diff(timeval lasttime, timeval curtime);
int dtv_set_frontend(dvb_frontend* fe);
void dvb_frontend_add_event(dvb_frontend* fe, u32 status);
}
