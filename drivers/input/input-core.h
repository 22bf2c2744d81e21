// What the input core's files share: the device and handler lists with
// their mutex, the /proc change counter and the device type.
#pragma once

#include <drelm/input.h>
#include <drelm/wait.h>

extern "C" {
extern list_head input_dev_list;
extern list_head input_handler_list;
extern struct mutex input_mutex;
extern unsigned int input_devices_state;
extern wait_queue_head_t input_devices_poll_wait;
extern const device_type input_dev_type;

// Bumps the list-change counter and wakes the /proc pollers.
void input_wakeup_procfs_readers(void);
void input_dev_release(device* d);
// Prints a capability bitmap as text ("100 2"), returns its length.
int input_bits_to_string(char* buf, int size, const unsigned long* bitmap, unsigned int max);
int input_print_modalias(char* buf, int size, input_dev* id, bool add_cr);
}
