// Copying a message between user memory and its pieces.  Every piece is at
// most one page, so a message of any size needs no contiguous pages.
#include <drelm/msg.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <asm/page.h>
#include <asm/uaccess.h>

namespace {

constexpr int DATALEN_MSG = (int)PAGE_SIZE - (int)sizeof(msg_record);
constexpr int DATALEN_SEG = (int)PAGE_SIZE - (int)sizeof(msg_msgseg);

msg_record* alloc_msg(int len)
{
    int alen = len < DATALEN_MSG ? len : DATALEN_MSG;
    auto* msg = static_cast<msg_record*>(kmalloc(sizeof(msg_record) + alen, GFP_KERNEL));
    if (!msg)
        return nullptr;
    msg->next = nullptr;
    msg->security = nullptr;
    len -= alen;
    msg_msgseg** pseg = &msg->next;
    while (len > 0) {
        alen = len < DATALEN_SEG ? len : DATALEN_SEG;
        auto* seg = static_cast<msg_msgseg*>(kmalloc(sizeof(msg_msgseg) + alen, GFP_KERNEL));
        if (!seg) {
            free_msg(msg);
            return nullptr;
        }
        seg->next = nullptr;
        *pseg = seg;
        pseg = &seg->next;
        len -= alen;
    }
    return msg;
}

}  // namespace

extern "C" {

msg_record* load_msg(const void* src, int len)
{
    msg_record* msg = alloc_msg(len);
    if (!msg)
        return ERR_PTR(-ENOMEM);
    int alen = len < DATALEN_MSG ? len : DATALEN_MSG;
    if (copy_from_user(msg + 1, src, alen))
        goto fault;
    for (msg_msgseg* seg = msg->next; seg; seg = seg->next) {
        len -= alen;
        src = static_cast<const char*>(src) + alen;
        alen = len < DATALEN_SEG ? len : DATALEN_SEG;
        if (copy_from_user(seg + 1, src, alen))
            goto fault;
    }
    return msg;
fault:
    free_msg(msg);
    return ERR_PTR(-EFAULT);
}

int store_msg(void* dest, msg_record* msg, int len)
{
    int alen = len < DATALEN_MSG ? len : DATALEN_MSG;
    if (copy_to_user(dest, msg + 1, alen))
        return -1;
    // A truncated receive stops before the segments it does not need.
    for (msg_msgseg* seg = msg->next; seg && len > alen; seg = seg->next) {
        len -= alen;
        dest = static_cast<char*>(dest) + alen;
        alen = len < DATALEN_SEG ? len : DATALEN_SEG;
        if (copy_to_user(dest, seg + 1, alen))
            return -1;
    }
    return 0;
}

void free_msg(msg_record* msg)
{
    msg_msgseg* seg = msg->next;
    kfree(msg);
    while (seg) {
        msg_msgseg* next = seg->next;
        kfree(seg);
        seg = next;
    }
}

// Receiving a copy that leaves the message queued is not supported.
msg_record* copy_msg(msg_record*, msg_record*)
{
    return ERR_PTR(-ENOSYS);
}

}  // extern "C"
