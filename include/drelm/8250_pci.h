// PCI serial cards: the board description a card's ports are laid out by,
// and the calls that register, remove, suspend and resume a card's ports.
#pragma once

#include <drelm/types.h>

extern "C" {
struct pci_dev;
struct serial_private;

struct pciserial_board {
    unsigned int flags;
    unsigned int num_ports;
    unsigned int base_baud;
    unsigned int uart_offset;
    unsigned int reg_shift;
    unsigned int first_offset;
};
static_assert(sizeof(pciserial_board) == 24);

#define FL_BASE_MASK 0x0007
#define FL_BASE0 0x0000
#define FL_BASE1 0x0001
#define FL_BASE2 0x0002
#define FL_BASE3 0x0003
#define FL_BASE4 0x0004
#define FL_GET_BASE(x) ((x) & FL_BASE_MASK)
#define FL_BASE_BARS 0x0008
#define FL_NOIRQ 0x0080
#define FL_REGION_SZ_CAP 0x0100

serial_private* pciserial_init_ports(pci_dev* dev, const pciserial_board* board);
void pciserial_remove_ports(serial_private* priv);
void pciserial_suspend_ports(serial_private* priv);
void pciserial_resume_ports(serial_private* priv);
}
