// SCSI hosts: one record per adapter with its states, its error-handler
// thread and optional work queue, the "scsi_host" class, and the start-up
// and shut-down of the whole midlayer.
#include <drelm/kthread.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sched.h>
#include <drelm/platform_device.h>
#include <drelm/printk.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <drelm/err.h>
#include <drelm/bug.h>
#include <asm/atomic.h>
#include <scsi/scsi_host.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_driver.h>
#include "scsi_priv.h"

namespace {

atomic_t scsi_host_next_hn = ATOMIC_INIT(0);

void scsi_host_cls_release(device* dev) { put_device(&class_to_shost(dev)->shost_gendev); }

void scsi_host_dev_release(device* dev)
{
    Scsi_Host* shost = dev_to_shost(dev);
    device* parent = dev->parent;

    scsi_proc_hostdir_rm(shost->hostt);
    if (shost->ehandler)
        kthread_stop(shost->ehandler);
    if (shost->work_q)
        destroy_workqueue(shost->work_q);
    if (request_queue* q = shost->uspace_req_q) {
        kfree(q->queuedata);
        q->queuedata = nullptr;
        blk_cleanup_queue(q);
    }
    scsi_destroy_command_freelist(shost);
    if (shost->bqt)
        blk_free_tags(shost->bqt);
    kfree(shost->shost_data);
    if (parent)
        put_device(parent);
    kfree(shost);
}

const device_type scsi_host_type = {
    .name = "scsi_host",
    .release = scsi_host_dev_release,
};

constexpr const char* host_state_names[] = {
    nullptr, "created", "running", "cancel", "deleted", "recovery", "cancel/recovery", "deleted/recovery",
};

int __scsi_host_match(device* dev, const void* data)
{
    const unsigned short* hostnum = static_cast<const unsigned short*>(data);
    return (unsigned short)class_to_shost(dev)->host_no == *hostnum;
}

}  // namespace

device_class shost_class = {
    .name = "scsi_host",
    .dev_release = scsi_host_cls_release,
};

scsi_transport_template blank_transport_template;

extern "C" {

const char* scsi_host_state_name(scsi_host_state state)
{
    if (state < SHOST_CREATED || state > SHOST_DEL_RECOVERY)
        return nullptr;
    return host_state_names[state];
}

int scsi_host_set_state(Scsi_Host* shost, scsi_host_state state)
{
    scsi_host_state oldstate = shost->shost_state;
    if (state == oldstate)
        return 0;

    bool ok = false;
    switch (state) {
    case SHOST_CREATED:
        break;
    case SHOST_RUNNING:
        ok = oldstate == SHOST_CREATED || oldstate == SHOST_RECOVERY;
        break;
    case SHOST_RECOVERY:
        ok = oldstate == SHOST_RUNNING;
        break;
    case SHOST_CANCEL:
        ok = oldstate == SHOST_CREATED || oldstate == SHOST_RUNNING || oldstate == SHOST_CANCEL_RECOVERY;
        break;
    case SHOST_DEL:
        ok = oldstate == SHOST_CANCEL || oldstate == SHOST_DEL_RECOVERY;
        break;
    case SHOST_CANCEL_RECOVERY:
        ok = oldstate == SHOST_CANCEL || oldstate == SHOST_RECOVERY;
        break;
    case SHOST_DEL_RECOVERY:
        ok = oldstate == SHOST_CANCEL_RECOVERY;
        break;
    }
    if (!ok)
        return -EINVAL;
    shost->shost_state = state;
    return 0;
}

int scsi_is_host_device(const device* dev) { return dev->type == &scsi_host_type; }

Scsi_Host* scsi_host_alloc(scsi_host_template* sht, int privsize)
{
    gfp_t gfp_mask = GFP_KERNEL;
    if (sht->unchecked_isa_dma && privsize)
        gfp_mask |= GFP_ZONE_DMA;

    Scsi_Host* shost = static_cast<Scsi_Host*>(kzalloc(sizeof(Scsi_Host) + privsize, gfp_mask));
    if (!shost)
        return nullptr;

    shost->host_lock = &shost->default_lock;
    spin_lock_init(shost->host_lock);
    shost->shost_state = SHOST_CREATED;
    INIT_LIST_HEAD(&shost->devices);
    INIT_LIST_HEAD(&shost->targets);
    INIT_LIST_HEAD(&shost->eh_cmd_q);
    INIT_LIST_HEAD(&shost->starved_list);
    INIT_LIST_HEAD(&shost->sht_legacy_list);
    init_waitqueue_head(&shost->host_wait);
    mutex_init(&shost->scan_mutex);

    // Numbers are never reused: a failed allocation below still used one.
    shost->host_no = atomic_inc_return(&scsi_host_next_hn) - 1;
    shost->dma_channel = 0xff;
    shost->max_channel = 0;
    shost->max_id = 8;
    shost->max_lun = 8;
    shost->transportt = &blank_transport_template;
    shost->max_cmd_len = 12;
    shost->hostt = sht;
    shost->this_id = sht->this_id;
    shost->can_queue = sht->can_queue;
    shost->sg_tablesize = sht->sg_tablesize;
    shost->sg_prot_tablesize = sht->sg_prot_tablesize;
    shost->cmd_per_lun = sht->cmd_per_lun;
    shost->unchecked_isa_dma = sht->unchecked_isa_dma;
    shost->use_clustering = sht->use_clustering;
    shost->ordered_tag = sht->ordered_tag;
    shost->active_mode = sht->supported_mode ? sht->supported_mode : MODE_INITIATOR;
    shost->max_host_blocked = sht->max_host_blocked ? sht->max_host_blocked : 7;
    shost->max_sectors = sht->max_sectors ? sht->max_sectors : 1024;
    shost->dma_boundary = sht->dma_boundary ? sht->dma_boundary : 0xffffffff;

    device_initialize(&shost->shost_gendev);
    dev_set_name(&shost->shost_gendev, "host%d", shost->host_no);
    shost->shost_gendev.bus = &scsi_bus_type;
    shost->shost_gendev.type = &scsi_host_type;

    device_initialize(&shost->shost_dev);
    shost->shost_dev.parent = &shost->shost_gendev;
    shost->shost_dev.dev_class = &shost_class;
    dev_set_name(&shost->shost_dev, "host%d", shost->host_no);
    shost->shost_dev.groups = scsi_sysfs_shost_attr_groups;

    shost->ehandler = kthread_run(scsi_error_handler, shost, "scsi_eh_%d", shost->host_no);
    if (IS_ERR(shost->ehandler)) {
        printk(KERN_WARNING "scsi%d: error handler thread failed to spawn, error = %ld\n", shost->host_no,
               PTR_ERR(shost->ehandler));
        kfree(shost);
        return nullptr;
    }

    scsi_proc_hostdir_add(shost->hostt);
    return shost;
}

Scsi_Host* scsi_register(scsi_host_template* sht, int privsize)
{
    Scsi_Host* shost = scsi_host_alloc(sht, privsize);
    if (!sht->detect) {
        printk(KERN_WARNING "%s() called on new-style template for driver %s\n", __func__, sht->name);
        dump_stack();
    }
    if (shost)
        list_add_tail(&shost->sht_legacy_list, &sht->legacy_hosts);
    return shost;
}

void scsi_unregister(Scsi_Host* shost)
{
    list_del(&shost->sht_legacy_list);
    scsi_host_put(shost);
}

int scsi_add_host_with_dma(Scsi_Host* shost, device* dev, device* dma_dev)
{
    scsi_host_template* sht = shost->hostt;
    int error = -EINVAL;

    printk(KERN_INFO "scsi%d : %s\n", shost->host_no, sht->info ? sht->info(shost) : sht->name);

    if (!shost->can_queue) {
        printk(KERN_ERR "%s: can_queue = 0 no longer supported\n", sht->name);
        goto fail;
    }

    error = scsi_setup_command_freelist(shost);
    if (error)
        goto fail;

    if (!shost->shost_gendev.parent)
        shost->shost_gendev.parent = dev ? dev : &platform_bus;
    if (!dma_dev)
        dma_dev = shost->shost_gendev.parent;
    shost->dma_dev = dma_dev;

    error = device_add(&shost->shost_gendev);
    if (error)
        goto out;
    scsi_host_set_state(shost, SHOST_RUNNING);
    get_device(shost->shost_gendev.parent);

    error = device_add(&shost->shost_dev);
    if (error)
        goto out_del_gendev;
    get_device(&shost->shost_gendev);

    if (shost->transportt->host_size) {
        shost->shost_data = kzalloc(shost->transportt->host_size, GFP_KERNEL);
        if (!shost->shost_data) {
            error = -ENOMEM;
            goto out_del_dev;
        }
    }

    if (shost->transportt->create_work_queue) {
        snprintf(shost->work_q_name, sizeof(shost->work_q_name), "scsi_wq_%d", shost->host_no);
        shost->work_q = alloc_workqueue("%s", WQ_UNBOUND | WQ_MEM_RECLAIM, 1, shost->work_q_name);
        if (!shost->work_q) {
            error = -EINVAL;
            goto out_free_shost_data;
        }
    }

    error = scsi_sysfs_add_host(shost);
    if (error)
        goto out_destroy_host;

    scsi_proc_host_add(shost);
    return error;

out_destroy_host:
    if (shost->work_q) {
        destroy_workqueue(shost->work_q);
        shost->work_q = nullptr;
    }
out_free_shost_data:
    kfree(shost->shost_data);
    shost->shost_data = nullptr;
out_del_dev:
    device_del(&shost->shost_dev);
    put_device(&shost->shost_gendev);
out_del_gendev:
    device_del(&shost->shost_gendev);
out:
    scsi_destroy_command_freelist(shost);
fail:
    return error;
}

void scsi_remove_host(Scsi_Host* shost)
{
    unsigned long flags;
    mutex_lock(&shost->scan_mutex);
    spin_lock_irqsave(shost->host_lock, flags);
    if (scsi_host_set_state(shost, SHOST_CANCEL))
        if (scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY)) {
            // Already being deleted.
            spin_unlock_irqrestore(shost->host_lock, flags);
            mutex_unlock(&shost->scan_mutex);
            return;
        }
    spin_unlock_irqrestore(shost->host_lock, flags);

    scsi_forget_host(shost);
    mutex_unlock(&shost->scan_mutex);
    scsi_proc_host_rm(shost);

    spin_lock_irqsave(shost->host_lock, flags);
    if (scsi_host_set_state(shost, SHOST_DEL))
        BUG_ON(scsi_host_set_state(shost, SHOST_DEL_RECOVERY));
    spin_unlock_irqrestore(shost->host_lock, flags);

    transport_unregister_device(&shost->shost_gendev);
    device_unregister(&shost->shost_dev);
    device_del(&shost->shost_gendev);
}

Scsi_Host* scsi_host_get(Scsi_Host* shost)
{
    if (shost->shost_state == SHOST_DEL || !get_device(&shost->shost_gendev))
        return nullptr;
    return shost;
}

void scsi_host_put(Scsi_Host* shost) { put_device(&shost->shost_gendev); }

Scsi_Host* scsi_host_lookup(unsigned short hostnum)
{
    Scsi_Host* shost = nullptr;
    device* cdev = class_find_device(&shost_class, nullptr, &hostnum, __scsi_host_match);
    if (cdev) {
        shost = scsi_host_get(class_to_shost(cdev));
        put_device(cdev);
    }
    return shost;
}

int scsi_queue_work(Scsi_Host* shost, work_struct* work)
{
    if (unlikely(!shost->work_q)) {
        printk(KERN_ERR "ERROR: Scsi host '%s' attempted to queue scsi-work, when no workqueue created.\n",
               shost->hostt->name);
        dump_stack();
        return -EINVAL;
    }
    return queue_work(shost->work_q, work);
}

void scsi_flush_work(Scsi_Host* shost)
{
    if (!shost->work_q) {
        printk(KERN_ERR "ERROR: Scsi host '%s' attempted to flush scsi-work, when no workqueue created.\n",
               shost->hostt->name);
        dump_stack();
        return;
    }
    flush_workqueue(shost->work_q);
}

int scsi_init_hosts(void) { return class_register(&shost_class); }

void scsi_exit_hosts(void) { class_unregister(&shost_class); }

// ---------------------------------------------------------------------------
// Start-up and shut-down of the midlayer.

static int __init init_scsi(void)
{
    int error = scsi_init_queue();
    if (error)
        goto fail;
    error = scsi_init_procfs();
    if (error)
        goto cleanup_queue;
    error = scsi_init_devinfo();
    if (error)
        goto cleanup_procfs;
    error = scsi_init_hosts();
    if (error)
        goto cleanup_devlist;
    error = scsi_init_sysctl();
    if (error)
        goto cleanup_hosts;
    error = scsi_sysfs_register();
    if (error)
        goto cleanup_sysctl;

    printk(KERN_NOTICE "SCSI subsystem initialized\n");
    return 0;

cleanup_sysctl:
    scsi_exit_sysctl();
cleanup_hosts:
    scsi_exit_hosts();
cleanup_devlist:
    scsi_exit_devinfo();
cleanup_procfs:
    scsi_exit_procfs();
cleanup_queue:
    scsi_exit_queue();
fail:
    printk(KERN_ERR "SCSI subsystem failed to initialize, error = %d\n", -error);
    return error;
}
subsys_initcall(init_scsi);

// Built in, the midlayer never leaves; the exit path stays for a build
// that unloads it.
[[maybe_unused]] static void exit_scsi(void)
{
    scsi_sysfs_unregister();
    scsi_exit_sysctl();
    scsi_exit_hosts();
    scsi_exit_devinfo();
    scsi_exit_procfs();
    scsi_exit_queue();
    async_unregister_domain(&scsi_sd_probe_domain);
}

}  // extern "C"
