// libBigWig opens its file with fopen and leaves some write errors, and the
// result of fclose, unchecked (bwClose returns nothing). Its FILE is
// therefore replaced, before anything is written, by a stream whose every
// write is checked: a failure is recorded in the track file, and libBigWig is
// told every write succeeded, so that it finishes without printing to the
// console, and the export is then refused whole.
// Only local files are written: libBigWig's remote reading needs no header.
#define NOCURL
#include <bigWig.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tracks/tracks.h"

namespace tolvar {
namespace tracks {

namespace {

constexpr uint32_t batch_items = 1 << 20;

// libBigWig reads its own data back to make the zoom levels, so the bytes of
// a write that failed must still be readable: from the first failure on, the
// rest of the file is kept in memory instead (the file is abandoned anyway).
struct stream_state {
  track_file* f;
  int64_t pos;       // the stream's position
  int64_t disk_end;  // bytes below it are on disk; at or above, in `spill`
  char* spill;
  size_t spill_cap;
  bool spill_failed;  // out of memory as well: reads then fail
};

bool spill_room(stream_state* s, size_t need) {
  if (need <= s->spill_cap) return true;
  size_t cap = s->spill_cap ? s->spill_cap : size_t(1) << 20;
  while (cap < need) cap *= 2;
  char* p = static_cast<char*>(std::realloc(s->spill, cap));
  if (!p) return false;
  std::memset(p + s->spill_cap, 0, cap - s->spill_cap);
  s->spill = p;
  s->spill_cap = cap;
  return true;
}

ssize_t stream_write(void* cookie, const char* buf, size_t n) {
  stream_state* s = static_cast<stream_state*>(cookie);
  size_t done = 0;
  while (done < n && s->pos < s->disk_end) {
    size_t part = size_t(std::min<int64_t>(int64_t(n - done), s->disk_end - s->pos));
    ssize_t w = pwrite(s->f->fd, buf + done, part, off_t(s->pos));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      fail(s->f, std::strerror(w < 0 ? errno : ENOSPC));
      s->disk_end = s->pos;
      break;
    }
    done += size_t(w);
    s->pos += w;
  }
  if (done < n && !s->f->failed) {
    // Appending at the end of the file.
    while (done < n) {
      ssize_t w = pwrite(s->f->fd, buf + done, n - done, off_t(s->pos));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        int err = w < 0 ? errno : ENOSPC;
        char text[256];
        std::snprintf(text, sizeof text, "%s", std::strerror(err));
        fail(s->f, text);
        break;
      }
      done += size_t(w);
      s->pos += w;
      if (s->pos > s->disk_end) s->disk_end = s->pos;
    }
  }
  if (done < n) {
    size_t at = size_t(s->pos - s->disk_end);
    if (!s->spill_failed && spill_room(s, at + (n - done))) {
      std::memcpy(s->spill + at, buf + done, n - done);
    } else {
      s->spill_failed = true;
    }
    s->pos += int64_t(n - done);
  }
  return ssize_t(n);
}

ssize_t stream_read(void* cookie, char* buf, size_t n) {
  stream_state* s = static_cast<stream_state*>(cookie);
  size_t done = 0;
  if (s->pos < s->disk_end) {
    size_t part = size_t(std::min<int64_t>(int64_t(n), s->disk_end - s->pos));
    ssize_t got = pread(s->f->fd, buf, part, off_t(s->pos));
    if (got < 0) return -1;
    done = size_t(got);
    s->pos += got;
    if (done < part) return ssize_t(done);
  }
  if (done < n && s->f->failed) {
    if (s->spill_failed) return -1;
    size_t at = size_t(s->pos - s->disk_end);
    size_t part = at < s->spill_cap ? std::min(n - done, s->spill_cap - at) : 0;
    std::memcpy(buf + done, s->spill + at, part);
    done += part;
    s->pos += int64_t(part);
  }
  return ssize_t(done);
}

int stream_seek(void* cookie, off64_t* pos, int whence) {
  stream_state* s = static_cast<stream_state*>(cookie);
  int64_t to = *pos;
  if (whence == SEEK_CUR) to += s->pos;
  if (whence == SEEK_END) to += std::max<int64_t>(s->disk_end, s->pos);
  if (to < 0) return -1;
  s->pos = to;
  *pos = off64_t(to);
  return 0;
}

// The file descriptor stays the track file's: commit_file closes it.
int stream_close(void*) { return 0; }

struct bigwig_buffers {
  const char** chrom;
  uint32_t* start;
  uint32_t* end;
  float* value;
};

}  // namespace

bool write_bigwig(const track_rows& rows, track_file* f, int zoom_levels, stop_check stop) {
  // The chromosomes that have a value, in their order.
  int* used = static_cast<int*>(std::calloc(size_t(rows.n_chr) + 1, sizeof(int)));
  bigwig_buffers buf{static_cast<const char**>(std::malloc(batch_items * sizeof(char*))),
                     static_cast<uint32_t*>(std::malloc(batch_items * sizeof(uint32_t))),
                     static_cast<uint32_t*>(std::malloc(batch_items * sizeof(uint32_t))),
                     static_cast<float*>(std::malloc(batch_items * sizeof(float)))};
  const char** names = static_cast<const char**>(std::malloc((size_t(rows.n_chr) + 1) * sizeof(char*)));
  uint32_t* lengths = static_cast<uint32_t*>(std::malloc((size_t(rows.n_chr) + 1) * sizeof(uint32_t)));
  bigWigFile_t* bw = nullptr;
  bool ok = used && buf.chrom && buf.start && buf.end && buf.value && names && lengths;
  if (!ok) fail(f, "out of memory");

  int n_used = 0;
  if (ok) {
    int j = 0;
    for (int64_t i = 0; i < rows.n; ++i) {
      if (std::isnan(rows.value[i])) continue;
      if (rows.bin_size > 0) {
        while (i >= rows.first_bin[j + 1]) ++j;
      } else {
        j = rows.chr[i];
      }
      used[j] = 1;
    }
    for (j = 0; j < rows.n_chr; ++j) {
      if (!used[j]) continue;
      names[n_used] = rows.chr_names[j];
      lengths[n_used] = uint32_t(rows.chr_lengths[j]);
      ++n_used;
    }
  }

  FILE* stream = nullptr;
  stream_state state{f, 0, 0, nullptr, 0, false};
  if (ok) {
    bw = bwOpen(f->temp, nullptr, "w");
    if (!bw) {
      fail(f, "libBigWig could not start the file");
      ok = false;
    }
  }
  if (ok) {
    cookie_io_functions_t io{stream_read, stream_write, stream_seek, stream_close};
    stream = fopencookie(&state, "w+", io);
    if (!stream) {
      fail(f, "out of memory");
      ok = false;
    } else {
      setvbuf(stream, nullptr, _IOFBF, 1 << 20);
      fclose(bw->URL->x.fp);
      bw->URL->x.fp = stream;
    }
  }
  if (ok && bwCreateHdr(bw, zoom_levels) != 0) {
    fail(f, "libBigWig could not make the header");
    ok = false;
  }
  if (ok) {
    bw->cl = bwCreateChromList(names, lengths, n_used);
    if (!bw->cl || bwWriteHdr(bw) != 0) {
      fail(f, "libBigWig could not write the header");
      ok = false;
    }
  }

  // Items per chromosome, in batches: the first of a chromosome opens a block
  // of its own, the next ones append to it.
  uint32_t filled = 0;
  int batch_chr = -1;
  bool chr_started = false;
  auto flush = [&]() {
    if (!filled) return true;
    int rc = chr_started ? bwAppendIntervals(bw, buf.start, buf.end, buf.value, filled)
                         : bwAddIntervals(bw, buf.chrom, buf.start, buf.end, buf.value, filled);
    chr_started = true;
    filled = 0;
    if (rc != 0) {
      fail(f, "libBigWig could not add the values");
      return false;
    }
    if (stop.stop && stop.stop(stop.ctx)) {
      fail(f, "interrupted");
      return false;
    }
    return true;
  };
  if (ok) {
    int j = 0;
    for (int64_t i = 0; ok && i < rows.n; ++i) {
      double v = rows.value[i];
      if (std::isnan(v)) continue;
      int64_t start0, end;
      if (rows.bin_size > 0) {
        while (i >= rows.first_bin[j + 1]) ++j;
        start0 = (i - rows.first_bin[j]) * rows.bin_size;
        end = std::min(start0 + rows.bin_size, rows.chr_lengths[j]);
      } else {
        j = rows.chr[i];
        start0 = int64_t(rows.start[i]) - 1;
        end = int64_t(rows.end[i]);
      }
      if (j != batch_chr) {
        ok = flush();
        batch_chr = j;
        chr_started = false;
      }
      if (filled == batch_items) ok = ok && flush();
      buf.chrom[filled] = rows.chr_names[j];
      buf.start[filled] = uint32_t(start0);
      buf.end[filled] = uint32_t(end);
      buf.value[filled] = float(v);
      ++filled;
    }
    ok = ok && flush();
  }
  // bwClose finishes the file (zoom levels, index, header) and closes the
  // stream; whatever failed is in f.
  if (bw) bwClose(bw);
  std::free(state.spill);
  std::free(used);
  std::free(buf.chrom);
  std::free(buf.start);
  std::free(buf.end);
  std::free(buf.value);
  std::free(names);
  std::free(lengths);
  return ok && !f->failed;
}

}  // namespace tracks
}  // namespace tolvar
