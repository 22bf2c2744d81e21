// /proc/scsi: the listing of attached devices in /proc/scsi/scsi with its
// add and remove commands, and one directory per host template with a
// legacy /proc hook, holding a file per host.
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/mutex.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/mm.h>
#include <drelm/gfp.h>
#include <drelm/printk.h>
#include <drelm/errno.h>
#include <asm/uaccess.h>
#include <scsi/scsi.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_driver.h>
#include <scsi/scsi_host.h>
#include "scsi_priv.h"

namespace {

// Longest text a host's /proc file takes in one write.
constexpr unsigned long PROC_BLOCK_SIZE = PAGE_SIZE - 1024;

proc_dir_entry* proc_scsi;
DEFINE_MUTEX(global_host_template_mutex);

int proc_scsi_read(char* buffer, char** start, off_t offset, int length, int* eof, void* data)
{
    Scsi_Host* shost = static_cast<Scsi_Host*>(data);
    int n = shost->hostt->proc_info(shost, buffer, start, offset, length, 0);
    *eof = n < length;
    return n;
}

int proc_scsi_write_proc(file*, const char* buf, unsigned long count, void* data)
{
    Scsi_Host* shost = static_cast<Scsi_Host*>(data);
    if (count > PROC_BLOCK_SIZE)
        return -EOVERFLOW;
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    int ret = -EFAULT;
    char* start;
    if (!copy_from_user(page, buf, count))
        ret = shost->hostt->proc_info(shost, page, &start, 0, count, 1);
    free_page(reinterpret_cast<unsigned long>(page));
    return ret;
}

// One decimal, octal or hexadecimal number; the text is not read past its
// end when numbers are missing.
unsigned int next_number(char** p, bool first)
{
    if (!first) {
        if (!**p)
            return 0;
        (*p)++;
    }
    return simple_strtoul(*p, p, 0);
}

int scsi_add_single_device(unsigned int host, unsigned int channel, unsigned int id, unsigned int lun)
{
    Scsi_Host* shost = scsi_host_lookup(host);
    if (!shost)
        return -ENXIO;
    int error;
    if (shost->transportt->user_scan)
        error = shost->transportt->user_scan(shost, channel, id, lun);
    else
        error = scsi_scan_host_selected(shost, channel, id, lun, 1);
    scsi_host_put(shost);
    return error;
}

int scsi_remove_single_device(unsigned int host, unsigned int channel, unsigned int id, unsigned int lun)
{
    Scsi_Host* shost = scsi_host_lookup(host);
    if (!shost)
        return -ENXIO;
    int error = -ENXIO;
    scsi_device* sdev = scsi_device_lookup(shost, channel, id, lun);
    if (sdev) {
        scsi_remove_device(sdev);
        scsi_device_put(sdev);
        error = 0;
    }
    scsi_host_put(shost);
    return error;
}

ssize_t proc_scsi_write(file*, const char* buf, size_t length, loff_t*)
{
    if (!buf || length > PAGE_SIZE)
        return -EINVAL;
    char* buffer = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;

    ssize_t err = -EFAULT;
    if (copy_from_user(buffer, buf, length))
        goto out;
    err = -EINVAL;
    if (length < PAGE_SIZE)
        buffer[length] = '\0';
    else if (buffer[PAGE_SIZE - 1])
        goto out;

    // "scsi add-single-device H C I L" and "scsi remove-single-device H C I L".
    {
        bool add = !strncmp("scsi add-single-device", buffer, 22);
        bool remove = !add && !strncmp("scsi remove-single-device", buffer, 25);
        if (add || remove) {
            char* p = buffer + (add ? 23 : 26);
            if (p > buffer + strlen(buffer))
                p = buffer + strlen(buffer);
            unsigned int host = next_number(&p, true);
            unsigned int channel = next_number(&p, false);
            unsigned int id = next_number(&p, false);
            unsigned int lun = next_number(&p, false);
            err = add ? scsi_add_single_device(host, channel, id, lun)
                      : scsi_remove_single_device(host, channel, id, lun);
        }
    }
    if (!err)
        err = length;
out:
    free_page(reinterpret_cast<unsigned long>(buffer));
    return err;
}

int always_match(device*, void*) { return 1; }

device* next_scsi_device(device* start)
{
    device* next = bus_find_device(&scsi_bus_type, start, nullptr, always_match);
    put_device(start);
    return next;
}

void* scsi_seq_start(seq_file* sfile, loff_t* pos)
{
    device* dev = nullptr;
    loff_t n = *pos;
    sfile->seq_private = nullptr;
    while ((dev = next_scsi_device(dev))) {
        if (!n--)
            break;
        sfile->seq_private = (char*)sfile->seq_private + 1;
    }
    return dev;
}

void* scsi_seq_next(seq_file* sfile, void* v, loff_t* pos)
{
    (*pos)++;
    sfile->seq_private = (char*)sfile->seq_private + 1;
    return next_scsi_device(static_cast<device*>(v));
}

void scsi_seq_stop(seq_file*, void* v) { put_device(static_cast<device*>(v)); }

void print_inquiry_field(seq_file* s, const char* field, int len)
{
    for (int i = 0; i < len; i++) {
        unsigned char c = field[i];
        seq_printf(s, "%c", (c >= 0x20 && c <= 0x7f) ? c : ' ');
    }
}

int scsi_seq_show(seq_file* sfile, void* v)
{
    if (!sfile->seq_private)
        seq_puts(sfile, "Attached devices:\n");
    device* dev = static_cast<device*>(v);
    // Hosts and targets live on the bus too; only units are listed.
    if (!scsi_is_sdev_device(dev))
        return 0;
    scsi_device* sdev = to_scsi_device(dev);
    seq_printf(sfile, "Host: scsi%d Channel: %02d Id: %02d Lun: %02d\n  Vendor: ", sdev->host->host_no,
               sdev->channel, sdev->id, sdev->lun);
    print_inquiry_field(sfile, sdev->vendor, 8);
    seq_printf(sfile, " Model: ");
    print_inquiry_field(sfile, sdev->model, 16);
    seq_printf(sfile, " Rev: ");
    print_inquiry_field(sfile, sdev->rev, 4);
    seq_printf(sfile, "\n");
    seq_printf(sfile, "  Type:   %s ", scsi_device_type(sdev->type));
    seq_printf(sfile, "               ANSI  SCSI revision: %02x", sdev->scsi_level - (sdev->scsi_level > 1));
    seq_printf(sfile, sdev->scsi_level == 2 ? " CCS\n" : "\n");
    return 0;
}

const seq_operations scsi_seq_ops = {
    .start = scsi_seq_start,
    .stop = scsi_seq_stop,
    .next = scsi_seq_next,
    .show = scsi_seq_show,
};

int proc_scsi_open(inode*, file* f) { return seq_open(f, &scsi_seq_ops); }

const file_operations proc_scsi_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_scsi_write,
    .open = proc_scsi_open,
    .release = seq_release,
};

}  // namespace

extern "C" {

void scsi_proc_hostdir_add(scsi_host_template* sht)
{
    if (!sht->proc_info)
        return;
    mutex_lock(&global_host_template_mutex);
    if (!sht->present++) {
        sht->proc_dir = proc_mkdir(sht->proc_name, proc_scsi);
        if (!sht->proc_dir)
            printk(KERN_ERR "%s: proc_mkdir failed for %s\n", __func__, sht->proc_name);
    }
    mutex_unlock(&global_host_template_mutex);
}

void scsi_proc_hostdir_rm(scsi_host_template* sht)
{
    if (!sht->proc_info)
        return;
    mutex_lock(&global_host_template_mutex);
    if (!--sht->present && sht->proc_dir) {
        remove_proc_entry(sht->proc_name, proc_scsi);
        sht->proc_dir = nullptr;
    }
    mutex_unlock(&global_host_template_mutex);
}

void scsi_proc_host_add(Scsi_Host* shost)
{
    scsi_host_template* sht = shost->hostt;
    if (!sht->proc_dir)
        return;
    char name[12];
    snprintf(name, sizeof(name), "%d", shost->host_no);
    proc_dir_entry* p = create_proc_entry(name, S_IFREG | 0644, sht->proc_dir);
    if (!p) {
        printk(KERN_ERR "%s: Failed to register host %d in%s\n", __func__, shost->host_no, sht->proc_name);
        return;
    }
    p->read_proc = proc_scsi_read;
    p->write_proc = proc_scsi_write_proc;
    p->data = shost;
}

void scsi_proc_host_rm(Scsi_Host* shost)
{
    if (!shost->hostt->proc_dir)
        return;
    char name[12];
    snprintf(name, sizeof(name), "%d", shost->host_no);
    remove_proc_entry(name, shost->hostt->proc_dir);
}

int scsi_init_procfs(void)
{
    proc_scsi = proc_mkdir("scsi", nullptr);
    if (!proc_scsi)
        return -ENOMEM;
    if (!proc_create("scsi/scsi", 0, nullptr, &proc_scsi_operations)) {
        remove_proc_entry("scsi", nullptr);
        return -ENOMEM;
    }
    return 0;
}

void scsi_exit_procfs(void)
{
    remove_proc_entry("scsi/scsi", nullptr);
    remove_proc_entry("scsi", nullptr);
}

}  // extern "C"
