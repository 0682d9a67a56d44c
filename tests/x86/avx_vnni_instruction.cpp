// One AVX-VNNI instruction on purpose, compiled with -mavxvnni: check_disassembly.py's avx-vnni
// check must find it, so that it is known to read the disassembly right.
#include <immintrin.h>

__m256i avx_vnni_dot_product(__m256i sum, __m256i bytes, __m256i weights)
{
    return _mm256_dpbusd_avx_epi32(sum, bytes, weights);
}
