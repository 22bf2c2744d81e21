// What the netfilter files share among themselves.
#pragma once

#include <drelm/netfilter.h>
#include <drelm/proc_fs.h>

extern "C" {
extern proc_dir_entry* proc_net_netfilter;
int netfilter_log_init(void);
}
