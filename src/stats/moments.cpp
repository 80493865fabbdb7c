// mean, var and the Welch t-test, as R computes them.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "stats/internal.h"
#include "stats/rmath.h"
#include "stats/stats.h"
#include "stats/unfused.h"

// The long double sums below are x87 80-bit sums, as R's are on this
// platform.

namespace tolvar {
namespace native {

namespace {

ldouble sum_of(const double* x, int n) {
  ldouble s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i];
  return s;
}

// Whether value v of a sample takes part: t.test and wilcox.test drop NA and
// NaN (`x[!is.na(x)]`), mean and var see every value.
template <bool drop_nan>
inline bool kept(double v) {
  return !drop_nan || !std::isnan(v);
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
  if (count <= 1) return na_real();
  const ldouble m = mean;
  ldouble sum = 0.0;
  for (int k = 0; k < n; ++k)
    if (kept<drop_nan>(x[k])) sum += (x[k] - m) * (x[k] - m);
  return (double)(sum / (count - 1));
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

// The arguments for which pt() is known to raise no warning (rmath.h).
bool t_test_domain(double tstat, double df) {
  const double a = std::fabs(tstat);
  return df >= 1.0 && df <= 1e9 && (a == 0.0 || (a >= 1e-100 && a <= 1e50));
}

}  // namespace

// mean() of n values all equal to one finite value c (0 and -0 count as
// equal), without the sums: each partial sum k c is exact in a long double
// while k is at most 2^11 (c's 53-bit significand times k fits its 64 bits),
// so the sum is n c, the quotient c, every residual 0 and their sum +0. Zeros
// of either sign sum to +0 from R's +0 start. Such windows are common: a
// genome set without coupling factors has 1 in every bin.
bool constant_mean(const double* x, int n, double* out) {
  if (n < 1 || n > 2048) return false;
  const double c = x[0];
  if (!(std::fabs(c) < 1e300)) return false;  // n c stays finite; no NaN
  for (int i = 1; i < n; ++i)
    if (!(x[i] == c)) return false;
  *out = c == 0.0 ? 0.0 : c;
  return true;
}

// R's mean: the long double sum divided by n or, when the sum is no finite
// double (a NaN or an infinity among the values, or finite values summing
// beyond the double range), the long double sum of the values each divided by
// n; then corrected by the mean of the residuals where that is finite. The
// same operations in the same order give the same number, and a NaN result is
// the NaN the processor carries through them, payload and sign included, as
// in R.
bool mean(const double* x, int n, double* out) {
  if (constant_mean(x, n, out)) return true;
  ldouble s = sum_of(x, n);
  if (std::isfinite((double)s)) {
    s /= n;
  } else {
    ldouble t = 0.0;
    for (int i = 0; i < n; ++i) t += x[i] / n;
    s = t;
  }
  if (std::isfinite((double)s)) {
    ldouble t = 0.0;
    for (int i = 0; i < n; ++i) t += (x[i] - s);
    s += t / n;
  }
  *out = (double)s;
  return true;
}

// stats::var: NA as soon as one value is NA or NaN, or for fewer than two.
bool var(const double* x, int n, double* out) {
  const ldouble s = sum_of(x, n);
  if (std::isnan((double)s)) {
    for (int i = 0; i < n; ++i) {
      if (std::isnan(x[i])) {
        *out = na_real();
        return true;
      }
    }
  }
  *out = n <= 1 ? na_real() : var_about<false>(x, n, n, (double)two_pass_mean<false>(x, n, n, s));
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

  return welch_p(mx, vx, nx, my, vy, ny, out);
}

bool moderate(const double* x, int n) {
  for (int i = 0; i < n; ++i)
    if (!(std::fabs(x[i]) < 1e290)) return false;
  return true;
}

double var_given_mean(const double* x, int n, double mean) {
  return var_about<false>(x, n, n, mean);
}

// The operations of mean() for each series, the four chains interleaved in
// plain variables, which the compiler keeps in the x87 registers.
bool means4(const double* const* x, int n, double* out) {
  const double *a = x[0], *b = x[1], *c = x[2], *d = x[3];
  ldouble sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
  for (int i = 0; i < n; ++i) {
    sa += a[i];
    sb += b[i];
    sc += c[i];
    sd += d[i];
  }
  if (!std::isfinite((double)sa) || !std::isfinite((double)sb) || !std::isfinite((double)sc) ||
      !std::isfinite((double)sd))
    return false;
  sa /= n;
  sb /= n;
  sc /= n;
  sd /= n;
  // Only for n = 0, where mean() skips its correction.
  if (!std::isfinite((double)sa) || !std::isfinite((double)sb) || !std::isfinite((double)sc) ||
      !std::isfinite((double)sd))
    return false;
  ldouble ta = 0.0, tb = 0.0, tc = 0.0, td = 0.0;
  for (int i = 0; i < n; ++i) {
    ta += (a[i] - sa);
    tb += (b[i] - sb);
    tc += (c[i] - sc);
    td += (d[i] - sd);
  }
  out[0] = (double)(sa + ta / n);
  out[1] = (double)(sb + tb / n);
  out[2] = (double)(sc + tc / n);
  out[3] = (double)(sd + td / n);
  return true;
}

// The operations of var_about() for each series, interleaved.
void vars4_given_means(const double* const* x, int n, const double* mean, double* out) {
  if (n <= 1) {
    for (int k = 0; k < 4; ++k) out[k] = na_real();
    return;
  }
  const double *a = x[0], *b = x[1], *c = x[2], *d = x[3];
  const ldouble ma = mean[0], mb = mean[1], mc = mean[2], md = mean[3];
  ldouble sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
  for (int k = 0; k < n; ++k) {
    sa += (a[k] - ma) * (a[k] - ma);
    sb += (b[k] - mb) * (b[k] - mb);
    sc += (c[k] - mc) * (c[k] - mc);
    sd += (d[k] - md) * (d[k] - md);
  }
  out[0] = (double)(sa / (n - 1));
  out[1] = (double)(sb / (n - 1));
  out[2] = (double)(sc / (n - 1));
  out[3] = (double)(sd / (n - 1));
}

// The rest of t.test.default once the samples' sizes, means and variances
// are known.
bool welch_p(double mx, double vx, int nx, double my, double vy, int ny, double* out) {
  if (nx < 2 || ny < 2) return false;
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
  if (!std::isfinite(tstat) || !t_test_domain(tstat, df)) return false;
  *out = 2.0 * Rf_pt(-std::fabs(tstat), df, 1, 0);
  return true;
}


}  // namespace native
}  // namespace tolvar
