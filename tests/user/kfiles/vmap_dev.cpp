// Two test devices for the user program: "ktvmap" maps a user-mappable
// vmalloc area of three pages (page k filled with 0x11 * (k + 1)) into the
// caller, "ktvmap_plain" tries the same with an ordinary vmalloc area.
// Reads return the area's bytes, so writes through a mapping can be seen.
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/miscdevice.h>
#include <drelm/mm.h>
#include <drelm/mm_types.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/vmalloc.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long AREA_SIZE = 3 * PAGE_SIZE;
char* user_area;
char* plain_area;

template <char** Area>
int vmap_mmap(file*, vm_area_struct* vma)
{
    return remap_vmalloc_range(vma, *Area, vma->pgoff);
}

template <char** Area>
ssize_t vmap_read(file*, char* buf, size_t count, loff_t* ppos)
{
    if (*ppos >= (loff_t)AREA_SIZE)
        return 0;
    if (count > AREA_SIZE - *ppos)
        count = AREA_SIZE - *ppos;
    if (copy_to_user(buf, *Area + *ppos, count))
        return -EFAULT;
    *ppos += count;
    return count;
}

const file_operations user_fops = {
    .read = vmap_read<&user_area>,
    .mmap = vmap_mmap<&user_area>,
};
const file_operations plain_fops = {
    .read = vmap_read<&plain_area>,
    .mmap = vmap_mmap<&plain_area>,
};

miscdevice user_dev = {MISC_DYNAMIC_MINOR, "ktvmap", &user_fops, {}, nullptr, nullptr, nullptr, 0666};
miscdevice plain_dev = {MISC_DYNAMIC_MINOR, "ktvmap_plain", &plain_fops, {}, nullptr, nullptr, nullptr, 0666};

int __init vmap_dev_init(void)
{
    user_area = static_cast<char*>(vmalloc_user(AREA_SIZE));
    plain_area = static_cast<char*>(vmalloc(AREA_SIZE));
    if (!user_area || !plain_area)
        return -ENOMEM;
    for (int k = 0; k < 3; k++) {
        memset(user_area + k * PAGE_SIZE, 0x11 * (k + 1), PAGE_SIZE);
        memset(plain_area + k * PAGE_SIZE, 0x11 * (k + 1), PAGE_SIZE);
    }
    int err = misc_register(&user_dev);
    return err ? err : misc_register(&plain_dev);
}
device_initcall(vmap_dev_init);

}  // namespace
