// Orders of values as numpy computes them, for the figures of deeptools that
// depend on the order its sort leaves tied values in.
#ifndef TOLVAR_QC_ORDER_H
#define TOLVAR_QC_ORDER_H

#include <cstdint>

namespace tolvar {
namespace qc {

// The permutation numpy's argsort(kind = "quicksort") gives for `n` doubles:
// idx[0..n) of indices from 0, the values ascending and NaN last. numpy's
// quicksort is an introsort (median of three, insertion sort of at most 16
// values, heapsort past twice the depth of a balanced tree), which does not
// keep tied values in their order: deeptools' CHANCE statistics read the
// input library in the order its sort leaves the tied bins of the ChIP.
void numpy_argsort(const double* v, int64_t* idx, int64_t n);

}  // namespace qc
}  // namespace tolvar

#endif
