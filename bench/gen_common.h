/* What the benchmark generators share: hg19's chromosome lengths (chr1-22,
 * X, Y), so that a genome and the reads on it agree at every scale, and one
 * seeded xorshift generator, so that a seed gives the same files on every
 * machine. */
#ifndef TOLVAR_BENCH_GEN_COMMON_H
#define TOLVAR_BENCH_GEN_COMMON_H
#include <stdint.h>

static const int64_t hg19[24] = {
    249250621, 243199373, 198022430, 191154276, 180915260, 171115067, 159138663, 146364022,
    141213431, 135534747, 135006516, 133851895, 115169878, 107349540, 102531392, 90354753,
    81195210,  78077248,  59128983,  63025520,  48129895,  51304566,  155270560, 59373566};

static uint64_t state;
static inline uint64_t next_rand(void) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}
static inline double unif(void) { return (next_rand() >> 11) * (1.0 / 9007199254740992.0); }

#endif
