// Exact draws of the unit-variance normal truncated to [lower, upper] from
// R's uniform generator alone.
//
// The centred draw x = z - mean follows the standard normal density, here
// unnormalised, phi(x) = exp(-x^2 / 2), on [l, u] = [lower - mean,
// upper - mean]. Three samplers share the cases.
//
// 1. Boxes, after Chopin (2011, Fast simulation of truncated Gaussian
//    distributions, Statistics and Computing 21, 275-288), for every interval
//    that meets at least four of the pieces below. 256 boxes of equal area
//    cover phi on [0, x_M], x_M = 2.884, 256 mirror them on [-x_M, 0], and
//    each tail beyond +-x_M has that area too (tables in truncnorm_tables.cpp,
//    derived in data-raw/truncnorm-tables.R). The n pieces meeting [l, u]
//    have consecutive numbers first..last, found by a table lookup; one
//    uniform v picks piece first + floor(n v) with equal probabilities, and
//    the fraction f of n v places the point: when f falls in the box's lower
//    share (under phi at its outer edge; 98% of the area of an average box),
//    x = edge + f * scale is accepted at once. Otherwise a second uniform
//    gives the point's height in the box's upper strip, accepted if under
//    phi; a tail piece draws from its tail by method 2. A point outside
//    [l, u] (in the first or last piece) is rejected and the draw starts
//    again. As the boxes and tails are an exact envelope of phi, chosen in
//    proportion to their areas, the accepted points follow phi on [l, u].
// 2. An exponential proposal (Robert 1995, Simulation of truncated normal
//    variables, Statistics and Computing 5, 121-125) for intervals beyond
//    the boxes (l >= x_M, or u <= -x_M mirrored) and for short intervals on
//    one side of 0: x = l + t, t exponential at rate lambda truncated to
//    [0, u - l], accepted with probability exp(-(x - lambda)^2 / 2). lambda
//    is Robert's optimum (l + sqrt(l^2 + 4)) / 2 if it lies in [l, u], and
//    l otherwise (a short interval, where the proposal is nearly flat).
// 3. A uniform proposal on short intervals around 0 (under four boxes),
//    accepted with probability phi(x).
//
// Cost. The latent response of a probit model lies on a half-line, its mean
// mostly a few units from the bound: the boxes then take 1.03 uniforms per
// draw on average and call neither exp nor log in 98 draws out of 100.
// Seen from its side, a half-line below its bound is one above it, so both
// sides, and bounded intervals, take one path without a branch on the
// answer; a sweep of half-lines alone skips the lookup of the upper bound.
// The sweep over shared intervals first locates a block of draws among the
// pieces (no uniform needed), then draws them, with R's uniforms taken a
// block at a time: the lookups of many draws overlap, and the test of each
// point waits on its uniform alone. What remains is mostly the uniforms
// themselves, the lookups and the 2% of draws that miss the fast part.
// Intervals between cut-points cost about the same (1.04 uniforms) when they
// span many boxes; far tails and short intervals about two uniforms, a
// logarithm and an exponential per proposal, with acceptance above 0.95 past
// x_M and above 0.8 on short intervals. Inversion would need the normal
// distribution function at both bounds of every draw, costlier than a
// uniform by an order of magnitude and inaccurate in the tails.
// bench/latent-draw.R times the sweep against RcppTN and bare uniforms.
//
// Exactness. Given exact uniforms the draws follow the truncated normal
// exactly, up to the rounding of the tables' last bits: every box has the
// tail's area, covers phi and keeps its lower share under phi (the tests
// check these in plain R), with the margins rounded the safe way. A point in a box is a
// monotone function of one uniform: with R's 32-bit uniforms it sits on a
// grid of 2^-23 of the box, the resolution of any inversion from one
// uniform. Exponential variates extend -log(v) by memorylessness, so no tail
// is cut off where the uniforms end.
//
// Platforms. The tables are constants. On the boxes' fast path f has at most
// 32 significant bits and scale at most 21, so f * scale is exact and
// edge + f * scale is one rounding on any IEEE machine, with or without
// fused multiply-add: for R's default generator the draws are the same bits
// everywhere except where the rare strips and tails call exp or log, whose
// last bit may differ between maths libraries.
#include <tesmo/truncnorm.h>
#include <tesmo/truncnorm_tables.h>

#include <R_ext/Random.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

const double INF = std::numeric_limits<double>::infinity();

// Intervals that meet fewer pieces go to the short-interval samplers: with
// four or more, at least two whole pieces accept half of the proposals.
const int MIN_PIECES = 4;


// v < 2^-16 happens with probability 2^-16 = P(E > 16 log 2).
const double EXP_SPLIT_UNIFORM = 1.0 / 65536.0;
const double EXP_SPLIT = 11.090354888959125;  // 16 log 2

// The rare paths stay out of the loops of the common one.
#if defined(__GNUC__)
#define TESMO_NOINLINE __attribute__((noinline))
#else
#define TESMO_NOINLINE
#endif

// R's uniforms in their order, taken from the generator a block at a time so
// that the draws' loop makes no call: a call into R's library at every draw
// costs more than the draw's own arithmetic. The stream never takes a
// uniform that the draws will not consume: a block holds at most the
// uniform asked for and one for each draw still to come that is certain to
// take one (the promised draws), so R's generator is left exactly where
// single calls of unif_rand() would leave it.
class Uniforms {
 public:
  Uniforms() = default;
  // The stream from a uniform already drawn on.
  explicit Uniforms(double drawn) : end_(1) { block_[0] = drawn; }
  Uniforms(const Uniforms&) = delete;
  Uniforms& operator=(const Uniforms&) = delete;

  double operator()() {
    if (next_ == end_) refill();
    return block_[next_++];
  }
  // Draws to come that are certain to take a uniform, and a draw that
  // starts: one of them if `certain`.
  void promise(std::size_t draws) { promised_ += draws; }
  void start_draw(bool certain) { promised_ -= certain; }
  // The uniforms drawn and not yet taken, for a loop that takes them without
  // a call: `draws` certain draws started and took the first `taken`.
  const double* drawn() const { return block_ + next_; }
  std::size_t available() const { return static_cast<std::size_t>(end_ - next_); }
  void took(std::size_t taken, std::size_t draws) {
    next_ += static_cast<int>(taken);
    promised_ -= draws;
  }

 private:
  static const int BLOCK = 256;
  TESMO_NOINLINE void refill() {
    const int m = static_cast<int>(std::min<std::size_t>(BLOCK, promised_ + 1));
    for (int i = 0; i < m; ++i) block_[i] = unif_rand();
    next_ = 0;
    end_ = m;
  }

  std::size_t promised_ = 0;
  int next_ = 0, end_ = 0;
  double block_[BLOCK];
};

// An exponential variate: -log(v), continued past the end of the uniforms by
// the memorylessness of the exponential (beyond 16 log 2 the excess is a
// fresh exponential).
double exponential(Uniforms& uniform) {
  double shift = 0.0;
  for (;;) {
    const double v = uniform();
    if (v >= EXP_SPLIT_UNIFORM) return shift - std::log(v);
    shift += EXP_SPLIT;
  }
}

// t with density proportional to exp(-rate t) on [0, width]; width may be
// Inf (then rate > 0). Long intervals are rejection from the untruncated
// exponential (acceptance above 0.98), so that no tail is lost to the
// resolution of one uniform; short ones are inverted from one uniform.
double truncated_exponential(double rate, double width, Uniforms& uniform) {
  const double q = rate * width;
  if (q > 4.0) {
    for (;;) {
      const double t = exponential(uniform) / rate;
      if (t <= width) return t;
    }
  }
  const double v = uniform();
  if (q > 0.0) return -std::log1p(v * std::expm1(-q)) / rate;
  return v * width;  // rate * width below the smallest double: flat
}

// Offset t = x - l of a standard normal draw x truncated to [l, u],
// 0 <= l <= u (u may be Inf), by the exponential proposal at rate
// lambda = l + delta.
double offset_beyond(double l, double u, Uniforms& uniform) {
  if (l == INF) return 0.0;  // lower - mean overflowed: all mass at the bound
  const double robert = 2.0 / (l + std::sqrt(l * l + 4.0));  // optimum - l
  const double delta = l + robert <= u ? robert : 0.0;
  const double rate = l + delta;
  for (;;) {
    const double t = truncated_exponential(rate, u - l, uniform);
    const double d = t - delta;
    if (uniform() <= std::exp(-0.5 * d * d)) return t;
  }
}

// A short interval around 0: uniform proposal, accepted with probability
// phi(x).
double around_zero(double l, double u, Uniforms& uniform) {
  for (;;) {
    const double x = l + uniform() * (u - l);
    if (uniform() <= std::exp(-0.5 * x * x)) return x;
  }
}

// The pieces in the order of the line: 0 the lower tail, 1..boxes the
// mirrored boxes (outermost first), boxes + 1..2 boxes the boxes above 0,
// 2 boxes + 1 the upper tail. For the fast path each piece keeps the point
// where its fast part starts (its inner edge), the signed scale and the
// share; tails have share 0. Its upper end serves the lookup of the piece
// that contains a point; with it a piece fills 32 bytes, so that one access
// meets one cache line. One more piece, of share 0, stands after the last
// for a uniform that rounds up to the end of the range.
struct Piece {
  double start;
  double scale;
  double fast;
  double upper;
};

class Pieces {
 public:
  Pieces();

  // The piece that contains x: the first whose upper end exceeds x.
  int locate(double x) const {
    const double c = std::min(std::max(x, grid_low_), grid_high_);
    const int start = grid_[static_cast<int>((c - grid_low_) * grid_inv_step_)];
    return start + (piece_[start].upper <= c);
  }
  const Piece& operator[](int k) const { return piece_[k]; }
  int count() const { return count_; }
  int boxes() const { return boxes_; }
  double tail_start() const { return tail_start_; }

 private:
  int boxes_, count_;
  double tail_start_;
  std::vector<Piece> piece_;
  // Grid over [grid_low_, grid_high_] in steps of half the narrowest box;
  // cell c holds the piece that contains the point half a step before the
  // cell, so that the piece of any x in the cell is that one or the next (a
  // cell and a half is shorter than any box), whatever the rounding of the
  // cell index.
  double grid_low_, grid_high_, grid_inv_step_;
  std::vector<std::uint16_t> grid_;
};

Pieces::Pieces() {
  using namespace truncnorm_tables;
  boxes_ = truncnorm_tables::boxes;
  count_ = 2 * boxes_ + 2;
  tail_start_ = edge[boxes_];
  piece_.assign(count_ + 1, Piece{0.0, 0.0, 0.0, INF});
  piece_[0] = {-tail_start_, 0.0, 0.0, -tail_start_};
  piece_[count_ - 1].start = tail_start_;
  for (int p = 0; p < boxes_; ++p) {
    piece_[boxes_ - p] = {-edge[p], -scale[p], fast[p], -edge[p]};
    piece_[boxes_ + 1 + p] = {edge[p], scale[p], fast[p], edge[p + 1]};
  }
  const double step = 0.5 * (edge[1] - edge[0]);
  grid_low_ = -tail_start_ - step;
  const int cells = static_cast<int>(std::ceil(2.0 * (tail_start_ + step) / step));
  grid_high_ = grid_low_ + cells * step;
  grid_inv_step_ = 1.0 / step;
  grid_.resize(cells + 2);  // the last index is cells, one more for rounding
  int k = 0;
  for (int c = 0; c < static_cast<int>(grid_.size()); ++c) {
    const double before = grid_low_ + (c - 0.5) * step;
    while (piece_[k].upper <= before) ++k;
    grid_[c] = static_cast<std::uint16_t>(k);
  }
}

const Pieces pieces;

// A point of piece k outside its fast part, given the fraction f >= its
// share; NaN when rejected.
double slow_point(int k, double f, Uniforms& uniform) {
  const int boxes = pieces.boxes();
  const double x_m = pieces.tail_start();
  if (k == 0) return -(x_m + offset_beyond(x_m, INF, uniform));
  if (k == 2 * boxes + 1) return x_m + offset_beyond(x_m, INF, uniform);
  using namespace truncnorm_tables;
  const bool below_zero = k <= boxes;
  const int p = below_zero ? boxes - k : k - boxes - 1;
  const double share = fast[p];
  const double x = edge[p] + (f - share) / (1.0 - share) * (edge[p + 1] - edge[p]);
  const double y = height[p] * (share + (1.0 - share) * uniform());
  if (!(y < std::exp(-0.5 * x * x))) return NAN;
  return below_zero ? -x : x;
}

// The n pieces from first on cover [l, u]; a first uniform gave piece
// first + j and fraction f, which missed the fast part or [l, u]: the draw
// goes on until a point is accepted.
double finish_in_pieces(double l, double u, int first, int n, int j, double f,
                        Uniforms& uniform) {
  for (;;) {
    if (j < n) {  // j = n: the uniform rounded up to the end of the range
      const Piece& piece = pieces[first + j];
      const double x =
          f < piece.fast ? piece.start + f * piece.scale : slow_point(first + j, f, uniform);
      if (x >= l && x <= u) return x;
    }
    const double v = uniform() * n;
    j = static_cast<int>(v);
    f = v - j;
  }
}

// An interval of a draw, seen from its side s: the draw is z = s w with w
// in [low, high]. Half-lines below their bound have s = -1, w = -z >=
// -upper; every other interval has s = 1. So a half-line always has high =
// Inf, and both sides take one path. Standardised, x = w - s mean is normal
// on [l, u] = [low - s mean, high - s mean].
struct Interval {
  double side, low, high;
  // Intervals meeting fewer pieces are drawn apart: MIN_PIECES for bounded
  // intervals, none for half-lines (one piece, the tail, suffices), every
  // piece for equal bounds.
  int min_pieces;
};

// [lower, upper], valid (valid_interval).
Interval interval_of(double lower, double upper) {
  if (upper == INF) return {1.0, lower, INF, 0};
  if (lower == -INF) return {-1.0, -upper, INF, 0};
  if (lower == upper) return {1.0, lower, upper, std::numeric_limits<int>::max()};
  return {1.0, lower, upper, MIN_PIECES};
}

// The draws the pieces do not take: far tails, intervals meeting few pieces
// and equal bounds. l < x_m and u > -x_m unless the interval lies beyond the
// boxes.
TESMO_NOINLINE double draw_apart(const Interval& a, double mean, double l, double u,
                                 Uniforms& uniform) {
  const double x_m = pieces.tail_start();
  if (a.low == a.high) return a.low;
  if (a.high == INF) {  // a half-line beyond the boxes
    if (l == INF) {     // low - s mean overflowed: all mass at the bound
      uniform();
      return a.side * a.low;
    }
    return a.side * (a.low + offset_beyond(l, INF, uniform));
  }
  const double lower = a.low, upper = a.high;
  if (l >= x_m) return std::min(lower + offset_beyond(l, u, uniform), upper);
  if (u <= -x_m) return std::max(upper - offset_beyond(-u, -l, uniform), lower);
  if (l >= 0.0) return std::min(lower + offset_beyond(l, u, uniform), upper);
  if (u <= 0.0) return std::max(upper - offset_beyond(-u, -l, uniform), lower);
  return std::min(std::max(mean + around_zero(l, u, uniform), lower), upper);
}

// Where a draw on interval a at the given mean falls among the pieces: the
// n pieces from first on meet its [l, u]; n = 0 when the pieces do not take
// the draw (draw_apart). This needs no uniform, so that a sweep locates a
// block of draws before drawing them: the lookups of many draws then run
// side by side, and each draw's test of its point waits on its uniform
// alone. half_line: a is known to be a half-line (high = Inf), which spares
// the lookup of u's piece.
struct Located {
  int first, n;
};

template <bool half_line>
inline Located locate_draw(const Interval& a, double mean) {
  const double x_m = pieces.tail_start();
  const double sm = a.side * mean;
  const double l = a.low - sm;
  const double u = half_line ? INF : a.high - sm;
  const int first = pieces.locate(l);
  const int n = (half_line ? pieces.count() : pieces.locate(u) + 1) - first;
  const bool apart = !(l < x_m && u > -x_m) || (!half_line && n < a.min_pieces);
  return {first, apart ? 0 : n};
}

// The fast path of a located draw (at.n > 0): the first uniform picks piece
// first + j of the n, and the point in its fast part is the draw z if it
// lies in [l, u]. False when the point misses.
template <bool half_line>
inline bool fast_draw(const Interval& a, double mean, Located at, double uniform, double& z) {
  const double sm = a.side * mean;
  const double l = a.low - sm;
  const double u = half_line ? INF : a.high - sm;
  const double v = uniform * at.n;
  const int j = static_cast<int>(v);
  const double f = v - j;
  const Piece& piece = pieces[at.first + j];
  const double x = piece.start + f * piece.scale;
  if (!(f < piece.fast && x >= l && (half_line || x <= u))) return false;
  z = a.side * std::min(std::max(sm + x, a.low), a.high);
  return true;
}

// The located draw in full: apart, or by the pieces from the first uniform
// on until a point is accepted.
TESMO_NOINLINE double draw_located(const Interval& a, double mean, Located at,
                                   Uniforms& uniform) {
  const double sm = a.side * mean;
  const double l = a.low - sm;
  const double u = a.high - sm;
  if (at.n == 0) return draw_apart(a, mean, l, u, uniform);
  const double first_uniform = uniform();
  double z;
  if (fast_draw<false>(a, mean, at, first_uniform, z)) return z;
  const double v = first_uniform * at.n;
  const int j = static_cast<int>(v);
  const double x = finish_in_pieces(l, u, at.first, at.n, j, v - j, uniform);
  return a.side * std::min(std::max(sm + x, a.low), a.high);
}

// A draw on any interval.
inline Located locate_draw(const Interval& a, double mean) {
  return a.high == INF ? locate_draw<true>(a, mean) : locate_draw<false>(a, mean);
}

// R's way of writing the values in messages.
std::string value(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  std::ostringstream out;
  out.precision(15);
  out << x;
  return out.str();
}

bool valid_interval(double lower, double upper) {
  return lower <= upper && lower < INF && upper > -INF;  // false for NaN
}

std::string interval_problem(double lower, double upper) {
  const std::string interval = "[" + value(lower) + ", " + value(upper) + "]";
  if (std::isnan(lower) || std::isnan(upper)) return "the interval " + interval + " has a NaN bound";
  if (lower > upper) return "the interval " + interval + " has its lower bound above its upper";
  return "the interval " + interval + " holds no mass";
}

// what: "" for a single draw, or the draw's or interval's place in a batch.
[[noreturn]] TESMO_NOINLINE void refuse(const std::string& what, double mean,
                                                     double lower, double upper) {
  std::string msg = "truncated normal draw" + what + ": ";
  if (!std::isfinite(mean)) {
    msg += "the mean is " + value(mean) + "; it must be finite";
  } else {
    msg += interval_problem(lower, upper);
  }
  throw std::invalid_argument(msg);
}

std::string element(std::size_t t) { return " " + std::to_string(t + 1); }

inline bool finite_mean(double mean) { return std::fabs(mean) <= DBL_MAX; }

}  // namespace

// A single draw takes its uniforms one at a time; the fast path straight
// from R's generator.
double draw_truncated_normal(double mean, double lower, double upper) {
  if (!(finite_mean(mean) && valid_interval(lower, upper))) refuse("", mean, lower, upper);
  const Interval a = interval_of(lower, upper);
  const Located at = locate_draw(a, mean);
  if (at.n == 0) {
    Uniforms uniform;
    return draw_located(a, mean, at, uniform);
  }
  const double first_uniform = unif_rand();
  double z;
  if (fast_draw<false>(a, mean, at, first_uniform, z)) return z;
  Uniforms uniform(first_uniform);
  return draw_located(a, mean, at, uniform);
}

// The batch checks every draw before the first, so that a refused batch
// takes no uniform, and locates them all: the stream is promised a uniform
// for each draw that the pieces take.
void draw_truncated_normals(const double* mean, const double* lower, const double* upper,
                            double* out, std::size_t n) {
  std::vector<Located> at(n);
  std::size_t certain = 0;
  for (std::size_t t = 0; t < n; ++t) {
    if (!(finite_mean(mean[t]) && valid_interval(lower[t], upper[t]))) {
      refuse(element(t), mean[t], lower[t], upper[t]);
    }
    at[t] = locate_draw(interval_of(lower[t], upper[t]), mean[t]);
    certain += at[t].n != 0;
  }
  Uniforms uniform;
  uniform.promise(certain);
  for (std::size_t t = 0; t < n; ++t) {
    uniform.start_draw(at[t].n != 0);
    out[t] = draw_located(interval_of(lower[t], upper[t]), mean[t], at[t], uniform);
  }
}

namespace {

// Draw t of a sweep, whose interval is unknown or whose mean is not finite.
[[noreturn]] TESMO_NOINLINE void refuse_draw(const double* mean, const int* code,
                                             const double* lower, const double* upper,
                                             int n_intervals, std::size_t t) {
  const int k = code[t];
  if (!(k >= 0 && k < n_intervals)) {
    throw std::invalid_argument("truncated normal draw" + element(t) + ": interval " +
                                std::to_string(k + 1) + " of " + std::to_string(n_intervals));
  }
  refuse(element(t), mean[t], lower[k], upper[k]);
}

// The sweep over draws on shared intervals (valid ones), a block at a time:
// first where each draw falls, which also checks the draws and counts those
// certain to take a uniform (every half-line, and every draw the pieces
// take), then the draws in turn. A draw whose mean is not finite, or whose
// interval is unknown, is refused before the draws of its block.
template <bool half_lines>
void draw_on_intervals(const double* mean, const int* code, const Interval* interval,
                       const double* lower, const double* upper, int n_intervals, double* out,
                       std::size_t n) {
  const std::size_t BLOCK = 256;
  Located at[BLOCK];
  Uniforms uniform;
  for (std::size_t t0 = 0; t0 < n; t0 += BLOCK) {
    const std::size_t m = std::min(BLOCK, n - t0);
    std::size_t certain = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t t = t0 + i;
      const int k = code[t];
      if (!(static_cast<unsigned>(k) < static_cast<unsigned>(n_intervals) &&
            finite_mean(mean[t]))) {
        refuse_draw(mean, code, lower, upper, n_intervals, t);
      }
      at[i] = locate_draw<half_lines>(interval[k], mean[t]);
      certain += half_lines || at[i].n != 0;
    }
    uniform.promise(certain);
    std::size_t i = 0;
    while (i < m) {
      // The draws whose first point the fast path accepts, with no call in
      // the loop, until a draw is apart, misses, or finds the uniforms used
      // up: that one is drawn in full.
      const double* drawn = uniform.drawn();
      std::size_t taken = 0;
      const std::size_t from = i;
      for (; i < m && taken < uniform.available() && at[i].n != 0; ++i) {
        const std::size_t t = t0 + i;
        if (!fast_draw<half_lines>(interval[code[t]], mean[t], at[i], drawn[taken], out[t])) break;
        ++taken;
      }
      uniform.took(taken, i - from);
      if (i == m) break;
      const std::size_t t = t0 + i;
      uniform.start_draw(half_lines || at[i].n != 0);
      out[t] = draw_located(interval[code[t]], mean[t], at[i], uniform);
      ++i;
    }
  }
}

}  // namespace

void draw_truncated_normals(const double* mean, const int* interval, const double* lower,
                            const double* upper, int n_intervals, double* out, std::size_t n) {
  // Each interval once, seen from its side, so that the sweep over the draws
  // takes one path whichever side a response gives.
  std::vector<Interval> shared(n_intervals);
  bool half_lines = true;
  for (int k = 0; k < n_intervals; ++k) {
    if (!valid_interval(lower[k], upper[k])) {
      throw std::invalid_argument("truncated normal draws: interval " + std::to_string(k + 1) +
                                  ": " + interval_problem(lower[k], upper[k]));
    }
    shared[k] = interval_of(lower[k], upper[k]);
    half_lines = half_lines && shared[k].high == INF;
  }
  if (n > 0 && n_intervals == 0) refuse_draw(mean, interval, lower, upper, n_intervals, 0);
  if (half_lines) {
    draw_on_intervals<true>(mean, interval, shared.data(), lower, upper, n_intervals, out, n);
  } else {
    draw_on_intervals<false>(mean, interval, shared.data(), lower, upper, n_intervals, out, n);
  }
}
