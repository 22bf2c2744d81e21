// /proc/config.gz: the build's configuration, compressed into the image when
// it is built.  The kernel only serves the bytes; user space unpacks them.
#include <drelm/configs.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/proc_fs.h>
#include <drelm/stat.h>

namespace {

size_t config_gz_size() { return kernel_config_gz_end - kernel_config_gz; }

ssize_t ikconfig_read_current(file*, char* buf, size_t len, loff_t* offset)
{
    return simple_read_from_buffer(buf, len, offset, kernel_config_gz, config_gz_size());
}

const file_operations ikconfig_file_ops = {
    .read = ikconfig_read_current,
};

int __init ikconfig_init(void)
{
    proc_dir_entry* entry = proc_create("config.gz", S_IFREG | S_IRUGO, nullptr, &ikconfig_file_ops);
    if (!entry)
        return -ENOMEM;
    entry->size = config_gz_size();
    return 0;
}
device_initcall(ikconfig_init);

void __exit ikconfig_cleanup(void) { remove_proc_entry("config.gz", nullptr); }
module_exit(ikconfig_cleanup);

}  // namespace
