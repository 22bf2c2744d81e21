/*
 * Turns a --probe argument into a Probe and prints one line when that probe is hit. The text
 * splits at the first colon into an address and a comma-separated item list, and each item becomes
 * a register, an optional memory offset and an optional required value. Malformed text throws
 * std::invalid_argument, so logging works from already parsed items.
 */
#include "probe.h"

#include "cpu.h"
#include "disasm.h"
#include "machine.h"

#include <stdexcept>

namespace qsim {

namespace {

uint32_t parse_number(const std::string& s, const std::string& arg) {
    if (s.empty()) throw std::invalid_argument("--probe " + arg + ": a number is missing");
    size_t used = 0;
    unsigned long long v = 0;
    try {
        // Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8 and "10" is 10.
        v = std::stoull(s, &used, 0);
    } catch (const std::exception&) {
        // The string is not empty here, so zero forces the length mismatch below and gives
        // conversion failures the same message as trailing junk.
        used = 0;
    }
    if (used != s.size() || v > 0xFFFFFFFFull)
        throw std::invalid_argument("--probe " + arg + ": \"" + s + "\" is not a 32-bit number");
    return static_cast<uint32_t>(v);
}

int parse_register(const std::string& s, const std::string& arg) {
    for (int r = 0; r < 32; ++r)
        if (s == kRegNames[r]) return r;
    if (s == "s8") return 30;
    if (s.size() >= 2 && s[0] == 'r' && s.find_first_not_of("0123456789", 1) == std::string::npos) {
        const int r = std::stoi(s.substr(1));
        if (r < 32) return r;
    }
    throw std::invalid_argument("--probe " + arg + ": \"" + s + "\" is not a register");
}

ProbeItem parse_item(const std::string& text, const std::string& arg) {
    ProbeItem it;
    std::string body = text;
    if (const size_t eq = text.find('='); eq != std::string::npos) {
        it.filter = true;
        it.value = parse_number(text.substr(eq + 1), arg);
        body = text.substr(0, eq);
    }
    it.name = body;
    const size_t sign = body.find_first_of("+-");
    if (sign == std::string::npos) {
        it.reg = parse_register(body, arg);
        return it;
    }
    it.reg = parse_register(body.substr(0, sign), arg);
    it.deref = true;
    const uint32_t off = parse_number(body.substr(sign + 1), arg);
    // Negation is done unsigned and wraps: "sp-8" gives 0xfffffff8, stored as -8, and adding it
    // back modulo 2^32 subtracts 8.
    it.offset = static_cast<int32_t>(body[sign] == '-' ? 0u - off : off);
    return it;
}

}  // namespace

Probe parse_probe(const std::string& arg) {
    Probe p;
    const size_t colon = arg.find(':');
    p.pc = parse_number(arg.substr(0, colon), arg);
    if (p.pc & 3u) throw std::invalid_argument("--probe " + arg + ": the address is not word-aligned");
    if (colon == std::string::npos) return p;
    const std::string rest = arg.substr(colon + 1);
    size_t at = 0;
    // The <= lets a trailing comma, or nothing after the colon, reach parse_item as an empty item
    // instead of being dropped.
    while (at <= rest.size()) {
        const size_t comma = rest.find(',', at);
        const std::string item = rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        p.items.push_back(parse_item(item, arg));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return p;
}

void log_probe_hit(std::FILE* out, const Cpu& c, const Probe& p) {
    // Values are gathered before printing so that a failed filter leaves no partial line.
    std::vector<std::pair<bool, uint32_t>> values;
    values.reserve(p.items.size());
    for (const ProbeItem& it : p.items) {
        uint32_t v = c.r[it.reg];
        bool ok = true;
        if (it.deref) ok = c.debug_peek(v + static_cast<uint32_t>(it.offset), v);
        // Filters combine as AND, and an unreadable address fails its filter; without one it
        // prints as "?".
        if (it.filter && (!ok || v != it.value)) return;
        values.emplace_back(ok, v);
    }
    std::fprintf(out, "%12llu t%d %08x", static_cast<unsigned long long>(c.cycle), c.id, p.pc);
    for (size_t i = 0; i < p.items.size(); ++i) {
        if (values[i].first)
            std::fprintf(out, " %s=%x", p.items[i].name.c_str(), values[i].second);
        else
            std::fprintf(out, " %s=?", p.items[i].name.c_str());
    }
    std::fputc('\n', out);
}

}  // namespace qsim
