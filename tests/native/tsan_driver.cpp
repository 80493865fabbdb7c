// The threaded kernels without R: native records of random windows computed on
// a pool of threads, each thread with its own tables, as the profiles do. Built
// under ThreadSanitizer by `make tsan`, which fails on any data race; the
// result must also be the same bytes for any number of threads.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "qc/matrix.h"
#include "stats/lowess.h"
#include "stats/stats.h"
#include "windows/native_record.h"

// Each check computes a reference on one thread, or knows what a correct run must give, then
// repeats the work on more threads and counts passes and failures. main builds six series and four
// plans, gives rows to run_chunks in chunks that work() turns into records, and then calls the
// other checks in turn. One seeded generator is handed from main to the lowess and matrix checks,
// so the order of draws and calls fixes the data each one sees. Any failure makes the exit status
// 1.
extern "C" double Rf_choose(double n, double k);

using namespace tolvar;

namespace {

// One worker's private state. s points at the other members, so a copy would still point into the
// original; that is why these live on the heap and are passed by pointer.
struct tables {
  std::vector<double> pooled;
  std::vector<int64_t> offset;
  std::vector<double> counts;
  native::wilcox_table table;
  native::exact_p_values kept;
  native::normal_p_values kept_normal;
  native::scratch s;
};

struct job {
  native_plan plan;
  int64_t rows;
  int64_t nbins;
  std::vector<int> bins_of;  // bins of each row, 0 to 60
  // First bin of each row's window, paired with bins_of by row index.
  std::vector<int64_t> first_of;
  std::vector<double>* out;
  // One byte per row, so threads finishing neighbouring rows write separate memory locations;
  // vector<bool> would pack them into shared words and race.
  std::vector<unsigned char>* done;
  // Indexed by the worker number run_chunks passes, so it needs an entry for each thread.
  std::vector<tables*> per_worker;
};

// With 60000 rows this gives 938 chunks, the last holding only 32 rows.
constexpr int64_t chunk_rows = 64;

void work(void* ctx, int worker, int64_t chunk) {
  job* j = (job*)ctx;
  // The last chunk is cut at the row count: chunk 937 would end at 60032 and stops at 60000.
  const int64_t r1 = (chunk + 1) * chunk_rows < j->rows ? (chunk + 1) * chunk_rows : j->rows;
  for (int64_t r = chunk * chunk_rows; r < r1; ++r) {
    record_row row{j->out->data(), j->rows, r};
    (*j->done)[r] =
        native_record(j->plan, j->first_of[r], j->bins_of[r], &j->per_worker[worker]->s, row);
  }
}

// Entry m * (max_n + 1) + n holds the number of ways to choose n from m + n. With max_n 49, m = 2
// and n = 3 land at index 103, which holds 10. main fills it once, before any worker starts.
std::vector<double> choose_table(int max_n) {
  std::vector<double> c((size_t)(max_n + 1) * (max_n + 1));
  for (int m = 0; m <= max_n; ++m)
    for (int n = 0; n <= max_n; ++n) c[m * (max_n + 1) + n] = Rf_choose((double)m + n, (double)n);
  return c;
}

// The vectors get their final size before their data pointers are handed out, since a later resize
// could move the buffers. The caller deletes the result.
tables* new_tables(int max_n, const std::vector<double>& choose) {
  tables* t = new tables;
  t->pooled.resize(256);
  t->offset.resize((size_t)(max_n + 1) * (max_n + 1));
  t->counts.resize((size_t)native::wilcox_table_counts(max_n) + 1);
  native::init_wilcox_table(&t->table, max_n, choose.data(), t->offset.data(), t->counts.data());
  native::clear(&t->kept);
  native::clear(&t->kept_normal);
  t->s = native::scratch{t->pooled.data(), (int64_t)t->pooled.size(), &t->table, &t->kept,
                         &t->kept_normal};
  return t;
}

// run_tasks: every piece once, polls only on the calling thread with counts
// that never go back, and after a cancel no piece starts.
struct task_check {
  std::vector<int> runs;  // one per piece; each written by the one thread running it
  // Filled without a lock, which holds only while polls stay on the calling thread.
  std::vector<int64_t> polled;
  std::thread::id caller;
  bool polled_elsewhere = false;
  int64_t cancel_at = -1;  // cancel at the first poll that sees this many done
  std::atomic<int> started{0};
};

void task_work(void* ctx, int, int64_t piece) {
  task_check* c = static_cast<task_check*>(ctx);
  c->started.fetch_add(1);
  c->runs[(size_t)piece] += 1;
  // Uneven pieces let later ones finish before earlier ones. The 120 pieces sleep at least 2250 ms
  // in total, 18 of them for 40 ms and 102 for 15 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(piece % 7 == 0 ? 40 : 15));
}

bool task_poll(void* ctx, int64_t done) {
  task_check* c = static_cast<task_check*>(ctx);
  if (std::this_thread::get_id() != c->caller) c->polled_elsewhere = true;
  c->polled.push_back(done);
  // Compares with >= because the count may jump past the limit, say from 8 to 12. A negative
  // cancel_at never cancels.
  return c->cancel_at >= 0 && done >= c->cancel_at;
}

int check_tasks(int& passes) {
  int failures = 0;
  const int64_t pieces = 120;
  for (int threads : {1, 3, 8}) {
    for (bool cancel : {false, true}) {
      task_check c;
      c.runs.assign((size_t)pieces, 0);
      c.caller = std::this_thread::get_id();
      c.cancel_at = cancel ? 10 : -1;
      const bool cancelled = run_tasks(threads, pieces, task_job{task_work, &c, task_poll, &c});
      int64_t ran = 0;
      bool twice = false;
      for (int r : c.runs) {
        ran += r;
        // Kept apart from the sum, because one piece run twice and another missed would still add
        // up to 120.
        twice = twice || r > 1;
      }
      // The test for an empty polled comes first, so the short-circuit below keeps back() from
      // being called on an empty vector.
      bool ok = cancelled == cancel && !twice && !c.polled_elsewhere && !c.polled.empty();
      for (size_t k = 1; k < c.polled.size(); ++k) ok = ok && c.polled[k] >= c.polled[k - 1];
      // Without a cancel everything ran and the last poll saw it; with one,
      // nothing started after the pieces already running.
      if (!cancel) ok = ok && ran == pieces && c.polled.back() == pieces;
      if (cancel) ok = ok && ran < pieces && c.polled.back() >= 10;
      if (ok) {
        ++passes;
      } else {
        std::printf("run_tasks on %d threads%s: wrong\n", threads, cancel ? ", cancelled" : "");
        ++failures;
      }
    }
  }
  return failures;
}

}  // namespace

// lowess of sorted data with ties on 2, 4 and 8 threads: the same bits as on
// one, and no race between the threads' fits.
int check_lowess(std::mt19937_64& rng, int& passes) {
  const int n = 4001;
  std::normal_distribution<double> norm(0.0, 1.0);
  std::vector<double> x(n), y(n);
  // Rounding to three decimals makes the ties: 0.12345 and 0.1231 both become 0.123.
  for (int i = 0; i < n; ++i) x[i] = std::round(norm(rng) * 1000) / 1000;
  // Sorted before y is drawn, because y is computed from x at the same index.
  std::sort(x.begin(), x.end());
  for (int i = 0; i < n; ++i) y[i] = std::sin(x[i]) + 0.3 * norm(rng);
  std::vector<double> one(n);
  if (!native::lowess_sorted(x.data(), y.data(), n, 0.2, 3, 0.0, 1, one.data())) {
    std::printf("lowess declined on one thread\n");
    // Without the one-thread fit there is nothing to compare against.
    return 1;
  }
  int failures = 0;
  for (int threads : {2, 4, 8}) {
    std::vector<double> got(n);
    if (!native::lowess_sorted(x.data(), y.data(), n, 0.2, 3, 0.0, threads, got.data()) ||
        std::memcmp(got.data(), one.data(), n * sizeof(double)) != 0) {
      std::printf("lowess on %d threads differs from one thread\n", threads);
      ++failures;
    } else {
      ++passes;
    }
  }
  return failures;
}

// The signal matrix of genome-set sources around random regions (scaled
// bodies of any width, both strands, skipped rows) on 1 to 8 threads: the
// same bytes on each.
int check_matrix(std::mt19937_64& rng, int& passes) {
  const int64_t length = 400000, bin = 25;
  const int64_t n_bins = (length + bin - 1) / bin;
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::vector<std::vector<double>> values(2, std::vector<double>((size_t)n_bins));
  for (auto& v : values)
    for (double& x : v) x = unif(rng) < 0.05 ? std::nan("") : unif(rng) * 10;
  const int64_t first_bin[2] = {0, n_bins};
  const int64_t lengths[1] = {length};
  const int64_t n = 3000;
  std::vector<int64_t> zs, ze;
  std::vector<int> zb, chrom((size_t)n, 0);
  std::vector<unsigned char> reverse, skip;
  // Regions may begin before position 0 or run past the end: zones reach from -3000 to 420500 on a
  // length of 400000.
  std::uniform_int_distribution<int64_t> where(-2000, length);
  std::uniform_int_distribution<int64_t> width(1, 20000);
  for (int64_t r = 0; r < n; ++r) {
    const int64_t s = where(rng), w = width(rng);
    // With s = 5000 and w = 3000 the zones are 4000-5000, 5000-5000, 5000-8000, 8000-8000 and
    // 8000-8500. The empty ones get no bins.
    const int64_t z[5][2] = {{s - 1000, s}, {s, s}, {s, s + w}, {s + w, s + w}, {s + w, s + w + 500}};
    const int bins[5] = {40, 0, 30, 0, 20};
    for (int k = 0; k < 5; ++k) {
      zs.push_back(z[k][0]);
      ze.push_back(z[k][1]);
      zb.push_back(bins[k]);
    }
    reverse.push_back(unif(rng) < 0.5);
    skip.push_back(unif(rng) < 0.02);
  }
  qc::matrix_job job;
  job.n_regions = n;
  // The job holds raw pointers, so the vectors must be complete here; another push_back could move
  // them.
  job.zone_start = zs.data();
  job.zone_end = ze.data();
  job.zone_bins = zb.data();
  job.reverse = reverse.data();
  job.skip = skip.data();
  // The zone bins add up to this, 40 + 30 + 20, and two sources make the 180 values per region in
  // out.
  job.n_cols = 90;
  for (int k = 0; k < 2; ++k) {
    qc::matrix_source src;
    src.bins = values[(size_t)k].data();
    src.first_bin = first_bin;
    src.bin_size = bin;
    src.lengths = lengths;
    src.chrom = chrom.data();
    job.sources.push_back(src);
  }
  int failures = 0;
  std::vector<double> reference;
  for (int threads : {1, 2, 4, 8}) {
    // Source values are NaN or between 0 and 10, so -7 marks a cell that was not written.
    std::vector<double> out((size_t)n * 180, -7.0);
    job.out = out.data();
    std::string error;
    if (qc::fill_matrix(job, threads, nullptr, nullptr, error) != 0) {
      std::printf("signal matrix on %d threads failed: %s\n", threads, error.c_str());
      ++failures;
      continue;
    }
    if (threads == 1) {
      // Later runs are compared as bytes, so NaN cells with the same bits match, where == would
      // call them different.
      reference = out;
    } else if (std::memcmp(out.data(), reference.data(), out.size() * sizeof(double)) != 0) {
      std::printf("signal matrix: %d threads differ from one thread\n", threads);
      ++failures;
    } else {
      ++passes;
    }
  }
  return failures;
}

int check_windows(int& passes);  // tsan_windows.cpp

int main() {
  std::mt19937_64 rng(20261221);
  const int64_t nbins = 200000;
  std::vector<std::vector<double>> series(6, std::vector<double>(nbins));
  std::poisson_distribution<int> counts(3.0);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  for (int k = 0; k < 6; ++k) {
    for (int64_t i = 0; i < nbins; ++i) {
      // Counts with ties in half the genome, continuous values in the other.
      double v = i < nbins / 2 ? (double)counts(rng) : unif(rng);
      if (unif(rng) < 0.01) v = std::nan("");
      series[k][i] = v;
    }
  }
  const int max_n = 49;
  const std::vector<double> choose = choose_table(max_n);

  const native_test tests[] = {native_test::t_test, native_test::wilcox_quiet,
                               native_test::wilcox_normal, native_test::wilcox_warns};
  int failures = 0, passes = 0;
  for (int variant = 0; variant < 4; ++variant) {
    job j;
    // The flag in braces is true for variants 0 and 2, so each entry of tests runs with just one
    // setting of it.
    j.plan = native_plan{series[0].data(), series[1].data(), series[2].data(), series[3].data(),
                         series[4].data(), series[5].data(), {variant % 2 == 0, 0.0},
                         native_test::t_test, tests[variant]};
    j.rows = 60000;
    j.nbins = nbins;
    std::uniform_int_distribution<int> size(0, 60);
    // The highest start, 199939, plus 60 bins ends at 199999, inside the series.
    std::uniform_int_distribution<int64_t> where(0, nbins - 61);
    for (int64_t r = 0; r < j.rows; ++r) {
      j.bins_of.push_back(size(rng));
      j.first_of.push_back(where(rng));
    }
    std::vector<double> reference;
    std::vector<unsigned char> reference_done;
    for (int threads : {1, 2, 4, 8}) {
      std::vector<double> out((size_t)j.rows * record_columns, -7.0);
      std::vector<unsigned char> done((size_t)j.rows, 2);
      j.out = &out;
      j.done = &done;
      j.per_worker.clear();
      // Fresh tables for every run, so no p-values kept by an earlier thread count carry over.
      for (int t = 0; t < threads; ++t) j.per_worker.push_back(new_tables(max_n, choose));
      run_chunks(threads, (j.rows + chunk_rows - 1) / chunk_rows, work, &j);
      for (tables* t : j.per_worker) delete t;
      if (threads == 1) {
        reference = out;
        reference_done = done;
      } else if (std::memcmp(out.data(), reference.data(), out.size() * sizeof(double)) != 0 ||
                 done != reference_done) {
        std::printf("variant %d: %d threads differ from one thread\n", variant, threads);
        ++failures;
      } else if (threads > 1) {
        ++passes;
      }
    }
    int64_t native_rows = 0;
    // The sum is a row count only while each flag is 0 or 1; a row left at the initial 2 would
    // count double.
    for (unsigned char d : reference_done) native_rows += d;
    std::printf("variant %d: %lld of %lld rows native\n", variant, (long long)native_rows,
                (long long)j.rows);
  }
  failures += check_tasks(passes);
  failures += check_lowess(rng, passes);
  failures += check_matrix(rng, passes);
  failures += check_windows(passes);
  std::printf("threaded kernel on 2, 4 and 8 threads against one, and run_tasks:\n%d passed, %d failed\n", passes,
              failures);
  return failures ? 1 : 0;
}
