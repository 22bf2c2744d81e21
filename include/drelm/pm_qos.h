// Power-management limits: per class, every outstanding request in a
// sorted list and the aggregate (smallest latency or largest throughput)
// that power management must respect.
#pragma once

#include <drelm/list.h>
#include <drelm/notifier.h>
#include <drelm/plist.h>
#include <drelm/types.h>
#include <drelm/workqueue.h>

enum {
    PM_QOS_RESERVED = 0,
    PM_QOS_CPU_DMA_LATENCY,
    PM_QOS_NETWORK_LATENCY,
    PM_QOS_NETWORK_THROUGHPUT,
    PM_QOS_NUM_CLASSES,
};

constexpr s32 PM_QOS_DEFAULT_VALUE = -1;
constexpr s32 PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE = 2000 * 1000 * 1000;
constexpr s32 PM_QOS_NETWORK_LAT_DEFAULT_VALUE = 2000 * 1000 * 1000;
constexpr s32 PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE = 0;

extern "C" {
struct pm_qos_request {
    plist_node node;
    int pm_qos_class;  // 0: not added
    delayed_work work;
};

struct pm_qos_flags_request {
    list_head node;
    s32 flags;
};

enum pm_qos_type {
    PM_QOS_UNITIALIZED,
    PM_QOS_MAX,  // the aggregate is the largest request
    PM_QOS_MIN,  // the aggregate is the smallest request
};

struct pm_qos_constraints {
    plist_head list;
    s32 target_value;
    s32 default_value;
    enum pm_qos_type type;
    blocking_notifier_head* notifiers;
};

struct pm_qos_flags {
    list_head list;
    s32 effective_flags;
};

enum pm_qos_req_action {
    PM_QOS_ADD_REQ,
    PM_QOS_UPDATE_REQ,
    PM_QOS_REMOVE_REQ,
};

int pm_qos_update_target(pm_qos_constraints* c, plist_node* node, enum pm_qos_req_action action, int value);
bool pm_qos_update_flags(pm_qos_flags* pqf, pm_qos_flags_request* req, enum pm_qos_req_action action,
                         s32 val);
void pm_qos_add_request(struct pm_qos_request* req, int pm_qos_class, s32 value);
void pm_qos_update_request(struct pm_qos_request* req, s32 new_value);
void pm_qos_update_request_timeout(struct pm_qos_request* req, s32 new_value, unsigned long timeout_us);
void pm_qos_remove_request(struct pm_qos_request* req);
int pm_qos_request(int pm_qos_class);
int pm_qos_add_notifier(int pm_qos_class, notifier_block* notifier);
int pm_qos_remove_notifier(int pm_qos_class, notifier_block* notifier);
int pm_qos_request_active(struct pm_qos_request* req);
s32 pm_qos_read_value(pm_qos_constraints* c);
}
