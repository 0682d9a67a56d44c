// The conversion kernels alone, in bytes per second: every kernel on every corpus, fed in
// chunks of the program's own chunk size into one output buffer, as the program does.
// QUORVEL_BENCH_MIB sets the corpus size (256 MiB by default). Bytes per second are counted
// against CPU time, which other programs on a busy machine disturb less than wall time.
#include "core/convert.h"
#include "core/kernel_list.h"
#include "host/host.h"
#include "corpus.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace quorvel;

void convert_corpus(benchmark::State& state, const kernel& k, const std::string& corpus)
{
    std::vector<unsigned char> output(max_output_length(chunk_size));
    auto input = reinterpret_cast<const unsigned char*>(corpus.data());
    std::size_t produced = 0;
    for (auto _ : state) {
        chunk_state chunk;
        produced = 0;
        for (std::size_t begin = 0; begin < corpus.size(); begin += chunk_size) {
            std::size_t length = std::min(chunk_size, corpus.size() - begin);
            produced += k.convert(chunk, input + begin, length, output.data());
            benchmark::DoNotOptimize(output.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
    state.counters["out/in"] = static_cast<double>(produced) / static_cast<double>(corpus.size());
}

}  // namespace

int main(int argc, char** argv)
{
    const char* mib = std::getenv("QUORVEL_BENCH_MIB");
    const std::size_t size = (mib ? std::strtoull(mib, nullptr, 10) : 256) << 20;
    static std::vector<std::string> corpora;
    corpora.reserve(std::size(bench::corpus_names));
    for (const auto& [kind, name] : bench::corpus_names) {
        bench::generate_corpus(kind, size, corpora.emplace_back());
        for (const kernel& k : host::available_kernels()) {
            const std::string& corpus = corpora.back();
            auto run = [&k, &corpus](benchmark::State& state) { convert_corpus(state, k, corpus); };
            benchmark::RegisterBenchmark((std::string(name) + "/" + k.name).c_str(), run)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::AddCustomContext("corpus size", std::to_string(size) + " bytes");
    benchmark::AddCustomContext("chunk size", std::to_string(chunk_size) + " bytes");
    // The program runs the first kernel of the same list on this CPU.
    benchmark::AddCustomContext("kernel picked", host::fastest_kernel().name);
#if defined(__clang__)
    benchmark::AddCustomContext("compiler", "clang " __clang_version__);
#elif defined(__GNUC__)
    benchmark::AddCustomContext("compiler", "g++ " __VERSION__);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
