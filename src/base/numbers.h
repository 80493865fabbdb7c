// Number conversions shared by the jobs. No R header: plain doubles in, plain
// integers out.
#ifndef TOLVAR_BASE_NUMBERS_H
#define TOLVAR_BASE_NUMBERS_H

namespace tolvar {

// Truncation toward zero of a double that fits a 32-bit signed integer; false
// for NA, NaN, infinities and values outside that range, where a plain cast
// would be undefined.
inline bool truncate_to_int(double x, int* out) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return false;
  *out = (int)x;
  return true;
}

}  // namespace tolvar

#endif
