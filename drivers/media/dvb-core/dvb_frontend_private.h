// What the two halves of the frontend core share: the private state of a
// frontend, its tuning states, delivery-system classes and the helpers the
// node's requests call into the core for.
#pragma once

#include <drelm/dvb/frontend.h>
#include <drelm/mutex.h>
#include <drelm/semaphore.h>
#include <drelm/wait.h>

struct task_struct;

namespace dvbfe {

constexpr u32 FESTATE_IDLE = 1, FESTATE_RETUNE = 2, FESTATE_TUNING_FAST = 4, FESTATE_TUNING_SLOW = 8,
              FESTATE_TUNED = 16, FESTATE_ZIGZAG_FAST = 32, FESTATE_ZIGZAG_SLOW = 64, FESTATE_DISEQC = 128,
              FESTATE_ERROR = 256;
constexpr u32 FESTATE_WAITFORLOCK = FESTATE_TUNING_FAST | FESTATE_TUNING_SLOW | FESTATE_ZIGZAG_FAST |
                                    FESTATE_ZIGZAG_SLOW | FESTATE_DISEQC;
constexpr u32 FESTATE_SEARCHING_FAST = FESTATE_TUNING_FAST | FESTATE_ZIGZAG_FAST;
constexpr u32 FESTATE_SEARCHING_SLOW = FESTATE_TUNING_SLOW | FESTATE_ZIGZAG_SLOW;
constexpr u32 FESTATE_LOSTLOCK = FESTATE_ZIGZAG_FAST | FESTATE_ZIGZAG_SLOW;

constexpr int DVB_FE_NO_EXIT = 0, DVB_FE_NORMAL_EXIT = 1, DVB_FE_DEVICE_REMOVED = 2;
constexpr int MAX_EVENT = 8;

constexpr int INVERSION_OFF = 0, INVERSION_ON = 1, INVERSION_AUTO = 2;

struct dvb_fe_events {
    dvb_frontend_event events[MAX_EVENT];
    int eventw;
    int eventr;
    int overflow;
    wait_queue_head wait_queue;
    mutex mtx;
};

struct dvb_frontend_private {
    dvb_device* dvbdev;
    dvb_frontend_parameters parameters_out;
    dvb_fe_events events;
    semaphore sem;
    wait_queue_head wait_queue;
    task_struct* thread;
    // Held from creation until the thread is stopped or replaced, so that a
    // thread that ended by itself can still be stopped safely.
    task_struct* task_ref;
    unsigned long release_jiffies;
    int exit;
    int wakeup;
    u32 status;
    unsigned long tune_mode_flags;
    unsigned int delay;
    unsigned int reinitialise;
    int tone;
    int voltage;
    u32 state;
    int lnb_drift;
    int inversion;
    int auto_step;
    int auto_sub_step;
    int started_auto_step;
    int min_delay;
    int max_drift;
    int step_size;
    int quality;
    unsigned int check_wrapped;
    int algo_status;
};

inline dvb_frontend_private* fepriv_of(dvb_frontend* fe) { return (dvb_frontend_private*)fe->frontend_priv; }

enum class fe_class { none, qpsk, qam, ofdm, atsc };

constexpr fe_class delsys_class[] = {
    fe_class::none, fe_class::qam,  fe_class::atsc, fe_class::ofdm, fe_class::qpsk, fe_class::qpsk, fe_class::qpsk,
    fe_class::none, fe_class::ofdm, fe_class::qpsk, fe_class::none, fe_class::atsc, fe_class::atsc, fe_class::ofdm,
    fe_class::none, fe_class::none, fe_class::ofdm, fe_class::qpsk, fe_class::qam,
};

inline fe_class class_of(u32 delsys)
{
    return delsys < sizeof(delsys_class) / sizeof(delsys_class[0]) ? delsys_class[delsys] : fe_class::none;
}

struct bandwidth_code {
    u32 code;
    u32 hz;
};
constexpr bandwidth_code bandwidths[] = {
    {0, 8000000}, {1, 7000000}, {2, 6000000}, {4, 5000000}, {5, 10000000}, {6, 1712000},
};

void fe_cache_to_legacy(dvb_frontend* fe, dvb_frontend_parameters* p);
int get_event(dvb_frontend* fe, dvb_frontend_event* event, int flags);
void get_frequency_limits(dvb_frontend* fe, u32* freq_min, u32* freq_max);
void clear_cache(dvb_frontend* fe);
int start_thread(dvb_frontend* fe);

// The frontend node: its file operations and request handler.
extern const dvb_device frontend_node_template;

}  // namespace dvbfe
