// One System V message: a head piece with the type and the start of the
// text, and continuation segments, each at most one page.
#pragma once

#include <drelm/list.h>
#include <drelm/types.h>

struct msg_msgseg {
    msg_msgseg* next;
    // The next part of the text follows.
};

struct msg_record {
    list_head m_list;
    long m_type;
    int m_ts;
    msg_msgseg* next;
    void* security;
    // The start of the text follows.
};

extern "C" {
msg_record* load_msg(const void* src, int len);
int store_msg(void* dest, msg_record* msg, int len);
void free_msg(msg_record* msg);
msg_record* copy_msg(msg_record* src, msg_record* dst);
}
