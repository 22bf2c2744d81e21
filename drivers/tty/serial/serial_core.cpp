// Serial core: helpers shared by the UART drivers.
#include <drelm/serial_core.h>

extern "C" {

// Console output: a carriage return goes before every line feed.
void uart_console_write(uart_port* port, const char* s, unsigned int count,
                        void (*putchar)(uart_port*, int))
{
    for (unsigned int i = 0; i < count; i++, s++) {
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, *s);
    }
}

}  // extern "C"
