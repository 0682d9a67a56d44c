// The kernels alone, for builds without Google Benchmark (the Windows programs, run under wine):
// every kernel on every corpus, in chunks of the program's chunk size, as the program feeds
// them. For each: the conversion alone; the conversion that stores CR LF itself, which is what
// quorvel.exe does for a disk file or a pipe; for comparison, the conversion followed by a
// separate CR LF pass, as quorvel.exe did before; and the search for the end of text (0x1A). Each
// figure is the median of several passes over the whole corpus, in wall-clock time, which
// under wine is the program's own: the code runs on the CPU as it would on Windows.
//
//   kernel_timer [MIB [REPETITIONS]]     defaults: 64 MiB, 5 repetitions
#include "core/convert.h"
#include "host/host.h"
#include "corpus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace quorvel;
using clock_type = std::chrono::steady_clock;

enum class pass { convert, convert_crlf, convert_and_expand, find_end };

struct buffers {
    std::vector<unsigned char> output = std::vector<unsigned char>(max_crlf_output_length(chunk_size));
    std::vector<unsigned char> text =
        std::vector<unsigned char>(max_text_length(max_output_length(chunk_size)));
};

// One run of `what` over the corpus; returns the bytes produced (or found), so that the work
// cannot be left out.
std::size_t run_once(const kernel& k, pass what, const std::string& corpus, buffers& b)
{
    auto input = reinterpret_cast<const unsigned char*>(corpus.data());
    chunk_state state;
    std::size_t produced = 0;
    for (std::size_t begin = 0; begin < corpus.size(); begin += chunk_size) {
        std::size_t length = std::min(chunk_size, corpus.size() - begin);
        if (what == pass::find_end) {
            produced += k.find_end_of_text(input + begin, length);
            continue;
        }
        const chunk_converter convert = what == pass::convert_crlf ? k.convert_crlf : k.convert;
        std::size_t converted = convert(state, input + begin, length, b.output.data());
        if (what == pass::convert_and_expand)
            converted = k.expand_line_breaks(b.output.data(), converted, b.text.data());
        produced += converted;
    }
    return produced;
}

// GB/s (10^9 bytes of input per second), the median of `repetitions` runs.
double median_speed(const kernel& k, pass what, const std::string& corpus, int repetitions,
                    buffers& b, std::size_t& check)
{
    std::vector<double> seconds;
    for (int i = 0; i < repetitions; ++i) {
        auto start = clock_type::now();
        check += run_once(k, what, corpus, b);
        seconds.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return static_cast<double>(corpus.size()) / seconds[seconds.size() / 2] / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mib == 0 || repetitions <= 0) {
        std::fputs("usage: kernel_timer [MIB [REPETITIONS]]\n", stderr);
        return 2;
    }
    buffers b;
    std::size_t check = 0;
    std::printf("GB/s (10^9 input bytes per second), median of %d runs over %zu MiB, %zu-byte chunks\n",
                repetitions, mib, chunk_size);
    std::printf("kernel picked (the program runs the first of its list): %s\n",
                host::fastest_kernel().name);
    std::printf("%-18s %-8s %9s %13s %14s %10s\n", "kernel", "corpus", "convert", "convert_crlf",
                "convert, CRLF", "find 0x1A");
    for (const auto& [kind, name] : bench::corpus_names) {
        std::string corpus;
        bench::generate_corpus(kind, mib << 20, corpus);
        for (const kernel& k : host::available_kernels()) {
            double convert = median_speed(k, pass::convert, corpus, repetitions, b, check);
            double crlf = median_speed(k, pass::convert_crlf, corpus, repetitions, b, check);
            double expand = median_speed(k, pass::convert_and_expand, corpus, repetitions, b, check);
            double find = median_speed(k, pass::find_end, corpus, repetitions, b, check);
            std::printf("%-18s %-8s %9.2f %13.2f %14.2f %10.2f\n", k.name, name, convert, crlf, expand,
                        find);
        }
    }
    std::printf("(checksum %zu)\n", check);
    return 0;
}
