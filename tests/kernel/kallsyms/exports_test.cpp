// The export table holds what loadable modules are promised: every symbol
// named here must resolve through the table, owned by the kernel itself.
#include <drelm/export.h>
#include <drelm/ktest.h>

namespace {

// Grouped by the part of the tree that defines them.
const char* const promised_exports[] = {
    // arch/mips/mm
    "__flush_anon_page", "__flush_cache_all", "__flush_dcache_page", "__flush_kernel_vmap_range",
    "__get_user_pages_fast", "__virt_addr_valid", "_dma_cache_wback_inv", "_page_cachable_default",
    "clear_page", "copy_page", "dma_alloc_noncoherent", "dma_cache_sync", "dma_free_noncoherent",
    "empty_zero_page", "flush_data_cache_page", "get_user_pages_fast", "invalid_pte_table",
    "local_flush_data_cache_page", "mips_dma_map_ops", "qrnl_cacheflush", "qrnl_get_cache_info",
    "qrnl_inv_prefetch", "shm_align_mask",
    // arch/mips/qrnlstb
    "qmem_find_region", "qmem_region_info", "qrnl_alloc_macaddr", "qrnl_set_nmi_handler",
    // block
    "blk_iopoll_enabled",
    // crypto
    "crypto_fl_tab", "crypto_ft_tab", "crypto_il_tab", "crypto_it_tab",
    // drivers/ata
    "ata_eh_analyze_ncq_error", "ata_eh_recover", "ata_eh_reset", "ata_get_cmd_descript",
    "ata_pci_bmdma_clear_simplex", "ata_pci_bmdma_init", "ata_pci_bmdma_init_one",
    "ata_pci_bmdma_prepare_host", "ata_pci_sff_activate_host", "ata_pci_sff_init_host",
    "ata_pci_sff_init_one", "ata_pci_sff_prepare_host", "ata_sff_hsm_move",
    // drivers/cdrom
    "cdrom_get_last_written", "cdrom_get_media_event", "cdrom_mode_select", "cdrom_mode_sense",
    "cdrom_number_of_slots", "init_cdrom_command",
    // drivers/char
    "add_device_randomness", "add_input_randomness", "generate_random_uuid", "get_random_bytes",
    "get_random_bytes_arch",
    // drivers/pci
    "pci_fixup_device", "pci_vpd_truncate",
    // drivers/scsi
    "scsi_bios_ptable", "scsi_bus_type", "scsi_ioctl", "scsi_is_sdev_device", "scsi_nonblockable_ioctl",
    "scsi_partsize", "scsi_register_driver", "scsi_register_interface", "scsi_remove_device",
    "scsi_remove_target", "scsi_set_medium_removal", "scsicam_bios_param", "sdev_class",
    // drivers/tty
    "n_tty_inherit_ops", "put_tty_driver", "tty_driver_kref_put",
    // drivers/tty/serial/8250
    "serial8250_clear_and_reinit_fifos", "serial8250_do_pm", "serial8250_do_set_termios",
    "serial8250_handle_irq", "serial8250_modem_status", "serial8250_rx_chars", "serial8250_tx_chars",
    // fs
    "__blockdev_direct_IO", "__f_setown", "__generic_block_fiemap", "__register_binfmt", "alloc_file",
    "blkdev_aio_write", "blkdev_fsync", "bprm_change_interp", "copy_strings_kernel", "current_umask",
    "default_llseek", "dentry_open", "dio_end_io", "do_sync_read", "do_sync_write", "dump_seek", "dump_write",
    "empty_aops", "empty_fops", "empty_iops", "f_setown", "fasync_helper", "fd_install", "fget", "fget_light",
    "fget_raw", "fiemap_check_flags", "fiemap_fill_next_extent", "file_open_root", "filp_close", "filp_open",
    "finish_no_open", "finish_open", "flush_old_exec", "fput", "generic_block_fiemap", "generic_file_llseek",
    "generic_file_llseek_size", "generic_file_open", "generic_pipe_buf_confirm", "generic_pipe_buf_get",
    "generic_pipe_buf_map", "generic_pipe_buf_release", "generic_pipe_buf_steal", "generic_pipe_buf_unmap",
    "get_max_files", "get_task_comm", "get_unused_fd_flags", "inode_change_ok", "inode_newsize_ok",
    "install_exec_creds", "iov_shorten", "iterate_fd", "kernel_read", "kill_fasync", "mpage_readpage",
    "mpage_readpages", "mpage_writepage", "mpage_writepages", "no_llseek", "nonseekable_open", "noop_llseek",
    "notify_change", "open_exec", "prepare_binprm", "put_unused_fd", "remove_arg_zero",
    "search_binary_handler", "set_binfmt", "setattr_copy", "setup_arg_pages", "setup_new_exec", "sys_close",
    "unregister_binfmt", "unshare_fs_struct", "vfs_llseek", "vfs_read", "vfs_readdir", "vfs_readv",
    "vfs_truncate", "vfs_write", "vfs_writev", "would_dump",
    // kernel
    "kernel_kobj", "proc_dointvec", "proc_dointvec_jiffies", "proc_dointvec_minmax",
    "proc_dointvec_ms_jiffies", "proc_dointvec_userhz_jiffies", "proc_dostring", "proc_doulongvec_minmax",
    "proc_doulongvec_ms_jiffies_minmax",
    // kernel/printk
    "console_drivers", "console_set_on_cmdline", "console_suspend_enabled",
    // kernel/sched
    "__cond_resched_lock", "__cond_resched_softirq", "_cond_resched", "avenrun", "default_wake_function",
    "io_schedule", "kick_process", "sched_setscheduler", "schedule", "set_cpus_allowed_ptr", "set_user_nice",
    "task_nice", "wake_up_process", "yield", "yield_to",
    // kernel/time
    "kernel_cpustat", "kstat", "register_refined_jiffies", "sys_tz",
    // mm
    "__alloc_pages_nodemask", "__dec_zone_page_state", "__free_pages", "__get_free_pages",
    "__inc_zone_page_state", "__mod_zone_page_state", "all_vm_events", "alloc_pages_exact",
    "alloc_pages_exact_nid", "contig_page_data", "dec_zone_page_state", "free_pages", "free_pages_exact",
    "get_zeroed_page", "inc_zone_page_state", "mm_kobj", "mod_zone_page_state", "movable_zone", "node_states",
    "nr_free_buffer_pages", "pcpu_base_addr", "shmem_aops", "si_meminfo", "sum_vm_events", "totalram_pages",
    "vm_event_states", "vm_stat",
    // net/core
    "__dst_destroy_metrics_generic", "__dst_free", "dst_alloc", "dst_cow_metrics_generic", "dst_destroy",
    "dst_discard", "dst_release", "ifla_policy", "skb_dst_set_noref",
    // net/ipv4
    "__ip_route_output_key", "__ip_select_ident", "arp_create", "arp_find", "arp_send", "arp_tbl", "arp_xmit",
    "icmp_err_convert", "icmp_send", "in_dev_finish_destroy", "ip_mc_dec_group", "ip_mc_inc_group",
    "ip_mc_join_group", "ip_mc_leave_group", "ip_route_input_noref", "ip_route_output_flow", "ip_tos2prio",
    "ipv4_redirect", "ipv4_sk_redirect", "ipv4_sk_update_pmtu", "ipv4_update_pmtu",
    "register_inetaddr_notifier", "sysctl_ip_default_ttl", "sysctl_ip_early_demux",
    "tcp_select_initial_window", "tcp_simple_retransmit", "unregister_inetaddr_notifier",
    // net/sched
    "dev_activate", "dev_deactivate", "netif_carrier_off", "netif_carrier_on", "noop_qdisc",
};

}  // namespace

KTEST_STAGE(KTEST_LATE, exports, promised_symbols_resolve)
{
    for (const char* name : promised_exports) {
        module* owner = (module*)1;
        const kernel_symbol* sym = find_symbol(name, &owner, nullptr);
        if (!sym || owner)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s is not exported by the kernel", name);
        else if (!sym->value)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s is exported without an address", name);
    }
}
