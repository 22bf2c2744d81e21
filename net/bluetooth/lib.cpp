// Small helpers of the stack: address byte swap, controller status codes
// as error numbers, and the "Bluetooth: " log lines.
#include <net/bluetooth/bluetooth.h>

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>

namespace {

// Indexed by the controller's status code.
constexpr u8 bt_errno_table[] = {
    0,               EBADRQC,         ENOTCONN,       EIO,          EHOSTDOWN,    EACCES,       EBADE,
    ENOMEM,          ETIMEDOUT,       EMLINK,         EMLINK,       EALREADY,     EBUSY,        ECONNREFUSED,
    ECONNREFUSED,    ECONNREFUSED,    ETIMEDOUT,      EOPNOTSUPP,   EINVAL,       ECONNRESET,   ECONNRESET,
    ECONNRESET,      ECONNABORTED,    ELOOP,          EACCES,       EPROTO,       EPROTONOSUPPORT, ECONNREFUSED,
    ENOSYS,          ENOSYS,          EPROTO,         ENOSYS,       EOPNOTSUPP,   ENOSYS,       ENOSYS,
    EPROTO,          EPROTO,          EPROTO,         ENOSYS,       EOPNOTSUPP,   ENOSYS,       EOPNOTSUPP,
};
// Each entry takes one byte, so sizeof counts the entries and serves as the bound in bt_to_errno;
// an error number above 255 would not compile here.
static_assert(sizeof(bt_errno_table) == 42);

int bt_vlog(const char* level, const char* fmt, va_list args)
{
    // %pV lets printk expand the caller's format and arguments in place, so prefix and message go
    // out in one call without a buffer between them.
    va_format vaf = {fmt, &args};
    return printk("%sBluetooth: %pV", level, &vaf);
}

} // namespace

extern "C" {

void baswap(bdaddr_t* dst, const bdaddr_t* src)
{
    // dst and src must be different addresses: reversing in place would overwrite bytes that are
    // still to be read.
    const u8* s = src->b;
    u8* d = dst->b;
    for (int i = 0; i < 6; i++)
        d[i] = s[5 - i];
}

int bt_to_errno(u16 code)
{
    // The result is a positive error number, not a negated one: code 8 gives ETIMEDOUT, codes from
    // 42 up give ENOSYS.
    if (code >= sizeof(bt_errno_table))
        return ENOSYS;
    return bt_errno_table[code];
}

int bt_info(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = bt_vlog(KERN_INFO, fmt, args);
    va_end(args);
    return r;
}

int bt_err(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = bt_vlog(KERN_ERR, fmt, args);
    va_end(args);
    return r;
}

} // extern "C"
