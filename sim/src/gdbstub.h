// A gdb remote-protocol stub.  The two hardware threads are gdb threads 1 and
// 2; memory goes through the selected thread's translation; breakpoints,
// watchpoints, single step, continue and Ctrl-C work in all-stop mode.
#pragma once

#include "machine.h"

#include <string>

namespace qsim {

class GdbStub {
public:
    // Listens on the loopback interface; port 0 picks a free port.
    GdbStub(Machine& m, int port);
    ~GdbStub();
    GdbStub(const GdbStub&) = delete;
    GdbStub& operator=(const GdbStub&) = delete;

    int port() const { return port_; }
    // Waits for gdb and serves it until the run ends or gdb kills it; if gdb
    // detaches or goes away the run continues to its end without it.  The
    // console's Ctrl-A x ends the run in the waits too.
    void serve();

private:
    bool wait_readable(int fd);
    bool read_packet(std::string& out);
    void send_packet(const std::string& data);
    void send_raw(const std::string& bytes);
    void handle(const std::string& p);
    void resume(bool step, int thread);
    std::string stop_reply(const RunStop& s);
    std::string read_registers(int t) const;
    bool read_register(int t, unsigned n, uint32_t& v) const;
    bool write_register(int t, unsigned n, uint32_t v);
    std::string read_memory(int t, uint32_t addr, uint32_t len) const;
    bool write_memory(int t, uint32_t addr, const std::string& bytes);
    std::string xfer_features(const std::string& args) const;
    static void poll_hook(void* self);
    void poll_interrupt();

    Machine& m_;
    int listen_fd_ = -1;
    int fd_ = -1;
    int port_ = 0;
    bool ack_ = true;
    bool detached_ = false;
    bool finished_ = false;
    int g_thread_ = 0;  // thread for register and memory access
    std::string in_;    // received bytes not yet parsed
    std::string last_stop_;
};

}  // namespace qsim
