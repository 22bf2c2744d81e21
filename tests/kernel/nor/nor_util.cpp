/*
 * Gives the tests MTD calls that fold the error code, transfer length and erase state into one
 * int, zero only for a complete operation. The background erase runs the same blocking erase in a
 * kernel thread and reports through the caller's record, which must therefore stay alive until the
 * wait returns.
 */
#include "nor_util.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/kthread.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

nor_dev::nor_dev(int n)
{
    char name[24];
    snprintf(name, sizeof(name), "physmap-flash.%d", n);
    mtd = get_mtd_device_nm(name);
    // A failed lookup becomes null, which tests can assert on and the destructor skips.
    if (IS_ERR(mtd))
        mtd = nullptr;
}

nor_dev::~nor_dev()
{
    if (mtd)
        put_mtd_device(mtd);
}

int nor_erase(mtd_info* mtd, u64 addr, u64 len)
{
    erase_info ei = {};
    ei.mtd = mtd;
    ei.addr = addr;
    ei.len = len;
    int err = mtd_erase(mtd, &ei);
    if (!err && ei.state != ERASE_STATE_DONE)
        err = -EIO;
    return err;
}

int nor_write(mtd_info* mtd, u64 to, size_t len, const u8* buf)
{
    size_t retlen = 0;
    int err = mtd_write(mtd, to, len, &retlen, buf);
    return err ? err : retlen == len ? 0 : -EIO;
}

int nor_read(mtd_info* mtd, u64 from, size_t len, u8* buf)
{
    size_t retlen = 0;
    int err = mtd_read(mtd, from, len, &retlen, buf);
    return err ? err : retlen == len ? 0 : -EIO;
}

void nor_pattern(u8* buf, size_t len, u32 seed)
{
    u32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i < len; i++) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after short periods.
        buf[i] = (u8)(x >> 16);
    }
}

bool nor_all(const u8* buf, size_t len, u8 value)
{
    for (size_t i = 0; i < len; i++)
        if (buf[i] != value)
            return false;
    return true;
}

namespace {

int bg_erase_thread(void* arg)
{
    auto* e = static_cast<nor_bg_erase*>(arg);
    e->ret = nor_erase(e->mtd, e->addr, e->len);
    // Must follow the store to ret, which the woken waiter reads.
    complete(&e->done);
    return 0;
}

}  // namespace

void nor_bg_erase_start(nor_bg_erase* e, mtd_info* mtd, u64 addr, u64 len)
{
    e->mtd = mtd;
    e->addr = addr;
    e->len = len;
    e->ret = -EINPROGRESS;
    // Has to precede the thread, which may complete it at once.
    init_completion(&e->done);
    kthread_run(bg_erase_thread, e, "kt-nor-erase");
}

int nor_bg_erase_wait(nor_bg_erase* e)
{
    wait_for_completion(&e->done);
    return e->ret;
}
