// The registration table (init.cpp) gives each entry point's argument count
// by hand behind a cast to DL_FUNC, and native callers of calculate link to its
// name alone: a changed signature would still compile and link, and then read
// garbage. Pin each one down at compile time.
#include "tolvar.h"

#include <type_traits>

namespace {

template <typename... Args>
using dot_call = SEXP (*)(Args...);

template <int N, typename... Args>
struct sexps : sexps<N - 1, SEXP, Args...> {};
template <typename... Args>
struct sexps<0, Args...> {
  using type = dot_call<Args...>;
};

static_assert(std::is_same<decltype(&profile), sexps<14>::type>::value, "profile takes 14 R objects");
static_assert(std::is_same<decltype(&roiprofile), sexps<15>::type>::value,
              "roiprofile takes 15 R objects");
static_assert(std::is_same<decltype(&annotate), sexps<2>::type>::value, "annotate takes 2 R objects");
static_assert(std::is_same<decltype(&coupling), sexps<7>::type>::value, "coupling takes 7 R objects");
static_assert(std::is_same<decltype(&calculate),
                           SEXP (*)(SEXP, SEXP, SEXP, int, SEXP, SEXP, int, int, SEXP, SEXP, SEXP,
                                    SEXP, SEXP, SEXP, SEXP, SEXP)>::value,
              "calculate takes 13 R objects and 3 integers");
static_assert(std::is_same<decltype(&calibration),
                           void (*)(int*, int*, void*, int*, int*, double*, int*)>::value,
              "calibration takes the 7 arrays of .C");

}  // namespace
