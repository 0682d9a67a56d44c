// Test helper: the smallest program of this build's width. The Windows suites run it through
// wine before anything else, and the i386 Linux suites run it directly; when it does not print
// its line and end with status 0 (no wine32, or a kernel without 32-bit support), the suites of
// this width are skipped instead of failing.
#include <cstdio>

int main()
{
    return std::puts("runs here") < 0 ? 1 : 0;
}
