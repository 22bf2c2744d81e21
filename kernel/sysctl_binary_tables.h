// The translation from the binary sysctl call's integer paths to /proc/sys
// names: one table per directory, ended by an empty row.  A row numbered 0
// stands for any network device, named by its interface index.
// Included only by kernel/sysctl_binary.cpp, which defines the converters.
#pragma once

// Each array lists the entries of one directory, and get_sysctl goes from one to the next through
// the child pointers, adding a name for each integer. A row without a child ends the walk, and its
// converter decides how the file's text and the caller's bytes correspond. Arrays refer to their
// children by name, so a child has to be defined above its parent, which puts the root at the end.
// Numbers have meaning only within their own array, and the first row that matches is taken, so a
// number used twice would hide the later row. Everything is constant and needs no locking.
constexpr bin_table bin_random_table[] = {
    {bin_intvec, 1, "poolsize"},
    {bin_intvec, 2, "entropy_avail"},
    {bin_intvec, 3, "read_wakeup_threshold"},
    {bin_intvec, 4, "write_wakeup_threshold"},
    {bin_uuid, 5, "boot_id"},
    {bin_uuid, 6, "uuid"},
    {},
};

// {1, 62, 2} becomes sys/kernel/pty/nr. A 3 in the last place meets the empty row and gives
// -ENOTDIR.
constexpr bin_table bin_pty_table[] = {
    {bin_intvec, 1, "max"},
    {bin_intvec, 2, "nr"},
    {},
};

// {1, 40, 6} leads through row 40 to sys/kernel/random/uuid, while {1, 40} alone stops at a
// directory and gives -ENOTDIR. Row 4 is the one deprecated_sysctl_warning passes over by its
// number, so the two have to agree. Text such as hostname needs bin_string, since bin_intvec would
// turn a word without leading digits into a zero.
constexpr bin_table bin_kern_table[] = {
    {bin_string, 1, "ostype"},
    {bin_string, 2, "osrelease"},
    {bin_string, 4, "version"},
    {bin_string, 7, "hostname"},
    {bin_string, 8, "domainname"},
    {bin_intvec, 15, "panic"},
    {bin_intvec, 16, "real-root-dev"},
    {bin_string, 21, "reboot-cmd"},
    {bin_intvec, 22, "ctrl-alt-del"},
    {bin_intvec, 23, "printk"},
    {bin_intvec, 27, "powersave-nap"},
    {bin_string, 28, "modprobe"},
    {bin_intvec, 29, "sg-big-buff"},
    {bin_intvec, 30, "acct"},
    {bin_ulongvec, 34, "shmmax"},
    {bin_intvec, 35, "msgmax"},
    {bin_intvec, 36, "msgmnb"},
    {bin_intvec, 38, "sysrq"},
    {bin_intvec, 39, "threads-max"},
    {bin_dir, 40, "random", bin_random_table},
    {bin_ulongvec, 41, "shmall"},
    {bin_intvec, 42, "msgmni"},
    {bin_intvec, 43, "sem"},
    {bin_intvec, 44, "stop-a"},
    {bin_intvec, 45, "shmmni"},
    {bin_intvec, 46, "overflowuid"},
    {bin_intvec, 47, "overflowgid"},
    {bin_string, 49, "hotplug"},
    {bin_intvec, 50, "ieee_emulation_warnings"},
    {bin_intvec, 51, "userprocess_debug"},
    {bin_intvec, 52, "core_uses_pid"},
    {bin_intvec, 54, "cad_pid"},
    {bin_intvec, 55, "pid_max"},
    {bin_string, 56, "core_pattern"},
    {bin_intvec, 57, "panic_on_oops"},
    {bin_intvec, 58, "soft-power"},
    {bin_intvec, 59, "unaligned-trap"},
    {bin_intvec, 60, "printk_ratelimit"},
    {bin_intvec, 61, "printk_ratelimit_burst"},
    {bin_dir, 62, "pty", bin_pty_table},
    {bin_intvec, 63, "ngroups_max"},
    {bin_intvec, 64, "scons-poweroff"},
    {bin_intvec, 66, "unknown_nmi_panic"},
    {bin_intvec, 67, "bootloader_type"},
    {bin_intvec, 68, "randomize_va_space"},
    {bin_intvec, 70, "spin_retry"},
    {bin_intvec, 72, "ignore-unaligned-usertrap"},
    {bin_intvec, 73, "compat-log"},
    {bin_intvec, 74, "max_lock_depth"},
    {bin_intvec, 76, "panic_on_unrecovered_nmi"},
    {},
};

// Setting {2, 19} to the four-byte value 60 opens sys/vm/swappiness for writing and sends it
// "60\t". The numbers have gaps, and one that falls in a gap, such as 6, gives -ENOTDIR.
constexpr bin_table bin_vm_table[] = {
    {bin_intvec, 5, "overcommit_memory"},
    {bin_intvec, 10, "page-cluster"},
    {bin_intvec, 11, "dirty_background_ratio"},
    {bin_intvec, 12, "dirty_ratio"},
    {bin_intvec, 16, "overcommit_ratio"},
    {bin_intvec, 19, "swappiness"},
    {bin_intvec, 20, "lowmem_reserve_ratio"},
    {bin_intvec, 21, "min_free_kbytes"},
    {bin_intvec, 22, "max_map_count"},
    {bin_intvec, 23, "laptop_mode"},
    {bin_intvec, 24, "block_dump"},
    {bin_intvec, 25, "hugetlb_shm_group"},
    {bin_intvec, 26, "vfs_cache_pressure"},
    {bin_intvec, 27, "legacy_va_layout"},
    {bin_intvec, 29, "drop_caches"},
    {bin_intvec, 30, "percpu_pagelist_fraction"},
    {bin_intvec, 31, "zone_reclaim_mode"},
    {bin_intvec, 32, "min_unmapped_ratio"},
    {bin_intvec, 33, "panic_on_oom"},
    {bin_intvec, 34, "vdso_enabled"},
    {bin_intvec, 35, "min_slab_ratio"},
    {},
};

// {3, 1, 18} becomes sys/net/core/somaxconn. Numbers are compared, not used as an index, so the
// gaps at 5, 7 and 11 to 16 need no filler rows.
constexpr bin_table bin_net_core_table[] = {
    {bin_intvec, 1, "wmem_max"},
    {bin_intvec, 2, "rmem_max"},
    {bin_intvec, 3, "wmem_default"},
    {bin_intvec, 4, "rmem_default"},
    {bin_intvec, 6, "netdev_max_backlog"},
    {bin_intvec, 8, "message_cost"},
    {bin_intvec, 9, "message_burst"},
    {bin_intvec, 10, "optmem_max"},
    {bin_intvec, 17, "dev_weight"},
    {bin_intvec, 18, "somaxconn"},
    {bin_intvec, 19, "netdev_budget"},
    {bin_intvec, 20, "xfrm_aevent_etime"},
    {bin_intvec, 21, "xfrm_aevent_rseqth"},
    {bin_intvec, 22, "warnings"},
    {},
};

// {3, 4, 3} becomes sys/net/unix/max_dgram_qlen; 1 and 2 have no row here.
constexpr bin_table bin_net_unix_table[] = {
    {bin_intvec, 3, "max_dgram_qlen"},
    {},
};

// Shared by the three rows of the table below, so a change here shows under "all", "default" and
// every device alike. The rows are not in numeric order, which the scan does not need: 3 is found
// after 9.
constexpr bin_table bin_net_ipv4_conf_vars_table[] = {
    {bin_intvec, 1, "forwarding"},
    {bin_intvec, 2, "mc_forwarding"},
    {bin_intvec, 4, "accept_redirects"},
    {bin_intvec, 5, "secure_redirects"},
    {bin_intvec, 6, "send_redirects"},
    {bin_intvec, 7, "shared_media"},
    {bin_intvec, 8, "rp_filter"},
    {bin_intvec, 9, "accept_source_route"},
    {bin_intvec, 3, "proxy_arp"},
    {bin_intvec, 14, "medium_id"},
    {bin_intvec, 10, "bootp_relay"},
    {bin_intvec, 11, "log_martians"},
    {bin_intvec, 12, "tag"},
    {bin_intvec, 13, "arp_filter"},
    {bin_intvec, 18, "arp_announce"},
    {bin_intvec, 19, "arp_ignore"},
    {bin_intvec, 21, "arp_accept"},
    {bin_intvec, 22, "arp_notify"},
    {bin_intvec, 15, "disable_xfrm"},
    {bin_intvec, 16, "disable_policy"},
    {bin_intvec, 17, "force_igmp_version"},
    {bin_intvec, 20, "promote_secondaries"},
    {},
};

// {3, 5, 16, -2, 8} becomes sys/net/ipv4/conf/all/rp_filter. If interface 2 is called eth0, {3, 5,
// 16, 2, 8} becomes sys/net/ipv4/conf/eth0/rp_filter. The fixed names have negative numbers, which
// keeps them apart from interface indexes, and they match before the device row is reached. The
// name in the device row is not read, as get_sysctl takes the device's own.
constexpr bin_table bin_net_ipv4_conf_table[] = {
    {bin_dir, -2, "all", bin_net_ipv4_conf_vars_table},
    {bin_dir, -3, "default", bin_net_ipv4_conf_vars_table},
    {bin_dir, 0, "", bin_net_ipv4_conf_vars_table},
    {},
};

// Rows 5 and 18 are two files for one time, the second with _ms in its name, and the converter
// does not scale either. The table does not promise that a file exists: a name missing from a
// device's directory fails when binary_sysctl opens it.
constexpr bin_table bin_net_neigh_vars_table[] = {
    {bin_intvec, 1, "mcast_solicit"},
    {bin_intvec, 2, "ucast_solicit"},
    {bin_intvec, 3, "app_solicit"},
    {bin_intvec, 5, "base_reachable_time"},
    {bin_intvec, 6, "delay_first_probe_time"},
    {bin_intvec, 7, "gc_stale_time"},
    {bin_intvec, 8, "unres_qlen"},
    {bin_intvec, 9, "proxy_qlen"},
    {bin_intvec, 13, "gc_interval"},
    {bin_intvec, 14, "gc_thresh1"},
    {bin_intvec, 15, "gc_thresh2"},
    {bin_intvec, 16, "gc_thresh3"},
    {bin_intvec, 17, "retrans_time_ms"},
    {bin_intvec, 18, "base_reachable_time_ms"},
    {},
};

// Used by both IPv4 and IPv6, which works because the path written so far already tells them
// apart. {3, 5, 17, -3, 7} becomes sys/net/ipv4/neigh/default/gc_stale_time, and {3, 12, 17, -3,
// 7} the same below sys/net/ipv6. There is no "all" row, so -2 is left to the device lookup.
constexpr bin_table bin_net_neigh_table[] = {
    {bin_dir, -3, "default", bin_net_neigh_vars_table},
    {bin_dir, 0, "", bin_net_neigh_vars_table},
    {},
};

// {3, 5, 18, 19} becomes sys/net/ipv4/route/gc_min_interval_ms, a different file from row 6. IPv6
// numbers its route entries differently, for example gc_thresh as 2 and not 4, so the two arrays
// cannot be merged.
constexpr bin_table bin_net_ipv4_route_table[] = {
    {bin_intvec, 1, "flush"},
    {bin_intvec, 4, "gc_thresh"},
    {bin_intvec, 5, "max_size"},
    {bin_intvec, 6, "gc_min_interval"},
    {bin_intvec, 19, "gc_min_interval_ms"},
    {bin_intvec, 7, "gc_timeout"},
    {bin_intvec, 9, "redirect_load"},
    {bin_intvec, 10, "redirect_number"},
    {bin_intvec, 11, "redirect_silence"},
    {bin_intvec, 12, "error_cost"},
    {bin_intvec, 13, "error_burst"},
    {bin_intvec, 14, "gc_elasticity"},
    {bin_intvec, 15, "mtu_expires"},
    {bin_intvec, 16, "min_pmtu"},
    {bin_intvec, 17, "min_adv_mss"},
    {},
};

// Close to bin_net_netfilter_table but not the same: 1, 14, 15, 17, 18, 19 and 27 correspond,
// while the checksum entry is 28 here and 32 there. {3, 5, 20, 27} becomes
// sys/net/ipv4/netfilter/ip_conntrack_count.
constexpr bin_table bin_net_ipv4_netfilter_table[] = {
    {bin_intvec, 1, "ip_conntrack_max"},
    {bin_intvec, 14, "ip_conntrack_buckets"},
    {bin_intvec, 15, "ip_conntrack_log_invalid"},
    {bin_intvec, 17, "ip_conntrack_tcp_loose"},
    {bin_intvec, 18, "ip_conntrack_tcp_be_liberal"},
    {bin_intvec, 19, "ip_conntrack_tcp_max_retrans"},
    {bin_intvec, 27, "ip_conntrack_count"},
    {bin_intvec, 28, "ip_conntrack_checksum"},
    {},
};

// Directories and plain values stand side by side, and only the child pointer tells get_sysctl
// which is which. Some files hold several numbers: if ip_local_port_range reads "32768 61000", an
// oldlen of 8 returns both and an oldlen of 4 only the first. Rows 110 and 123 hold names, hence
// bin_string. A new row may go anywhere before the empty one, provided its number is not yet
// taken.
constexpr bin_table bin_net_ipv4_table[] = {
    {bin_intvec, 8, "ip_forward"},
    {bin_dir, 16, "conf", bin_net_ipv4_conf_table},
    {bin_dir, 17, "neigh", bin_net_neigh_table},
    {bin_dir, 18, "route", bin_net_ipv4_route_table},
    {bin_dir, 20, "netfilter", bin_net_ipv4_netfilter_table},
    {bin_intvec, 33, "tcp_timestamps"},
    {bin_intvec, 34, "tcp_window_scaling"},
    {bin_intvec, 35, "tcp_sack"},
    {bin_intvec, 36, "tcp_retrans_collapse"},
    {bin_intvec, 37, "ip_default_ttl"},
    {bin_intvec, 39, "ip_no_pmtu_disc"},
    {bin_intvec, 88, "ip_nonlocal_bind"},
    {bin_intvec, 40, "tcp_syn_retries"},
    {bin_intvec, 76, "tcp_synack_retries"},
    {bin_intvec, 77, "tcp_max_orphans"},
    {bin_intvec, 78, "tcp_max_tw_buckets"},
    {bin_intvec, 9, "ip_dynaddr"},
    {bin_intvec, 45, "tcp_keepalive_time"},
    {bin_intvec, 46, "tcp_keepalive_probes"},
    {bin_intvec, 68, "tcp_keepalive_intvl"},
    {bin_intvec, 47, "tcp_retries1"},
    {bin_intvec, 48, "tcp_retries2"},
    {bin_intvec, 49, "tcp_fin_timeout"},
    {bin_intvec, 51, "tcp_syncookies"},
    {bin_intvec, 66, "tcp_tw_recycle"},
    {bin_intvec, 75, "tcp_abort_on_overflow"},
    {bin_intvec, 52, "tcp_stdurg"},
    {bin_intvec, 53, "tcp_rfc1337"},
    {bin_intvec, 55, "tcp_max_syn_backlog"},
    {bin_intvec, 56, "ip_local_port_range"},
    {bin_intvec, 65, "igmp_max_memberships"},
    {bin_intvec, 96, "igmp_max_msf"},
    {bin_intvec, 69, "inet_peer_threshold"},
    {bin_intvec, 70, "inet_peer_minttl"},
    {bin_intvec, 71, "inet_peer_maxttl"},
    {bin_intvec, 72, "inet_peer_gc_mintime"},
    {bin_intvec, 73, "inet_peer_gc_maxtime"},
    {bin_intvec, 74, "tcp_orphan_retries"},
    {bin_intvec, 79, "tcp_fack"},
    {bin_intvec, 80, "tcp_reordering"},
    {bin_intvec, 81, "tcp_ecn"},
    {bin_intvec, 82, "tcp_dsack"},
    {bin_intvec, 83, "tcp_mem"},
    {bin_intvec, 84, "tcp_wmem"},
    {bin_intvec, 85, "tcp_rmem"},
    {bin_intvec, 86, "tcp_app_win"},
    {bin_intvec, 87, "tcp_adv_win_scale"},
    {bin_intvec, 91, "tcp_tw_reuse"},
    {bin_intvec, 92, "tcp_frto"},
    {bin_intvec, 125, "tcp_frto_response"},
    {bin_intvec, 93, "tcp_low_latency"},
    {bin_intvec, 97, "tcp_no_metrics_save"},
    {bin_intvec, 106, "tcp_moderate_rcvbuf"},
    {bin_intvec, 107, "tcp_tso_win_divisor"},
    {bin_string, 110, "tcp_congestion_control"},
    {bin_intvec, 113, "tcp_mtu_probing"},
    {bin_intvec, 114, "tcp_base_mss"},
    {bin_intvec, 115, "tcp_workaround_signed_windows"},
    {bin_intvec, 116, "tcp_dma_copybreak"},
    {bin_intvec, 117, "tcp_slow_start_after_idle"},
    {bin_intvec, 118, "cipso_cache_enable"},
    {bin_intvec, 119, "cipso_cache_bucket_size"},
    {bin_intvec, 120, "cipso_rbm_optfmt"},
    {bin_intvec, 121, "cipso_rbm_strictvalid"},
    {bin_string, 123, "tcp_allowed_congestion_control"},
    {bin_intvec, 124, "tcp_max_ssthresh"},
    {bin_intvec, 57, "icmp_echo_ignore_all"},
    {bin_intvec, 58, "icmp_echo_ignore_broadcasts"},
    {bin_intvec, 64, "icmp_ignore_bogus_error_responses"},
    {bin_intvec, 109, "icmp_errors_use_inbound_ifaddr"},
    {bin_intvec, 89, "icmp_ratelimit"},
    {bin_intvec, 90, "icmp_ratemask"},
    {bin_intvec, 41, "ipfrag_high_thresh"},
    {bin_intvec, 42, "ipfrag_low_thresh"},
    {bin_intvec, 43, "ipfrag_time"},
    {bin_intvec, 94, "ipfrag_secret_interval"},
    {bin_intvec, 2088, "ip_queue_maxlen"},
    {},
};

// {3, 6, 1} becomes sys/net/ipx/ipx_pprop_broadcasting.
constexpr bin_table bin_net_ipx_table[] = {
    {bin_intvec, 1, "ipx_pprop_broadcasting"},
    {},
};

// Names are copied into the path byte for byte, so the hyphens matter: {3, 7, 2} becomes
// sys/net/appletalk/aarp-tick-time.
constexpr bin_table bin_net_atalk_table[] = {
    {bin_intvec, 1, "aarp-expiry-time"},
    {bin_intvec, 2, "aarp-tick-time"},
    {bin_intvec, 3, "aarp-retransmit-limit"},
    {bin_intvec, 4, "aarp-resolve-time"},
    {},
};

// {3, 8, 10} becomes sys/net/netrom/routing_control. The numbers run from 1 to 12 without a gap,
// so 13 is the first to fail.
constexpr bin_table bin_net_netrom_table[] = {
    {bin_intvec, 1, "default_path_quality"},
    {bin_intvec, 2, "obsolescence_count_initialiser"},
    {bin_intvec, 3, "network_ttl_initialiser"},
    {bin_intvec, 4, "transport_timeout"},
    {bin_intvec, 5, "transport_maximum_tries"},
    {bin_intvec, 6, "transport_acknowledge_delay"},
    {bin_intvec, 7, "transport_busy_delay"},
    {bin_intvec, 8, "transport_requested_window_size"},
    {bin_intvec, 9, "transport_no_activity_timeout"},
    {bin_intvec, 10, "routing_control"},
    {bin_intvec, 11, "link_fails_count"},
    {bin_intvec, 12, "reset"},
    {},
};

// Reached only through a device, so a full path has the interface index between 9 and these
// numbers.
constexpr bin_table bin_net_ax25_param_table[] = {
    {bin_intvec, 1, "ip_default_mode"},
    {bin_intvec, 2, "ax25_default_mode"},
    {bin_intvec, 3, "backoff_type"},
    {bin_intvec, 4, "connect_mode"},
    {bin_intvec, 5, "standard_window_size"},
    {bin_intvec, 6, "extended_window_size"},
    {bin_intvec, 7, "t1_timeout"},
    {bin_intvec, 8, "t2_timeout"},
    {bin_intvec, 9, "t3_timeout"},
    {bin_intvec, 10, "idle_timeout"},
    {bin_intvec, 11, "maximum_retry_count"},
    {bin_intvec, 12, "maximum_packet_length"},
    {bin_intvec, 13, "protocol"},
    {bin_intvec, 14, "dama_slave_timeout"},
    {},
};

// With no fixed names, the integer after 9 has to be the index of an existing interface. If
// interface 3 is called ax0, {3, 9, 3, 7} becomes sys/net/ax25/ax0/t1_timeout; an index without a
// device falls through to the empty row and gives -ENOTDIR.
constexpr bin_table bin_net_ax25_table[] = {
    {bin_dir, 0, "", bin_net_ax25_param_table},
    {},
};

// Several names also occur in the netrom and x25 tables under other numbers: routing_control is 6
// here and 10 for netrom.
constexpr bin_table bin_net_rose_table[] = {
    {bin_intvec, 1, "restart_request_timeout"},
    {bin_intvec, 2, "call_request_timeout"},
    {bin_intvec, 3, "reset_request_timeout"},
    {bin_intvec, 4, "clear_request_timeout"},
    {bin_intvec, 5, "acknowledge_hold_back_timeout"},
    {bin_intvec, 6, "routing_control"},
    {bin_intvec, 7, "link_fail_timeout"},
    {bin_intvec, 8, "maximum_virtual_circuits"},
    {bin_intvec, 9, "window_size"},
    {bin_intvec, 10, "no_activity_timeout"},
    {},
};

// Not interchangeable with the IPv4 list: accept_redirects is 5 here and 4 there,
// accept_source_route 25 and 9. The number 24 has no row.
constexpr bin_table bin_net_ipv6_conf_var_table[] = {
    {bin_intvec, 1, "forwarding"},
    {bin_intvec, 2, "hop_limit"},
    {bin_intvec, 3, "mtu"},
    {bin_intvec, 4, "accept_ra"},
    {bin_intvec, 5, "accept_redirects"},
    {bin_intvec, 6, "autoconf"},
    {bin_intvec, 7, "dad_transmits"},
    {bin_intvec, 8, "router_solicitations"},
    {bin_intvec, 9, "router_solicitation_interval"},
    {bin_intvec, 10, "router_solicitation_delay"},
    {bin_intvec, 11, "use_tempaddr"},
    {bin_intvec, 12, "temp_valid_lft"},
    {bin_intvec, 13, "temp_prefered_lft"},
    {bin_intvec, 14, "regen_max_retry"},
    {bin_intvec, 15, "max_desync_factor"},
    {bin_intvec, 16, "max_addresses"},
    {bin_intvec, 17, "force_mld_version"},
    {bin_intvec, 18, "accept_ra_defrtr"},
    {bin_intvec, 19, "accept_ra_pinfo"},
    {bin_intvec, 20, "accept_ra_rtr_pref"},
    {bin_intvec, 21, "router_probe_interval"},
    {bin_intvec, 22, "accept_ra_rt_info_max_plen"},
    {bin_intvec, 23, "proxy_ndp"},
    {bin_intvec, 25, "accept_source_route"},
    {},
};

// Uses the same -2 and -3 as IPv4 but leads to the IPv6 list. With interface 2 called eth0, {3,
// 12, 16, 2, 3} becomes sys/net/ipv6/conf/eth0/mtu.
constexpr bin_table bin_net_ipv6_conf_table[] = {
    {bin_dir, -2, "all", bin_net_ipv6_conf_var_table},
    {bin_dir, -3, "default", bin_net_ipv6_conf_var_table},
    {bin_dir, 0, "", bin_net_ipv6_conf_var_table},
    {},
};

// There is no row 1, so {3, 12, 18, 1} gives -ENOTDIR, where {3, 5, 18, 1} opens the IPv4 flush
// file.
constexpr bin_table bin_net_ipv6_route_table[] = {
    {bin_intvec, 2, "gc_thresh"},
    {bin_intvec, 3, "max_size"},
    {bin_intvec, 4, "gc_min_interval"},
    {bin_intvec, 5, "gc_timeout"},
    {bin_intvec, 6, "gc_interval"},
    {bin_intvec, 7, "gc_elasticity"},
    {bin_intvec, 8, "mtu_expires"},
    {bin_intvec, 9, "min_adv_mss"},
    {bin_intvec, 10, "gc_min_interval_ms"},
    {},
};

// A directory of its own, unlike IPv4, whose icmp entries lie directly in its main table: {3, 12,
// 19, 1} is sys/net/ipv6/icmp/ratelimit, and {3, 5, 89} is sys/net/ipv4/icmp_ratelimit.
constexpr bin_table bin_net_ipv6_icmp_table[] = {
    {bin_intvec, 1, "ratelimit"},
    {},
};

// conf, neigh and route have the same numbers as under IPv4, but only neigh shares its array. The
// 2088 here and the one in the IPv4 table name different files.
constexpr bin_table bin_net_ipv6_table[] = {
    {bin_dir, 16, "conf", bin_net_ipv6_conf_table},
    {bin_dir, 17, "neigh", bin_net_neigh_table},
    {bin_dir, 18, "route", bin_net_ipv6_route_table},
    {bin_dir, 19, "icmp", bin_net_ipv6_icmp_table},
    {bin_intvec, 20, "bindv6only"},
    {bin_intvec, 21, "ip6frag_high_thresh"},
    {bin_intvec, 22, "ip6frag_low_thresh"},
    {bin_intvec, 23, "ip6frag_time"},
    {bin_intvec, 24, "ip6frag_secret_interval"},
    {bin_intvec, 25, "mld_max_msf"},
    {bin_intvec, 2088, "ip6_queue_maxlen"},
    {},
};

// Row 5 is spelled "acknowledgement" where the rose table has "acknowledge". Both are file names,
// so making them alike would change which file is opened.
constexpr bin_table bin_net_x25_table[] = {
    {bin_intvec, 1, "restart_request_timeout"},
    {bin_intvec, 2, "call_request_timeout"},
    {bin_intvec, 3, "reset_request_timeout"},
    {bin_intvec, 4, "clear_request_timeout"},
    {bin_intvec, 5, "acknowledgement_hold_back_timeout"},
    {bin_intvec, 6, "x25_forward"},
    {},
};

// {3, 14, 1} becomes sys/net/token-ring/rif_timeout.
constexpr bin_table bin_net_tr_table[] = {
    {bin_intvec, 1, "rif_timeout"},
    {},
};

// The digit in a name is not its number: t2 is row 3 and t3 is row 4, while 2 has no row.
constexpr bin_table bin_net_decnet_conf_vars[] = {
    {bin_intvec, 5, "forwarding"},
    {bin_intvec, 1, "priority"},
    {bin_intvec, 3, "t2"},
    {bin_intvec, 4, "t3"},
    {},
};

// Negative numbers belong to this table alone: -2 is "loopback" and -3 "ddcmp", where the IP
// tables have "all" and "default" for them. {3, 15, 10, -2, 5} becomes
// sys/net/decnet/conf/loopback/forwarding. Any number without a fixed name here is tried as an
// interface index.
constexpr bin_table bin_net_decnet_conf[] = {
    {bin_dir, -7, "ethernet", bin_net_decnet_conf_vars},
    {bin_dir, -6, "ipgre", bin_net_decnet_conf_vars},
    {bin_dir, -5, "x25", bin_net_decnet_conf_vars},
    {bin_dir, -4, "ppp", bin_net_decnet_conf_vars},
    {bin_dir, -3, "ddcmp", bin_net_decnet_conf_vars},
    {bin_dir, -2, "loopback", bin_net_decnet_conf_vars},
    {bin_dir, 0, "", bin_net_decnet_conf_vars},
    {},
};

// Row 2 is the only user of bin_dn_node_address: reading {3, 15, 2} when the file holds "1.5"
// returns two bytes, not text. default_device goes through bin_string, so the caller gets what the
// file says and not an interface index.
constexpr bin_table bin_net_decnet_table[] = {
    {bin_dir, 10, "conf", bin_net_decnet_conf},
    {bin_dn_node_address, 2, "node_address"},
    {bin_string, 3, "node_name"},
    {bin_string, 4, "default_device"},
    {bin_intvec, 5, "time_wait"},
    {bin_intvec, 6, "dn_count"},
    {bin_intvec, 7, "di_count"},
    {bin_intvec, 8, "dr_count"},
    {bin_intvec, 9, "dst_gc_interval"},
    {bin_intvec, 11, "no_fc_max_cwnd"},
    {bin_intvec, 12, "decnet_mem"},
    {bin_intvec, 13, "decnet_rmem"},
    {bin_intvec, 14, "decnet_wmem"},
    {bin_intvec, 255, "debug"},
    {},
};

// {3, 17, 16} becomes sys/net/sctp/sack_timeout. The two buffer policies are 15 and 17, with
// sack_timeout between them.
constexpr bin_table bin_net_sctp_table[] = {
    {bin_intvec, 1, "rto_initial"},
    {bin_intvec, 2, "rto_min"},
    {bin_intvec, 3, "rto_max"},
    {bin_intvec, 4, "rto_alpha_exp_divisor"},
    {bin_intvec, 5, "rto_beta_exp_divisor"},
    {bin_intvec, 6, "valid_cookie_life"},
    {bin_intvec, 7, "association_max_retrans"},
    {bin_intvec, 8, "path_max_retrans"},
    {bin_intvec, 9, "max_init_retransmits"},
    {bin_intvec, 10, "hb_interval"},
    {bin_intvec, 11, "cookie_preserve_enable"},
    {bin_intvec, 12, "max_burst"},
    {bin_intvec, 13, "addip_enable"},
    {bin_intvec, 14, "prsctp_enable"},
    {bin_intvec, 15, "sndbuf_policy"},
    {bin_intvec, 16, "sack_timeout"},
    {bin_intvec, 17, "rcvbuf_policy"},
    {},
};

// {3, 18, 1, 1, 2} becomes sys/net/llc/llc2/timeout/p. Five integers is the greatest depth in
// these tables, well within CTL_MAXNAME; a deeper table would have to respect that limit and the
// size of the path buffer.
constexpr bin_table bin_net_llc_llc2_timeout_table[] = {
    {bin_intvec, 1, "ack"},
    {bin_intvec, 2, "p"},
    {bin_intvec, 3, "rej"},
    {bin_intvec, 4, "busy"},
    {},
};

constexpr bin_table bin_net_llc_llc2_table[] = {
    {bin_dir, 1, "timeout", bin_net_llc_llc2_timeout_table},
    {},
};

// {3, 18, 2, 1} becomes sys/net/llc/station/ack_timeout.
constexpr bin_table bin_net_llc_station_table[] = {
    {bin_intvec, 1, "ack_timeout"},
    {},
};

constexpr bin_table bin_net_llc_table[] = {
    {bin_dir, 1, "llc2", bin_net_llc_llc2_table},
    {bin_dir, 2, "station", bin_net_llc_station_table},
    {},
};

// Row 1 and row 2089 of bin_net_table have the same name in different directories: {3, 19, 1} is
// sys/net/netfilter/nf_conntrack_max and {3, 2089} is sys/net/nf_conntrack_max.
constexpr bin_table bin_net_netfilter_table[] = {
    {bin_intvec, 1, "nf_conntrack_max"},
    {bin_intvec, 14, "nf_conntrack_buckets"},
    {bin_intvec, 15, "nf_conntrack_log_invalid"},
    {bin_intvec, 17, "nf_conntrack_tcp_loose"},
    {bin_intvec, 18, "nf_conntrack_tcp_be_liberal"},
    {bin_intvec, 19, "nf_conntrack_tcp_max_retrans"},
    {bin_intvec, 27, "nf_conntrack_count"},
    {bin_intvec, 30, "nf_conntrack_frag6_low_thresh"},
    {bin_intvec, 31, "nf_conntrack_frag6_high_thresh"},
    {bin_intvec, 32, "nf_conntrack_checksum"},
    {},
};

// devname is text among numbers. With bin_intvec a name that starts with a letter would reach the
// caller as a single zero.
constexpr bin_table bin_net_irda_table[] = {
    {bin_intvec, 1, "discovery"},
    {bin_string, 2, "devname"},
    {bin_intvec, 3, "debug"},
    {bin_intvec, 4, "fast_poll_increase"},
    {bin_intvec, 5, "discovery_slots"},
    {bin_intvec, 6, "discovery_timeout"},
    {bin_intvec, 7, "slot_timeout"},
    {bin_intvec, 8, "max_baud_rate"},
    {bin_intvec, 9, "min_tx_turn_time"},
    {bin_intvec, 10, "max_tx_data_size"},
    {bin_intvec, 11, "max_tx_window"},
    {bin_intvec, 12, "max_noreply_time"},
    {bin_intvec, 13, "warn_noreply_time"},
    {bin_intvec, 14, "lap_keepalive_time"},
    {},
};

// The numbers 412 and 2089 cost nothing extra, as rows are found by comparison. Row 2089 is the
// only value lying directly in sys/net; the others lead on to a child.
constexpr bin_table bin_net_table[] = {
    {bin_dir, 1, "core", bin_net_core_table},
    {bin_dir, 4, "unix", bin_net_unix_table},
    {bin_dir, 5, "ipv4", bin_net_ipv4_table},
    {bin_dir, 6, "ipx", bin_net_ipx_table},
    {bin_dir, 7, "appletalk", bin_net_atalk_table},
    {bin_dir, 8, "netrom", bin_net_netrom_table},
    {bin_dir, 9, "ax25", bin_net_ax25_table},
    {bin_dir, 11, "rose", bin_net_rose_table},
    {bin_dir, 12, "ipv6", bin_net_ipv6_table},
    {bin_dir, 13, "x25", bin_net_x25_table},
    {bin_dir, 14, "token-ring", bin_net_tr_table},
    {bin_dir, 15, "decnet", bin_net_decnet_table},
    {bin_dir, 17, "sctp", bin_net_sctp_table},
    {bin_dir, 18, "llc", bin_net_llc_table},
    {bin_dir, 19, "netfilter", bin_net_netfilter_table},
    {bin_dir, 412, "irda", bin_net_irda_table},
    {bin_intvec, 2089, "nf_conntrack_max"},
    {},
};

// No row says whether its file may be written. A call with a new value opens the file for writing,
// and an error from the open or the write goes back to the caller.
constexpr bin_table bin_fs_quota_table[] = {
    {bin_intvec, 1, "lookups"},
    {bin_intvec, 2, "drops"},
    {bin_intvec, 3, "reads"},
    {bin_intvec, 4, "writes"},
    {bin_intvec, 5, "cache_hits"},
    {bin_intvec, 6, "allocated_dquots"},
    {bin_intvec, 7, "free_dquots"},
    {bin_intvec, 8, "syncs"},
    {bin_intvec, 9, "warnings"},
    {},
};

// stats_clear has number 12 but stands last, so {5, 17, 12} passes fourteen rows before it
// matches. The numbers 1 to 3, 9 to 11 and 18 have no row.
constexpr bin_table bin_fs_xfs_table[] = {
    {bin_intvec, 4, "irix_sgid_inherit"},
    {bin_intvec, 5, "irix_symlink_mode"},
    {bin_intvec, 6, "panic_mask"},
    {bin_intvec, 7, "error_level"},
    {bin_intvec, 8, "xfssyncd_centisecs"},
    {bin_intvec, 13, "inherit_sync"},
    {bin_intvec, 14, "inherit_nodump"},
    {bin_intvec, 15, "inherit_noatime"},
    {bin_intvec, 16, "xfsbufd_centisecs"},
    {bin_intvec, 17, "age_buffer_centisecs"},
    {bin_intvec, 19, "inherit_nosymlinks"},
    {bin_intvec, 20, "rotorstep"},
    {bin_intvec, 21, "inherit_nodefrag"},
    {bin_intvec, 22, "filestream_centisecs"},
    {bin_intvec, 12, "stats_clear"},
    {},
};

// {5, 20, 2} becomes sys/fs/inotify/max_user_watches.
constexpr bin_table bin_inotify_table[] = {
    {bin_intvec, 1, "max_user_instances"},
    {bin_intvec, 2, "max_user_watches"},
    {bin_intvec, 3, "max_queued_events"},
    {},
};

// The value is itself a path, so it is copied as text: {5, 988, 1, 1} reads
// sys/fs/ocfs2/nm/hb_ctl_path and drops the closing newline.
constexpr bin_table bin_fs_ocfs2_nm_table[] = {
    {bin_string, 1, "hb_ctl_path"},
    {},
};

constexpr bin_table bin_fs_ocfs2_table[] = {
    {bin_dir, 1, "nm", bin_fs_ocfs2_nm_table},
    {},
};

// overflowuid and overflowgid are found under kernel as well: {5, 11} opens sys/fs/overflowuid and
// {1, 46} opens sys/kernel/overflowuid. The two aio entries use bin_ulongvec, which still gives
// four bytes for each number.
constexpr bin_table bin_fs_table[] = {
    {bin_intvec, 1, "inode-nr"},
    {bin_intvec, 2, "inode-state"},
    {bin_intvec, 7, "file-max"},
    {bin_intvec, 8, "dentry-state"},
    {bin_intvec, 11, "overflowuid"},
    {bin_intvec, 12, "overflowgid"},
    {bin_intvec, 13, "leases-enable"},
    {bin_intvec, 14, "dir-notify-enable"},
    {bin_intvec, 15, "lease-break-time"},
    {bin_dir, 16, "quota", bin_fs_quota_table},
    {bin_dir, 17, "xfs", bin_fs_xfs_table},
    {bin_ulongvec, 18, "aio-nr"},
    {bin_ulongvec, 19, "aio-max-nr"},
    {bin_dir, 20, "inotify", bin_inotify_table},
    {bin_dir, 988, "ocfs2", bin_fs_ocfs2_table},
    {bin_intvec, 69, "suid_dumpable"},
    {},
};

// {7, 4, 2} becomes sys/dev/raid/speed_limit_max.
constexpr bin_table bin_raid_table[] = {
    {bin_intvec, 1, "speed_limit_min"},
    {bin_intvec, 2, "speed_limit_max"},
    {},
};

// Starts at 3, so {7, 5, 3} is the first valid path and {7, 5, 1} gives -ENOTDIR.
constexpr bin_table bin_mac_hid_files[] = {
    {bin_intvec, 3, "mouse_button_emulation"},
    {bin_intvec, 4, "mouse_button2_keycode"},
    {bin_intvec, 5, "mouse_button3_keycode"},
    {},
};

constexpr bin_table bin_scsi_table[] = {
    {bin_intvec, 1, "logging_level"},
    {},
};

constexpr bin_table bin_ipmi_table[] = {
    {bin_intvec, 1, "poweroff_powercycle"},
    {},
};

// {7, 6, 1} becomes sys/dev/scsi/logging_level. The last integer 1 fits the ipmi table too, and
// only the 6 or 7 before it decides which file is meant.
constexpr bin_table bin_dev_table[] = {
    {bin_dir, 4, "raid", bin_raid_table},
    {bin_dir, 5, "mac_hid", bin_mac_hid_files},
    {bin_dir, 6, "scsi", bin_scsi_table},
    {bin_dir, 7, "ipmi", bin_ipmi_table},
    {},
};

// {8, 1, 2} becomes sys/bus/isa/portbase.
constexpr bin_table bin_bus_isa_table[] = {
    {bin_intvec, 1, "membase"},
    {bin_intvec, 2, "portbase"},
    {bin_intvec, 3, "portshift"},
    {},
};

constexpr bin_table bin_bus_table[] = {
    {bin_dir, 1, "isa", bin_bus_isa_table},
    {},
};

// {5677, 5679} becomes sys/s390dbf/debug_active; small numbers such as 1 do not match here.
constexpr bin_table bin_s390dbf_table[] = {
    {bin_intvec, 5678, "debug_stoppable"},
    {bin_intvec, 5679, "debug_active"},
    {},
};

// {7249, 7} becomes sys/sunrpc/min_resvport. Counting starts at 5.
constexpr bin_table bin_sunrpc_table[] = {
    {bin_intvec, 5, "udp_slot_table_entries"},
    {bin_intvec, 6, "tcp_slot_table_entries"},
    {bin_intvec, 7, "min_resvport"},
    {bin_intvec, 8, "max_resvport"},
    {},
};

// {9899, 2} becomes sys/pm/cmode; 1 has no row.
constexpr bin_table bin_pm_table[] = {
    {bin_intvec, 2, "cmode"},
    {bin_intvec, 3, "p0"},
    {bin_intvec, 4, "cm"},
    {},
};

// get_sysctl starts every walk here. "abi" is the one directory without a child, so {9}, with or
// without further integers, ends at that row. If sys/abi can be opened, bin_dir then answers
// -ENOTDIR; an open that fails returns its own error instead. Other directories are passed through
// on the way to a child, and their bin_dir serves only to keep convert from being null, which
// would end the scan.
constexpr bin_table bin_root_table[] = {
    {bin_dir, 1, "kernel", bin_kern_table},
    {bin_dir, 2, "vm", bin_vm_table},
    {bin_dir, 3, "net", bin_net_table},
    {bin_dir, 5, "fs", bin_fs_table},
    {bin_dir, 7, "dev", bin_dev_table},
    {bin_dir, 8, "bus", bin_bus_table},
    {bin_dir, 9, "abi"},
    {bin_dir, 5677, "s390dbf", bin_s390dbf_table},
    {bin_dir, 7249, "sunrpc", bin_sunrpc_table},
    {bin_dir, 9899, "pm", bin_pm_table},
    {},
};
