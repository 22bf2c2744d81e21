// User namespaces: each has a parent and an owner; init_user_ns is the
// root of the tree and has no parent.
#pragma once

#include <drelm/types.h>

extern "C" {
struct user_namespace {
    user_namespace* parent;
    uid_t owner;
    // Whether the mount namespace of its creator shows a proc and a sysfs
    // mount (update_mnt_policy).
    bool may_mount_proc;
    bool may_mount_sysfs;
};

extern user_namespace init_user_ns;
}
