// The quality-control pass: the sink that turns each accepted read into every
// summary of reads/qc.h, and the driver that spreads files and chromosomes
// over the pool as read counting does. Each piece writes only its own
// chromosomes' parts of its file's arrays; what pieces add up is kept per
// piece and summed in the pieces' order, so that the sums do not depend on
// the number of threads.
#include "reads/qc.h"

#include <algorithm>
#include <new>
#include <string>

#include "base/pool.h"

namespace tolvar {
namespace reads {

void cross_sums::resize(int max_shift) {
  const size_t k = size_t(max_shift) + 1;
  for (auto* v : {&n, &sf, &sff, &sr, &srr, &sfr}) v->assign(k, 0.0);
}

void cross_sums::add(const cross_sums& o) {
  auto sum = [](std::vector<double>& a, const std::vector<double>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
  };
  sum(n, o.n);
  sum(sf, o.sf);
  sum(sff, o.sff);
  sum(sr, o.sr);
  sum(srr, o.srr);
  sum(sfr, o.sfr);
}

void qc_tally::init(const qc_settings& set) {
  counted = 0;
  cross.resize(set.max_shift);
  lengths.assign(size_t(set.max_length) + 1, 0.0);
  length_sum = 0;
  coverage.assign(size_t(set.max_coverage) + 1, 0.0);
  gc_hits.clear();
}

void qc_tally::add(const qc_tally& o) {
  counted += o.counted;
  cross.add(o.cross);
  for (size_t i = 0; i < lengths.size() && i < o.lengths.size(); ++i) lengths[i] += o.lengths[i];
  length_sum += o.length_sum;
  for (size_t i = 0; i < coverage.size() && i < o.coverage.size(); ++i) coverage[i] += o.coverage[i];
  gc_hits.insert(gc_hits.end(), o.gc_hits.begin(), o.gc_hits.end());
}

namespace {

// Distinct positions of a sorted list, with how often each occurs.
struct runs {
  std::vector<int32_t> pos;
  std::vector<double> count;
  explicit runs(const int32_t* x, size_t n) {
    for (size_t i = 0; i < n;) {
      size_t j = i;
      while (j < n && x[j] == x[i]) ++j;
      pos.push_back(x[i]);
      count.push_back(double(j - i));
      i = j;
    }
  }
};

// SplitMix64 (Steele, Lea and Flood, 2014): a read's share of the saturation
// curve from the seed, its chromosome and its place on it.
inline uint64_t mix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

void chromosome_cross_sums(const int32_t* fwd, size_t n_fwd, const int32_t* rev, size_t n_rev,
                           int64_t length, int max_shift, cross_sums& out) {
  runs f(fwd, n_fwd), r(rev, n_rev);
  double tf = 0, tff = 0, tr = 0, trr = 0;
  for (double c : f.count) {
    tf += c;
    tff += c * c;
  }
  for (double c : r.count) {
    tr += c;
    trr += c * c;
  }
  // f(x) pairs with r(x + d) for x = 0..L - d: forward reads starting after
  // L - d, and reverse reads ending before d, have no partner at shift d.
  // Both are near the chromosome's ends; walked from there.
  size_t fi = f.pos.size(), ri = 0;
  double cut_f = 0, cut_ff = 0, cut_r = 0, cut_rr = 0;
  for (int d = 0; d <= max_shift && d <= length; ++d) {
    while (fi > 0 && f.pos[fi - 1] > length - d) {
      --fi;
      cut_f += f.count[fi];
      cut_ff += f.count[fi] * f.count[fi];
    }
    while (ri < r.pos.size() && r.pos[ri] < d) {
      cut_r += r.count[ri];
      cut_rr += r.count[ri] * r.count[ri];
      ++ri;
    }
    out.n[d] += double(length - d + 1);
    out.sf[d] += tf - cut_f;
    out.sff[d] += tff - cut_ff;
    out.sr[d] += tr - cut_r;
    out.srr[d] += trr - cut_rr;
  }
  // The products: for every forward position, the reverse positions at most
  // max_shift bases after it.
  size_t lo = 0;
  for (size_t i = 0; i < f.pos.size(); ++i) {
    const int64_t x = f.pos[i];
    while (lo < r.pos.size() && r.pos[lo] < x) ++lo;
    for (size_t j = lo; j < r.pos.size() && r.pos[j] - x <= max_shift; ++j) {
      const int64_t d = r.pos[j] - x;
      if (x <= length - d) out.sfr[size_t(d)] += f.count[i] * r.count[j];
    }
  }
}

qc_sink::qc_sink(const layout& lay, const qc_settings& set, const qc_output& out, qc_tally& tally)
    : lay_(lay), set_(set), out_(out), tally_(tally), chroms_(size_t(lay.n_chr)) {
  total_bins_ = lay.first_bin[lay.n_chr];
}

void qc_sink::select(int chr) {
  chr_ = chr;
  cur_ = &chroms_[size_t(chr)];
  length_ = lay_.lengths[chr];
  first_bin_ = lay_.first_bin[chr];
  n_bins_ = lay_.first_bin[chr + 1] - first_bin_;
  bins_ = out_.bins + first_bin_;
  fp_ = out_.fingerprint + set_.fp_first[chr];
  n_fp_ = set_.fp_first[chr + 1] - set_.fp_first[chr];
  if (set_.sites) {
    sites_ = set_.sites + set_.site_first[chr];
    n_sites_ = size_t(set_.site_first[chr + 1] - set_.site_first[chr]);
    if (!cur_->seen) cur_->site_hits.assign(n_sites_, 0);
  }
  cur_->seen = true;
}

void qc_sink::blocks(const uint32_t* cigar, uint32_t n_cigar, bool fragment) {
  blocks_.clear();
  have_blocks_ = !fragment;
  if (fragment) return;
  // SAM's CIGAR operations: M 0, I 1, D 2, N 3, S 4, H 5, P 6, = 7, X 8.
  int64_t at = 0;
  for (uint32_t i = 0; i < n_cigar; ++i) {
    const uint32_t op = cigar[i] & 0xf, len = cigar[i] >> 4;
    if (op == 0 || op == 7 || op == 8) {
      if (!blocks_.empty() && blocks_.back().second == at)
        blocks_.back().second = int32_t(at + len);
      else
        blocks_.emplace_back(int32_t(at), int32_t(at + len));
      at += len;
    } else if (op == 2 || op == 3) {
      at += len;
    }
  }
}

// One covered piece [start, end) of a read: the bins from `next_bin` on that
// it overlaps (a bin once per read however many pieces meet it), the bases
// of the fingerprint bins, the sites.
void qc_sink::cover(int64_t start, int64_t end, int64_t& next_bin, double* sat) {
  if (start < 0) start = 0;
  if (end > length_) end = length_;
  if (start >= end) return;
  const int64_t bs = lay_.bin_size;
  const int64_t b0 = std::max(start / bs, next_bin), b1 = (end - 1) / bs;
  for (int64_t b = b0; b <= b1; ++b) {
    bins_[b] += 1;
    if (sat) sat[b] += 1;
  }
  if (b1 + 1 > next_bin) next_bin = b1 + 1;
  // Fingerprint bins k cover [k step, k step + fp_bin): those a piece meets
  // have k step < end and k step + fp_bin > start.
  if (n_fp_ > 0) {
    const int64_t step = set_.fp_step, w = set_.fp_bin;
    int64_t k0 = start - w + 1 <= 0 ? 0 : (start - w + 1 + step - 1) / step;
    int64_t k1 = (end - 1) / step;
    if (k1 >= n_fp_) k1 = n_fp_ - 1;
    for (int64_t k = k0; k <= k1; ++k) {
      const int64_t s = k * step, e = s + w;
      const int64_t o = std::min(e, end) - std::max(s, start);
      if (o > 0) fp_[k] += double(o);
    }
  }
  if (n_sites_ > 0) {
    const int32_t* at = std::lower_bound(sites_, sites_ + n_sites_, int32_t(start));
    for (; at < sites_ + n_sites_ && *at < end; ++at) ++cur_->site_hits[size_t(at - sites_)];
  }
}

bool qc_sink::take(int64_t start, int64_t end, bool reverse) {
  chrom& c = *cur_;
  const bool own_blocks = have_blocks_ && set_.extend == 0;
  have_blocks_ = false;
  // Aligned reads lie on their chromosome; a fragment's end may not.
  const int64_t a_start = std::max<int64_t>(start, 0), a_end = std::min(end, length_);
  if (a_start >= a_end) return false;
  if (reverse)
    c.rev.push_back(int32_t(a_end));
  else
    c.fwd.push_back(int32_t(a_start));
  const int64_t len = end - start;
  tally_.lengths[size_t(std::min<int64_t>(len, set_.max_length))] += 1;
  tally_.length_sum += double(len);
  double* sat = nullptr;
  if (set_.saturation) {
    const uint64_t h = mix(set_.seed ^ mix((uint64_t(chr_) << 40) + c.ordinal));
    const int level = int(((h >> 32) * uint64_t(saturation_levels)) >> 32);
    const int col = level * 2 + int(h & 1);
    sat = out_.saturation + size_t(col) * size_t(total_bins_) + first_bin_;
  }
  ++c.ordinal;
  int64_t next_bin = 0;
  if (own_blocks) {
    for (const auto& b : blocks_) cover(start + b.first, start + b.second, next_bin, sat);
  } else {
    if (set_.extend > 0) {
      if (reverse)
        start = end - set_.extend;
      else
        end = start + set_.extend;
    }
    cover(start, end, next_bin, sat);
  }
  return true;
}

void qc_sink::finish_chromosome(int chr, chrom& c) {
  std::sort(c.fwd.begin(), c.fwd.end());
  std::sort(c.rev.begin(), c.rev.end());
  if (set_.max_shift >= 0) {
    chromosome_cross_sums(c.fwd.data(), c.fwd.size(), c.rev.data(), c.rev.size(),
                          lay_.lengths[chr], set_.max_shift, tally_.cross);
  }
  for (uint32_t hits : c.site_hits) {
    tally_.coverage[std::min<size_t>(hits, size_t(set_.max_coverage))] += 1;
  }
  if (set_.gc_codes) {
    const int64_t first = set_.gc_first[chr], n_k = set_.gc_first[chr + 1] - first;
    for (size_t i = 0; i < c.fwd.size();) {
      size_t j = i;
      while (j < c.fwd.size() && c.fwd[j] == c.fwd[i]) ++j;
      const int64_t x = c.fwd[i];
      if (x % set_.gc_step == 0 && x / set_.gc_step < n_k) {
        const int code = set_.gc_codes[first + x / set_.gc_step];
        if (code >= 0) {
          tally_.gc_hits.push_back(code);
          tally_.gc_hits.push_back(int32_t(j - i));
        }
      }
      i = j;
    }
  }
  c = chrom();
  c.seen = true;
}

void qc_sink::finish() {
  for (int chr = 0; chr < lay_.n_chr; ++chr) {
    if (chroms_[size_t(chr)].seen) finish_chromosome(chr, chroms_[size_t(chr)]);
  }
}

namespace {

struct piece {
  int file;
  int chr;  // -1: the whole file
  int64_t size;
};

struct qc_job {
  const layout& lay;
  const qc_settings& set;
  const options& opt;
  const input_file* files;
  const qc_output* out;
  std::vector<piece> pieces;
  std::vector<piece_result> results;
  std::vector<qc_tally> tallies;
  std::vector<char> ran;
  std::vector<std::vector<bam_handle*>> handles;
  int bed_threads = 1;
  cancel_flag cancel;
  const progress_hook* hook;

  qc_job(const layout& l, const qc_settings& s, const options& o, const input_file* f,
         const qc_output* q)
      : lay(l), set(s), opt(o), files(f), out(q) {}
  ~qc_job() {
    for (auto& per_thread : handles)
      for (bam_handle* h : per_thread) close_bam(h);
  }
};

void run_piece(void* ctx, int worker, int64_t i) {
  qc_job& w = *static_cast<qc_job*>(ctx);
  if (w.cancel.stop.load()) return;
  const piece& p = w.pieces[size_t(i)];
  piece_result& r = w.results[size_t(i)];
  try {
    qc_tally& t = w.tallies[size_t(i)];
    t.init(w.set);
    qc_sink sink(w.lay, w.set, w.out[p.file], t);
    if (p.chr < 0) {
      read_bed_file(w.files[p.file], w.lay, w.opt, w.bed_threads, sink, w.cancel, r);
    } else {
      read_bam_chromosome(w.handles[size_t(worker)][size_t(p.file)], w.files[p.file], w.lay, p.chr,
                          w.opt, sink, w.cancel, r);
    }
    if (r.message.empty()) sink.finish();
    t.counted = r.counted;
    w.ran[size_t(i)] = 1;
  } catch (const std::bad_alloc&) {
    r.message = std::string(w.files[p.file].path) + ": out of memory while reading";
  } catch (...) {
    r.message = std::string(w.files[p.file].path) + ": an unexpected failure while reading";
  }
  if (!r.message.empty()) w.cancel.stop.store(true);
}

bool poll_pieces(void* ctx, int64_t done) {
  qc_job& w = *static_cast<qc_job*>(ctx);
  if (!w.hook->poll || !w.hook->poll(w.hook->data, int(done), int(w.pieces.size()))) return false;
  w.cancel.stop.store(true);
  return true;
}

outcome run(const layout& lay, const qc_settings& set, const options& opt,
            const input_file* files, const qc_output* out, int n_files, int threads,
            const progress_hook& hook, qc_tally* tallies, char* message, size_t message_size) {
  qc_job w(lay, set, opt, files, out);
  w.hook = &hook;
  for (int f = 0; f < n_files; ++f) {
    if (files[f].format == file_format::bed) {
      w.pieces.push_back(piece{f, -1, INT64_MAX});
    } else {
      for (int j = 0; j < lay.n_chr; ++j) w.pieces.push_back(piece{f, j, lay.lengths[j]});
    }
  }
  std::stable_sort(w.pieces.begin(), w.pieces.end(),
                   [](const piece& a, const piece& b) { return a.size > b.size; });
  const int n = int(w.pieces.size());
  if (threads < 1) threads = 1;
  w.results.resize(size_t(n));
  w.tallies.resize(size_t(n));
  w.ran.assign(size_t(n), 0);
  w.handles.assign(size_t(std::min(threads, std::max(n, 1))),
                   std::vector<bam_handle*>(size_t(n_files), nullptr));
  if (n == 1 && w.pieces[0].chr < 0) w.bed_threads = threads;
  task_job tasks{run_piece, &w, poll_pieces, &w};
  if (run_tasks(threads, n, tasks)) {
    copy_message("interrupted", message, message_size);
    return outcome::interrupted;
  }
  for (int i = 0; i < n; ++i) {
    if (!w.results[size_t(i)].message.empty()) {
      copy_message(w.results[size_t(i)].message, message, message_size);
      return outcome::failed;
    }
  }
  for (int i = 0; i < n; ++i) {
    if (!w.ran[size_t(i)]) {
      copy_message("a reading thread failed (out of memory or resources)", message, message_size);
      return outcome::failed;
    }
  }
  // In the order of the files' own pieces as listed, whatever thread ran them.
  for (int f = 0; f < n_files; ++f) tallies[f].init(set);
  for (int i = 0; i < n; ++i) tallies[w.pieces[size_t(i)].file].add(w.tallies[size_t(i)]);
  return outcome::done;
}

}  // namespace

outcome qc_all(const layout& lay, const qc_settings& set, const options& opt,
               const input_file* files, const qc_output* out, int n_files, int threads,
               const progress_hook& hook, qc_tally* tallies, char* message,
               size_t message_size) noexcept {
  return guarded([&] {
    return run(lay, set, opt, files, out, n_files, threads, hook, tallies, message, message_size);
  }, "an unexpected failure while reading", message, message_size);
}

}  // namespace reads
}  // namespace tolvar
