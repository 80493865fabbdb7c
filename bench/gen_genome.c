/* Writes a plain FASTA file of a random genome of hg19's 24 chromosomes, for
 * benchmarks that need a genome as large as a human one (3.1 Gb at scale 1):
 *
 *   gen_genome out.fa seed [length_scale]
 *
 * Chromosome i has floor(hg19[i] * length_scale) bases (at least 1), the
 * lengths gen_reads gives its BAM header for the same scale. The sequence
 * follows bench_motif.R's recipe, so that the CG sites are as few as in a
 * human genome (about 1 in 80 bases rather than 1 in 16): a human-like base
 * composition whose CG steps are mostly mutated away (to TG or CA), CpG
 * islands of 500-2000 bases every ~100 kb, about half of it soft-masked in
 * runs of 300-6000 bases, and N at both ends, at a centromere and in scattered
 * gaps. Written from C: the same in R takes minutes for 3.1 Gb. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gen_common.h"

static inline int64_t below(int64_t n) { return n > 0 ? (int64_t)(next_rand() % (uint64_t)n) : 0; }

/* A base drawn with the probabilities of A and T `at` each, C and G the rest. */
static inline char draw_base(double at) {
  double u = unif();
  return u < at ? 'A' : u < 0.5 ? 'C' : u < 1.0 - at ? 'G' : 'T';
}

static void make_chromosome(char* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) x[i] = draw_base(0.295);
  for (int64_t i = 0; i + 1 < n; ++i) {
    if (x[i] == 'C' && x[i + 1] == 'G' && unif() < 0.8) {
      if (unif() < 0.5) x[i] = 'T';
      else x[i + 1] = 'A';
    }
  }
  int64_t islands = n / 100000 > 1 ? n / 100000 : 1;
  for (int64_t k = 0; k < islands; ++k) {
    int64_t at = below(n - 2000 > 1 ? n - 2000 : 1), w = 500 + below(1501);
    for (int64_t i = at; i < at + w && i < n; ++i) x[i] = draw_base(0.15);
  }
  /* Masked runs first, gaps last: N is never lower case. */
  int64_t runs = n / 6000 > 1 ? n / 6000 : 1;
  for (int64_t k = 0; k < runs; ++k) {
    int64_t at = below(n - 6000 > 1 ? n - 6000 : 1), w = 300 + below(5701);
    for (int64_t i = at; i < at + w && i < n; ++i) x[i] |= 0x20;
  }
  int64_t edge = n / 20 < 10000 ? n / 20 : 10000;
  memset(x, 'N', (size_t)edge);
  memset(x + n - edge, 'N', (size_t)edge);
  int64_t cen = n / 3, cen_end = cen + n / 50 < n ? cen + n / 50 : n - 1;
  memset(x + cen, 'N', (size_t)(cen_end - cen + 1));
  int64_t gaps = n / 5000000 > 1 ? n / 5000000 : 1;
  for (int64_t k = 0; k < gaps; ++k) {
    int64_t at = below(n), w = 100 + below(49901);
    if (at + w > n) w = n - at;
    memset(x + at, 'N', (size_t)w);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: gen_genome out.fa seed [length_scale]\n");
    return 2;
  }
  double scale = argc > 3 ? atof(argv[3]) : 1.0;
  if (!(scale > 0)) return 2;
  state = 88172645463325252ULL ^ (uint64_t)atoll(argv[2]) * 0x9E3779B97F4A7C15ULL;
  FILE* out = fopen(argv[1], "wb");
  if (!out) return 1;
  setvbuf(out, NULL, _IOFBF, 1 << 22);
  char* x = malloc((size_t)hg19[0] + 1);
  char* line = malloc(4 << 20);
  if (!x || !line) return 1;
  for (int c = 0; c < 24; ++c) {
    int64_t n = (int64_t)(hg19[c] * scale);
    if (n < 1) n = 1;
    make_chromosome(x, n);
    if (c < 22) fprintf(out, ">chr%d generated\n", c + 1);
    else fprintf(out, ">chr%c generated\n", c == 22 ? 'X' : 'Y');
    /* Lines of 60 bases, gathered 4 MB at a time. */
    int64_t i = 0;
    while (i < n) {
      size_t used = 0;
      while (i < n && used + 61 <= (size_t)(4 << 20)) {
        int64_t w = n - i < 60 ? n - i : 60;
        memcpy(line + used, x + i, (size_t)w);
        used += (size_t)w;
        line[used++] = '\n';
        i += w;
      }
      if (fwrite(line, 1, used, out) != used) return 1;
    }
  }
  free(x);
  free(line);
  return fclose(out) == 0 ? 0 : 1;
}
