// The few routines of R's maths library that the kernels call, declared here
// so that the kernels carry no R header. They are pure functions of their
// arguments, safe on any thread for the inputs the kernels give them:
//
// - R_pow(x, y): R's `^` for doubles; plain arithmetic and the C library's
//   pow(), no state, no warning.
// - pnorm_both(x, &lower, &upper, 2, 0), which pnorm5(x, 0, 1, ., 0) calls:
//   series over constants; it warns and keeps state for no input. Only finite
//   x is passed.
// - pt(t, df, 1, 0): for finite df >= 1 and finite t goes to pbeta(), whose
//   bratio() keeps no state. It warns in three places:
//     * n <= 0: excluded (df >= 1);
//     * pbeta_raw(), on a bratio() error code other than 11 and 14: codes 1 to
//       7 need a negative or zero shape, an x or y outside [0, 1] or x + y far
//       from 1, none possible for the arguments pt() builds from df >= 1;
//       codes 12 and 13 come from bgrat() when its expansion underflows
//       (log(u) = -Inf), which needs x or y at 0;
//     * bgrat() itself (codes 11 and 14): b z == 0, an underflow of
//       z = -(a + (b - 1) / 2) log x, again only for x or y subnormal or 0,
//       and a failure to converge that its authors have never seen.
//   pt() hands pbeta() t^2 / (df + t^2) or 1 / (1 + t^2 / df). With
//   1e-100 <= |t| <= 1e50 and df <= 1e9 both lie between 1e-210 and 1 - 1e-16,
//   far from underflow, and 1 + t^2 / df stays below the 1e100 at which pt()
//   switches to lbeta(). t = 0 is answered before pbeta() is reached. The
//   kernel passes pt() nothing outside this domain (see t_test_domain()); the
//   rows outside it go to R. A test sweeps the domain through R's own pt()
//   and sees no warning.
//
// pwilcox() and choose() are not used on threads: pwilcox() keeps a global
// table and checks for interrupts; the kernels count with a table of their own
// (wilcox.cpp), and choose() comes precomputed from R's thread.
#ifndef TOLVAR_STATS_RMATH_H
#define TOLVAR_STATS_RMATH_H

extern "C" {
double R_pow(double x, double y);
double Rf_pt(double x, double n, int lower_tail, int log_p);
void Rf_pnorm_both(double x, double* cum, double* ccum, int i_tail, int log_p);
}

#endif
