#include "windows/rows.h"

#include <chrono>
#include <cstring>

#include "base/pool.h"
#include "host/progress.h"

namespace tolvar {

namespace {

// Rows between two interrupt checks on R's thread alone.
constexpr int64_t serial_block = 1024;
// Rows a thread takes at a time.
constexpr int64_t chunk_rows = 256;
// The first block of rows gives each thread this many chunks. Each block
// starts and joins the threads, and each start maps a stack, which waits on
// anything holding the process's memory map (a reader of its smaps). So blocks
// grow as long as they take less than block_seconds, about that long between
// interrupt checks: a genome starts the threads a few dozen times instead of
// hundreds. What a start costs: bench/notes.md.
constexpr int64_t chunks_per_thread = 16;
constexpr double block_seconds = 0.25;
// Rows of a block at most (a few bytes each of bookkeeping), and console text
// of one block held at once, at most.
constexpr int64_t max_block_rows = (int64_t)1 << 20;
constexpr int64_t block_text_bytes = (int64_t)32 << 20;
constexpr size_t console_bytes = (size_t)64 << 10;

// A block of rows filled by the threads: each chunk of rows writes its text
// into its own segment, with the end of each row's text before and after it.
struct block_work {
  const row_walk* w;
  native::scratch** scratches;  // one per worker
  int64_t first_row;
  int64_t end_row;
  char* text;
  size_t segment_bytes;
  uint32_t* before_end;  // per row of the block, within its chunk's segment
  uint32_t* after_end;
  unsigned char* done;  // 1 where the row was filled natively
};

void fill_chunk(void* ctx, int worker, int64_t chunk) {
  block_work* b = (block_work*)ctx;
  const row_walk& w = *b->w;
  const int64_t r0 = b->first_row + chunk * chunk_rows;
  const int64_t r1 = r0 + chunk_rows < b->end_row ? r0 + chunk_rows : b->end_row;
  char* seg = b->text + (size_t)chunk * b->segment_bytes;
  size_t pos = 0;
  for (int64_t r = r0; r < r1; ++r) {
    const int64_t i = r - b->first_row;
    pos += w.before(w.ctx, r, seg + pos);
    b->before_end[i] = (uint32_t)pos;
    b->done[i] = w.native(w.ctx, r, b->scratches[worker]);
    pos += w.after(w.ctx, r, seg + pos);
    b->after_end[i] = (uint32_t)pos;
  }
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Seconds between two calls of the progress function at least.
constexpr double progress_seconds = 0.2;

// Between two blocks, rows [0, done) filled: the console brought up to date,
// then an interrupt check, and progress when it is due (always once all
// rows are done). Returns false when the poll stops the walk.
bool between_blocks(const row_walk& w, console_buffer* out, int64_t done, double* last_progress) {
  flush(out);
  if (w.poll == nullptr) {
    if (done < w.nrow) R_CheckUserInterrupt();
    return true;
  }
  const double now = seconds_now();
  if (done < w.nrow && now - *last_progress < progress_seconds) {
    R_CheckUserInterrupt();
    return true;
  }
  *last_progress = now;
  return !w.poll(w.poll_ctx, (int)done, (int)w.nrow);
}

// Rows [r0, r1) one after another on R's thread.
void serial_rows(const row_walk& w, int64_t r0, int64_t r1, native::scratch* s,
                 console_buffer* out) {
  for (int64_t r = r0; r < r1; ++r) {
    commit(out, w.before(w.ctx, r, reserve(out, w.max_before)));
    if (!(w.all_native && w.native(w.ctx, r, s))) {
      flush(out);
      w.in_r(w.ctx, r);
    }
    commit(out, w.after(w.ctx, r, reserve(out, w.max_after)));
  }
}

// Goes through a block the threads have filled, up to its first row that
// needs R, which R fills in its turn. The threads' rows after it may have read
// what R code changed, so they are filled again: the next `serial_rows_after`
// one after another on R's thread (R rows may come in runs), the rest of the
// block by the threads again. Returns the row after the last one filled for good, and
// in *needed_r whether a row needed R.
int64_t finish_block(const block_work& b, int64_t serial_rows_after, native::scratch* s,
                     console_buffer* out, bool* needed_r) {
  *needed_r = false;
  const row_walk& w = *b.w;
  const int64_t n = b.end_row - b.first_row;
  for (int64_t c = 0; c * chunk_rows < n; ++c) {
    const char* seg = b.text + (size_t)c * b.segment_bytes;
    const int64_t i1 = (c + 1) * chunk_rows < n ? (c + 1) * chunk_rows : n;
    size_t from = 0;
    for (int64_t i = c * chunk_rows; i < i1; ++i) {
      if (b.done[i]) continue;
      append(out, seg + from, b.before_end[i] - from);
      flush(out);
      const int64_t r = b.first_row + i;
      *needed_r = true;
      w.in_r(w.ctx, r);
      append(out, seg + b.before_end[i], b.after_end[i] - b.before_end[i]);
      const int64_t end = r + 1 + serial_rows_after < b.end_row ? r + 1 + serial_rows_after
                                                                : b.end_row;
      serial_rows(w, r + 1, end, s, out);
      return end;
    }
    append(out, seg + from, b.after_end[i1 - 1] - from);
  }
  return b.end_row;
}

}  // namespace

bool walk_rows(const row_walk& w, int threads) {
  double last_progress = seconds_now();
  console_buffer out = new_console_buffer(console_bytes);
  const size_t row_text = w.max_before + w.max_after;
  const bool threaded = w.all_native && threads > 1 && w.nrow > chunk_rows &&
                        threads * chunk_rows * (int64_t)row_text <= block_text_bytes &&
                        chunk_rows * row_text < UINT32_MAX;
  // Sorting room for rows of ordinary size; a longer row than this goes to R.
  const int64_t pooled = 2 * w.max_bins < (1 << 20) ? 2 * w.max_bins : (1 << 20);
  native::scratch* own = w.all_native ? new_scratch(w.max_bins, pooled) : nullptr;
  if (!threaded) {
    for (int64_t r0 = 0; r0 < w.nrow; r0 += serial_block) {
      if (r0 > 0 && !between_blocks(w, &out, r0, &last_progress)) return false;
      serial_rows(w, r0, r0 + serial_block < w.nrow ? r0 + serial_block : w.nrow, own, &out);
    }
    return between_blocks(w, &out, w.nrow, &last_progress);
  }

  // Chunks of a block: the first block's, and at most, as the text and the
  // bookkeeping allow.
  int64_t most_chunks = max_block_rows / chunk_rows;
  if (row_text > 0 && most_chunks * chunk_rows * (int64_t)row_text > block_text_bytes)
    most_chunks = block_text_bytes / (chunk_rows * (int64_t)row_text);
  const int64_t all_chunks = (w.nrow + chunk_rows - 1) / chunk_rows;
  if (most_chunks > all_chunks) most_chunks = all_chunks;
  int64_t first_chunks = (int64_t)threads * chunks_per_thread;
  if (first_chunks > most_chunks) first_chunks = most_chunks;

  // Each thread's tables; worker 0 is R's thread.
  native::scratch** scratches = (native::scratch**)R_alloc((size_t)threads, sizeof(void*));
  scratches[0] = own;
  for (int t = 1; t < threads; ++t) scratches[t] = new_scratch(w.max_bins, pooled, own);
  const int64_t most_rows = most_chunks * chunk_rows;
  block_work b;
  b.w = &w;
  b.scratches = scratches;
  b.segment_bytes = (size_t)chunk_rows * row_text;
  b.text = R_alloc(row_text > 0 ? (size_t)most_chunks * b.segment_bytes : 1, 1);
  b.before_end = (uint32_t*)R_alloc((size_t)most_rows, sizeof(uint32_t));
  b.after_end = (uint32_t*)R_alloc((size_t)most_rows, sizeof(uint32_t));
  b.done = (unsigned char*)R_alloc((size_t)most_rows, 1);
  int64_t chunks = first_chunks;
  for (int64_t r0 = 0; r0 < w.nrow;) {
    if (r0 > 0 && !between_blocks(w, &out, r0, &last_progress)) return false;
    b.first_row = r0;
    b.end_row = r0 + chunks * chunk_rows < w.nrow ? r0 + chunks * chunk_rows : w.nrow;
    const int64_t n_chunks = (b.end_row - r0 + chunk_rows - 1) / chunk_rows;
    const double started = seconds_now();
    run_chunks(n_chunks < threads ? (int)n_chunks : threads, n_chunks, fill_chunk, &b);
    const double took = seconds_now() - started;
    // After a row that needed R, small blocks again: where such rows come
    // often, the threads' rows filled again after each cost little.
    bool needed_r;
    r0 = finish_block(b, first_chunks * chunk_rows, own, &out, &needed_r);
    if (needed_r) {
      chunks = first_chunks;
    } else if (took < block_seconds / 2 && chunks < most_chunks) {
      chunks = 2 * chunks < most_chunks ? 2 * chunks : most_chunks;
    }
  }
  return between_blocks(w, &out, w.nrow, &last_progress);
}

SEXP watch_progress(row_walk* w, SEXP progress, SEXP env, int* protected_count) {
  w->poll = nullptr;
  w->poll_ctx = nullptr;
  if (progress == R_NilValue) return R_NilValue;
  SEXP stopped = Rf_protect(Rf_allocVector(VECSXP, 2));
  ++*protected_count;
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("condition"));
  SET_STRING_ELT(names, 1, Rf_mkChar("progress_failed"));
  Rf_setAttrib(stopped, R_NamesSymbol, names);
  Rf_unprotect(1);
  // The classes live in the list until the call returns: the poll needs them
  // protected.
  SET_VECTOR_ELT(stopped, 1, poll_classes());
  progress_poll* state = (progress_poll*)R_alloc(1, sizeof(progress_poll));
  *state = new_progress_poll(progress, env, VECTOR_ELT(stopped, 1), stopped, 0);
  w->poll = poll_progress;
  w->poll_ctx = state;
  return stopped;
}

SEXP stopped_call(SEXP stopped, const row_walk& w, int protected_count) {
  const progress_poll* state = (const progress_poll*)w.poll_ctx;
  continue_jump(*state);
  SET_VECTOR_ELT(stopped, 1, Rf_ScalarLogical(state->in_progress));
  Rf_unprotect(protected_count);
  return stopped;
}

}  // namespace tolvar
