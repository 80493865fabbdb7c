// stats::lowess() of sorted data, its local fits spread over threads.
//
// R's clowess() walks the sorted x once per robustness step: it chooses the
// points it fits (every point, but those within `delta` of the last one
// fitted, which are interpolated), and fits each one by a weighted linear
// regression over its neighbourhood. Which points are fitted, and over which
// neighbourhoods, depends only on x, so the fits of one step are independent
// of each other. Here the walk is made once to list them, the fits of a step
// run on the threads, and the walk is made again to interpolate and copy the
// ties exactly as R does, in R's order. Each fit repeats R's operations in
// R's order, so every number is R's, bit for bit.
//
// No R header: this runs on the library's threads.
#ifndef TOLVAR_STATS_LOWESS_H
#define TOLVAR_STATS_LOWESS_H

namespace tolvar {
namespace native {

// The fitted values of stats::lowess(x, y, f, iter = nsteps, delta)$y for x
// sorted increasingly, all of x and y finite, n >= 2, f finite and > 0,
// nsteps >= 0, delta finite and >= 0, into ys (n values). False, with ys
// unspecified, when the result would not be R's for certain (a residual that
// is no finite number, whose ordering R and this code would take
// differently) or when memory runs out; the caller then asks R.
bool lowess_sorted(const double* x, const double* y, int n, double f, int nsteps,
                   double delta, int threads, double* ys);

}  // namespace native
}  // namespace tolvar

#endif
