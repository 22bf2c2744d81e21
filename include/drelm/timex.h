// The clock discipline interface shared with time daemons: the adjtimex
// record, its mode and status bits.
#pragma once

#include <drelm/types.h>
#include <drelm/time.h>

extern "C" {
// The adjtimex record as user programs see it.
struct timex {
    unsigned int modes;
    long offset;
    long freq;      // ppm << 16
    long maxerror;  // us
    long esterror;  // us
    int status;
    long constant;
    long precision;  // us
    long tolerance;  // ppm << 16
    timeval time;    // the fraction is ns with STA_NANO
    long tick;       // us
    long ppsfreq;
    long jitter;
    int shift;
    long stabil;
    long jitcnt;
    long calcnt;
    long errcnt;
    long stbcnt;
    int tai;
    int reserved[11];
};

int do_adjtimex(timex* txc);

// Copies the system time into the persistent clock about every 11 minutes
// while the clock is synchronised (kernel/time/ntp.cpp).
struct delayed_work;
extern delayed_work sync_cmos_work;
}
static_assert(sizeof(timex) == 128 && offsetof(timex, time) == 36 && offsetof(timex, tai) == 80);

// Mode bits.
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_SS_READ 0xa001
#define ADJ_ADJTIME 0x8000

// Status bits.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xff00

// Clock states.
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5
