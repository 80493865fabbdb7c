// The two-sample Wilcoxon rank sum test, as wilcox.test.default computes it.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "stats/internal.h"
#include "stats/rmath.h"
#include "stats/stats.h"
#include "stats/unfused.h"

namespace tolvar {
namespace native {

namespace {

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
//
// Every rank is a whole or half number and R's long double sum of them is
// exact (below 2^50 for the sizes taken here), so twice the sum is kept as an
// integer. So is the tie term sum(t^3 - t) while every group has at most
// 2^17 values: each term is then a double exactly and the whole sum below
// 2^53; larger samples take R's long double sum of the rounded terms.
struct pooled_ranks {
  int n_x = 0, n_y = 0;
  int pos = 0;  // sorted positions filled so far, counted from 0
  int64_t twice_rank_sum_x = 0;
  bool exact_ties = true;
  int64_t ties_whole = 0;
  ldouble ties_term = 0.0;  // sum of t^3 - t over groups, in table(r)'s order
  bool ties = false;

  explicit pooled_ranks(int64_t pooled = 0) : exact_ties(pooled <= (1 << 17)) {}

  void add_group(int cx, int cy) {
    const int t = cx + cy;
    // The group fills sorted positions pos .. pos + t - 1; its rank is half
    // their sum plus one each.
    twice_rank_sum_x += (int64_t)cx * (int64_t)(pos + (pos + t - 1) + 2);
    if (t > 1) {
      ties = true;
      if (exact_ties) {
        ties_whole += (int64_t)t * t * t - t;
      } else {
        ties_term += cube(t) - (double)t;  // groups of one add 0
      }
    }
    pos += t;
    n_x += cx;
    n_y += cy;
  }
  double rank_sum_x() const { return (double)twice_rank_sum_x / 2.0; }
  // As R's sum() rounds its long double total.
  double tie_sum() const {
    if (exact_ties) return (double)ties_whole;
    return ties_term > DBL_MAX ? pos_inf : (double)ties_term;
  }
};

// Groups of two sorted samples free of NaN.
void merge_groups(const double* xs, int nx, const double* ys, int ny, pooled_ranks* out) {
  // Summed in a local object, which the compiler keeps in registers: long
  // doubles stored and loaded again through memory cost a stall each.
  pooled_ranks local = *out;
  pooled_ranks* r = &local;
  int i = 0, j = 0;
  while (i < nx || j < ny) {
    const double v = (j == ny || (i < nx && xs[i] <= ys[j])) ? xs[i] : ys[j];
    int cx = 0, cy = 0;
    while (i < nx && xs[i] == v) ++cx, ++i;
    while (j < ny && ys[j] == v) ++cy, ++j;
    r->add_group(cx, cy);
  }
  *out = local;
}

// Read counts are whole numbers over a short range: their groups come from a
// tally, without sorting. False when the values are of another kind.
constexpr int tally_range = 1024;

// Whether the values other than NA and NaN are all whole numbers; widens
// [lo, hi] to hold them and counts them. Without branches on the values: a
// NaN takes no part in a comparison, so min and max pass it by.
bool whole_numbers(const double* v, int n, double* lo_out, double* hi_out, int* present) {
  double lo = *lo_out, hi = *hi_out;
  int count = 0;
  bool whole = true;
  for (int i = 0; i < n; ++i) {
    const double a = v[i];
    const bool nan = a != a;
    // Within this range a whole number survives the round trip through an
    // integer, and nothing else does; beyond it the values are sorted. What
    // lies outside (a NaN too) is converted as 0.
    const bool in_range = std::fabs(a) < 4e15;
    const double c = in_range ? a : 0.0;
    whole &= nan | (in_range & ((double)(int64_t)c == c));
    lo = a < lo ? a : lo;
    hi = a > hi ? a : hi;
    count += !nan;
  }
  *lo_out = lo;
  *hi_out = hi;
  *present += count;
  return whole;
}

// Adds one to the slot of each value of the sample that is not NA or NaN.
void tally(const double* v, int n, double lo, bool any_nan, int* t) {
  if (!any_nan) {
    for (int i = 0; i < n; ++i) ++t[(int)(v[i] - lo)];
    return;
  }
  for (int i = 0; i < n; ++i)
    if (!std::isnan(v[i])) ++t[(int)(v[i] - lo)];
}

bool tally_groups(const double* x, int nx_all, const double* y, int ny_all, pooled_ranks* r) {
  double lo = pos_inf, hi = neg_inf;
  int present = 0;
  if (!whole_numbers(x, nx_all, &lo, &hi, &present)) return false;
  const int present_x = present;
  if (!whole_numbers(y, ny_all, &lo, &hi, &present)) return false;
  if (present == 0) return true;
  // Whole numbers this close are exact differences apart (Sterbenz), so each
  // distinct value has a slot of its own; a wide range is cheaper sorted.
  if (!(hi - lo < tally_range) || hi - lo > 4.0 * present + 64) return false;
  const int span = (int)(hi - lo) + 1;
  const bool any_nan = present != nx_all + ny_all;
  int tx[tally_range], ty[tally_range];
  std::fill(tx, tx + span, 0);
  std::fill(ty, ty + span, 0);
  tally(x, nx_all, lo, any_nan, tx);
  tally(y, ny_all, lo, any_nan, ty);
  if (r->exact_ties) {
    // The groups in whole numbers, without a branch per slot: an empty slot
    // adds nothing to any sum, and a group of one nothing to the tie term.
    // Only these fields change: the long double one is not copied about.
    int64_t twice_rank_sum_x = r->twice_rank_sum_x, ties_whole = r->ties_whole;
    int64_t pos = r->pos;
    int64_t largest = 0;
    for (int k = 0; k < span; ++k) {
      const int64_t cx = tx[k], t = cx + ty[k];
      twice_rank_sum_x += cx * (2 * pos + t + 1);
      ties_whole += t * t * t - t;
      largest = t > largest ? t : largest;
      pos += t;
    }
    r->twice_rank_sum_x = twice_rank_sum_x;
    r->ties_whole = ties_whole;
    r->ties = r->ties || largest > 1;
    r->pos = (int)pos;
    r->n_x += present_x;
    r->n_y += present - present_x;
  } else {
    pooled_ranks local = *r;
    for (int k = 0; k < span; ++k)
      if (tx[k] + ty[k] > 0) local.add_group(tx[k], ty[k]);
    *r = local;
  }
  return true;
}

// Above this many pooled values rank sums could stop being exact doubles.
constexpr int max_pooled = 1 << 24;

// The number of ways the statistic takes the value k with samples of m and n
// values: R's cwilcox(), the same recursion and the same short cut, so every
// count is the same double (counts beyond 2^53 are rounded sums, and each is
// the sum of the same two rounded counts). The memo only saves time: a count
// does not depend on which were computed before.
double cwilcox(wilcox_table* t, int k, int m, int n) {
  const int u = m * n;
  if (k < 0 || k > u) return 0;
  const int c = u / 2;
  if (k > c) k = u - k;
  int i, j;
  if (m < n) {
    i = m;
    j = n;
  } else {
    i = n;
    j = m;
  }
  if (j == 0) return k == 0;
  // With k below j, no more than k of the larger sample can precede any value
  // of the smaller one: the count is that of a larger sample of k values.
  if (j > 0 && k < j) return cwilcox(t, k, i, k);
  double* w = t->counts + t->offset[i * (t->max_n + 1) + j];
  if (w[k] < 0) w[k] = cwilcox(t, k - j, i - 1, j) + cwilcox(t, k, i, j - 1);
  return w[k];
}

// R's pwilcox(q, m, n, lower_tail, log_p = FALSE) for 1 <= m, n <= max_n.
double pwilcox_counted(wilcox_table* t, double q, int mm, int nn, bool lower_tail) {
  const double m = mm, n = nn;
  q = std::floor(q + 1e-7);
  if (q < 0.0) return lower_tail ? 0.0 : 1.0;
  if (q >= m * n) return lower_tail ? 1.0 : 0.0;
  const double c = t->binomial[mm * (t->max_n + 1) + nn];
  double p = 0;
  if (q <= (m * n / 2)) {
    for (int i = 0; i <= q; i++) p += cwilcox(t, i, mm, nn) / c;
  } else {
    q = m * n - q;
    for (int i = 0; i < q; i++) p += cwilcox(t, i, mm, nn) / c;
    lower_tail = !lower_tail;
  }
  return lower_tail ? p : (0.5 - p + 0.5);
}

// The exact two-sided p-value, min(2 p, 1), as wilcox.test.default takes it
// from pwilcox.
double exact_p(wilcox_table* t, double statistic, int nx, int ny) {
  const double n_x = nx, n_y = ny;
  const double p = statistic > (n_x * n_y / 2) ? pwilcox_counted(t, statistic - 1, nx, ny, false)
                                               : pwilcox_counted(t, statistic, nx, ny, true);
  const double p2 = 2 * p;
  return 1 < p2 ? 1 : p2;
}

// Sizes below 50 and a whole-number statistic up to n_x n_y make the key.
double kept_exact_p(scratch* s, double statistic, int nx, int ny) {
  exact_p_values* kept = s->kept;
  if (kept == nullptr) return exact_p(s->table, statistic, nx, ny);
  const int key = (nx * 50 + ny) * 2501 + (int)statistic;
  uint32_t slot = ((uint32_t)key * 2654435761u) >> 20;  // 12 bits: 4096 slots
  for (int probe = 0; probe < 8; ++probe, slot = (slot + 1) % exact_p_values::slots) {
    if (kept->key[slot] == key) return kept->p[slot];
    if (kept->key[slot] == -1) {
      kept->key[slot] = key;
      kept->p[slot] = exact_p(s->table, statistic, nx, ny);
      return kept->p[slot];
    }
  }
  return exact_p(s->table, statistic, nx, ny);
}

constexpr uint64_t free_z = 0x7ff8000000000000ULL;  // a NaN

// 2 min(pnorm(z), pnorm(z, lower.tail = FALSE)), as wilcox.test.default takes
// them, for a finite z: pnorm5() hands its (z - 0) / 1 = z to pnorm_both(),
// which computes either tail by the same expressions whether one or both are
// asked for.
double normal_p(double z) {
  double lower, upper;
  Rf_pnorm_both(z, &lower, &upper, 2, 0);
  return 2 * (upper < lower ? upper : lower);
}

double kept_normal_p(scratch* s, double z) {
  normal_p_values* kept = s->kept_normal;
  if (kept == nullptr) return normal_p(z);
  uint64_t bits;
  std::memcpy(&bits, &z, sizeof bits);
  uint32_t slot = (uint32_t)((bits * 0x9e3779b97f4a7c15ULL) >> 51);  // 13 bits: 8192 slots
  for (int probe = 0; probe < 8; ++probe, slot = (slot + 1) % normal_p_values::slots) {
    if (kept->z[slot] == bits) return kept->p[slot];
    if (kept->z[slot] == free_z) {
      kept->z[slot] = bits;
      kept->p[slot] = normal_p(z);
      return kept->p[slot];
    }
  }
  return normal_p(z);
}

}  // namespace

void clear(normal_p_values* kept) {
  std::fill(kept->z, kept->z + normal_p_values::slots, free_z);
}

int64_t wilcox_table_counts(int max_n) {
  int64_t total = 0;
  for (int i = 1; i <= max_n; ++i)
    for (int j = i; j <= max_n; ++j) total += (int64_t)(i * j / 2) + 1;
  return total;
}

void init_wilcox_table(wilcox_table* t, int max_n, const double* binomial, int64_t* offset,
                       double* counts) {
  t->max_n = max_n;
  t->binomial = binomial;
  t->offset = offset;
  t->counts = counts;
  int64_t at = 0;
  const int side = max_n + 1;
  std::fill(offset, offset + (int64_t)side * side, (int64_t)-1);
  for (int i = 1; i <= max_n; ++i) {
    for (int j = i; j <= max_n; ++j) {
      offset[i * side + j] = at;
      at += (int64_t)(i * j / 2) + 1;
    }
  }
  std::fill(counts, counts + at, -1.0);
}

void clear(exact_p_values* kept) { std::fill(kept->key, kept->key + exact_p_values::slots, -1); }

// wilcox.test.default with y, two-sided, mu = 0, correct = TRUE: with
// exact = NULL the exact distribution below 50 values a sample without ties,
// else (and always with exact = FALSE) the normal approximation with the ties
// and continuity corrections.
bool wilcox_test_p(const double* x, int nx_all, const double* y, int ny_all, wilcox_mode mode,
                   scratch* s, double* out, bool* ties_warning) {
  *ties_warning = false;
  if ((int64_t)nx_all + ny_all > max_pooled) return false;
  // `x - mu` with mu = 0 changes no value's rank.
  const int64_t pooled = (int64_t)nx_all + ny_all;
  pooled_ranks r(pooled);
  if (!tally_groups(x, nx_all, y, ny_all, &r)) {
    if (pooled > s->pooled_cap) return false;
    r = pooled_ranks(pooled);
    double* xs = s->pooled;
    const int nx = copy_present(x, nx_all, xs);
    double* ys = s->pooled + nx;
    const int ny = copy_present(y, ny_all, ys);
    std::sort(xs, xs + nx);
    std::sort(ys, ys + ny);
    merge_groups(xs, nx, ys, ny, &r);
  }
  if (r.n_x < 1 || r.n_y < 1) return false;  // R's "not enough observations"

  const double n_x = r.n_x, n_y = r.n_y;
  const double statistic = r.rank_sum_x() - n_x * (n_x + 1) / 2;
  const bool exact = mode == wilcox_mode::automatic && n_x < 50 && n_y < 50;
  if (exact && !r.ties) {
    if (s->table == nullptr || r.n_x > s->table->max_n || r.n_y > s->table->max_n) return false;
    // Without ties every rank is whole, and so is the statistic.
    *out = kept_exact_p(s, statistic, r.n_x, r.n_y);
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
  *out = kept_normal_p(s, z);
  *ties_warning = exact && r.ties;
  return true;
}

}  // namespace native
}  // namespace tolvar
