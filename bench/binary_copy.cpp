// The floor for any Windows filter: standard input copied to standard output in binary mode,
// 128 KiB at a time with the C runtime's _read and _write, nothing looked at. bench/run.sh
// times quorvel.exe against it under wine, both built with the same MinGW-w64.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

constexpr unsigned chunk_size = 128 * 1024;

// Writes all `length` bytes; false when the runtime refuses them.
bool write_all(const char* bytes, int length)
{
    while (length > 0) {
        int count = _write(1, bytes, static_cast<unsigned>(length));
        if (count <= 0) return false;
        bytes += count;
        length -= count;
    }
    return true;
}

char buffer[chunk_size];

}  // namespace

int main()
{
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    for (;;) {
        int got = _read(0, buffer, chunk_size);
        if (got == 0) return 0;
        if (got < 0 || !write_all(buffer, got)) {
            std::perror("binary_copy");
            return 1;
        }
    }
}
