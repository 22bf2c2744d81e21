// The image's symbol table, for naming addresses in dumps and traces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qsim {

class Symbols {
public:
    void add(uint32_t addr, uint32_t size, std::string name);
    void finish();  // sorts; call after the last add
    // Has fill add the symbols (and finish) when they are first asked for:
    // most runs never name an address, and reading and sorting a kernel's
    // tens of thousands of symbols would cost every start milliseconds.
    void add_later(std::function<void(Symbols&)> fill) { later_ = std::move(fill); }
    bool empty() const {
        ready();
        return syms_.empty();
    }
    // "name+0x1c", or "" when no symbol covers the address.
    std::string describe(uint32_t addr) const;
    // The symbol that covers an address: its start, size (0 for a label) and
    // name; false when none does.
    bool lookup(uint32_t addr, uint32_t& start, uint32_t& size, std::string& name) const;
    // Address of a symbol by name; false when absent.
    bool find(const std::string& name, uint32_t& addr) const;

private:
    struct Sym {
        uint32_t addr, size;
        std::string name;
    };
    const Sym* covering(uint32_t addr) const;
    void ready() const;

    std::vector<Sym> syms_;
    mutable std::function<void(Symbols&)> later_;
};

}  // namespace qsim
