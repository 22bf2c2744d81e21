// A /proc file whose write fails a consistency assertion ("b"), executes
// a conditional trap ("t") or overruns a packet buffer of the loopback
// device ("s") in kernel mode, so that a user program can raise a kernel
// fault inside a system call.
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/netdevice.h>
#include <drelm/proc_fs.h>
#include <drelm/skbuff.h>
#include <drelm/uaccess.h>
#include <net/net_namespace.h>

static ssize_t kernel_fault_write(file*, const char* buf, size_t count, loff_t*)
{
    char c;
    if (!count || get_user(c, buf))
        return -EINVAL;
    if (c == 'b')
        BUG();
    if (c == 't')
        __asm__ __volatile__("teq $0, $0, 13");
    if (c == 's') {
        sk_buff* skb = alloc_skb(32, GFP_KERNEL);
        if (!skb)
            return -ENOMEM;
        skb->dev = init_net.loopback_dev;
        skb_put(skb, 4096);
    }
    return count;
}

static const file_operations kernel_fault_fops = {
    .write = kernel_fault_write,
};

static int __init kernel_fault_file_init(void)
{
    return proc_create("kernel_fault", 0200, nullptr, &kernel_fault_fops) ? 0 : -ENOMEM;
}
late_initcall(kernel_fault_file_init);
