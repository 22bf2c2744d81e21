// Asynchronous calls: cookies in scheduling order, waits by cookie and by
// domain, and the test that tells a call from its caller.
#include <drelm/async.h>
#include <drelm/completion.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <asm/atomic.h>

namespace {

// A call that notes its cookie and, when asked, waits to be released.
struct call {
    async_cookie_t cookie;
    bool block;
    bool was_async;
    completion started;
    completion release;
    atomic_t done;
};

void run_call(void* data, async_cookie_t cookie)
{
    call* c = (call*)data;
    c->cookie = cookie;
    c->was_async = current_is_async();
    complete(&c->started);
    if (c->block)
        wait_for_completion(&c->release);
    atomic_set(&c->done, 1);
}

void prepare(call* c, bool block)
{
    c->cookie = 0;
    c->block = block;
    c->was_async = false;
    init_completion(&c->started);
    init_completion(&c->release);
    atomic_set(&c->done, 0);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, async, cookies_and_waits_by_cookie)
{
    static call calls[3];
    prepare(&calls[0], false);
    prepare(&calls[1], false);
    prepare(&calls[2], true);
    async_cookie_t c0 = async_schedule(run_call, &calls[0]);
    async_cookie_t c1 = async_schedule(run_call, &calls[1]);
    async_cookie_t c2 = async_schedule(run_call, &calls[2]);
    KEXPECT_EQ(c1, c0 + 1);
    KEXPECT_EQ(c2, c0 + 2);

    // Waiting for the third cookie waits for the first two only, while the
    // third call is still running.
    async_synchronize_cookie(c2);
    KEXPECT_EQ(atomic_read(&calls[0].done), 1);
    KEXPECT_EQ(atomic_read(&calls[1].done), 1);
    wait_for_completion(&calls[2].started);
    KEXPECT_EQ(atomic_read(&calls[2].done), 0);

    complete(&calls[2].release);
    async_synchronize_full();
    KEXPECT_EQ(atomic_read(&calls[2].done), 1);
    for (int i = 0; i < 3; i++) {
        KEXPECT_EQ(calls[i].cookie, c0 + i);
        KEXPECT_TRUE(calls[i].was_async);
    }
    KEXPECT_FALSE(current_is_async());
    // A caller that scheduled calls is marked for the module loader.
    KEXPECT_TRUE(current->task_flags & TSKF_USED_ASYNC);
}

KTEST_STAGE(KTEST_LATE, async, exclusive_domain)
{
    static ASYNC_DOMAIN_EXCLUSIVE(own);
    static ASYNC_DOMAIN(shared);
    static call mine, other;
    prepare(&mine, true);
    prepare(&other, false);
    async_schedule_domain(run_call, &mine, &own);
    async_schedule_domain(run_call, &other, &shared);

    // Waiting for everything covers registered domains only.
    async_synchronize_full();
    KEXPECT_EQ(atomic_read(&other.done), 1);
    wait_for_completion(&mine.started);
    KEXPECT_EQ(atomic_read(&mine.done), 0);

    complete(&mine.release);
    async_synchronize_full_domain(&own);
    KEXPECT_EQ(atomic_read(&mine.done), 1);
    async_unregister_domain(&shared);
    KEXPECT_EQ(shared.registered, 0u);
}
