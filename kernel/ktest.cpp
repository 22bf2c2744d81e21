// Runner of the in-kernel test cases of test images.
#include <asm/delay.h>
#include <drelm/console.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/sprintf.h>

extern "C" {
extern const ktest_case __ktest_cases_start[], __ktest_cases_end[];
void machine_restart(char* cmd);
}

static int passed;
static int failed;
static bool stage_done[KTEST_NR_STAGES];

namespace ktest_detail {
void render(char* buf, size_t size, long long v) { snprintf(buf, size, "%lld (0x%llx)", v, v); }
void render(char* buf, size_t size, unsigned long long v) { snprintf(buf, size, "%llu (0x%llx)", v, v); }
void render(char* buf, size_t size, const void* v) { snprintf(buf, size, "%p", v); }
void render(char* buf, size_t size, const char* v)
{
    if (v)
        snprintf(buf, size, "\"%s\"", v);
    else
        snprintf(buf, size, "(null)");
}

void report(ktest_ctx* t, const char* file, int line, const char* what, const char* a, const char* b)
{
    ktest_fail(t, file, line, "expected %s: got %s and %s", what, a, b);
}
}  // namespace ktest_detail

extern "C" void ktest_fail(ktest_ctx* t, const char* file, int line, const char* fmt, ...)
{
    char msg[256];
    va_list args;
    va_start(args, fmt);
    vscnprintf(msg, sizeof(msg), fmt, args);
    va_end(args);
    t->failures++;
    printk(KERN_EMERG "ktest: %s.%s: %s:%d: %s\n", t->suite, t->name, file, line, msg);
}

extern "C" void ktest_run_stage(int stage)
{
    if (stage < 0 || stage >= KTEST_NR_STAGES || stage_done[stage])
        return;
    stage_done[stage] = true;
    for (const ktest_case* c = __ktest_cases_start; c < __ktest_cases_end; c++) {
        if (c->stage != stage)
            continue;
        ktest_ctx t = {c->suite, c->name, 0};
        c->fn(&t);
        if (t.failures) {
            failed++;
            printk(KERN_EMERG "ktest: FAIL %s.%s\n", c->suite, c->name);
        } else {
            passed++;
            printk(KERN_EMERG "ktest: ok %s.%s\n", c->suite, c->name);
        }
    }
}

// A CPU that holds the console prints every record logged meanwhile, the
// summary too, at the serial line's pace; the restart stops it wherever it
// is.  So wait until the console is free, then print what is left.  The
// bound ends the run even if the holder never lets go.
static void ktest_drain_console(void)
{
    for (unsigned long waited = 0; waited < 20ul * 1000 * 1000; waited += 100) {
        if (console_trylock()) {
            console_unlock();
            return;
        }
        udelay(100);
    }
}

// Runs what is left and restarts the machine, which ends the emulator's run.
// Images without test cases carry on.
extern "C" void ktest_finish(void)
{
    if (+__ktest_cases_start == +__ktest_cases_end)
        return;
    for (int stage = 0; stage < KTEST_NR_STAGES; stage++)
        ktest_run_stage(stage);
    printk(KERN_EMERG "%d passed, %d failed\n", passed, failed);
    ktest_drain_console();
    machine_restart(nullptr);
}
