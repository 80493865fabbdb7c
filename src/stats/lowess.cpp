#include "stats/lowess.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "base/pool.h"
#include "stats/unfused.h"

namespace tolvar {
namespace native {

namespace {

double fsquare(double x) { return x * x; }
double fcube(double x) { return x * x * x; }
double fmax2(double x, double y) { return (x < y) ? y : x; }

// One point to fit: its index and the ends of its neighbourhood (1-based,
// as in R's walk).
struct fit_point {
  int i;
  int nleft;
  int nright;
};

// R's walk over the sorted x for one robustness step. `fit(k, i, nleft,
// nright)` gives the k-th fitted value (or sets *ok false): in the first walk
// it only records the point. ys is 1-based (ys[1..n]).
template <class Fit>
void walk(const double* x, int n, int ns, double delta, double* ys, Fit&& fit) {
  int nleft = 1;
  int nright = ns;
  int last = 0;
  int i = 1;
  int64_t k = 0;
  for (;;) {
    if (nright < n) {
      const double d1 = x[i] - x[nleft];
      const double d2 = x[nright + 1] - x[i];
      if (d1 > d2) {
        ++nleft;
        ++nright;
        continue;
      }
    }
    fit(k++, i, nleft, nright);
    if (last < i - 1) {
      const double denom = x[i] - x[last];
      for (int j = last + 1; j < i; ++j) {
        const double alpha = (x[j] - x[last]) / denom;
        ys[j] = alpha * ys[i] + (1. - alpha) * ys[last];
      }
    }
    last = i;
    const double cut = x[last] + delta;
    for (i = last + 1; i <= n; ++i) {
      if (x[i] > cut) break;
      if (x[i] == x[last]) {
        ys[i] = ys[last];
        last = i;
      }
    }
    i = std::max(last + 1, i - 1);
    if (last >= n) break;
  }
}

// R's lowest(): the fitted value at xs from the points nleft..n (1-based x,
// y and rw), with the weights in w (w[0] for point nleft). Returns false
// where all weights are zero.
bool lowest(const double* x, const double* y, int n, double xs, double* ys, int nleft,
            int nright, std::vector<double>& w, bool userw, const double* rw) {
  const double range = x[n] - x[1];
  const double h = fmax2(xs - x[nleft], x[nright] - xs);
  const double h9 = .999 * h;
  const double h1 = .001 * h;
  double a = 0.;
  int j = nleft;
  while (j <= n) {
    if ((size_t)(j - nleft) >= w.size()) w.resize(w.size() * 2 + 16);
    double& wj = w[j - nleft];
    wj = 0.;
    const double r = std::fabs(x[j] - xs);
    if (r <= h9) {
      if (r <= h1)
        wj = 1.;
      else
        wj = fcube(1. - fcube(r / h));
      if (userw) wj *= rw[j];
      a += wj;
    } else if (x[j] > xs) {
      break;
    }
    j = j + 1;
  }
  const int nrt = j - 1;
  if (a <= 0.) return false;
  for (j = nleft; j <= nrt; ++j) w[j - nleft] /= a;
  if (h > 0.) {
    a = 0.;
    for (j = nleft; j <= nrt; ++j) a += w[j - nleft] * x[j];
    double b = xs - a;
    double c = 0.;
    for (j = nleft; j <= nrt; ++j) c += w[j - nleft] * fsquare(x[j] - a);
    if (std::sqrt(c) > .001 * range) {
      b /= c;
      for (j = nleft; j <= nrt; ++j) w[j - nleft] *= (b * (x[j] - a) + 1.);
    }
  }
  double s = 0.;
  for (j = nleft; j <= nrt; ++j) s += w[j - nleft] * y[j];
  *ys = s;
  return true;
}

struct step_job {
  const double* x;  // 1-based
  const double* y;  // 1-based
  const double* rw;  // 1-based, read when userw
  int n;
  bool userw;
  const fit_point* points;
  int64_t n_points;
  int64_t per_chunk;
  double* value;
  unsigned char* ok;
  std::vector<double>* scratch;  // one per worker
  bool failed[1024];
};

void fit_chunk(void* ctx, int worker, int64_t chunk) {
  step_job* s = static_cast<step_job*>(ctx);
  const int64_t k0 = chunk * s->per_chunk;
  const int64_t k1 = std::min(s->n_points, k0 + s->per_chunk);
  try {
    for (int64_t k = k0; k < k1; ++k) {
      const fit_point& p = s->points[k];
      s->ok[k] = lowest(s->x, s->y, s->n, s->x[p.i], &s->value[k], p.nleft, p.nright,
                        s->scratch[worker], s->userw, s->rw);
    }
  } catch (const std::bad_alloc&) {
    s->failed[worker] = true;
  }
}

}  // namespace

bool lowess_sorted(const double* x0, const double* y0, int n, double f, int nsteps,
                   double delta, int threads, double* ys0) {
  if (n < 2 || threads < 1) return false;
  if (threads > 1024) threads = 1024;
  try {
    // 1-based views, as R's code indexes them.
    std::vector<double> xb(x0, x0 + n), yb(y0, y0 + n);
    xb.insert(xb.begin(), 0.);
    yb.insert(yb.begin(), 0.);
    const double* x = xb.data();
    const double* y = yb.data();
    std::vector<double> ysb(n + 1, 0.), rwb(n + 1, 0.), res(n), sorted(n);
    double* ys = ysb.data();
    double* rw = rwb.data();

    const int ns = std::max(2, std::min(n, (int)(f * n + 1e-7)));
    std::vector<fit_point> points;
    walk(x, n, ns, delta, ys, [&](int64_t, int i, int nleft, int nright) {
      points.push_back(fit_point{i, nleft, nright});
    });
    const int64_t n_points = (int64_t)points.size();
    std::vector<double> value(n_points);
    std::vector<unsigned char> ok(n_points);
    // A thread for some 100,000 weights of the step at least (a fit weighs
    // the ns points of its neighbourhood; with the default delta a million
    // points take only a hundred or so fits); each thread's weights grow to
    // the neighbourhoods it meets.
    const int64_t weights = n_points * (int64_t)ns;
    if (threads > 1 && weights / threads < 100000) {
      threads = (int)std::max<int64_t>(1, weights / 100000);
    }
    if (threads > n_points) threads = (int)n_points;
    std::vector<std::vector<double>> scratch(threads);

    for (int iter = 1; iter <= nsteps + 1; ++iter) {
      step_job job{};
      job.x = x;
      job.y = y;
      job.rw = rw;
      job.n = n;
      job.userw = iter > 1;
      job.points = points.data();
      job.n_points = n_points;
      const int64_t chunks = std::min<int64_t>(n_points, (int64_t)threads * 16);
      job.per_chunk = (n_points + chunks - 1) / chunks;
      job.value = value.data();
      job.ok = ok.data();
      job.scratch = scratch.data();
      run_chunks(threads, (n_points + job.per_chunk - 1) / job.per_chunk, fit_chunk, &job);
      bool failed = false;
      for (int t = 0; t < threads; ++t) failed = failed || job.failed[t];
      if (failed) return false;

      walk(x, n, ns, delta, ys, [&](int64_t k, int i, int, int) {
        ys[i] = ok[k] ? value[k] : y[i];
      });

      for (int i = 0; i < n; ++i) res[i] = y[i + 1] - ys[i + 1];
      double sc = 0.;
      for (int i = 0; i < n; ++i) sc += std::fabs(res[i]);
      sc /= n;
      if (iter > nsteps) break;
      // 6 * median(|res|): R takes it by partial sorting, which puts the
      // same order statistics in place as any selection does, NaN aside.
      for (int i = 0; i < n; ++i) {
        if (!std::isfinite(res[i])) return false;
        sorted[i] = std::fabs(res[i]);
      }
      const int m1 = n / 2;
      std::nth_element(sorted.begin(), sorted.begin() + m1, sorted.end());
      double cmad;
      if (n % 2 == 0) {
        const double upper = sorted[m1];
        const int m2 = n - m1 - 1;
        std::nth_element(sorted.begin(), sorted.begin() + m2, sorted.end());
        cmad = 3. * (upper + sorted[m2]);
      } else {
        cmad = 6. * sorted[m1];
      }
      if (cmad < 1e-7 * sc) break;
      const double c9 = .999 * cmad;
      const double c1 = .001 * cmad;
      for (int i = 0; i < n; ++i) {
        const double r = std::fabs(res[i]);
        if (r <= c1)
          rw[i + 1] = 1.;
        else if (r <= c9)
          rw[i + 1] = fsquare(1. - fsquare(r / cmad));
        else
          rw[i + 1] = 0.;
      }
    }
    std::copy(ysb.begin() + 1, ysb.end(), ys0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace native
}  // namespace tolvar
