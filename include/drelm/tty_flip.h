// How drivers hand received bytes to the terminal core: append them with
// their flags to the port's flip buffers, then push.
#pragma once

#include <drelm/tty.h>

extern "C" {
int tty_buffer_request_room(tty_port* port, size_t size);
int tty_insert_flip_string_flags(tty_port* port, const unsigned char* chars,
                                 const char* flags, size_t size);
int tty_insert_flip_string_fixed_flag(tty_port* port, const unsigned char* chars, char flag,
                                      size_t size);
int tty_prepare_flip_string(tty_port* port, unsigned char** chars, size_t size);
int tty_prepare_flip_string_flags(tty_port* port, unsigned char** chars, char** flags,
                                  size_t size);
void tty_flip_buffer_push(tty_port* port);
void tty_schedule_flip(tty_port* port);
}

static inline int tty_insert_flip_char(tty_port* port, unsigned char ch, char flag)
{
    tty_buffer* tb = port->buf.tail;
    if (tb && tb->used < tb->size) {
        tb->flag_buf_ptr[tb->used] = flag;
        tb->char_buf_ptr[tb->used++] = ch;
        return 1;
    }
    return tty_insert_flip_string_flags(port, &ch, &flag, 1);
}

static inline int tty_insert_flip_string(tty_port* port, const unsigned char* chars, size_t size)
{
    return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
