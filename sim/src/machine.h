// The machine: two hardware threads, DRAM, the physical bus with the core
// register block, the boot ROM and the SoC's device windows, one clock, and
// the loop that interleaves the threads and ends the run.
#pragma once

#include "board.h"
#include "cpu.h"
#include "memory.h"
#include "symbols.h"
#include "probe.h"
#include "trace_summary.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qsim {

class ImageFailed;

struct MachineOptions {
    uint32_t quantum = 1000;   // cycles each thread runs before the other
    uint64_t budget = 0;       // instructions before the run ends; 0 = no limit
    std::string trace_path;    // instruction and exception trace; "" = none
    std::string trace_summary_path;  // cycles by function at the end; "" = none
    // When every thread waits, let host time catch up with emulated time
    // instead of skipping ahead at once (interactive use).
    bool pace_idle = false;
    // Translate straight-line runs to host code where the host allows it.
    bool jit = true;
    // Pass over the busy-waits a thread cannot leave before a known time
    // (the delay loop, a device word polled with interrupts on) at once,
    // with the same result as running them.
    bool fast_forward = true;
    std::vector<Probe> probes;  // addresses logged without stopping
    std::string probe_log;      // where their hits go; "" or "-" = standard error
};

// Core-level state shared by both threads: CP0 register 22, the core
// register block and the software-interrupt latches.
struct CoreState {
    static constexpr uint32_t kBlockBase = 0x1F000000;
    static constexpr uint32_t kBlockSize = 0x40000;
    static constexpr uint32_t kRelocWord[2] = {0x30000, 0x38000};
    static constexpr uint32_t kRelocCached = 0x80080800, kRelocUncached = 0xA0080800;

    uint32_t c22[8] = {0x00000040, 0, 0, 0, 0, 0, kBlockBase, 0};
    uint32_t reloc[2] = {};
    bool reloc_set[2] = {};
    bool sw[2] = {};  // SW0 (to thread 0) and SW1 (to thread 1) once routed
    uint32_t cp0_logged[8] = {};  // unmodelled CP0 registers already reported

    // CP0 22.1 routes software interrupt k to thread k.
    bool routing() const { return (c22[1] & 0xF8018000u) == 0x10018000u; }
    // Where a thread starts after reset, and the exception base with BEV = 0.
    uint32_t reset_base(int t) const { return reloc_set[t] ? reloc[t] & 0xFFF00000u : 0xBFC00000u; }
    uint32_t exception_base(int t) const {
        return reloc_set[t] && (reloc[t] == kRelocCached || reloc[t] == kRelocUncached) ? 0x80000400u
                                                                                        : 0x80000000u;
    }
};

// Why Machine::run returned.
struct RunStop {
    enum class Kind { Ended, Breakpoint, Watchpoint, Step, Interrupt, Panic } kind = Kind::Ended;
    int thread = 0;
    uint32_t addr = 0;     // data address of a watchpoint hit
    int watch_kind = 0;    // 2 write, 3 read, 4 access (as the gdb packets number them)
};

class Machine final : public Clock, public RunControl, public PhysicalMemory {
public:
    static constexpr uint32_t kRomBase = 0x1FC00000;
    static constexpr uint32_t kRomSize = 0x400000;

    Machine(const BoardConfig& cfg, const MachineOptions& opt = {});
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Plugs in the SoC: maps its windows and wires its interrupt outputs and
    // firmware.  A machine without one has DRAM, the core block and the ROM.
    void attach(std::unique_ptr<Soc> soc);
    Soc* soc() const { return soc_.get(); }

    // Clock.
    Cycle now() const override;
    uint64_t hz() const override { return cfg_.cpu_hz; }
    // RunControl.
    void stop(Ending why, int status, const std::string& detail) override;
    // PhysicalMemory (device masters and the firmware).
    bool read(uint32_t pa, void* buf, uint32_t len) override;
    bool write(uint32_t pa, const void* buf, uint32_t len) override;

    const BoardConfig& config() const { return cfg_; }
    const MachineOptions& options() const { return opt_; }
    Cpu& cpu(int t) { return *cpus_[t]; }
    const Cpu& cpu(int t) const { return *cpus_[t]; }
    Ram& ram() { return ram_; }
    PhysBus& bus() { return bus_; }
    CoreState& core() { return core_; }
    Symbols& symbols() { return symbols_; }
    const Symbols& symbols() const { return symbols_; }

    // Runs until the run ends or the debugger has to look.
    RunStop run();
    // Executes one instruction (with its delay slot) of a thread.
    RunStop step(int thread);

    Ending ending() const { return ending_; }
    int ending_status() const { return ending_status_; }
    const std::string& ending_detail() const { return ending_detail_; }
    bool ended() const { return ending_ != Ending::Running; }
    uint64_t instructions() const;  // retired by both threads
    uint64_t global_cycle() const;  // how far the machine has run

    // ---- Services for the threads.
    // Device access on behalf of a thread; false when nothing is mapped there.
    bool device_read(Cpu& c, uint32_t pa, unsigned size, uint32_t& v);
    bool device_write(Cpu& c, uint32_t pa, unsigned size, uint32_t v);
    // A guest access to nothing: ends the run (strict) or reads as zero.
    void unassigned(Cpu& c, uint32_t pa, const char* what);
    // Stops the run because of a guest state the emulator cannot continue from.
    void fatal(Cpu& c, uint32_t addr, const std::string& what);
    bool interrupt_line(int block) const;
    void firmware_call(Cpu& c);
    void release_thread1(uint64_t at);
    void hold_thread1();
    void store_hook(const Cpu* writer, uint32_t page, uint32_t offset);
    void note_spin(Cpu& c);   // thread 0 ran a self-branch with a no-op slot
    void thread_state_changed(Cpu& c);  // may need new interrupt/event checks
    void relocation_written(int t);
    void write_c22(Cpu& c, unsigned sel, uint32_t v);
    void log_cp0(Cpu& c, unsigned reg, unsigned sel, bool write);

    // Set from a signal handler; the run ends with an error at the next round.
    static volatile std::sig_atomic_t host_signal;

    // ---- Debugging.
    bool checked() const { return checked_; }
    bool mem_watch() const { return !watchpoints_.empty() || hw_watch_; }
    void add_breakpoint(uint32_t va);
    void remove_breakpoint(uint32_t va);
    bool has_breakpoint(uint32_t va) const;
    void remove_all_debug();
    void add_watchpoint(uint32_t va, uint32_t len, int kind);
    void remove_watchpoint(uint32_t va, uint32_t len, int kind);
    // Called by the slow data path: true if a watchpoint stops the run.
    bool check_watchpoints(Cpu& c, uint32_t va, unsigned size, bool write);
    void request_interrupt() { interrupt_requested_ = true; force_exit(); }
    void watch_registers_changed();  // a thread wrote its WatchLo
    void breakpoint_hit(Cpu& c);
    // Logs the probes at pc, if there are any (a thread about to execute it).
    void probe_check(const Cpu& c, uint32_t pc) {
        if (!opt_.probes.empty()) log_probes(c, pc);
    }
    // The trace file and the summary, while the trace window is open.
    std::FILE* trace() const { return tracing_ ? trace_ : nullptr; }
    TraceSummary* trace_summary() const { return tracing_ ? summary_.get() : nullptr; }
    void trace_line(const Cpu& c, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Opens or closes the trace window (open from the start by default).
    void set_tracing(bool on);
    // Writes the summary file, if one was asked for.
    void write_trace_summary() const;
    // While a debugger is attached, a panic stops the run for it first
    // (RunStop::Kind::Panic); the run then ends as the panic when it is
    // resumed, the debugger leaves or something else would end it.
    void set_debugger_attached(bool on) { debugger_attached_ = on; }
    // A poll hook run between slices (the debugger's Ctrl-C check).
    void set_poll(void (*fn)(void*), void* arg) {
        poll_fn_ = fn;
        poll_arg_ = arg;
    }

    // Register dump of both threads, symbolised, for fatal ends.
    void dump(std::FILE* out) const;

private:
    void run_thread(Cpu& c);
    // A device's read by thread c (a medium's file failing ends the run; the read gives 0).
    uint32_t read_device(Cpu& c, const PhysBus::Window& w, uint32_t pa, unsigned size);
    void pass_polls(Cpu& c, const PhysBus::Window& w, uint32_t pa, unsigned size, uint32_t& v);
    void pace(Cycle target);
    // Advances the devices that are due at t; returns their next event.
    Cycle advance_devices(Cycle t);
    // A device was called (or may have been): the next event it gave before
    // may have moved.
    void devices_touched() { devices_ev_known_ = false; }
    Cycle next_event() const;
    Cycle thread_events(Cycle device_ev) const;  // the earlier of it and the threads' timers
    void update_checked();
    void force_exit();
    bool end_as_held();  // a panic shown to the debugger becomes the ending
    void image_failed(const ImageFailed& e);

    BoardConfig cfg_;
    MachineOptions opt_;
    Ram ram_;
    PhysBus bus_;
    CoreState core_;
    std::unique_ptr<Device> core_block_, rom_;
    std::unique_ptr<Cpu> cpus_[2];
    std::unique_ptr<Soc> soc_;
    std::vector<Device*> devices_;
    InterruptOutputs* irq_ = nullptr;
    FirmwareHandler* firmware_ = nullptr;
    Symbols symbols_;

    Ending ending_ = Ending::Running;
    int ending_status_ = 0;
    std::string ending_detail_;

    // The earliest next event of all devices, while no device has been
    // called since it was asked: a device's next event follows from its
    // state alone, which only a call into it changes.  Most rounds touch no
    // device, and they need not ask each one again.
    Cycle devices_ev_ = kNever;
    bool devices_ev_known_ = false;

    Cycle now_ = 0;        // both threads have run up to here
    Cycle slice_end_ = 0;  // the current round runs the threads up to here
    mutable Cycle last_now_ = 0;
    Cpu* current_ = nullptr;
    std::FILE* trace_ = nullptr;
    std::FILE* probe_log_ = nullptr;
    void log_probes(const Cpu& c, uint32_t pc);
    std::unique_ptr<TraceSummary> summary_;
    bool tracing_ = true;
    uint64_t halt_cycles_;
    std::vector<uint32_t> unassigned_logged_;
    bool pacing_ = false;
    Cycle pace_cycle0_ = 0;
    std::chrono::steady_clock::time_point pace_host0_;

    // Debugging.
    bool checked_ = false;
    bool hw_watch_ = false;
    bool interrupt_requested_ = false;
    int step_thread_ = -1;
    std::vector<uint32_t> breakpoints_;
    struct Watchpoint {
        uint32_t va, len;
        int kind;
    };
    std::vector<Watchpoint> watchpoints_;
    RunStop debug_stop_;
    bool debug_stopped_ = false;
    bool debugger_attached_ = false;
    struct HeldEnding {
        Ending why = Ending::Running;
        int status = 0;
        std::string detail;
    } held_;
    void (*poll_fn_)(void*) = nullptr;
    void* poll_arg_ = nullptr;
};

}  // namespace qsim
