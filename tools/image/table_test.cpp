// The symbol table's compression: the incremental pair counts must choose
// the same merges as counting every pair afresh each round, and every name
// must expand back to its text.
#include "table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kimage {
namespace {

// The plain algorithm: recount all pairs before every merge.
Compressed compress_by_recount(const std::vector<std::string>& texts)
{
    Compressed t;
    std::vector<int> of_char(256, -1);
    std::vector<std::vector<int>> seqs;
    for (const std::string& s : texts) {
        std::vector<int> q;
        for (unsigned char c : s) {
            if (of_char[c] < 0) {
                of_char[c] = int(t.tokens.size());
                t.tokens.push_back(std::string(1, char(c)));
            }
            q.push_back(of_char[c]);
        }
        seqs.push_back(q);
    }
    while (t.tokens.size() < 256) {
        std::map<std::pair<int, int>, long> count;
        for (const auto& q : seqs)
            for (size_t i = 1; i < q.size(); i++)
                if (t.tokens[q[i - 1]].size() + t.tokens[q[i]].size() <= 7)
                    count[{q[i - 1], q[i]}]++;
        std::pair<int, int> best;
        long best_count = 1;
        for (const auto& [pair, n] : count)  // in pair order: the lowest pair wins a tie
            if (n > best_count) {
                best = pair;
                best_count = n;
            }
        if (best_count < 2)
            break;
        const int merged = int(t.tokens.size());
        t.tokens.push_back(t.tokens[best.first] + t.tokens[best.second]);
        for (auto& q : seqs) {
            std::vector<int> r;
            for (size_t i = 0; i < q.size(); i++) {
                if (i + 1 < q.size() && q[i] == best.first && q[i + 1] == best.second) {
                    r.push_back(merged);
                    i++;
                } else {
                    r.push_back(q[i]);
                }
            }
            q = r;
        }
    }
    t.tokens.resize(256);
    for (const auto& q : seqs)
        t.names.push_back(std::vector<uint8_t>(q.begin(), q.end()));
    return t;
}

std::vector<std::string> names_like_a_kernel(unsigned seed, size_t n)
{
    static const char* parts[] = {"tcp_", "sock", "_lock", "irq", "_handler", "ext4_", "inode", "__", "a", "aa",
                                  "ab",   "ba",   "::",    "(",   "x",        "ubi_",  "io",    "_",  "0", "9"};
    std::mt19937 rng(seed);
    std::vector<std::string> v;
    for (size_t i = 0; i < n; i++) {
        std::string s(1, "tTW"[rng() % 3]);
        for (unsigned k = 1 + rng() % 9; k--;)
            s += parts[rng() % std::size(parts)];
        v.push_back(s);
    }
    // Runs of one character and of one pair, where counted pairs overlap.
    v.insert(v.end(), {"taaaaaaa", "tabababab", "taaa", std::string(127, 'z'), "t"});
    return v;
}

TEST(KallsymsTable, IncrementalCountsMergeAsRecounting)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const auto texts = names_like_a_kernel(seed, 600 * seed);
        const Compressed got = compress(texts), want = compress_by_recount(texts);
        EXPECT_EQ(got.tokens, want.tokens);
        EXPECT_EQ(got.names, want.names);
    }
}

TEST(KallsymsTable, NamesExpandToTheirTexts)
{
    const auto texts = names_like_a_kernel(7, 2000);
    const Compressed c = compress(texts);
    ASSERT_EQ(c.tokens.size(), 256u);
    ASSERT_EQ(c.names.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        std::string s;
        for (uint8_t tok : c.names[i])
            s += c.tokens[tok];
        EXPECT_EQ(s, texts[i]);
    }
    for (const std::string& tok : c.tokens)
        EXPECT_LE(tok.size(), 7u);
}

// The labels the kernel reads: a marker for every 256th name, one token
// offset per token, and the table's parts in order without gaps.
TEST(KallsymsTable, EncodedLayout)
{
    std::vector<Symbol> syms;
    for (uint32_t i = 0; i < 600; i++)
        syms.push_back({0x80001000 + 16 * i, 1, "tf" + std::to_string(i)});
    const Table t = encode_table(syms);
    EXPECT_EQ(t.offset[Table::kAddresses], 0u);
    EXPECT_EQ(t.offset[Table::kNumSyms], 600u * 4);
    EXPECT_EQ(t.offset[Table::kMarkers], 600u * 4 + 4);
    EXPECT_EQ(t.offset[Table::kTokenIndex], t.offset[Table::kMarkers] + 3 * 4);
    EXPECT_EQ(t.offset[Table::kNames], t.offset[Table::kTokenIndex] + 256 * 2);
    uint32_t addr, count;
    std::memcpy(&addr, t.bytes.data() + 4 * 599, 4);
    std::memcpy(&count, t.bytes.data() + t.offset[Table::kNumSyms], 4);
    EXPECT_EQ(addr, 0x80001000u + 16 * 599);
    EXPECT_EQ(count, 600u);

    const Table empty = encode_table({});
    EXPECT_EQ(empty.offset[Table::kMarkers], 4u);
    EXPECT_EQ(empty.offset[Table::kTokenIndex], 8u);
    EXPECT_EQ(empty.bytes.size(), 8u + 256 * 2 + 256);  // every token empty
}

}  // namespace
}  // namespace kimage
