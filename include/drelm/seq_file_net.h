// Sequential files of the network subsystems under /proc/net: they find
// their network namespace through the directory they were created in.
#pragma once

#include <drelm/types.h>

extern "C" {
struct file;
struct inode;
struct net;
struct seq_file;
struct seq_operations;

// The first member of every private area of a network seq_file.
struct seq_net_private {
    net* net_ns;
};

int seq_open_net(inode* i, file* f, const seq_operations* ops, int size);
int single_open_net(inode* i, file* f, int (*show)(seq_file*, void*));
int seq_release_net(inode* i, file* f);
int single_release_net(inode* i, file* f);
}
