// The traditional time system calls and the kernel's time zone.
#include <drelm/capability.h>
#include <drelm/security.h>
#include <drelm/kernel.h>
#include <drelm/sysinfo.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>
#include <drelm/timex.h>
#include <asm/uaccess.h>

// The first call that passes a time zone, without a time, tells us that the
// persistent clock keeps local time: the clock is moved by the zone offset
// once, and later persistent-clock updates write local time.
static void warp_clock(void)
{
    timespec adjust = current_kernel_time();
    if (sys_tz.tz_minuteswest != 0)
        persistent_clock_is_local = 1;
    adjust.tv_sec += sys_tz.tz_minuteswest * 60;
    do_settimeofday(&adjust);
}

extern "C" {

int do_sys_settimeofday(const timespec* tv, const struct timezone* tz)
{
    static bool firsttime = true;

    if (tv && !timespec_valid(tv))
        return -EINVAL;

    int error = cap_settime(tv, tz);
    if (error)
        return error;

    if (tz) {
        sys_tz = *tz;
        if (firsttime) {
            firsttime = false;
            if (!tv) {
                warp_clock();
                return 0;
            }
        }
    }
    if (tv)
        return do_settimeofday(tv);
    return 0;
}

long sys_time(time_t* tloc)
{
    time_t i = get_seconds();

    if (tloc) {
        if (put_user(i, tloc))
            return -EFAULT;
    }
    return i;
}

long sys_stime(time_t* tptr)
{
    timespec tv;

    if (get_user(tv.tv_sec, tptr))
        return -EFAULT;
    tv.tv_nsec = 0;

    int err = cap_settime(&tv, nullptr);
    if (err)
        return err;
    do_settimeofday(&tv);
    return 0;
}

long sys_gettimeofday(timeval* tv, struct timezone* tz)
{
    if (likely(tv != nullptr)) {
        timeval ktv;
        do_gettimeofday(&ktv);
        if (copy_to_user(tv, &ktv, sizeof(ktv)))
            return -EFAULT;
    }
    if (unlikely(tz != nullptr)) {
        if (copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
            return -EFAULT;
    }
    return 0;
}

long sys_settimeofday(timeval* tv, struct timezone* tz)
{
    timeval user_tv;
    timespec new_ts;
    struct timezone new_tz;

    if (tv) {
        if (copy_from_user(&user_tv, tv, sizeof(*tv)))
            return -EFAULT;
        new_ts.tv_sec = user_tv.tv_sec;
        new_ts.tv_nsec = (long)((unsigned long)user_tv.tv_usec * NSEC_PER_USEC);
    }
    if (tz) {
        if (copy_from_user(&new_tz, tz, sizeof(*tz)))
            return -EFAULT;
    }
    return do_sys_settimeofday(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

// The record goes back to the caller even when the call failed: the daemon
// reads the state from it.
long sys_adjtimex(timex* txc_p)
{
    timex txc;

    if (copy_from_user(&txc, txc_p, sizeof(timex)))
        return -EFAULT;
    int ret = do_adjtimex(&txc);
    return copy_to_user(txc_p, &txc, sizeof(timex)) ? -EFAULT : ret;
}

long sys_sysinfo(struct sysinfo* info)
{
    struct sysinfo val;

    do_sysinfo(&val);
    if (copy_to_user(info, &val, sizeof(struct sysinfo)))
        return -EFAULT;
    return 0;
}

}  // extern "C"
