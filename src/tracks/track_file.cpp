#include "tracks/track_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvar {
namespace tracks {

namespace {

void fail_errno(track_file* f, const char* doing, int err) {
  if (f->failed) return;
  f->failed = true;
  // Cutting the path to 900 bytes leaves room for the reason in the 1024-byte message.
  std::snprintf(f->message, message_max, "cannot %s \"%.900s\": %s", doing, f->target,
                std::strerror(err));
}

}  // namespace

void fail(track_file* f, const char* what) {
  if (f->failed) return;
  f->failed = true;
  std::snprintf(f->message, message_max, "cannot write \"%.900s\": %s", f->target, what);
}

bool open_beside(track_file* f, const char* target) {
  f->fd = -1;
  f->failed = false;
  f->temp[0] = '\0';
  f->message[0] = '\0';
  size_t len = std::strlen(target);
  if (len + 16 >= path_max) {
    std::snprintf(f->target, path_max, "%.*s...", 200, target);
    fail(f, "the path is too long");
    return false;
  }
  std::memcpy(f->target, target, len + 1);

  struct stat st;
  if (stat(target, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                         : S_ISFIFO(st.st_mode) ? "a FIFO"
                         : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                         : S_ISSOCK(st.st_mode) ? "a socket"
                                                : "not a regular file";
      f->failed = true;
      std::snprintf(f->message, message_max,
                    "`file` \"%.900s\" is %s, not a track file: it is left as it is",
                    target, kind);
      return false;
    }
  } else if (errno != ENOENT) {
    fail_errno(f, "write", errno);
    return false;
  }

  // The temporary file lives in the target's folder, so that the rename is
  // one step on one file system. Its name is short and fixed in length (a
  // dot, the library's name, six random characters), so that it fits
  // wherever the target's own name does, up to the 255 bytes a name may
  // have, and it is never the target's own name.
  const char* slash = std::strrchr(target, '/');
  size_t dir_len = slash ? size_t(slash - target) + 1 : 0;
  std::snprintf(f->temp, path_max, "%.*s.tolvar-XXXXXX", int(dir_len), target);
  int fd = mkstemp(f->temp);
  if (fd < 0) {
    int err = errno;
    f->temp[0] = '\0';
    f->failed = true;
    if (err == ENOENT || err == ENOTDIR) {
      std::snprintf(f->message, message_max, "the folder of \"%.900s\" does not exist", target);
    } else if (err == EACCES || err == EPERM || err == EROFS) {
      std::snprintf(f->message, message_max, "cannot write in the folder of \"%.900s\": %s", target,
                    std::strerror(err));
    } else {
      std::snprintf(f->message, message_max, "cannot create a file beside \"%.900s\": %s", target,
                    std::strerror(err));
    }
    return false;
  }
  // mkstemp makes the file private; a track gets the permissions any new
  // file gets, as it did when written in place.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  f->fd = fd;
  return true;
}

bool write_all(track_file* f, const void* data, size_t n) {
  if (f->failed) return false;
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t w = ::write(f->fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail_errno(f, "write", errno);
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool write_at(track_file* f, int64_t offset, const void* data, size_t n) {
  if (f->failed) return false;
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // pwrite leaves the file position alone, so a later write_all still continues where the last
    // one ended.
    ssize_t w = ::pwrite(f->fd, p, n, off_t(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      fail_errno(f, "write", errno);
      return false;
    }
    p += w;
    n -= size_t(w);
    offset += w;
  }
  return true;
}

bool commit_file(track_file* f) {
  if (f->failed) {
    abandon(f);
    return false;
  }
  // On a full disk or over a quota, some file systems report the failure
  // only here.
  if (fsync(f->fd) != 0 && errno != EINVAL && errno != EROFS) {
    fail_errno(f, "write", errno);
  }
  int fd = f->fd;
  // Cleared before close, so that abandon cannot close the same descriptor again if close reports
  // an error.
  f->fd = -1;
  if (close(fd) != 0 && !f->failed) fail_errno(f, "write", errno);
  if (f->failed) {
    abandon(f);
    return false;
  }
  if (rename(f->temp, f->target) != 0) {
    fail_errno(f, "replace", errno);
    abandon(f);
    return false;
  }
  // The temporary name is gone after the rename; emptying it makes a later abandon do nothing.
  f->temp[0] = '\0';
  return true;
}

void abandon(track_file* f) {
  if (f->fd >= 0) {
    close(f->fd);
    f->fd = -1;
  }
  if (f->temp[0]) {
    unlink(f->temp);
    f->temp[0] = '\0';
  }
}

}  // namespace tracks
}  // namespace tolvar
