// The LE Security Manager as links see it.
#pragma once

#include <net/bluetooth/hci_core.h>

extern "C" {
int smp_conn_security(hci_conn* hcon, u8 sec_level);
}
