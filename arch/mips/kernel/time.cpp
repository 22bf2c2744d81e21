// Time set-up and the persistent clock, which this board does not have.
#include <asm/time.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>

extern "C" void __init time_init(void)
{
    plat_time_init();
    r4k_clockevent_init();
}

extern "C" int rtc_mips_set_time(unsigned long) { return 0; }
extern "C" int rtc_mips_set_mmss(unsigned long nowtime) { return rtc_mips_set_time(nowtime); }
extern "C" int update_persistent_clock(timespec now) { return rtc_mips_set_mmss(now.tv_sec); }

extern "C" void plat_timer_setup(void)
{
    // Nothing may call this: the timer is set up by time_init.
    BUG();
}
