// One aligned move of a 32-byte vector register to the stack, there on purpose: the check of
// the Windows program's disassembly must find it in this object. It is compiled only, never
// linked into anything or run.
void store_vector_aligned_on_purpose() { __asm__ volatile("vmovdqa %%ymm0, (%%rsp)" ::: "memory"); }
