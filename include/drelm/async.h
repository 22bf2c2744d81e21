// Asynchronous function calls: slow, independent start-up work run on
// workqueue threads, with waits by cookie (the order of scheduling).
#pragma once

#include <drelm/list.h>
#include <drelm/types.h>

extern "C" {
typedef u64 async_cookie_t;
typedef void (*async_func_t)(void* data, async_cookie_t cookie);

struct async_domain {
    list_head pending;
    unsigned registered : 1;
};

// A domain whose calls "wait for everything" also waits for.
#define ASYNC_DOMAIN(_name)                                                   \
    async_domain _name = {LIST_HEAD_INIT(_name.pending), 1}
// A domain that only its own users wait for.
#define ASYNC_DOMAIN_EXCLUSIVE(_name)                                         \
    async_domain _name = {LIST_HEAD_INIT(_name.pending), 0}

extern async_domain async_dfl_domain;

async_cookie_t async_schedule(async_func_t func, void* data);
async_cookie_t async_schedule_domain(async_func_t func, void* data, async_domain* domain);
void async_unregister_domain(async_domain* domain);
void async_synchronize_full(void);
void async_synchronize_full_domain(async_domain* domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain* domain);
bool current_is_async(void);
}
