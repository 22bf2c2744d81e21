// The I2C character device: one node per adapter, and per open file a
// private client (never registered on the bus) carrying the address and
// flags chosen by the program.
#include <drelm/cdev.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/i2c-dev.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/module.h>
#include <drelm/notifier.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <asm/uaccess.h>

namespace {

// Adapter numbers double as minors, so this limits both: adapter 255 still gets a node, and
// get_free_i2c_dev() refuses adapter 256.
constexpr int I2C_MINORS = 256;
// Limit in bytes for one buffer. Plain reads and writes are shortened to it, while I2C_RDWR fails
// with -EINVAL if a message is longer.
constexpr size_t kMaxTransfer = 8192;

// Ties an adapter to its device node. The record is linked into i2c_dev_list before the node is
// created, so dev stays null until device_create() has returned.
struct i2c_dev {
    list_head list;
    i2c_adapter* adap;
    device* dev;
};

LIST_HEAD(i2c_dev_list);
// Held only around list walks and link changes. Allocation stays outside it because GFP_KERNEL may
// sleep, which a spinlock holder must not do.
DEFINE_SPINLOCK(i2c_dev_list_lock);
device_class* i2c_dev_class;

// Returns null if no listed adapter has this number.
i2c_dev* i2c_dev_get_by_minor(unsigned index)
{
    spin_lock(&i2c_dev_list_lock);
    i2c_dev* found = nullptr;
    for (i2c_dev* d : list_entries(&i2c_dev_list, &i2c_dev::list))
        if (d->adap->nr == (int)index)
            found = d;
    spin_unlock(&i2c_dev_list_lock);
    return found;
}

// Failure comes back as an ERR_PTR code, not as null, so callers must test the result with
// IS_ERR().
i2c_dev* get_free_i2c_dev(i2c_adapter* adap)
{
    if (adap->nr >= I2C_MINORS) {
        printk(KERN_ERR "i2c-dev: Out of device minors (%d)\n", adap->nr);
        return (i2c_dev*)ERR_PTR(-ENODEV);
    }
    auto* d = (i2c_dev*)kzalloc(sizeof(i2c_dev), GFP_KERNEL);
    if (!d)
        return (i2c_dev*)ERR_PTR(-ENOMEM);
    d->adap = adap;
    spin_lock(&i2c_dev_list_lock);
    list_add_tail(&d->list, &i2c_dev_list);
    spin_unlock(&i2c_dev_list_lock);
    return d;
}

// Unlinks under the lock before freeing, so a lookup that starts later cannot find the record. The
// device in d->dev is left to the caller.
void return_i2c_dev(i2c_dev* d)
{
    spin_lock(&i2c_dev_list_lock);
    list_del(&d->list);
    spin_unlock(&i2c_dev_list_lock);
    kfree(d);
}

// Works back from the minor of the node to its record, as the attach step stores no pointer to the
// record in the device.
ssize_t show_adapter_name(device* dev, device_attribute*, char* buf)
{
    i2c_dev* d = i2c_dev_get_by_minor(MINOR(dev->devt));
    if (!d)
        return -ENODEV;
    return sprintf(buf, "%s\n", d->adap->name);
}
device_attribute dev_attr_name = __ATTR(name, 0444, show_adapter_name, nullptr);

// ---- File operations ----

i2c_client* file_client(file* f) { return (i2c_client*)f->f_private; }

ssize_t i2cdev_read(file* f, char* buf, size_t count, loff_t*)
{
    if (count > kMaxTransfer)
        count = kMaxTransfer;
    char* tmp = (char*)kmalloc(count, GFP_KERNEL);
    if (!tmp)
        return -ENOMEM;
    int ret = i2c_master_recv(file_client(f), tmp, count);
    // Only the bytes reported as received are copied out; the rest of tmp was never initialised by
    // kmalloc().
    if (ret >= 0)
        ret = copy_to_user(buf, tmp, ret) ? -EFAULT : ret;
    kfree(tmp);
    return ret;
}

ssize_t i2cdev_write(file* f, const char* buf, size_t count, loff_t*)
{
    if (count > kMaxTransfer)
        count = kMaxTransfer;
    void* tmp = memdup_user(buf, count);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    int ret = i2c_master_send(file_client(f), (const char*)tmp, count);
    kfree(tmp);
    return ret;
}

// Callback for device_for_each_child(), where a nonzero return ends the walk and becomes its
// result. A client at the address counts as busy only while a driver is bound to it.
int i2cdev_check(device* dev, void* addrp)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client || client->addr != *(unsigned int*)addrp)
        return 0;
    return dev->driver ? -EBUSY : 0;
}

i2c_adapter* parent_adapter(i2c_adapter* adap)
{
    return adap->dev.parent ? i2c_verify_adapter(adap->dev.parent) : nullptr;
}

// The address and its users on this bus and the segments above it.
int i2cdev_check_mux_parents(i2c_adapter* adapter, int addr)
{
    // Looks at the clients directly on this segment, then climbs. The recursion ends at the first
    // adapter whose parent is not an adapter, or as soon as a user is found.
    int result = device_for_each_child(&adapter->dev, &addr, i2cdev_check);
    i2c_adapter* parent = parent_adapter(adapter);
    if (!result && parent)
        result = i2cdev_check_mux_parents(parent, addr);
    return result;
}

// ... and on the segments below it.
int i2cdev_check_mux_children(device* dev, void* addrp)
{
    // A child that is itself an adapter is a further bus segment, so its children are searched
    // instead of the adapter being compared.
    if (dev->type == &i2c_adapter_type)
        return device_for_each_child(dev, addrp, i2cdev_check_mux_children);
    return i2cdev_check(dev, addrp);
}

// The upward walk starts at the parent because the downward walk already covers the adapter's own
// clients. Sibling segments below a shared parent are not entered, so the address may be in use
// there.
int i2cdev_check_addr(i2c_adapter* adapter, unsigned int addr)
{
    i2c_adapter* parent = parent_adapter(adapter);
    int result = 0;
    if (parent)
        result = i2cdev_check_mux_parents(parent, addr);
    if (!result)
        result = device_for_each_child(&adapter->dev, &addr, i2cdev_check_mux_children);
    return result;
}

long i2cdev_ioctl_rdrw(i2c_client* client, unsigned long arg)
{
    i2c_rdwr_ioctl_data rdwr_arg;
    if (copy_from_user(&rdwr_arg, (void*)arg, sizeof(rdwr_arg)))
        return -EFAULT;
    // Must come before the count is used to size the two allocations below.
    if (rdwr_arg.nmsgs > I2C_RDRW_IOCTL_MAX_MSGS)
        return -EINVAL;

    auto* rdwr_pa = (i2c_msg*)memdup_user(rdwr_arg.msgs, rdwr_arg.nmsgs * sizeof(i2c_msg));
    if (IS_ERR(rdwr_pa))
        return PTR_ERR(rdwr_pa);
    // Keeps the user addresses, since msg->buf is about to be replaced and the results have to be
    // copied back later. The extra byte keeps the request nonzero when nmsgs is 0.
    auto** data_ptrs = (u8**)kmalloc(rdwr_arg.nmsgs * sizeof(u8*) + 1, GFP_KERNEL);
    if (!data_ptrs) {
        kfree(rdwr_pa);
        return -ENOMEM;
    }

    long res = 0;
    unsigned i;
    for (i = 0; i < rdwr_arg.nmsgs; i++) {
        i2c_msg* msg = &rdwr_pa[i];
        if (msg->len > kMaxTransfer) {
            res = -EINVAL;
            break;
        }
        data_ptrs[i] = msg->buf;
        // Buffers of read messages are copied in too; a receive-length read depends on it, because
        // its first byte is input.
        msg->buf = (u8*)memdup_user(data_ptrs[i], msg->len);
        if (IS_ERR(msg->buf)) {
            res = PTR_ERR(msg->buf);
            break;
        }
        // A receive-length read grows by the count the device sends in
        // its first byte: the buffer must have room for the largest.
        if (msg->flags & I2C_M_RECV_LEN) {
            // On entry buf[0] holds the number of bytes wanted besides the block data, such as the
            // count byte. With a block maximum of 32 and buf[0] = 1, the user buffer must have at
            // least 33 bytes, and len is then set to 1 for the bus driver to extend.
            if (!(msg->flags & I2C_M_RD) || msg->len < 1 || msg->buf[0] < 1 ||
                msg->len < msg->buf[0] + I2C_SMBUS_BLOCK_MAX) {
                kfree(msg->buf);
                res = -EINVAL;
                break;
            }
            msg->len = msg->buf[0];
        }
    }
    if (res < 0) {
        // The message at index i has no copy left to free: it was never made, or was freed just
        // before the break. A failure at i = 2 therefore releases buffers 1 and 0.
        while (i-- > 0)
            kfree(rdwr_pa[i].buf);
        kfree(data_ptrs);
        kfree(rdwr_pa);
        return res;
    }

    res = i2c_transfer(client->adapter, rdwr_pa, rdwr_arg.nmsgs);
    // Here i equals nmsgs, so messages are handled from last to first. A failed copy turns res
    // negative, which stops further copying, but each buffer is still freed.
    while (i-- > 0) {
        if (res >= 0 && (rdwr_pa[i].flags & I2C_M_RD)) {
            if (copy_to_user(data_ptrs[i], rdwr_pa[i].buf, rdwr_pa[i].len))
                res = -EFAULT;
        }
        kfree(rdwr_pa[i].buf);
    }
    kfree(data_ptrs);
    kfree(rdwr_pa);
    return res;
}

long i2cdev_ioctl_smbus(i2c_client* client, unsigned long arg)
{
    i2c_smbus_ioctl_data data_arg;
    if (copy_from_user(&data_arg, (void*)arg, sizeof(data_arg)))
        return -EFAULT;
    if (data_arg.size > I2C_SMBUS_I2C_BLOCK_DATA ||
        (data_arg.read_write != I2C_SMBUS_READ && data_arg.read_write != I2C_SMBUS_WRITE))
        return -EINVAL;

    // These transfers carry nothing beyond the command byte, so they are sent before the check
    // that rejects a null data pointer.
    if (data_arg.size == I2C_SMBUS_QUICK ||
        (data_arg.size == I2C_SMBUS_BYTE && data_arg.read_write == I2C_SMBUS_WRITE))
        return i2c_smbus_xfer(client->adapter, client->addr, client->flags, data_arg.read_write,
                              data_arg.command, data_arg.size, nullptr);

    if (!data_arg.data)
        return -EINVAL;

    int datasize;
    switch (data_arg.size) {
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
        datasize = 1;
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        datasize = 2;
        break;
    // The block types move the whole union, whatever length the block itself states.
    default:
        datasize = sizeof(i2c_smbus_data);
        break;
    }

    bool process_call = data_arg.size == I2C_SMBUS_PROC_CALL || data_arg.size == I2C_SMBUS_BLOCK_PROC_CALL;
    i2c_smbus_data temp = {};
    // Some reads need input as well: a process call sends its word or block first, and an I2C
    // block read takes the wanted length from block[0].
    if (process_call || data_arg.size == I2C_SMBUS_I2C_BLOCK_DATA || data_arg.read_write == I2C_SMBUS_WRITE) {
        if (copy_from_user(&temp, data_arg.data, datasize))
            return -EFAULT;
    }
    // The size is rewritten only after the copy above, so an old-style read takes nothing from the
    // user and gets its length here.
    if (data_arg.size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        // The old I2C block read always takes 32 bytes.
        data_arg.size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (data_arg.read_write == I2C_SMBUS_READ)
            temp.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    long res = i2c_smbus_xfer(client->adapter, client->addr, client->flags, data_arg.read_write,
                              data_arg.command, data_arg.size, &temp);
    // A process call returns data even if the program marked it as a write. After an error the
    // user's buffer is left untouched.
    if (!res && (process_call || data_arg.read_write == I2C_SMBUS_READ)) {
        if (copy_to_user(data_arg.data, &temp, datasize))
            return -EFAULT;
    }
    return res;
}

long i2cdev_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    i2c_client* client = file_client(f);
    switch (cmd) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        // Address 0x50 is accepted in either mode, but 0x80 needs I2C_TENBIT to be set first, and
        // values above 0x3ff do not fit in ten bits.
        if (arg > 0x3ff || (arg > 0x7f && !(client->flags & I2C_CLIENT_TEN)))
            return -EINVAL;
        // I2C_SLAVE_FORCE differs only in skipping this test. Nothing reserves the address
        // afterwards, so the answer holds just for the moment of the call.
        if (cmd == I2C_SLAVE && i2cdev_check_addr(client->adapter, arg))
            return -EBUSY;
        client->addr = arg;
        return 0;
    case I2C_TENBIT:
        if (arg)
            client->flags |= I2C_CLIENT_TEN;
        else
            client->flags &= ~I2C_CLIENT_TEN;
        return 0;
    case I2C_PEC:
        if (arg)
            client->flags |= I2C_CLIENT_PEC;
        else
            client->flags &= ~I2C_CLIENT_PEC;
        return 0;
    case I2C_FUNCS: {
        u32 funcs = i2c_get_functionality(client->adapter);
        return put_user(funcs, (u32*)arg) ? -EFAULT : 0;
    }
    case I2C_RDWR:
        return i2cdev_ioctl_rdrw(client, arg);
    case I2C_SMBUS:
        return i2cdev_ioctl_smbus(client, arg);
    case I2C_RETRIES:
        // Stored in the adapter, not in the private client, so it affects other users of the bus
        // and outlasts this open file. The timeout below behaves the same way.
        client->adapter->retries = arg;
        return 0;
    case I2C_TIMEOUT:
        // Given in units of 10 ms.
        client->adapter->timeout = msecs_to_jiffies(arg * 10);
        return 0;
    default:
        return -ENOTTY;
    }
}

// The client is zeroed, so a new file starts at address 0 with no flags until the program sets
// them by ioctl.
int i2cdev_open(inode* inode, file* f)
{
    unsigned int minor = iminor(inode);
    if (!i2c_dev_get_by_minor(minor))
        return -ENODEV;
    // The record may go with its adapter as soon as the list lock is
    // dropped; the minor is the adapter's number, and the adapter reference
    // taken by number is what keeps it.
    i2c_adapter* adap = i2c_get_adapter(minor);
    if (!adap)
        return -ENODEV;
    auto* client = (i2c_client*)kzalloc(sizeof(i2c_client), GFP_KERNEL);
    // From here on a failure must give back the adapter reference, which otherwise belongs to the
    // open file until i2cdev_release().
    if (!client) {
        i2c_put_adapter(adap);
        return -ENOMEM;
    }
    snprintf(client->name, I2C_NAME_SIZE, "i2c-dev %d", adap->nr);
    client->adapter = adap;
    f->f_private = client;
    return 0;
}

int i2cdev_release(inode*, file* f)
{
    i2c_client* client = file_client(f);
    // Returns the reference taken in i2cdev_open(). The adapter pointer lives in the client, so
    // this has to precede the kfree().
    i2c_put_adapter(client->adapter);
    kfree(client);
    f->f_private = nullptr;
    return 0;
}

const file_operations i2cdev_fops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = i2cdev_read,
    .write = i2cdev_write,
    .unlocked_ioctl = i2cdev_ioctl,
    .open = i2cdev_open,
    .release = i2cdev_release,
};

// ---- Adapters coming and going ----

int i2cdev_attach_adapter(device* dev, void*)
{
    // Clients share the bus with adapters and arrive here too; returning 0 skips them without
    // ending an i2c_for_each_dev() walk.
    if (dev->type != &i2c_adapter_type)
        return 0;
    i2c_adapter* adap = to_i2c_adapter(dev);
    i2c_dev* d = get_free_i2c_dev(adap);
    if (IS_ERR(d))
        return PTR_ERR(d);
    d->dev = device_create(i2c_dev_class, &adap->dev, MKDEV(I2C_MAJOR, adap->nr), nullptr, "i2c-%d", adap->nr);
    if (IS_ERR(d->dev)) {
        int res = PTR_ERR(d->dev);
        return_i2c_dev(d);
        return res;
    }
    // Failures from here on undo the earlier steps in reverse: first the node, then the record.
    int res = device_create_file(d->dev, &dev_attr_name);
    if (res) {
        device_destroy(i2c_dev_class, MKDEV(I2C_MAJOR, adap->nr));
        return_i2c_dev(d);
        return res;
    }
    return 0;
}

int i2cdev_detach_adapter(device* dev, void*)
{
    if (dev->type != &i2c_adapter_type)
        return 0;
    i2c_adapter* adap = to_i2c_adapter(dev);
    i2c_dev* d = i2c_dev_get_by_minor(adap->nr);
    // An adapter whose attach failed has no record, and there is nothing to undo for it.
    if (!d)
        return 0;
    device_remove_file(d->dev, &dev_attr_name);
    // Frees d, so d->dev must not be used after this; device_destroy() finds the node by class and
    // device number instead.
    return_i2c_dev(d);
    device_destroy(i2c_dev_class, MKDEV(I2C_MAJOR, adap->nr));
    return 0;
}

int i2cdev_notifier_call(notifier_block*, unsigned long action, void* data)
{
    auto* dev = (device*)data;
    switch (action) {
    case BUS_NOTIFY_ADD_DEVICE:
        return i2cdev_attach_adapter(dev, nullptr);
    case BUS_NOTIFY_DEL_DEVICE:
        return i2cdev_detach_adapter(dev, nullptr);
    }
    return 0;
}

notifier_block i2cdev_notifier = {.notifier_call = i2cdev_notifier_call, .next = nullptr, .priority = 0};

int i2c_dev_setup(void)
{
    int res = register_chrdev(I2C_MAJOR, "i2c", &i2cdev_fops);
    if (res)
        return res;
    i2c_dev_class = class_create(nullptr, "i2c-dev");
    if (IS_ERR(i2c_dev_class)) {
        unregister_chrdev(I2C_MAJOR, "i2c");
        return PTR_ERR(i2c_dev_class);
    }
    // The class must exist by now, because an adapter added right after this call creates its node
    // in that class.
    res = bus_register_notifier(&i2c_bus_type, &i2cdev_notifier);
    if (res) {
        class_destroy(i2c_dev_class);
        unregister_chrdev(I2C_MAJOR, "i2c");
        return res;
    }
    // Adapters registered before this driver get their nodes now.
    i2c_for_each_dev(nullptr, i2cdev_attach_adapter);
    return 0;
}

int i2c_dev_init(void)
{
    printk(KERN_INFO "i2c /dev entries driver\n");
    int res = i2c_dev_setup();
    if (res)
        printk(KERN_ERR "%s: Driver Initialisation failed\n", __FILE__);
    return res;
}
device_initcall(i2c_dev_init);

void i2c_dev_exit(void)
{
    // Stops new attachments first, so that no node can appear in the class after the walk below
    // has emptied it.
    bus_unregister_notifier(&i2c_bus_type, &i2cdev_notifier);
    i2c_for_each_dev(nullptr, i2cdev_detach_adapter);
    class_destroy(i2c_dev_class);
    unregister_chrdev(I2C_MAJOR, "i2c");
}
module_exit(i2c_dev_exit);

}  // namespace
