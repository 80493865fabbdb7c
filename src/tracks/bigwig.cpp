// libBigWig opens its file with fopen and leaves some write errors, and the
// result of fclose, unchecked (bwClose returns nothing). Its FILE is
// therefore replaced, before anything is written, by a stream whose every
// write goes through the track file's checked writes: a failure is recorded
// there, and libBigWig is told every write succeeded, so that it finishes
// without printing to the console and the export is then refused whole.
// Only local files are written: libBigWig's remote reading needs no header.
#define NOCURL
#include <bigWig.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "tracks/tracks.h"

namespace tolvar {
namespace tracks {

namespace {

constexpr uint32_t batch_items = 1 << 20;

ssize_t stream_write(void* cookie, const char* buf, size_t n) {
  write_all(static_cast<track_file*>(cookie), buf, n);
  return ssize_t(n);
}

ssize_t stream_read(void* cookie, char* buf, size_t n) {
  track_file* f = static_cast<track_file*>(cookie);
  ssize_t got = ::read(f->fd, buf, n);
  return got < 0 ? -1 : got;
}

int stream_seek(void* cookie, off64_t* pos, int whence) {
  track_file* f = static_cast<track_file*>(cookie);
  off_t at = lseek(f->fd, off_t(*pos), whence);
  if (at < 0) {
    fail(f, "cannot seek in the file");
    return -1;
  }
  *pos = off64_t(at);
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
  if (ok) {
    bw = bwOpen(f->temp, nullptr, "w");
    if (!bw) {
      fail(f, "libBigWig could not start the file");
      ok = false;
    }
  }
  if (ok) {
    cookie_io_functions_t io{stream_read, stream_write, stream_seek, stream_close};
    stream = fopencookie(f, "w+", io);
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
