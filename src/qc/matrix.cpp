// The signal matrix's kernel: regions in chunks on the pool, each thread with
// its own readers of the bigWig files, each region's row written by the
// thread that computed it.
#include "qc/matrix.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "base/pool.h"
#include "stats/unfused.h"

namespace tolvar {
namespace qc {

namespace {

// Signal around regions is reduced to a column-major matrix with one row per region. fill_matrix
// hands chunks of regions to the pool; for each region and source, run_chunk gets per-base values
// from region_values, reduces them with bin_values and summarise, reverses the row if asked and
// stores it. Readers and value buffers belong to a worker and error strings to a chunk, so threads
// share just the read-only job and the stop flag. A failure or a poll that asks to stop raises
// that flag, and chunks starting later return at once.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// One pass gathers the sum, extremes and count of the values that are not NaN; the first of them
// seeds lo and hi. A bin without any value gives NaN for every summary, the sum included.
double summarise(double* v, int64_t n, bin_summary how) {
  double sum = 0;
  int64_t count = 0;
  double lo = 0, hi = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double x = v[i];
    if (std::isnan(x)) continue;
    if (count == 0 || x < lo) lo = x;
    if (count == 0 || x > hi) hi = x;
    sum += x;
    ++count;
  }
  if (count == 0) return nan_value;
  switch (how) {
    case bin_summary::mean:
      return sum * 1. / double(count);
    case bin_summary::sum:
      return sum;
    case bin_summary::min:
      return lo;
    case bin_summary::max:
      return hi;
    case bin_summary::std: {
      const double mean = sum / double(count);
      double ss = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (!std::isnan(v[i])) ss += (v[i] - mean) * (v[i] - mean);
      }
      // Divides by the count, not the count less one: 1, NaN, 3 gives a mean of 2 and a deviation
      // of 1.
      return std::sqrt(ss / double(count));
    }
    case bin_summary::median: {
      // NaN has no place in an ordering, so it is moved behind the values before nth_element
      // compares them.
      double* end = std::partition(v, v + n, [](double x) { return !std::isnan(x); });
      const int64_t m = end - v;
      std::nth_element(v, v + m / 2, end);
      const double upper = v[m / 2];
      if (m % 2) return upper;
      // After nth_element nothing before m / 2 exceeds upper, so the largest there is the other
      // middle value. For 4, 1, 3, 2 upper is 3, lower is 2 and the median 2.5.
      const double lower = *std::max_element(v, v + m / 2);
      return (lower + upper) / 2;
    }
  }
  return nan_value;
}

// State one worker keeps between chunks: readers opened on first use, and a buffer refilled for
// each region and source.
struct worker_state {
  std::vector<std::unique_ptr<bw_reader>> readers;  // per source
  std::vector<double> values;
};

struct fill_context {
  const matrix_job& job;
  int64_t chunk;
  std::vector<worker_state> workers;
  std::atomic<bool> stop{false};
  std::vector<std::string> errors;  // per chunk
  explicit fill_context(const matrix_job& j) : job(j) {}
};

// The region's per-base values of one source over its zones, in the zones'
// order: NaN off the chromosome and where the source has no value.
bool region_values(const matrix_job& job, const matrix_source& src, worker_state& w, size_t s,
                   int64_t r, std::vector<double>& values, std::string& error) {
  int64_t total = 0;
  for (int z = 0; z < n_zones; ++z) {
    total += job.zone_end[r * n_zones + z] - job.zone_start[r * n_zones + z];
  }
  values.assign(size_t(total), nan_value);
  const int chrom = src.chrom[r];
  if (chrom >= 0) {
    const int64_t length = src.lengths[chrom];
    int64_t at = 0;
    for (int z = 0; z < n_zones; ++z) {
      const int64_t zs = job.zone_start[r * n_zones + z], ze = job.zone_end[r * n_zones + z];
      const int64_t a = std::max<int64_t>(zs, 0), b = std::min(ze, length);
      if (a < b) {
        // Shifts past the clipped bases, which stay NaN. A zone [-50, 150) is read from base 0
        // into offset 50 of its part.
        double* out = values.data() + at + (a - zs);
        if (src.bigwig) {
          if (!w.readers[s]) w.readers[s].reset(new bw_reader(*src.bigwig));
          if (!w.readers[s]->values(uint32_t(chrom), a, b, out, error)) return false;
        } else {
          const double* bins = src.bins + src.first_bin[chrom];
          // Integer division finds the bin: with bin_size 50, base 120 takes the value of the
          // chromosome's bin 2.
          for (int64_t x = a; x < b; ++x) out[x - a] = bins[x / src.bin_size];
        }
      }
      // Advances by the full width, even for a clipped or unread zone, so later zones keep the
      // offsets bin_values expects.
      at += ze - zs;
    }
  }
  // Runs for an absent chromosome too, whose bases then all become 0.
  if (job.missing_as_zero) {
    for (double& v : values) {
      if (std::isnan(v)) v = 0;
    }
  }
  return true;
}

void run_chunk(void* ctx, int worker, int64_t c) {
  fill_context& f = *static_cast<fill_context*>(ctx);
  if (f.stop.load()) return;
  const matrix_job& job = f.job;
  worker_state& w = f.workers[size_t(worker)];
  std::string& error = f.errors[size_t(c)];
  const int64_t first = c * f.chunk, last = std::min(job.n_regions, first + f.chunk);
  const size_t n_src = job.sources.size();
  std::vector<double> row(size_t(job.n_cols));
  try {
    if (w.readers.size() != n_src) w.readers.resize(n_src);
    for (int64_t r = first; r < last; ++r) {
      for (size_t s = 0; s < n_src; ++s) {
        // A skipped region's zones are not read, and its uniform row needs no reversal.
        if (job.skip[r]) {
          std::fill(row.begin(), row.end(), job.missing_as_zero ? 0.0 : nan_value);
        } else {
          if (!region_values(job, job.sources[s], w, s, r, w.values, error)) {
            // Only a bigWig read makes region_values return false, so bigwig is not null here.
            error = job.sources[s].bigwig->path + ": " + error;
            f.stop.store(true);
            return;
          }
          int64_t widths[n_zones];
          for (int z = 0; z < n_zones; ++z) {
            widths[z] = job.zone_end[r * n_zones + z] - job.zone_start[r * n_zones + z];
          }
          // Writes one value per bin into row, so the region's zone_bins must add up to n_cols.
          // The median may reorder w.values, which is harmless because region_values refills it
          // for the next source.
          bin_values(w.values.data(), int64_t(w.values.size()), widths,
                     job.zone_bins + r * n_zones, job.summary, row.data());
          if (job.reverse[r]) std::reverse(row.begin(), row.end());
        }
        for (int k = 0; k < job.n_cols; ++k) {
          // Column-major index: with 100 regions and 10 columns per source, region 5, source 1,
          // column 2 lands at 5 + 100 * (10 + 2) = 1205.
          job.out[size_t(r) + size_t(job.n_regions) * (s * size_t(job.n_cols) + size_t(k))] =
              row[size_t(k)];
        }
      }
    }
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    f.stop.store(true);
  } catch (...) {
    error = "an unexpected failure";
    f.stop.store(true);
  }
}

struct poll_forward {
  bool (*poll)(void*, int64_t);
  void* ctx;
  fill_context* f;
};

bool forward_poll(void* ctx, int64_t done) {
  poll_forward& p = *static_cast<poll_forward*>(ctx);
  if (p.poll && p.poll(p.ctx, done)) {
    p.f->stop.store(true);
    return true;
  }
  return false;
}

}  // namespace

void bin_values(double* values, int64_t n_values, const int64_t* zone_width, const int* zone_bins,
                bin_summary summary, double* out) {
  int64_t val_end = 0;
  int k_out = 0;
  std::vector<int64_t> pos;
  for (int z = 0; z < n_zones; ++z) {
    const int n_bins = zone_bins[z];
    // A zone without bins does not move val_end, so its width must be 0 for later zones to line
    // up.
    if (!n_bins) continue;
    const int64_t val_start = val_end;
    val_end += zone_width[z];
    pos.resize(size_t(n_bins) + 1);
    if (n_bins == 1) {
      pos[0] = val_start;
    } else {
      // numpy's linspace(start, end, n, endpoint = False) cast to int: the
      // step times k, then the start added, each rounded, then floored.
      const double step = double(val_end - val_start) / double(n_bins);
      // A width of 10 in 4 bins has step 2.5 and starts 0, 2, 5, 7. Fusing the product and sum
      // into one rounding could shift a start by a base.
      for (int k = 0; k < n_bins; ++k) {
        double y = double(k) * step;
        y += double(val_start);
        pos[size_t(k)] = int64_t(std::floor(y));
      }
    }
    pos[size_t(n_bins)] = val_end;
    for (int k = 0; k < n_bins; ++k) {
      const int64_t a = std::min(pos[size_t(k)], n_values);
      // Each bin spans at least one base, so narrow zones repeat bases: width 2 in 4 bins starts
      // at 0, 0, 1, 1. Clamping to n_values leaves a bin past the end empty, hence NaN.
      const int64_t b = std::min(std::max(pos[size_t(k) + 1], pos[size_t(k)] + 1), n_values);
      out[k_out++] = b > a ? summarise(values + a, b - a, summary) : nan_value;
    }
  }
}

int fill_matrix(const matrix_job& job, int threads, bool (*poll)(void*, int64_t), void* poll_ctx,
                std::string& error) noexcept {
  try {
    fill_context f(job);
    f.chunk = 64;
    // Rounds up, so 130 regions make 3 chunks, the last holding 2; no regions make none.
    const int64_t chunks = (job.n_regions + f.chunk - 1) / f.chunk;
    if (threads < 1) threads = 1;
    f.workers.resize(size_t(threads));
    f.errors.resize(size_t(chunks));
    poll_forward pf{poll, poll_ctx, &f};
    task_job tasks{run_chunk, &f, forward_poll, &pf};
    const bool stopped = run_tasks(threads, chunks, tasks);
    // Errors are read before the stop result, because a failing chunk raises the stop flag too.
    for (const std::string& e : f.errors) {
      if (!e.empty()) {
        error = e;
        return 1;
      }
    }
    return stopped ? 2 : 0;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (...) {
    error = "an unexpected failure";
  }
  return 1;
}

}  // namespace qc
}  // namespace tolvar
