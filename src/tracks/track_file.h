// A track is written to a new file beside its target and renamed over it only
// once every byte has been written, flushed and closed without error, so a
// failed export (a full disk, a size limit, an interrupt) leaves the old file
// as it was. Every write is checked. No R header.
#ifndef TOLVAR_TRACKS_TRACK_FILE_H
#define TOLVAR_TRACKS_TRACK_FILE_H

#include <cstddef>
#include <cstdint>

namespace tolvar {
namespace tracks {

constexpr size_t path_max = 4096;
constexpr size_t message_max = 1024;

// A plain struct: R may unwind over it, and `abandon` tidies up after any
// failure.
struct track_file {
  int fd;
  bool failed;                  // the first failure is kept in `message`
  char target[path_max];
  char temp[path_max];          // empty once renamed or removed
  char message[message_max];
};

// Refuses a target that exists and is not a regular file (a folder, a FIFO,
// a device: writing there is not replacing a track) and a folder that is
// missing or not writable, then creates the temporary file. False, with the
// reason in f->message, on any failure.
bool open_beside(track_file* f, const char* target);

// Writes all of `n` bytes; false (and f->failed) on a failure, which also
// makes every later write fail.
bool write_all(track_file* f, const void* data, size_t n);

// Writes `n` bytes at `offset`, below what was written already (a header
// filled in at the end).
bool write_at(track_file* f, int64_t offset, const void* data, size_t n);

// Flushes, closes and renames over the target. False on any failure, the
// temporary file then being removed and the target untouched.
bool commit_file(track_file* f);

// Removes the temporary file, leaving the target as it was.
void abandon(track_file* f);

// Records a failure of the caller's own (a compression error, say).
void fail(track_file* f, const char* what);

}  // namespace tracks
}  // namespace tolvar

#endif
