/* Writes a coordinate-sorted BAM file of synthetic single-end reads, and
 * optionally a BED file of its primary mapped reads, for the read-counting
 * benchmark. Reads are drawn chromosome by chromosome in increasing position,
 * so no sort is needed.
 *
 *   gen_reads out.bam n_reads seed threads [out.bed | -] [length_scale]
 *
 * The genome is 24 chromosomes of hg19's lengths divided by 7 (442 Mb), or
 * multiplied by length_scale (floor(hg19[i] * length_scale), at least 1, as
 * gen_genome makes them; "-" writes no BED file). Mixed
 * in: duplicates (some flagged), both strands, mapping qualities 0 to 60,
 * insertions, deletions, soft clips, and secondary, supplementary, QC-failed
 * and unmapped records. Distinct reads start at distinct bases. */
#include <htslib/hts.h>
#include <htslib/sam.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gen_common.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: gen_reads out.bam n_reads seed threads [out.bed | -] [length_scale]\n");
    return 2;
  }
  const char* out = argv[1];
  double n_reads = atof(argv[2]);
  state = 88172645463325252ULL ^ (uint64_t)atoll(argv[3]) * 0x9E3779B97F4A7C15ULL;
  int threads = atoi(argv[4]);
  int want_bed = argc > 5 && strcmp(argv[5], "-") != 0;
  double scale = argc > 6 ? atof(argv[6]) : 0;
  if (argc > 6 && !(scale > 0)) return 2;
  FILE* bed = want_bed ? fopen(argv[5], "w") : NULL;
  if (want_bed && !bed) return 1;
  if (bed) setvbuf(bed, NULL, _IOFBF, 1 << 22);

  sam_hdr_t* hdr = sam_hdr_init();
  sam_hdr_add_line(hdr, "HD", "VN", "1.6", "SO", "coordinate", NULL);
  int64_t len[24], total = 0;
  char name[24][8];
  for (int i = 0; i < 24; ++i) {
    len[i] = scale > 0 ? (int64_t)(hg19[i] * scale) : hg19[i] / 7;
    if (len[i] < 1) len[i] = 1;
    total += len[i];
    if (i < 22)
      snprintf(name[i], sizeof name[i], "chr%d", i + 1);
    else
      snprintf(name[i], sizeof name[i], "chr%c", i == 22 ? 'X' : 'Y');
    char lbuf[32];
    snprintf(lbuf, sizeof lbuf, "%lld", (long long)len[i]);
    sam_hdr_add_line(hdr, "SQ", "SN", name[i], "LN", lbuf, NULL);
  }
  samFile* fp = sam_open(out, "wb");
  if (!fp) return 1;
  if (threads > 1) hts_set_threads(fp, threads);
  if (sam_hdr_write(fp, hdr) < 0) return 1;
  bam1_t* b = bam_init1();
  char seq[64], qual[64], qname[32];
  static const char bases[4] = {'A', 'C', 'G', 'T'};
  for (int i = 0; i < 64; ++i) qual[i] = 30;
  uint64_t id = 0;
  /* Copies of a read: the draw of 1 + extra copies averages about 1.15. */
  double mean_gap = (double)total / (n_reads / 1.15);
  for (int c = 0; c < 24; ++c) {
    double pos = 0;
    int64_t last = -1;
    for (;;) {
      pos += -mean_gap * __builtin_log(1.0 - unif());
      int64_t p = (int64_t)pos;
      if (p >= len[c]) break;
      /* Distinct reads never share a start, so duplicates are exact copies and
       * every tool's notion of a duplicate (start and strand, or start, end and
       * strand) picks the same reads. */
      if (p == last) continue;
      last = p;
      int rlen = 36 + (int)(next_rand() % 15);
      uint32_t cigar[5];
      int nc = 0, qlen = 0;
      double r = unif();
      int clip = unif() < 0.05 ? 1 + (int)(next_rand() % 5) : 0;
      if (clip) { cigar[nc++] = bam_cigar_gen(clip, BAM_CSOFT_CLIP); qlen += clip; }
      int m = rlen - clip;
      if (r < 0.08) {
        int a = 5 + (int)(next_rand() % (m - 12));
        int ins = 1 + (int)(next_rand() % 2);
        cigar[nc++] = bam_cigar_gen(a, BAM_CMATCH);
        cigar[nc++] = bam_cigar_gen(ins, BAM_CINS);
        cigar[nc++] = bam_cigar_gen(m - a - ins, BAM_CMATCH);
      } else if (r < 0.15) {
        int a = 5 + (int)(next_rand() % (m - 12));
        cigar[nc++] = bam_cigar_gen(a, BAM_CMATCH);
        cigar[nc++] = bam_cigar_gen(1 + (int)(next_rand() % 3), BAM_CDEL);
        cigar[nc++] = bam_cigar_gen(m - a, BAM_CMATCH);
      } else {
        cigar[nc++] = bam_cigar_gen(m, BAM_CMATCH);
      }
      qlen += m;
      int reverse = unif() < 0.5;
      int copies = 1;
      double dr = unif();
      if (dr < 0.08) copies = 2;
      else if (dr < 0.11) copies = 3 + (int)(next_rand() % 4);
      for (int k = 0; k < copies; ++k) {
        uint16_t flag = reverse ? BAM_FREVERSE : 0;
        if (k > 0 && unif() < 0.5) flag |= BAM_FDUP;
        double f = unif();
        int mapped = 1;
        if (f < 0.02) flag |= BAM_FSECONDARY;
        else if (f < 0.03) flag |= BAM_FSUPPLEMENTARY;
        else if (f < 0.04) flag |= BAM_FQCFAIL;
        else if (f < 0.05) { flag = BAM_FUNMAP; mapped = 0; }
        double q = unif();
        uint8_t mapq = q < 0.1 ? 0 : q < 0.15 ? 1 : q < 0.25 ? (uint8_t)(2 + next_rand() % 8)
                                                             : (uint8_t)(10 + next_rand() % 51);
        for (int i = 0; i < qlen; ++i) seq[i] = bases[next_rand() & 3];
        int ln = snprintf(qname, sizeof qname, "r%llu", (unsigned long long)id++);
        int64_t end = p;
        if (mapped) {
          for (int i = 0; i < nc; ++i)
            if (bam_cigar_type(bam_cigar_op(cigar[i])) & 2) end += bam_cigar_oplen(cigar[i]);
          /* Reads off the chromosome's end are dropped, as aligners would. */
          if (end > len[c]) continue;
        }
        if (bam_set1(b, ln, qname, flag, c, p, mapped ? mapq : 0, mapped ? nc : 0, cigar, -1, -1,
                     0, qlen, seq, qual, 0) < 0)
          return 1;
        if (sam_write1(fp, hdr, b) < 0) return 1;
        if (bed && mapped && !(flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY | BAM_FQCFAIL)))
          fprintf(bed, "%s\t%lld\t%lld\t%s\t%d\t%c\n", name[c], (long long)p, (long long)end,
                  qname, mapq, reverse ? '-' : '+');
      }
    }
  }
  /* Unplaced unmapped reads come last. */
  for (int k = 0; k < 1000; ++k) {
    for (int i = 0; i < 40; ++i) seq[i] = bases[next_rand() & 3];
    int ln = snprintf(qname, sizeof qname, "u%d", k);
    bam_set1(b, ln, qname, BAM_FUNMAP, -1, -1, 0, 0, NULL, -1, -1, 0, 40, seq, qual, 0);
    if (sam_write1(fp, hdr, b) < 0) return 1;
  }
  bam_destroy1(b);
  sam_hdr_destroy(hdr);
  if (sam_close(fp) < 0) return 1;
  if (bed && fclose(bed) != 0) return 1;
  printf("%llu\n", (unsigned long long)id);
  return 0;
}
