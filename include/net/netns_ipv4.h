// The IPv4 routing state a namespace carries.
#pragma once

extern "C" {
struct hlist_head;
struct fib_table;
struct fib_rules_ops;
struct sock;
struct ctl_table_header;

struct netns_ipv4 {
    hlist_head* fib_table_hash;
    fib_table* fib_local;
    fib_table* fib_main;
    fib_table* fib_default;
    // Set once user space adds or deletes a rule; from then on every
    // lookup goes through the rules.
    bool fib_has_custom_rules;
    fib_rules_ops* rules_ops;
    sock* fibnl;
    ctl_table_header* ipv4_hdr;
    ctl_table_header* forw_hdr;
    int sysctl_icmp_echo_ignore_all;
    int sysctl_icmp_echo_ignore_broadcasts;
    int sysctl_icmp_ignore_bogus_error_responses;
    int sysctl_icmp_ratelimit;
    int sysctl_icmp_ratemask;
    int sysctl_icmp_errors_use_inbound_ifaddr;
    int sysctl_tcp_ecn;
    // Groups allowed to create ping sockets, low and high inclusive.
    unsigned int sysctl_ping_group_range[2];
};
}
