#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/host.h"

namespace tolvar {

namespace {

// R CMD check asks packages to use at most two cores when this is set to
// anything but false.
bool limit_cores() {
  const char* v = std::getenv("_R_CHECK_LIMIT_CORES_");
  if (v == nullptr || *v == '\0') return false;
  for (const char* f : {"false", "FALSE", "False", "F"})
    if (std::strcmp(v, f) == 0) return false;
  return true;
}

constexpr int max_threads = 1024;

}  // namespace

int thread_count() {
  SEXP opt = Rf_GetOption1(Rf_install("TOLVAR.threads"));
  int n = 1;
  if ((TYPEOF(opt) == INTSXP || TYPEOF(opt) == REALSXP) && Rf_xlength(opt) == 1) {
    const double v = Rf_asReal(opt);
    if (v >= 1 && v <= max_threads && v == (double)(int)v) n = (int)v;
  }
  if (limit_cores() && n > 2) n = 2;
  return n;
}

}  // namespace tolvar
