// generate_corpus DIRECTORY [MIB]: writes natural.txt, worst.txt and best.txt of MIB mebibytes
// each (256 by default) into DIRECTORY, replacing what is there.
#include "corpus.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// Generates each corpus kind in turn into one reused string and writes it as NAME.txt in
// DIRECTORY, printing each file's size; it exits with 2 on bad usage and with 1 when a file cannot
// be opened, fully written or closed.
int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s DIRECTORY [MIB]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    // MIB shifted left by 20 gives bytes, so 3 gives 3145728.
    const std::size_t size = (argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 256) << 20;
    std::filesystem::create_directories(directory);
    std::string corpus;
    for (const auto& [kind, name] : quorvel::bench::corpus_names) {
        const std::filesystem::path file = directory / (std::string(name) + ".txt");
        quorvel::bench::generate_corpus(kind, size, corpus);
        std::FILE* out = std::fopen(file.c_str(), "wb");
        bool written = out && std::fwrite(corpus.data(), 1, corpus.size(), out) == corpus.size();
        // The file is closed even after a short write, and a failed close also counts as failure,
        // since buffered bytes may only be written there.
        if (out && std::fclose(out) != 0) written = false;
        if (!written) {
            std::perror(file.c_str());
            return 1;
        }
        std::printf("wrote %s (%zu bytes)\n", file.c_str(), corpus.size());
    }
    return 0;
}
