/* The time of writing every page of fresh memory once, as a profile does
 * with its new result matrix: `page_writes BYTES THREADS` maps BYTES of
 * anonymous memory (as malloc does for a block this large), lets THREADS
 * threads each write their own contiguous share of it, and prints the seconds
 * from the mapping to the last write. The first write of a page faults it in
 * (the kernel finds and zeroes a page, the hypervisor may back it), which is
 * what this measures; writing it again costs a tenth of that. Compiled and run
 * by bench_genome.R, as a process of its own. Not part of the package. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

struct share {
  char* from;
  size_t bytes;
};

static void* write_share(void* arg) {
  struct share* s = arg;
  memset(s->from, 1, s->bytes);
  return NULL;
}

static double seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: page_writes BYTES THREADS\n");
    return 2;
  }
  const size_t bytes = (size_t)strtod(argv[1], NULL);
  const int threads = atoi(argv[2]);
  if (bytes == 0 || threads < 1 || threads > 256) {
    fprintf(stderr, "page_writes: BYTES must be positive and THREADS from 1 to 256\n");
    return 2;
  }
  const size_t page = 4096;
  const size_t pages = (bytes + page - 1) / page;
  const double start = seconds();
  char* base = mmap(NULL, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    perror("page_writes: mmap");
    return 1;
  }
  struct share shares[256];
  pthread_t ids[256];
  for (int t = 0; t < threads; ++t) {
    const size_t p0 = pages * t / threads, p1 = pages * (t + 1) / threads;
    shares[t].from = base + p0 * page;
    shares[t].bytes = (p1 - p0) * page;
  }
  int started = 1;
  for (int t = 1; t < threads; ++t, ++started)
    if (pthread_create(&ids[t], NULL, write_share, &shares[t]) != 0) break;
  write_share(&shares[0]);
  /* Shares of threads that did not start are written here. */
  for (int t = started; t < threads; ++t) write_share(&shares[t]);
  for (int t = 1; t < started; ++t) pthread_join(ids[t], NULL);
  const double took = seconds() - start;
  munmap(base, pages * page);
  printf("%.6f\n", took);
  return 0;
}
