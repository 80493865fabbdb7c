/* Baselines for bench_annotation.R, compiled by it with R CMD SHLIB. Each is
 * the plain algorithm that the package's routine replaces, kept as literal as
 * possible so that the benchmark measures what the index and the single pass
 * buy. Not part of the package. */
#include <R.h>
#include <Rinternals.h>
#include <stdlib.h>

static int trunc_int(double x) { return (int)x; }

/* Every region against every feature, hits collected in growing lists, one
 * progress line per region. Inputs are the benchmark's own finite tables. */
SEXP allpairs_annotate(SEXP features, SEXP regions) {
  const double *f = REAL(features), *r = REAL(regions);
  const int nf = Rf_nrows(features), nr = Rf_nrows(regions);
  int cap = 1024, h = 0;
  int *c0 = malloc(cap * sizeof(int)), *c1 = malloc(cap * sizeof(int));
  int *c2 = malloc(cap * sizeof(int)), *c3 = malloc(cap * sizeof(int));
  for (int i = 0; i < nr; ++i) {
    Rprintf("analysed: %i/%i\r", i, nr);
    const double rs = r[i + nr], re = r[i + 2 * nr];
    for (int j = 0; j < nf; ++j) {
      const double fs = f[j + nf], fe = f[j + 2 * nf];
      if ((rs < fs && fs < re) || (fs < rs && re < fe) || (rs < fe && fe < re)) {
        if (h == cap) {
          cap *= 2;
          c0 = realloc(c0, cap * sizeof(int));
          c1 = realloc(c1, cap * sizeof(int));
          c2 = realloc(c2, cap * sizeof(int));
          c3 = realloc(c3, cap * sizeof(int));
        }
        c0[h] = trunc_int(r[i]);
        c1[h] = trunc_int(rs);
        c2[h] = trunc_int(re);
        c3[h] = trunc_int(f[j + 3 * nf]);
        ++h;
      }
    }
  }
  Rprintf("analysed: %i/%i found: %i\n", nr, nr, h);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, h, 4));
  double *o = REAL(out);
  for (int k = 0; k < h; ++k) {
    o[k] = c0[k];
    o[k + h] = c1[k];
    o[k + 2 * (R_xlen_t)h] = c2[k];
    o[k + 3 * (R_xlen_t)h] = c3[k];
  }
  free(c0); free(c1); free(c2); free(c3);
  UNPROTECT(1);
  return out;
}

/* The per-key rescan: all entries for every key 0 .. M, 32-bit sums. */
void rescan_calibration(int *max_key, int *keys, void *unused, int *values, int *entry_count,
                        double *means, int *key_out) {
  for (int k = 0; k <= *max_key; ++k) {
    const int n = *entry_count;
    int count = 0, s = 0, ks = 0;
    for (int t = 0; t < n; ++t) {
      if (keys[t] == k) {
        ++count;
        s += values[t];
        ks += k;
      }
    }
    if (n >= 1 && count >= 1) {
      means[k] = (double)s / count;
      key_out[k] = ks / count;
    } else {
      means[k] = *max_key + 5.0;
      key_out[k] = *max_key + 5;
    }
  }
}

/* n progress lines, one Rprintf each: the console cost of printing one line
 * per region. */
SEXP progress_lines(SEXP n_lines) {
  const int n = Rf_asInteger(n_lines);
  for (int i = 0; i < n; ++i) Rprintf("analysed: %i/%i\r", i, n);
  return R_NilValue;
}
