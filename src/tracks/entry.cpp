// R-facing shim of the track writers. Every argument is checked here before
// the file is touched; the writers run without R but for the interrupt
// checks between batches, which go through R_ToplevelExec, so no R error can
// jump over the open file: it is committed or abandoned before any error is
// raised.
#include "tracks/entry.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "tracks/tracks.h"

using tolvar::tracks::whole_in;

namespace {

const char* entry = "export_track";

void check_interrupt(void*) { R_CheckUserInterrupt(); }

struct interrupt_state {
  bool interrupted;
};

bool stop_on_interrupt(void* ctx) {
  interrupt_state* s = static_cast<interrupt_state*>(ctx);
  if (!R_ToplevelExec(check_interrupt, nullptr)) s->interrupted = true;
  return s->interrupted;
}

}  // namespace

namespace {

// What every export reads the same way: the file, the format and the
// chromosomes.
struct target {
  const char* file;
  bool big;
  bool gz;
  int n_threads;
  int n_chr;
  const char** names;
  size_t* name_len;
  int64_t* len64;
};

void read_target(SEXP path, SEXP format, SEXP gzip, SEXP chr_names, SEXP chr_lengths,
                 SEXP threads, target* t) {
  if (!Rf_isString(path) || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING) {
    Rf_error("%s: `file` must be a single path", entry);
  }
  const char* file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  int fmt = tolvar::integer_scalar(format, entry, "format");
  if (fmt != 1 && fmt != 2) Rf_error("%s: `format` must be 1 (bedGraph) or 2 (bigWig)", entry);
  bool big = fmt == 2;
  bool gz = Rf_asLogical(gzip) == TRUE;
  int n_threads = tolvar::integer_scalar(threads, entry, "threads");
  if (!Rf_isString(chr_names)) Rf_error("%s: `chr_names` must be a character vector", entry);
  int n_chr = LENGTH(chr_names);
  const double* lens = tolvar::real_arg(chr_lengths, entry, "chr_lengths", n_chr);

  const char** names = reinterpret_cast<const char**>(R_alloc(n_chr + 1, sizeof(char*)));
  size_t* name_len = reinterpret_cast<size_t*>(R_alloc(n_chr + 1, sizeof(size_t)));
  int64_t* len64 = reinterpret_cast<int64_t*>(R_alloc(n_chr + 1, sizeof(int64_t)));
  for (int j = 0; j < n_chr; ++j) {
    SEXP nm = STRING_ELT(chr_names, j);
    if (nm == NA_STRING) Rf_error("%s: `chr_names` must not hold NA", entry);
    names[j] = Rf_translateChar(nm);
    name_len[j] = std::strlen(names[j]);
    double L = lens[j];
    if (ISNAN(L)) {
      if (big) Rf_error("%s: a bigWig needs every chromosome's length", entry);
      len64[j] = 0;
    } else if (!whole_in(L, 1, big ? 4294967295.0 : 9.0e15)) {
      Rf_error("%s: `chr_lengths` must be whole numbers above 0", entry);
    } else {
      len64[j] = int64_t(L);
    }
  }
  *t = target{file, big, gz, n_threads, n_chr, names, name_len, len64};
}

tolvar::tracks::track_rows rows_of(const target& t) {
  tolvar::tracks::track_rows rows{};
  rows.n_chr = t.n_chr;
  rows.chr_names = t.names;
  rows.name_len = t.name_len;
  rows.chr_lengths = t.len64;
  return rows;
}

// Writes the rows (a bigWig's checked to have a value) and commits the file,
// or leaves the target as it was and raises the error.
void write_rows(const target& t, const tolvar::tracks::track_rows& rows) {
  const char* file = t.file;
  const bool big = t.big;
  const int n_threads = t.n_threads;
  const bool gz = t.gz;
  tolvar::tracks::track_file* f = reinterpret_cast<tolvar::tracks::track_file*>(
      R_alloc(1, sizeof(tolvar::tracks::track_file)));
  if (!tolvar::tracks::open_beside(f, file)) Rf_error("%s: %s", entry, f->message);
  interrupt_state state{false};
  tolvar::tracks::stop_check stop{stop_on_interrupt, &state};
  bool ok = big ? tolvar::tracks::write_bigwig(rows, f, 10, n_threads < 1 ? 1 : n_threads, stop)
                : tolvar::tracks::write_bedgraph(rows, f, gz, n_threads < 1 ? 1 : n_threads, stop);
  if (ok) ok = tolvar::tracks::commit_file(f);
  tolvar::tracks::abandon(f);
  if (state.interrupted) {
    R_CheckUserInterrupt();
    Rf_error("%s: interrupted; \"%s\" is left as it was", entry, file);
  }
  if (!ok) Rf_error("%s: %s; the file is left as it was", entry, f->message);
}

}  // namespace

// format: 1 bedGraph, 2 bigWig. With bin_size above 0, `value` holds one
// value per bin of the chromosomes and chr, start and end are NULL;
// otherwise they give each interval (chr 1-based, start and end 1-based and
// inclusive) in the order to write.
extern "C" SEXP track_export(SEXP path, SEXP format, SEXP gzip, SEXP chr_names, SEXP chr_lengths,
                             SEXP bin_size, SEXP chr, SEXP start, SEXP end, SEXP value,
                             SEXP threads) {
  target t;
  read_target(path, format, gzip, chr_names, chr_lengths, threads, &t);
  const bool big = t.big;
  const int n_chr = t.n_chr;
  const int64_t* len64 = t.len64;
  tolvar::tracks::track_rows rows = rows_of(t);
  double bs = Rf_asReal(bin_size);
  if (!(bs >= 0) || !whole_in(bs, 0, 2147483647.0)) {
    Rf_error("%s: `bin_size` must be a whole number from 0 to 2147483647", entry);
  }
  rows.bin_size = int64_t(bs);
  if (rows.bin_size > 0) {
    int64_t* first = reinterpret_cast<int64_t*>(R_alloc(n_chr + 1, sizeof(int64_t)));
    first[0] = 0;
    for (int j = 0; j < n_chr; ++j) {
      if (len64[j] < 1) Rf_error("%s: a genome set needs every chromosome's length", entry);
      first[j + 1] = first[j] + (len64[j] + rows.bin_size - 1) / rows.bin_size;
    }
    rows.first_bin = first;
    rows.n = first[n_chr];
    rows.value = tolvar::real_arg(value, entry, "value", rows.n);
  } else {
    if (TYPEOF(value) != REALSXP) Rf_error("%s: `value` must be a double vector", entry);
    rows.n = XLENGTH(value);
    rows.value = REAL(value);
    rows.chr = tolvar::integer_arg(chr, entry, "chr", rows.n);
    rows.start = tolvar::real_arg(start, entry, "start", rows.n);
    rows.end = tolvar::real_arg(end, entry, "end", rows.n);
    // What a writer would otherwise read out of bounds or write as a broken
    // bigWig: chromosomes outside the list, coordinates that are not whole,
    // and for bigWig rows out of order or overlapping.
    int* chr0 = reinterpret_cast<int*>(R_alloc(rows.n + 1, sizeof(int)));
    int last_chr = -1;
    double last_end = 0;
    char* seen = R_alloc(n_chr + 1, 1);
    std::memset(seen, 0, n_chr + 1);
    for (R_xlen_t i = 0; i < rows.n; ++i) {
      int c = rows.chr[i];
      if (c == NA_INTEGER || c < 1 || c > n_chr) {
        Rf_error("%s: `chr` must hold positions in `chr_names`", entry);
      }
      chr0[i] = c - 1;
      double s = rows.start[i], e = rows.end[i];
      if (!whole_in(s, 1, 4294967296.0) || !whole_in(e, s - 1, 4294967295.0)) {
        Rf_error("%s: row %.0f has coordinates %g to %g", entry, double(i + 1), s, e);
      }
      if (big && !ISNAN(rows.value[i])) {
        if (c - 1 != last_chr) {
          if (seen[c - 1]) Rf_error("%s: the rows of a bigWig must be sorted by chromosome", entry);
          seen[c - 1] = 1;
          last_chr = c - 1;
          last_end = 0;
        } else if (s <= last_end) {
          Rf_error("%s: the rows of a bigWig must be sorted and must not overlap", entry);
        }
        if (e > double(len64[c - 1])) {
          Rf_error("%s: row %.0f ends past its chromosome", entry, double(i + 1));
        }
        last_end = e;
      }
    }
    rows.chr = chr0;
  }
  if (big) {
    bool any = false;
    for (R_xlen_t i = 0; i < rows.n && !any; ++i) any = !ISNAN(rows.value[i]);
    if (!any) Rf_error("%s: there is no value to write (every one is NA), and a bigWig cannot be empty",
                     entry);
  }

  write_rows(t, rows);
  return path;
}

namespace {

// The columns of a table of doubles, 0-based: chromosome, start, stop and
// the value.
struct table_columns {
  const double* chr;
  const double* start;
  const double* stop;
  const double* value;
  int64_t n;
};

table_columns columns_of(SEXP table, SEXP columns, int n_value_columns) {
  tolvar::real_matrix m = tolvar::real_matrix_arg(table, entry, "table", 1);
  const int* col = tolvar::integer_arg(columns, entry, "columns", 3 + n_value_columns);
  const double* at[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int k = 0; k < 3 + n_value_columns; ++k) {
    if (col[k] == NA_INTEGER || col[k] < 0 || col[k] >= m.ncol) {
      Rf_error("%s: `columns` must hold columns of `table`, from 0", entry);
    }
    at[k] = m.data + R_xlen_t(col[k]) * m.nrow;
  }
  return table_columns{at[0], at[1], at[2], at[3], int64_t(m.nrow)};
}

}  // namespace

// The summary export_track decides on (see scan_table): the table's columns
// `columns` (chromosome, start, stop; 0-based) against the chromosome
// lengths.
extern "C" SEXP track_scan(SEXP table, SEXP columns, SEXP chr_lengths) {
  table_columns t = columns_of(table, columns, 0);
  if (TYPEOF(chr_lengths) != REALSXP || XLENGTH(chr_lengths) > 2147483647) {
    Rf_error("%s: `chr_lengths` must be a double vector", entry);
  }
  const int n_chr = int(XLENGTH(chr_lengths));
  double* shift = reinterpret_cast<double*>(R_alloc(size_t(n_chr) + 1, sizeof(double)));
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 6));
  tolvar::tracks::scan_table(t.chr, t.start, t.stop, t.n, REAL(chr_lengths), n_chr, shift,
                             REAL(out));
  UNPROTECT(1);
  return out;
}

// Writes the rows of a table of doubles from its columns in place (chromosome
// as a 1-based position in `chr_names`, start, stop, value; 0-based column
// numbers in `columns`), in the table's order. `value`, when not NULL, holds
// the values instead (one per row, `columns` then giving three columns): R
// has changed them (a sentinel made NA, a transform). With `step` above 0,
// each row is a window written on its central piece, `offset` bases in (see
// interval_of); the chromosome lengths are then needed. NULL, with no file
// touched, for a bigWig without any value to write.
extern "C" SEXP track_export_table(SEXP path, SEXP format, SEXP gzip, SEXP chr_names,
                                   SEXP chr_lengths, SEXP table, SEXP columns, SEXP step,
                                   SEXP offset, SEXP threads, SEXP value) {
  target t;
  read_target(path, format, gzip, chr_names, chr_lengths, threads, &t);
  table_columns cols = columns_of(table, columns, value == R_NilValue ? 1 : 0);
  if (value != R_NilValue) {
    cols.value = tolvar::real_arg(value, entry, "value", cols.n);
    if (XLENGTH(value) != cols.n) Rf_error("%s: `value` must hold one number per row of `table`", entry);
  }
  tolvar::tracks::track_rows rows = rows_of(t);
  rows.n = cols.n;
  rows.table_chr = cols.chr;
  rows.table_start = cols.start;
  rows.table_end = cols.stop;
  rows.value = cols.value;
  const double st = Rf_asReal(step), off = Rf_asReal(offset);
  if (!whole_in(st, 0, 2147483647.0) || !whole_in(off, 0, 2147483647.0)) {
    Rf_error("%s: `step` and `offset` must be whole numbers from 0 to 2147483647", entry);
  }
  rows.piece_step = int64_t(st);
  rows.piece_offset = int64_t(off);
  // What a writer would otherwise read out of bounds or write as a broken
  // bigWig, as track_export checks it, on the intervals as they are written.
  for (int64_t i = 0; i < rows.n; ++i) {
    const double c = cols.chr[i], s = cols.start[i], e = cols.stop[i];
    if (!whole_in(c, 1, t.n_chr)) Rf_error("%s: `chr` must hold positions in `chr_names`", entry);
    if (!whole_in(s, 1, 4294967296.0) || !whole_in(e, s - 1, 4294967295.0)) {
      Rf_error("%s: row %.0f has coordinates %g to %g", entry, double(i + 1), s, e);
    }
    if (rows.piece_step > 0 && t.len64[int(c) - 1] < 1) {
      Rf_error("%s: windows on their central pieces need every chromosome's length", entry);
    }
  }
  bool any = false;
  int last_chr = -1;
  int64_t last_end = 0;
  char* seen = R_alloc(t.n_chr + 1, 1);
  std::memset(seen, 0, t.n_chr + 1);
  for (int64_t i = 0; i < rows.n; ++i) {
    int c;
    int64_t start0, end;
    if (std::isnan(rows.value[i]) || !tolvar::tracks::interval_of(rows, i, &c, &start0, &end)) {
      continue;
    }
    any = true;
    if (!t.big) continue;
    if (c != last_chr) {
      if (seen[c]) Rf_error("%s: the rows of a bigWig must be sorted by chromosome", entry);
      seen[c] = 1;
      last_chr = c;
      last_end = 0;
    } else if (start0 + 1 <= last_end) {
      Rf_error("%s: the rows of a bigWig must be sorted and must not overlap", entry);
    }
    if (end > t.len64[c]) Rf_error("%s: row %.0f ends past its chromosome", entry, double(i + 1));
    last_end = end;
  }
  // The caller tells the user: nothing is written.
  if (t.big && !any) return R_NilValue;
  write_rows(t, rows);
  return path;
}
