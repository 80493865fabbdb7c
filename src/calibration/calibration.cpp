#include "tolvar.h"

TOLVAR_EXPORT void calibration(int* max_key, int* keys, void* unused, int* values,
                               int* entry_count, double* means, int* key_out) {}
