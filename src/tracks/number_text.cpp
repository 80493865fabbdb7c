#include "tracks/number_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tolvar {
namespace tracks {

namespace {

// R's print settings as write.table() runs with them: 15 digits, and
// rtracklayer's scipen of 100.
constexpr int digits = 15;
constexpr int scipen = 100;
// Powers of ten R scales by from its table (R's KP_MAX); beyond, powl.
constexpr int kp_max = 27;
// floor(log10(DBL_MIN)): below it R scales in two steps to stay normal.
constexpr int dec_min_exponent = -308;

// tbl[i] = 10^(i-1), as R's table: its first entry is 1e-1. The entries are
// double constants, as R writes them, so those above 1e22 are not exact
// powers of ten; with exact ones some values would gain or lose a digit
// against R's text.
const long double tbl[kp_max + 2] = {
    1e-1, 1e00, 1e01, 1e02, 1e03, 1e04, 1e05, 1e06, 1e07, 1e08, 1e09, 1e10,
    1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27};

struct decimal_shape {
  bool neg;
  int kpower;  // exponent of ten of the leading digit
  int nsig;    // significant digits needed, at most `digits`
  bool roundingwidens;
};

// R's scientific() (format.c) for one finite value, step by step in the same
// long double arithmetic, so that the digits kept are the ones R keeps.
decimal_shape shape_of(double x) {
  decimal_shape s{false, 0, 1, false};
  if (x == 0.0) return s;
  double r = x;
  if (x < 0.0) {
    s.neg = true;
    r = -x;
  }
  int kp = int(std::floor(std::log10(r))) - digits + 1;
  long double r_prec = r;
  if (std::abs(kp) <= kp_max) {
    if (kp > 0) {
      r_prec /= tbl[kp + 1];
    } else if (kp < 0) {
      r_prec *= tbl[-kp + 1];
    }
  } else if (kp <= dec_min_exponent) {
    r_prec = ((long double)r * 1e+303) / powl(10, kp + 303);
  } else {
    r_prec /= powl(10, (long double)kp);
  }
  if (r_prec < tbl[digits]) {
    r_prec *= 10.0;
    kp--;
  }
  double alpha = (double)nearbyintl(r_prec);
  s.nsig = digits;
  for (int j = 1; j <= digits; j++) {
    alpha /= 10.0;
    if (alpha == std::floor(alpha)) {
      s.nsig--;
    } else {
      break;
    }
  }
  if (s.nsig == 0) {
    s.nsig = 1;
    kp += 1;
  }
  s.kpower = kp + digits - 1;
  // Fixed notation may round less than scientific: 9999.7 to 15 digits stays
  // 9999.7 in fixed notation although it becomes 1e+04 in scientific.
  int rgt = digits - s.kpower;
  rgt = rgt < 0 ? 0 : rgt > kp_max ? kp_max : rgt;
  double fuzz = 0.5 / (double)tbl[1 + rgt];
  s.roundingwidens = s.kpower > 0 && s.kpower <= kp_max && r < tbl[s.kpower + 1] - fuzz;
  return s;
}

}  // namespace

size_t format_score(double x, char* out) {
  if (std::isinf(x)) {
    const char* t = x > 0 ? "Inf" : "-Inf";
    std::memcpy(out, t, std::strlen(t));
    return std::strlen(t);
  }
  // R drops the sign of a negative zero.
  if (x == 0.0) x = 0.0;
  decimal_shape s = shape_of(x);
  int neg = s.neg ? 1 : 0;
  int left = s.kpower + 1;
  if (s.roundingwidens) left--;
  int sleft = neg + (left <= 0 ? 1 : left);
  int rgt = s.nsig - left;
  if (left < 0) sleft = 1 + neg;
  if (rgt < 0) rgt = 0;
  int width_fixed = sleft + rgt + (rgt != 0);
  int e = (s.kpower >= 100 || s.kpower <= -99) ? 2 : 1;
  int d = s.nsig - 1;
  int width_sci = neg + (d > 0) + d + 4 + e;
  int n;
  if (width_fixed <= width_sci + scipen) {
    n = std::snprintf(out, number_text_max, "%*.*f", width_fixed, rgt, x);
  } else if (d) {
    n = std::snprintf(out, number_text_max, "%#*.*e", width_sci, d, x);
  } else {
    n = std::snprintf(out, number_text_max, "%*.*e", width_sci, d, x);
  }
  return n < 0 ? 0 : size_t(n) < number_text_max ? size_t(n) : number_text_max - 1;
}

size_t format_whole(int64_t x, char* out) {
  char tmp[24];
  size_t n = 0;
  bool neg = x < 0;
  uint64_t u = neg ? uint64_t(0) - uint64_t(x) : uint64_t(x);
  do {
    tmp[n++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  size_t k = 0;
  if (neg) out[k++] = '-';
  while (n) out[k++] = tmp[--n];
  return k;
}

}  // namespace tracks
}  // namespace tolvar
