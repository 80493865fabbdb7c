#include "host/native_stats.h"

#include <R_ext/Arith.h>
#include <Rmath.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

// The long double sums below are x87 80-bit sums, as R's are on this
// platform. No product may be fused with an addition: R evaluates `a * b + c`
// as two rounded operations. The pragmas keep it so whatever flags the package
// is built with (-march=native makes GCC fuse by default).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace tolvar {
namespace native {

namespace {

using ldouble = long double;

// Whether value v of a sample takes part: t.test and wilcox.test drop NA and
// NaN (`x[!is.na(x)]`), mean and var see every value.
template <bool drop_nan>
inline bool kept(double v) {
  return !drop_nan || !std::isnan(v);
}

bool all_finite(const double* x, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(x[i])) return false;
  return true;
}

ldouble sum_of(const double* x, int n) {
  ldouble s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i];
  return s;
}

// The mean that R's internal mean and the covariance routine both take, given
// the long double sum `s` of the `count` kept values: the sum divided, then
// corrected by the mean of the residuals, all in long double.
template <bool drop_nan>
ldouble two_pass_mean(const double* x, int n, int count, ldouble s) {
  s /= count;
  if (std::isfinite((double)s)) {
    ldouble t = 0.0;
    for (int i = 0; i < n; ++i)
      if (kept<drop_nan>(x[i])) t += (x[i] - s);
    s += t / count;
  }
  return s;
}

// stats::var of the kept values, none of them NaN, given their mean rounded
// to double: the long double sum of squared deviations over count - 1.
template <bool drop_nan>
double var_about(const double* x, int n, int count, double mean) {
  if (count <= 1) return NA_REAL;
  const ldouble m = mean;
  ldouble sum = 0.0;
  for (int k = 0; k < n; ++k)
    if (kept<drop_nan>(x[k])) sum += (x[k] - m) * (x[k] - m);
  return (double)(sum / (count - 1));
}

// R's long double sum propagates NaN the x87 way: of two NaN operands the one
// with the larger significand survives, so R's NA (payload 1954) wins over
// the payload-free NaN of arithmetic. NaNs with other payloads could only come
// from outside R; their outcome is left to R.
enum class nan_kind { na, plain, other };

nan_kind kind_of_nan(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint64_t payload = bits & 0x0007ffffffffffffULL;  // without sign and quiet bit
  if (payload == 0) return nan_kind::plain;
  return payload == 1954 ? nan_kind::na : nan_kind::other;
}

// The count and long double sum of the values that are not NA or NaN, in
// order; false when one of them is infinite.
bool finite_sum(const double* x, int n, int* count, ldouble* sum) {
  int c = 0;
  ldouble s = 0.0;
  for (int i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    if (std::isinf(x[i])) return false;
    s += x[i];
    ++c;
  }
  *count = c;
  *sum = s;
  return true;
}

// Copies the values that are not NA or NaN; returns how many.
int copy_present(const double* x, int n, double* to) {
  int c = 0;
  for (int i = 0; i < n; ++i)
    if (!std::isnan(x[i])) to[c++] = x[i];
  return c;
}

// t^3 as R's `^` gives it through R_pow. Up to 2^17 the cube is a double
// exactly, and pow(), whose error stays below one unit in the last place,
// returns such a result exactly: the product is the same number.
inline double cube(int t) { return t <= (1 << 17) ? (double)t * t * t : R_pow((double)t, 3.0); }

// What rank() with ties "average" gives the pooled sample c(x, y), built from
// its groups of equal values in increasing order: the sum of the ranks of x
// and the tie term of the normal approximation. Equal means what R's
// comparison ties: 0 and -0, equal infinities.
struct pooled_ranks {
  int n_x = 0, n_y = 0;
  int pos = 0;  // sorted positions filled so far, counted from 0
  ldouble rank_sum_x = 0.0;
  ldouble ties_term = 0.0;  // sum of t^3 - t over groups, in table(r)'s order
  bool ties = false;

  void add_group(int cx, int cy) {
    const int t = cx + cy;
    // The group fills sorted positions pos .. pos + t - 1.
    const double rank = (double)(pos + (pos + t - 1) + 2) / 2.0;
    rank_sum_x += (ldouble)cx * rank;
    if (t > 1) {
      ties = true;
      ties_term += cube(t) - (double)t;  // groups of one add 0
    }
    pos += t;
    n_x += cx;
    n_y += cy;
  }
  // As R's sum() rounds its long double total.
  double tie_sum() const { return ties_term > DBL_MAX ? R_PosInf : (double)ties_term; }
};

// Groups of two sorted samples free of NaN.
void merge_groups(const double* xs, int nx, const double* ys, int ny, pooled_ranks* r) {
  int i = 0, j = 0;
  while (i < nx || j < ny) {
    const double v = (j == ny || (i < nx && xs[i] <= ys[j])) ? xs[i] : ys[j];
    int cx = 0, cy = 0;
    while (i < nx && xs[i] == v) ++cx, ++i;
    while (j < ny && ys[j] == v) ++cy, ++j;
    r->add_group(cx, cy);
  }
}

// Read counts are whole numbers over a short range: their groups come from a
// tally, without sorting. False when the values are of another kind.
constexpr int tally_range = 1024;

// Whether the values other than NA and NaN are all whole numbers; widens
// [lo, hi] to hold them and counts them.
bool whole_numbers(const double* v, int n, double* lo, double* hi, int* present) {
  for (int i = 0; i < n; ++i) {
    if (std::isnan(v[i])) continue;
    if (!std::isfinite(v[i]) || v[i] != std::floor(v[i])) return false;
    *lo = std::min(*lo, v[i]);
    *hi = std::max(*hi, v[i]);
    ++*present;
  }
  return true;
}

bool tally_groups(const double* x, int nx_all, const double* y, int ny_all, pooled_ranks* r) {
  double lo = R_PosInf, hi = R_NegInf;
  int present = 0;
  if (!whole_numbers(x, nx_all, &lo, &hi, &present) ||
      !whole_numbers(y, ny_all, &lo, &hi, &present))
    return false;
  if (present == 0) return true;
  // Whole numbers this close are exact differences apart (Sterbenz), so each
  // distinct value has a slot of its own; a wide range is cheaper sorted.
  if (!(hi - lo < tally_range) || hi - lo > 4.0 * present + 64) return false;
  const int span = (int)(hi - lo) + 1;
  int tx[tally_range], ty[tally_range];
  std::fill(tx, tx + span, 0);
  std::fill(ty, ty + span, 0);
  for (int i = 0; i < nx_all; ++i)
    if (!std::isnan(x[i])) ++tx[(int)(x[i] - lo)];
  for (int i = 0; i < ny_all; ++i)
    if (!std::isnan(y[i])) ++ty[(int)(y[i] - lo)];
  for (int k = 0; k < span; ++k)
    if (tx[k] + ty[k] > 0) r->add_group(tx[k], ty[k]);
  return true;
}

// Above this many pooled values rank sums could stop being exact doubles.
constexpr int max_pooled = 1 << 24;

}  // namespace

// R's mean, which NaN reaches only through the sum. A sum of finite values
// beyond the double range R 4.2 rescales in a way of its own: left to R.
bool mean(const double* x, int n, double* out) {
  const ldouble s = sum_of(x, n);
  if (std::isnan((double)s)) {
    bool any_nan = false, any_na = false;
    for (int i = 0; i < n; ++i) {
      if (!std::isnan(x[i])) continue;
      const nan_kind k = kind_of_nan(x[i]);
      if (k == nan_kind::other) return false;
      any_nan = true;
      any_na = any_na || k == nan_kind::na;
    }
    if (any_nan) {
      *out = any_na ? NA_REAL : R_NaN;
      return true;
    }
  } else if (!std::isfinite((double)s) && all_finite(x, n)) {
    return false;
  }
  *out = (double)two_pass_mean<false>(x, n, n, s);
  return true;
}

// stats::var: NA as soon as one value is NA or NaN, or for fewer than two.
bool var(const double* x, int n, double* out) {
  const ldouble s = sum_of(x, n);
  if (std::isnan((double)s)) {
    for (int i = 0; i < n; ++i) {
      if (std::isnan(x[i])) {
        *out = NA_REAL;
        return true;
      }
    }
  }
  *out = n <= 1 ? NA_REAL : var_about<false>(x, n, n, (double)two_pass_mean<false>(x, n, n, s));
  return true;
}

// t.test.default with y, two-sided, mu = 0, var.equal = FALSE. Infinite
// values make R compare NaN and fail; too few values and "data are
// essentially constant" are R's errors: all of them go to the closure.
// mean() and var() of a sample start from the same sum and the same two-pass
// mean, so both come from one pass each over the values.
bool t_test_p(const double* x, int nx_all, const double* y, int ny_all, double* out) {
  int nx, ny;
  ldouble sx, sy;
  if (!finite_sum(x, nx_all, &nx, &sx) || !finite_sum(y, ny_all, &ny, &sy)) return false;
  if (nx < 2 || ny < 2) return false;
  if (!std::isfinite((double)sx) || !std::isfinite((double)sy)) return false;
  const double mx = (double)two_pass_mean<true>(x, nx_all, nx, sx);
  const double my = (double)two_pass_mean<true>(y, ny_all, ny, sy);
  const double vx = var_about<true>(x, nx_all, nx, mx);
  const double vy = var_about<true>(y, ny_all, ny, my);

  const double dnx = nx, dny = ny;
  const double stderrx = std::sqrt(vx / dnx);
  const double stderry = std::sqrt(vy / dny);
  const double stderr_ = std::sqrt(stderrx * stderrx + stderry * stderry);
  const double df =
      R_pow(stderr_, 4.0) / (R_pow(stderrx, 4.0) / (dnx - 1.0) + R_pow(stderry, 4.0) / (dny - 1.0));
  const double bound = 10.0 * DBL_EPSILON * std::max(std::fabs(mx), std::fabs(my));
  if (!(stderr_ >= bound)) return false;
  // Welch's df is at least 1 but for rounding; below 1, qt() for the
  // confidence interval iterates and may warn.
  if (!std::isfinite(df) || !(df >= 1.0)) return false;
  const double tstat = (mx - my - 0.0) / stderr_;
  if (!std::isfinite(tstat)) return false;
  *out = 2.0 * pt(-std::fabs(tstat), df, 1, 0);
  return true;
}

void clear(exact_p_values* kept) { std::fill(kept->key, kept->key + exact_p_values::slots, -1); }

namespace {

// The exact two-sided p-value, min(2 p, 1), as wilcox.test.default takes it
// from pwilcox.
double exact_p(double statistic, double n_x, double n_y) {
  const double p = statistic > (n_x * n_y / 2) ? pwilcox(statistic - 1, n_x, n_y, 0, 0)
                                               : pwilcox(statistic, n_x, n_y, 1, 0);
  const double p2 = 2 * p;
  return 1 < p2 ? 1 : p2;
}

// Sizes below 50 and a whole-number statistic up to n_x n_y make the key.
double kept_exact_p(exact_p_values* kept, double statistic, int nx, int ny) {
  if (kept == nullptr) return exact_p(statistic, nx, ny);
  const int key = (nx * 50 + ny) * 2501 + (int)statistic;
  uint32_t slot = ((uint32_t)key * 2654435761u) >> 20;  // 12 bits: 4096 slots
  for (int probe = 0; probe < 8; ++probe, slot = (slot + 1) % exact_p_values::slots) {
    if (kept->key[slot] == key) return kept->p[slot];
    if (kept->key[slot] == -1) {
      kept->key[slot] = key;
      kept->p[slot] = exact_p(statistic, nx, ny);
      return kept->p[slot];
    }
  }
  return exact_p(statistic, nx, ny);
}

}  // namespace

// wilcox.test.default with y, two-sided, mu = 0, exact = NULL, correct = TRUE:
// the exact distribution below 50 values a sample without ties, else the
// normal approximation with the ties and continuity corrections.
bool wilcox_test_p(const double* x, int nx_all, const double* y, int ny_all, double* scratch,
                   exact_p_values* kept, double* out, bool* ties_warning) {
  *ties_warning = false;
  if ((int64_t)nx_all + ny_all > max_pooled) return false;
  // `x - mu` with mu = 0 changes no value's rank.
  pooled_ranks r;
  if (!tally_groups(x, nx_all, y, ny_all, &r)) {
    r = pooled_ranks();
    double* xs = scratch;
    const int nx = copy_present(x, nx_all, xs);
    double* ys = scratch + nx;
    const int ny = copy_present(y, ny_all, ys);
    std::sort(xs, xs + nx);
    std::sort(ys, ys + ny);
    merge_groups(xs, nx, ys, ny, &r);
  }
  if (r.n_x < 1 || r.n_y < 1) return false;  // R's "not enough observations"

  const double n_x = r.n_x, n_y = r.n_y;
  const double statistic = (double)r.rank_sum_x - n_x * (n_x + 1) / 2;
  const bool exact = n_x < 50 && n_y < 50;
  if (exact && !r.ties) {
    // Without ties every rank is whole, and so is the statistic.
    *out = kept_exact_p(kept, statistic, r.n_x, r.n_y);
    return true;
  }
  double z = statistic - n_x * n_y / 2;
  const double sigma = std::sqrt((n_x * n_y / 12) *
                                 ((n_x + n_y + 1) - r.tie_sum() / ((n_x + n_y) * (n_x + n_y - 1))));
  const double correction = (z > 0 ? 1.0 : (z < 0 ? -1.0 : 0.0)) * 0.5;
  z = (z - correction) / sigma;
  // All values tied (sigma 0) or a negative variance: NaN or infinite z, which
  // R carries through with warnings of its own.
  if (!std::isfinite(z)) return false;
  const double lower = pnorm5(z, 0.0, 1.0, 1, 0);
  const double upper = pnorm5(z, 0.0, 1.0, 0, 0);
  *out = 2 * (upper < lower ? upper : lower);
  *ties_warning = exact && r.ties;
  return true;
}

void release_wilcox_counts() { wilcox_free(); }

}  // namespace native
}  // namespace tolvar
