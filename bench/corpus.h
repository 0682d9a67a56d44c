// Deterministic benchmark corpora: the same bytes on every machine and every run.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::bench {

enum class corpus_kind {
    natural,  // text-like: skewed vocabulary, lines of about 70 bytes, some tabs, runs, NULs
    worst,    // one-byte words, each followed by one separator
    best,     // one word with no separator at all
};

// The three kinds with their names ("natural", "worst", "best"), for loops and file names.
struct corpus_name {
    corpus_kind kind;
    const char* name;
};
inline constexpr corpus_name corpus_names[] = {
    {corpus_kind::natural, "natural"},
    {corpus_kind::worst, "worst"},
    {corpus_kind::best, "best"},
};

// Fills `out` with exactly `size` bytes of the corpus; the same kind and size give the same
// bytes, and a shorter corpus is a prefix of a longer one.
void generate_corpus(corpus_kind kind, std::size_t size, std::string& out);

}  // namespace quorvel::bench
