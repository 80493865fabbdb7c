// Included last by each kernel that repeats R's arithmetic: no product may be
// fused with an addition, since R evaluates `a * b + c` as two rounded
// operations. The pragmas keep it so whatever flags the package is built with
// (-march=native makes GCC fuse by default); they hold for the rest of the
// file that includes this one.
#ifndef TOLVAR_STATS_UNFUSED_H
#define TOLVAR_STATS_UNFUSED_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
