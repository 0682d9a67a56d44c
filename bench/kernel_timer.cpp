// The kernels alone, for builds without Google Benchmark (the Windows programs, run under wine):
// every kernel on every corpus, in chunks of the program's chunk size, as the program feeds
// them. For each: the conversion as bytes (the Linux programs'); the conversion of text that
// ends at its first 0x1A, with LF line breaks (quorvel.exe to a console) and with CR LF ones
// stored by the kernel, which is what quorvel.exe does for a disk file or a pipe. Each figure is
// the median of several passes over the whole corpus, in wall-clock time, which under wine is
// the program's own: the code runs on the CPU as it would on Windows.
//
//   kernel_timer [MIB [REPETITIONS]]     defaults: 64 MiB, 5 repetitions
#include "core/convert.h"
#include "core/kernel_list.h"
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

enum class pass { convert, convert_to_end_of_text, convert_crlf_to_end_of_text };

struct buffers {
    std::vector<unsigned char> output =
        std::vector<unsigned char>(max_crlf_output_length(chunk_size));
};

// One run of `what` over the corpus; returns the bytes produced, so that the work cannot be
// left out.
std::size_t run_once(const kernel& k, pass what, const std::string& corpus, buffers& b)
{
    auto input = reinterpret_cast<const unsigned char*>(corpus.data());
    chunk_state state;
    std::size_t produced = 0;
    for (std::size_t begin = 0; begin < corpus.size(); begin += chunk_size) {
        std::size_t length = std::min(chunk_size, corpus.size() - begin);
        const chunk_converter convert = what == pass::convert ? k.convert
                                        : what == pass::convert_to_end_of_text
                                            ? k.convert_to_end_of_text
                                            : k.convert_crlf_to_end_of_text;
        produced += convert(state, input + begin, length, b.output.data());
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
    std::printf("%-18s %-8s %9s %14s %17s\n", "kernel", "corpus", "convert", "text to 0x1A",
                "text, CR LF, 0x1A");
    for (const auto& [kind, name] : bench::corpus_names) {
        std::string corpus;
        bench::generate_corpus(kind, mib << 20, corpus);
        for (const kernel& k : host::available_kernels()) {
            double convert = median_speed(k, pass::convert, corpus, repetitions, b, check);
            double text =
                median_speed(k, pass::convert_to_end_of_text, corpus, repetitions, b, check);
            double crlf =
                median_speed(k, pass::convert_crlf_to_end_of_text, corpus, repetitions, b, check);
            std::printf("%-18s %-8s %9.2f %14.2f %17.2f\n", k.name, name, convert, text, crlf);
        }
    }
    std::printf("(checksum %zu)\n", check);
    return 0;
}
