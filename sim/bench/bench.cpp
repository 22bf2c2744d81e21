// Emulator speed: runs a compiled workload on the core alone (no devices) for
// an instruction budget and prints the rate.  Not a test: the figure depends
// on the host.
#include "loader.h"
#include "machine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char** argv) {
    using namespace qsim;
    if (argc < 2) {
        std::fprintf(stderr, "usage: qsim_bench WORKLOAD.elf [INSTRUCTIONS]\n");
        return 2;
    }
    try {
        const uint64_t budget = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 1'000'000'000ull;
        BoardConfig cfg;
        MachineOptions opt;
        opt.budget = budget;
        Machine m(cfg, opt);
        const LoadedImage img = load_image_file(m, argv[1]);
        m.cpu(0).enter_kernel_image(img.entry, cfg);
        const auto t0 = std::chrono::steady_clock::now();
        while (!m.ended()) m.run();
        const auto t1 = std::chrono::steady_clock::now();
        const double secs = std::chrono::duration<double>(t1 - t0).count();
        if (m.ending() != Ending::Budget) {
            std::fprintf(stderr, "qsim_bench: the workload ended early (%s)\n", m.ending_detail().c_str());
            m.dump(stderr);
            return 1;
        }
        const double n = static_cast<double>(m.instructions());
        std::printf("qsim bench: %.0f instructions in %.3f s = %.1f million emulated instructions per second\n", n,
                    secs, n / secs / 1e6);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qsim_bench: %s\n", e.what());
        return 1;
    }
}
