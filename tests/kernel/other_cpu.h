// Races between the two CPUs in in-kernel tests: the test's own task stays
// on CPU 0 while a kernel thread bound to CPU 1 runs the other side.
#pragma once

#include <drelm/compiler.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/err.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>

// Runs side(stop) on CPU 1 from construction until join() or the end of the
// scope, which set stop and wait for the side to return; meanwhile the
// caller is held on CPU 0.  A side that has a fixed amount of work may
// ignore stop.
template <typename F>
class [[nodiscard]] other_cpu {
public:
    other_cpu(F side, const char* name) : side_(side), saved_(current->cpus_allowed)
    {
        init_completion(&done_);
        set_cpus_allowed_ptr(current, cpumask_of(0));
        task_struct* t = kthread_create(run, this, "%s", name);
        if (IS_ERR(t)) {
            finished_ = true;
            complete_all(&done_);
            return;
        }
        started_ = true;
        kthread_bind(t, 1);
        wake_up_process(t);
    }
    ~other_cpu()
    {
        join();
        set_cpus_allowed_ptr(current, &saved_);
    }
    other_cpu(const other_cpu&) = delete;
    other_cpu& operator=(const other_cpu&) = delete;

    bool started() const { return started_; }
    // The side has returned.
    bool finished() const { return READ_ONCE(finished_); }
    void join()
    {
        WRITE_ONCE(stop_, true);
        wait_for_completion(&done_);
    }

private:
    static int run(void* self)
    {
        auto* o = static_cast<other_cpu*>(self);
        o->side_(o->stop_);
        WRITE_ONCE(o->finished_, true);
        complete_all(&o->done_);
        return 0;
    }

    F side_;
    cpumask saved_;
    completion done_;
    bool started_ = false;
    bool stop_ = false;
    bool finished_ = false;
};
