// What a stream protocol tells the sock layer about its time-wait records.
#pragma once

#include <drelm/slab.h>

extern "C" {
struct sock;

struct timewait_sock_ops {
    kmem_cache* twsk_slab;
    char* twsk_slab_name;
    unsigned int twsk_obj_size;
    int (*twsk_unique)(sock* sk, sock* sktw, void* twp);
    void (*twsk_destructor)(sock* sk);
};
}
