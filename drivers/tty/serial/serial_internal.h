// What the serial core's two files share.
#pragma once

#include <drelm/serial_core.h>

extern "C" {
extern const tty_operations uart_ops_table;
extern const tty_port_operations uart_port_ops;
extern const file_operations uart_proc_fops;

void uart_update_mctrl(uart_port* port, unsigned int set, unsigned int clear);
void uart_change_pm(uart_line_state* state, int pm_state);
void uart_change_speed(tty_struct* tty, uart_line_state* state, ktermios* old_termios);
int uart_startup(tty_struct* tty, uart_line_state* state, int init_hw);
void uart_shutdown(tty_struct* tty, uart_line_state* state);
void uart_get_info(tty_port* port, uart_port* uport, serial_struct* retinfo);
void uart_start(tty_struct* tty);
void uart_port_shutdown(tty_port* port);
}

static inline void uart_set_mctrl(uart_port* port, unsigned int set) { uart_update_mctrl(port, set, 0); }

static inline void uart_clear_mctrl(uart_port* port, unsigned int clear)
{
    uart_update_mctrl(port, 0, clear);
}
