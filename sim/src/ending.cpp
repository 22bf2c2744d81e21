/*
 * Turns the way a run ended into stderr text and a process exit code. The reporting function takes
 * the ending, status and detail from the machine, prints any dump and statistics first, and
 * finishes with the ending line. A kernel panic is also searched for init's wait status, which
 * affects both that line and the exit code.
 */
#include "ending.h"

#include "machine.h"

#include <cstdlib>

namespace qsim {

// The fallback relies on Error staying the second row of kEndings.
const EndingInfo& ending_info(Ending e) {
    for (const EndingInfo& i : kEndings)
        if (i.ending == e) return i;
    return kEndings[1];  // Running never ends a process; treat it as an error
}

std::string init_failure(const std::string& panic_line) {
    // The kernel's words when init ends, with init's wait status.
    static const std::string kMarker = "Attempted to kill init! exitcode=0x";
    const size_t at = panic_line.find(kMarker);
    if (at == std::string::npos) return "";
    // The hex digits are a wait status: the low seven bits hold the signal, the next byte the exit
    // status. So 0x00000100 means exit status 1 and 0x00000009 means signal 9.
    const unsigned long status = std::strtoul(panic_line.c_str() + at + kMarker.size(), nullptr, 16);
    if (status & 0x7f) return "init was killed by signal " + std::to_string(status & 0x7f);
    if (status >> 8 & 0xff) return "init exited with status " + std::to_string(status >> 8 & 0xff);
    return "";
}

std::string ending_line(Ending e, int status, const std::string& detail) {
    const EndingInfo& info = ending_info(e);
    char buf[64];
    switch (e) {
    case Ending::FirmwareExit: return std::string(info.text) + " " + std::to_string(status);
    case Ending::Fault:
        // For a fault the status carries an address, cast back to unsigned for printing.
        std::snprintf(buf, sizeof buf, "fault at 0x%08x", static_cast<uint32_t>(status));
        return detail.empty() ? std::string(buf) : std::string(buf) + " (" + detail + ")";
    case Ending::Error: return detail.empty() ? std::string(info.text) : std::string(info.text) + " (" + detail + ")";
    case Ending::Panic: {
        const std::string failed = init_failure(detail);
        return failed.empty() ? std::string(info.text) : std::string(info.text) + " (" + failed + ")";
    }
    default: return info.text;
    }
}

int report_ending(const Machine& m, std::FILE* err, bool stats) {
    // A machine that has not ended is reported as an error.
    const Ending e = m.ended() ? m.ending() : Ending::Error;
    if (e == Ending::Fault || e == Ending::Budget) m.dump(err);
    if (stats) {
        const double secs = static_cast<double>(m.global_cycle()) / static_cast<double>(m.hz());
        std::fprintf(err, "qsim: %llu cycles (%.6f s emulated), %llu instructions\n",
                     static_cast<unsigned long long>(m.global_cycle()), secs,
                     static_cast<unsigned long long>(m.instructions()));
    }
    // Details that do not belong on the ending line itself come just before it.
    if (!m.ending_detail().empty() && e != Ending::Fault && e != Ending::Error)
        std::fprintf(err, "qsim: (%s)\n", m.ending_detail().c_str());
    std::fprintf(err, "qsim: %s\n", ending_line(e, m.ending_status(), m.ending_detail()).c_str());
    std::fflush(err);
    // Uses the same test as the ending line, so the text and the exit code agree.
    if (e == Ending::Panic && !init_failure(m.ending_detail()).empty()) return kInitFailedExitCode;
    return ending_info(e).exit_code;
}

}  // namespace qsim
