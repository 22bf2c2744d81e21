// qsim: boots a kernel image on the emulated board.
#include "board.h"
#include "devices/console.h"
#include "devices/script.h"
#include "ending.h"
#include "gdbstub.h"
#include "image_file.h"
#include "loader.h"
#include "machine.h"
#include "options.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <vector>

namespace {

void on_signal(int) { qsim::Machine::host_signal = 1; }

int fail(const std::string& msg) {
    std::fprintf(stderr, "qsim: %s\n", qsim::ending_line(qsim::Ending::Error, 0, msg).c_str());
    return qsim::ending_info(qsim::Ending::Error).exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qsim;
    // A peer that goes away (the reader of a console pipe or a pcap FIFO, a
    // host program on a forwarded port, gdb) is ordinary: a write to it
    // fails with EPIPE, which its back-end handles, instead of ending the
    // process (user-mode networking writes to its host sockets without
    // asking for that itself).
    std::signal(SIGPIPE, SIG_IGN);
    CommandLine cl;
    try {
        cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (cl.help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    try {
        if (!cl.script_path.empty()) {
            std::ifstream in(cl.script_path);
            if (!in) return fail("cannot open the script " + cl.script_path);
            cl.board.script = parse_script(in, cl.board.cpu_hz);
        }
        if (cl.board.dram0_mb > 512)
            std::fprintf(stderr, "qsim: DRAM0 of %u MB: only 512 MB are mapped\n", cl.board.dram0_mb);
        cl.board.interactive = cl.board.uart0_in.empty() && isatty(STDIN_FILENO);
        cl.machine.pace_idle = cl.board.interactive || cl.board.net.pace;

        // Outlives the machine, whose console holds it.
        std::unique_ptr<dev::LineMarks> marks;
        std::unique_ptr<dev::LineWindow> trace_window;
        const char* no_sync = std::getenv("QSIM_NO_SYNC");
        media_sync() = cl.sync_media && !(no_sync && std::strcmp(no_sync, "1") == 0);
        Machine m(cl.board, cl.machine);
        std::optional<GdbStub> stub;
        if (cl.gdb_port >= 0) stub.emplace(m, cl.gdb_port);
        m.attach(make_soc(cl.board, m, m, m));
        // Named once the media are open, so that a refused one is the only
        // line; the board has put a terminal in raw mode by then, so the
        // line brings its own carriage return.  On a terminal, the keys that
        // leave: Ctrl-C goes to the board.
        if (stub)
            std::fprintf(stderr, "qsim: waiting for gdb on port %d (target remote :%d%s)%s", stub->port(), stub->port(),
                         cl.board.interactive ? "; Ctrl-A x quits" : "", cl.board.interactive ? "\r\n" : "\n");
        if (!cl.marks.empty()) {
            marks = std::make_unique<dev::LineMarks>(cl.marks, m, [&m] { return m.instructions(); }, stderr);
            m.soc()->add_console_tap(*marks);
        }
        if (!cl.trace_from.empty() || !cl.trace_to.empty()) {
            m.set_tracing(cl.trace_from.empty());
            trace_window = std::make_unique<dev::LineWindow>(cl.trace_from, cl.trace_to,
                                                             [&m](bool open) { m.set_tracing(open); });
            m.soc()->add_console_tap(*trace_window);
        }
        const LoadedImage img = load_image_file(m, cl.image, cl.raw);
        m.cpu(0).enter_kernel_image(img.entry, cl.board);

        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

        if (stub) {
            stub->serve();
        } else {
            while (!m.ended()) m.run();
        }
        m.soc()->flush();
        m.write_trace_summary();
        return report_ending(m, stderr, cl.stats);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
