// NNGP components: the ordering and neighbour search, the sparse precision
// of each component, kriging at new places through their nearest fitted
// places, and the sparse place system factorised by CHOLMOD (the Matrix
// package's, reached through its registered C routines).
#include <tesmo/nngp.h>

#include <cholmod.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- ordering and neighbour search ---------------------------------------------

// The places sorted by their coordinates, with the first coordinate of each
// position at hand for the search.
struct SortedPlaces {
  arma::mat points;  // d x L, column l = place l
  arma::uvec order;  // order[k] = place at position k
  arma::vec first;   // first[k] = first coordinate of order[k]
};

SortedPlaces sort_places(const arma::mat& coords) {
  SortedPlaces s;
  s.points = coords.t();
  s.order = coordinate_order(coords);
  s.first = coords.col(0).eval().elem(s.order);
  return s;
}

double squared_distance(const double* a, const double* b, arma::uword d) {
  double s = 0.0;
  for (arma::uword j = 0; j < d; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
  return s;
}

// The m nearest places to point p among positions [lo, hi) of the sorted
// places that are `eligible`, scanning outward from position `start`; a side
// is left as soon as its first-coordinate gap alone exceeds the m-th smallest
// distance found. Nearest first; equal distances by place number.
template <class Eligible>
std::vector<arma::uword> nearest(const SortedPlaces& s, const double* p, arma::uword lo, arma::uword hi,
                                 arma::uword start, arma::uword m, Eligible eligible) {
  typedef std::pair<double, arma::uword> Candidate;
  std::priority_queue<Candidate> best;  // the worst of the m best on top
  const arma::uword d = s.points.n_rows;
  auto consider = [&](arma::uword k) {
    const arma::uword l = s.order[k];
    if (!eligible(l)) return;
    const Candidate c(squared_distance(p, s.points.colptr(l), d), l);
    if (best.size() < m) {
      best.push(c);
    } else if (c < best.top()) {
      best.pop();
      best.push(c);
    }
  };
  auto beyond = [&](arma::uword k) {
    const double gap = p[0] - s.first[k];
    return best.size() == m && gap * gap > best.top().first;
  };
  for (arma::uword k = start; k > lo && !beyond(k - 1); --k) consider(k - 1);
  for (arma::uword k = start; k < hi && !beyond(k); ++k) consider(k);
  std::vector<arma::uword> out(best.size());
  for (arma::uword r = out.size(); r > 0; --r) {
    out[r - 1] = best.top().second;
    best.pop();
  }
  return out;
}

// The positions of the places in the sorted order.
arma::uvec sorted_positions(const SortedPlaces& s) {
  arma::uvec position(s.order.n_elem);
  for (arma::uword k = 0; k < s.order.n_elem; ++k) position[s.order[k]] = k;
  return position;
}

// A max-heap of places keyed by their squared distance to the nearest place
// already ordered (ties to the lower place number), whose keys only fall: a
// fallen key sifts down.
class FarthestFirst {
 public:
  FarthestFirst(const std::vector<double>& key, const std::vector<arma::uword>& places)
      : key_(key), heap_(places), where_(key.size(), absent) {
    for (arma::uword i = 0; i < heap_.size(); ++i) where_[heap_[i]] = i;
    for (arma::uword i = heap_.size() / 2; i > 0; --i) sift_down(i - 1);
  }
  bool contains(arma::uword l) const { return where_[l] != absent; }
  arma::uword pop() {
    const arma::uword top = heap_[0];
    move(heap_.size() - 1, 0);
    heap_.pop_back();
    where_[top] = absent;
    if (!heap_.empty()) sift_down(0);
    return top;
  }
  void key_fell(arma::uword l) { sift_down(where_[l]); }

 private:
  static constexpr arma::uword absent = std::numeric_limits<arma::uword>::max();
  bool above(arma::uword a, arma::uword b) const {
    return key_[a] > key_[b] || (key_[a] == key_[b] && a < b);
  }
  void move(arma::uword from, arma::uword to) {
    heap_[to] = heap_[from];
    where_[heap_[to]] = to;
  }
  void sift_down(arma::uword i) {
    const arma::uword l = heap_[i], n = heap_.size();
    for (arma::uword c = 2 * i + 1; c < n; c = 2 * i + 1) {
      if (c + 1 < n && above(heap_[c + 1], heap_[c])) ++c;
      if (!above(heap_[c], l)) break;
      move(c, i);
      i = c;
    }
    heap_[i] = l;
    where_[l] = i;
  }
  const std::vector<double>& key_;
  std::vector<arma::uword> heap_;
  std::vector<arma::uword> where_;
};

void check_neighbors(int m) {
  if (m < 1) throw std::invalid_argument("the number of neighbours must be at least 1 (got " + std::to_string(m) + ")");
}

// ---- the regression of a place on its neighbours ----------------------------------

// The exponential covariances with length scale phi of a new place with its k
// fitted neighbours nb (columns of points), into c, and among the neighbours,
// into the lower triangle of the column-major k x k matrix C.
void neighbourhood_covariances(const arma::mat& points, const double* p, const arma::uword* nb,
                               arma::uword k, double phi, double* c, double* C) {
  const arma::uword d = points.n_rows;
  const auto cov = [&](const double* x, const double* y) {
    return std::exp(-std::sqrt(squared_distance(x, y, d)) / phi);
  };
  for (arma::uword j = 0; j < k; ++j) {
    c[j] = cov(p, points.colptr(nb[j]));
    C[j + j * k] = 1.0;
    for (arma::uword i = j + 1; i < k; ++i) C[i + j * k] = cov(points.colptr(nb[i]), points.colptr(nb[j]));
  }
}

// The regression of a place on its k neighbours: b = C^-1 c and F = 1 - c'b,
// from the neighbours' covariance C (lower triangle, column-major k x k,
// overwritten) and their covariance c with the place (overwritten by b).
// Returns false when C is not numerically positive definite.
bool neighbour_regression(arma::uword k, double* C, double* b, double& F) {
  // C = R R' in place, column by column, each finished column updating the
  // later ones and b <- R^-1 c at once: every update is an independent axpy
  // down a column rather than a chain of dependent sums. The diagonal keeps
  // 1 / R_jj, the only form the solves read.
  double explained = 0.0;
  for (arma::uword j = 0; j < k; ++j) {
    double* cj = C + j * k;
    if (!(cj[j] > 0)) return false;
    const double inv = 1.0 / std::sqrt(cj[j]);
    cj[j] = inv;
    for (arma::uword i = j + 1; i < k; ++i) cj[i] *= inv;
    for (arma::uword t = j + 1; t < k; ++t) {
      double* ct = C + t * k;
      const double r = cj[t];
      for (arma::uword i = t; i < k; ++i) ct[i] -= r * cj[i];
    }
    b[j] *= inv;
    for (arma::uword i = j + 1; i < k; ++i) b[i] -= b[j] * cj[i];
    explained += b[j] * b[j];
  }
  for (arma::uword i = k; i > 0; --i) {  // b <- R^-T b
    const double* ci = C + (i - 1) * k;
    double v = b[i - 1];
    for (arma::uword t = i; t < k; ++t) v -= ci[t] * b[t];
    b[i - 1] = v * ci[i - 1];
  }
  F = 1.0 - explained;
  return true;
}

// ---- CHOLMOD ------------------------------------------------------------------------

// A CHOLMOD workspace of the Matrix package's library. Errors are returned as
// status, never raised through R (which would unwind past C++ frames), and
// nothing is printed.
class Cholmod {
 public:
  Cholmod() {
    // The routines are registered by Matrix when its namespace loads.
    Rcpp::Environment::namespace_env("Matrix");
    M_R_cholmod_start(&common);
    common.error_handler = nullptr;
    common.print = 0;
    common.supernodal = CHOLMOD_SUPERNODAL;
  }
  ~Cholmod() { M_cholmod_finish(&common); }
  Cholmod(const Cholmod&) = delete;
  Cholmod& operator=(const Cholmod&) = delete;
  void check(const void* result, const char* what) const {
    if (result == nullptr || common.status < 0) {
      throw std::runtime_error(std::string("sparse Cholesky: ") + what + " failed (CHOLMOD status " +
                               std::to_string(common.status) + ")");
    }
  }
  cholmod_common common;
};

// A column-major arma matrix as a CHOLMOD dense matrix, without copying.
cholmod_dense dense_view(const arma::mat& X) {
  cholmod_dense d;
  d.nrow = X.n_rows;
  d.ncol = X.n_cols;
  d.nzmax = X.n_elem;
  d.d = X.n_rows;
  d.x = const_cast<double*>(X.memptr());
  d.z = nullptr;
  d.xtype = CHOLMOD_REAL;
  d.dtype = CHOLMOD_DOUBLE;
  return d;
}

class NngpComponents;

// Q = S^-1 + kron(W, diag(n)) in CHOLMOD's compressed lower-triangle form,
// held with its rows and columns already in the fill-reducing order: the
// pattern is laid out, ordered (place by place, see lay_out) and analysed at the
// first factorisation, and every later one refills the values in place and
// factorises numerically. CHOLMOD factorises a matrix in its own order
// straight from its lower triangle; given a permutation to apply, it would
// form and allocate the permuted matrix, twice transposed, every time.
class SparsePlaceSystem : public PlaceSystem {
 public:
  ~SparsePlaceSystem() override {
    if (L_ != nullptr) M_cholmod_free_factor(&L_, &cm_.common);
    if (Q_ != nullptr) M_cholmod_free_sparse(&Q_, &cm_.common);
  }
  void factorise(const ComponentPrior& prior, const arma::mat& W, const arma::vec& count) override;
  double log_det() const override;
  arma::mat whiten(const arma::mat& h) const override {
    return solve(h.rows(order_), CHOLMOD_L);
  }
  arma::vec unwhiten(const arma::vec& u) const override {
    arma::vec w(u.n_elem);
    w.elem(order_) = solve(u, CHOLMOD_Lt);
    return w;
  }

 private:
  // The pattern of Q in the natural order (component-major), its
  // fill-reducing order, and Q allocated in that order with slot_ mapping
  // each natural entry to its place.
  void lay_out(const NngpComponents& nn);
  arma::uvec place_order(const std::vector<int>& start, const std::vector<int>& row);
  arma::mat solve(const arma::mat& B, int system) const {
    cholmod_dense view = dense_view(B);
    cholmod_dense* X = M_cholmod_solve(system, L_, &view, &cm_.common);
    cm_.check(X, "solve");
    arma::mat out(static_cast<const double*>(X->x), B.n_rows, B.n_cols);
    M_cholmod_free_dense(&X, &cm_.common);
    return out;
  }
  mutable Cholmod cm_;
  cholmod_sparse* Q_ = nullptr;
  cholmod_factor* L_ = nullptr;
  arma::uvec order_;              // order_[k]: the natural row at position k
  std::vector<arma::uword> slot_;  // natural entry -> position in Q_'s values
};

// ---- the components --------------------------------------------------------------

class NngpComponents : public ComponentPrior {
 public:
  NngpComponents(const arma::mat& coords, int m, int G, const std::string& ordering)
      : points_(coords.t()),
        m_(m),
        values_(0, G),
        neighbors_(nearest_earlier_neighbors(coords, place_ordering(coords, ordering), m)) {
    lay_out_pattern();
    // The distance of every pair of places the precision holds, read at every
    // new length scale: each pair is shared by many neighbourhoods (at m = 15
    // about five on average), so its covariance is computed once.
    pattern_distance_.set_size(row_index_.size());
    for (arma::uword l = 0; l < n_places(); ++l) {
      for (int t = column_start_[l]; t < column_start_[l + 1]; ++t) {
        pattern_distance_[t] =
            std::sqrt(squared_distance(points_.colptr(row_index_[t]), points_.colptr(l), points_.n_rows));
      }
    }
  }

  void set_length_scales(const arma::vec& phi) override {
    check_length_scales(phi, values_.n_cols);
    phi_ = phi;
    log_det_ = 0.0;
    values_.zeros();
    const arma::uword L = n_places();
    std::vector<double> a(m_ + 1), C(m_ * m_);
    arma::vec cov(pattern_distance_.n_elem);
    for (arma::uword g = 0; g < values_.n_cols; ++g) {
      double* x = values_.colptr(g);
      cov = arma::exp(pattern_distance_ * (-1.0 / phi[g]));
      for (arma::uword l = 0; l < L; ++l) {
        const arma::uword k = neighbors_.size(l);
        // The covariances of the neighbourhood {l} u N(l), read from the
        // pattern through the positions of its pairs (p, q), q <= p, row p
        // of them starting at p (p + 1) / 2.
        const arma::uword* pos = pair_position_.memptr() + pair_offset_[l];
        for (arma::uword j = 0; j < k; ++j) {
          const arma::uword row = (j + 1) * (j + 2) / 2;
          a[j + 1] = cov[pos[row]];
          for (arma::uword i = j + 1; i < k; ++i) C[i + j * k] = cov[pos[(i + 1) * (i + 2) / 2 + j + 1]];
          C[j + j * k] = 1.0;
        }
        double F;
        if (!neighbour_regression(k, C.data(), a.data() + 1, F) || !(F > 0)) {
          throw std::runtime_error("the NNGP conditional variance of place " + std::to_string(l + 1) +
                                   " is not positive at length scale " + std::to_string(phi[g]));
        }
        log_det_ += std::log(F);
        // Row l of (I - B) is a = (1, -b) on (l, N(l)); its outer product over
        // F adds to the precision, lower entries only.
        a[0] = 1.0;
        for (arma::uword j = 1; j <= k; ++j) a[j] = -a[j];
        const double inv_F = 1.0 / F;
        for (arma::uword p = 0; p <= k; ++p) {
          const double ap = a[p] * inv_F;
          for (arma::uword q = 0; q <= p; ++q) x[*pos++] += ap * a[q];
        }
      }
    }
  }
  const arma::vec& length_scales() const override { return phi_; }
  double log_det_cov() const override { return log_det_; }
  arma::uword n_places() const override { return points_.n_cols; }
  int n_components() const override { return values_.n_cols; }
  std::unique_ptr<ComponentPrior> clone() const override {
    return std::unique_ptr<ComponentPrior>(new NngpComponents(*this));
  }
  std::unique_ptr<PlaceSystem> new_system() const override {
    return std::unique_ptr<PlaceSystem>(new SparsePlaceSystem());
  }

  arma::vec precision_times(arma::uword g, const arma::vec& x) const override {
    // The lower triangle holds each pair once; the upper one is its mirror.
    arma::vec y(x.n_elem, arma::fill::zeros);
    const double* v = values_.colptr(g);
    for (arma::uword l = 0; l < n_places(); ++l) {
      for (int t = column_start_[l]; t < column_start_[l + 1]; ++t) {
        const arma::uword r = row_index_[t];
        y[r] += v[t] * x[l];
        if (r != l) y[l] += v[t] * x[r];
      }
    }
    return y;
  }
  std::unique_ptr<ComponentPrior> single() const override {
    std::unique_ptr<NngpComponents> one(new NngpComponents(*this));
    one->values_.set_size(values_.n_rows, 1);
    one->phi_.reset();
    one->log_det_ = NA_REAL;
    return std::unique_ptr<ComponentPrior>(one.release());
  }

  // Each new place given its nearest fitted places, independently of the
  // other new places (the NNGP's predictive).
  Kriging kriging(const NewPlaces& new_places, arma::uword g, bool /* full */) const override {
    const arma::uword L_new = new_places.coords.n_rows, k = new_places.neighbors.n_rows;
    if (new_places.neighbors.n_cols != L_new || new_places.coords.n_cols != points_.n_rows) {
      throw std::invalid_argument("the new places need coordinates with " +
                                  std::to_string(points_.n_rows) + " columns and their neighbours");
    }
    const arma::mat new_points = new_places.coords.t();
    arma::umat at(2, L_new * k);
    arma::vec weight(L_new * k), F(L_new);
    std::vector<double> C(k * k);
    for (arma::uword j = 0; j < L_new; ++j) {
      const arma::uword* nb = new_places.neighbors.colptr(j);
      neighbourhood_covariances(points_, new_points.colptr(j), nb, k, phi_[g], weight.memptr() + j * k, C.data());
      if (!neighbour_regression(k, C.data(), weight.memptr() + j * k, F[j])) {
        throw std::runtime_error("chol(): decomposition failed");
      }
      for (arma::uword t = 0; t < k; ++t) {
        at(0, j * k + t) = j;
        at(1, j * k + t) = nb[t];
      }
    }
    return Kriging{arma::sp_mat(at, weight, L_new, n_places()), F, arma::mat()};
  }

  // The compressed lower-triangle pattern of one component's precision.
  const std::vector<int>& column_start() const { return column_start_; }
  const std::vector<int>& row_index() const { return row_index_; }
  const arma::mat& values() const { return values_; }

 private:
  // The precision has an entry for every pair of places that share a
  // neighbourhood {l} u N(l). The pattern is laid out once, and for every
  // place the positions of its pairs (p >= q over (l, N(l))) in it.
  void lay_out_pattern() {
    const arma::uword L = n_places();
    std::vector<std::vector<arma::uword>> rows(L);
    std::vector<arma::uword> clique;
    for (arma::uword l = 0; l < L; ++l) {
      clique.assign(1, l);
      clique.insert(clique.end(), neighbors_.of(l), neighbors_.of(l) + neighbors_.size(l));
      for (arma::uword p = 0; p < clique.size(); ++p) {
        for (arma::uword q = 0; q <= p; ++q) {
          rows[std::min(clique[p], clique[q])].push_back(std::max(clique[p], clique[q]));
        }
      }
    }
    column_start_.assign(L + 1, 0);
    for (arma::uword l = 0; l < L; ++l) {
      std::sort(rows[l].begin(), rows[l].end());
      rows[l].erase(std::unique(rows[l].begin(), rows[l].end()), rows[l].end());
      column_start_[l + 1] = column_start_[l] + static_cast<int>(rows[l].size());
    }
    const arma::uword nnz = column_start_[L];
    if (nnz > static_cast<arma::uword>(std::numeric_limits<int>::max())) {
      throw std::invalid_argument("the NNGP precision has too many entries for CHOLMOD's int indices");
    }
    row_index_.resize(nnz);
    for (arma::uword l = 0; l < L; ++l) {
      std::copy(rows[l].begin(), rows[l].end(), row_index_.begin() + column_start_[l]);
    }
    pair_offset_.set_size(L + 1);
    pair_offset_[0] = 0;
    for (arma::uword l = 0; l < L; ++l) {
      const arma::uword k = neighbors_.size(l) + 1;
      pair_offset_[l + 1] = pair_offset_[l] + k * (k + 1) / 2;
    }
    pair_position_.set_size(pair_offset_[L]);
    arma::uword* pos = pair_position_.memptr();
    for (arma::uword l = 0; l < L; ++l) {
      clique.assign(1, l);
      clique.insert(clique.end(), neighbors_.of(l), neighbors_.of(l) + neighbors_.size(l));
      for (arma::uword p = 0; p < clique.size(); ++p) {
        for (arma::uword q = 0; q <= p; ++q) {
          const arma::uword col = std::min(clique[p], clique[q]), row = std::max(clique[p], clique[q]);
          const auto first = row_index_.begin() + column_start_[col];
          const auto last = row_index_.begin() + column_start_[col + 1];
          *pos++ = std::lower_bound(first, last, static_cast<int>(row)) - row_index_.begin();
        }
      }
    }
    values_.set_size(nnz, values_.n_cols);
  }

  arma::mat points_;  // d x L
  arma::uword m_;
  arma::mat values_;  // the lower entries of each component's precision, one column each
  NeighborSets neighbors_;
  std::vector<int> column_start_, row_index_;
  arma::uvec pair_offset_, pair_position_;
  arma::vec pattern_distance_;  // the distance between the places of each pattern entry
  arma::vec phi_;
  double log_det_ = NA_REAL;
};

// The places are ordered (AMD with a postorder on one component's pattern)
// and the G components of each place kept together. AMD on the full system
// sees G copies of the neighbour graph joined only place by place and orders
// them less well: at 10000 places and G = 2 its factor costs about 45% more
// flops than this one's, whose fill is the places' fill with every entry a
// dense G x G block.
arma::uvec SparsePlaceSystem::place_order(const std::vector<int>& start, const std::vector<int>& row) {
  const arma::uword L = start.size() - 1;
  cholmod_sparse* places = M_cholmod_allocate_sparse(L, L, start[L], 1, 1, -1, CHOLMOD_PATTERN, &cm_.common);
  cm_.check(places, "allocation");
  std::copy(start.begin(), start.end(), static_cast<int*>(places->p));
  std::copy(row.begin(), row.end(), static_cast<int*>(places->i));
  cholmod_factor* ordering = M_cholmod_analyze(places, &cm_.common);
  M_cholmod_free_sparse(&places, &cm_.common);
  if (ordering != nullptr && cm_.common.status < 0) M_cholmod_free_factor(&ordering, &cm_.common);
  cm_.check(ordering, "ordering");
  const int* perm = static_cast<const int*>(ordering->Perm);
  arma::uvec order(L);
  for (arma::uword k = 0; k < L; ++k) order[k] = perm[k];
  M_cholmod_free_factor(&ordering, &cm_.common);
  return order;
}

void SparsePlaceSystem::lay_out(const NngpComponents& nn) {
  const arma::uword L = nn.n_places(), G = nn.n_components();
  const std::vector<int>& start = nn.column_start();
  const std::vector<int>& row = nn.row_index();
  const arma::uword n = L * G, nnz = G * start[L] + L * G * (G - 1) / 2;
  order_.set_size(n);
  arma::uvec position(n);
  const arma::uvec places = place_order(start, row);
  for (arma::uword k = 0; k < L; ++k) {
    for (arma::uword g = 0; g < G; ++g) {
      order_[k * G + g] = g * L + places[k];
      position[g * L + places[k]] = k * G + g;
    }
  }

  // The natural lower triangle, column (g, l): the precision's column l of
  // component g, then the entries of the later components at the same place.
  cholmod_sparse* natural = M_cholmod_allocate_sparse(n, n, nnz, 1, 1, -1, CHOLMOD_PATTERN, &cm_.common);
  cm_.check(natural, "allocation");
  int* p = static_cast<int*>(natural->p);
  int* i = static_cast<int*>(natural->i);
  arma::uword at = 0;
  for (arma::uword g = 0; g < G; ++g) {
    for (arma::uword l = 0; l < L; ++l) {
      p[g * L + l] = at;
      for (int t = start[l]; t < start[l + 1]; ++t) i[at++] = g * L + row[t];
      for (arma::uword g2 = g + 1; g2 < G; ++g2) i[at++] = g2 * L + l;
    }
  }
  p[n] = at;
  // Entry (r, c) of the natural lower triangle lands at (position[r],
  // position[c]), or its mirror image when that falls above the diagonal.
  std::vector<int> count(n + 1, 0);
  for (arma::uword c = 0; c < n; ++c) {
    for (int t = p[c]; t < p[c + 1]; ++t) {
      ++count[std::min(position[i[t]], position[c]) + 1];
    }
  }
  Q_ = M_cholmod_allocate_sparse(n, n, nnz, 1, 1, -1, CHOLMOD_REAL, &cm_.common);
  if (Q_ == nullptr) M_cholmod_free_sparse(&natural, &cm_.common);
  cm_.check(Q_, "allocation");
  int* qp = static_cast<int*>(Q_->p);
  int* qi = static_cast<int*>(Q_->i);
  for (arma::uword k = 0; k < n; ++k) count[k + 1] += count[k];
  std::copy(count.begin(), count.end(), qp);
  slot_.resize(nnz);
  for (arma::uword c = 0; c < n; ++c) {
    for (int t = p[c]; t < p[c + 1]; ++t) {
      const arma::uword a = position[i[t]], b = position[c];
      const arma::uword col = std::min(a, b);
      slot_[t] = count[col];
      qi[count[col]++] = static_cast<int>(std::max(a, b));
    }
  }
  M_cholmod_free_sparse(&natural, &cm_.common);
  // Rows in increasing order within each column, the diagonal first.
  std::vector<std::pair<int, arma::uword>> column;
  std::vector<arma::uword> moved(nnz);
  for (arma::uword c = 0; c < n; ++c) {
    column.clear();
    for (int t = qp[c]; t < qp[c + 1]; ++t) column.emplace_back(qi[t], t);
    std::sort(column.begin(), column.end());
    for (std::size_t r = 0; r < column.size(); ++r) {
      qi[qp[c] + r] = column[r].first;
      moved[column[r].second] = qp[c] + r;
    }
  }
  for (arma::uword e = 0; e < nnz; ++e) slot_[e] = moved[slot_[e]];

  // Analysed in its own order, without a further postorder.
  const int nmethods = cm_.common.nmethods, ordering_method = cm_.common.method[0].ordering;
  const int postorder = cm_.common.postorder;
  cm_.common.nmethods = 1;
  cm_.common.method[0].ordering = CHOLMOD_NATURAL;
  cm_.common.postorder = 0;
  L_ = M_cholmod_analyze(Q_, &cm_.common);
  cm_.common.nmethods = nmethods;
  cm_.common.method[0].ordering = ordering_method;
  cm_.common.postorder = postorder;
  cm_.check(L_, "analysis");
  if (L_->ordering != CHOLMOD_NATURAL) {
    throw std::logic_error("sparse Cholesky: the analysis reordered a matrix already in its order");
  }
}

void SparsePlaceSystem::factorise(const ComponentPrior& prior, const arma::mat& W,
                                  const arma::vec& count) {
  const NngpComponents& nn = static_cast<const NngpComponents&>(prior);
  const arma::uword L = nn.n_places(), G = nn.n_components();
  if (count.n_elem != L || W.n_rows != G || W.n_cols != G) {
    throw std::logic_error("place system: incompatible matrix dimensions: " + std::to_string(G) +
                           "x" + std::to_string(G) + " components at " + std::to_string(L) +
                           " places and " + std::to_string(W.n_rows) + "x" +
                           std::to_string(W.n_cols) + " at " + std::to_string(count.n_elem));
  }
  if (L_ == nullptr) lay_out(nn);
  // The natural entries in the order lay_out enumerated them.
  const std::vector<int>& start = nn.column_start();
  double* x = static_cast<double*>(Q_->x);
  const arma::uword* slot = slot_.data();
  const arma::mat& values = nn.values();
  for (arma::uword g = 0; g < G; ++g) {
    const double* v = values.colptr(g);
    for (arma::uword l = 0; l < L; ++l) {
      x[*slot++] = v[start[l]] + W(g, g) * count[l];  // the diagonal comes first
      for (int t = start[l] + 1; t < start[l + 1]; ++t) x[*slot++] = v[t];
      for (arma::uword g2 = g + 1; g2 < G; ++g2) x[*slot++] = W(g2, g) * count[l];
    }
  }
  M_cholmod_factorize(Q_, L_, &cm_.common);
  cm_.check(L_, "factorisation");
  if (cm_.common.status == CHOLMOD_NOT_POSDEF || L_->minor < L_->n) {
    throw std::runtime_error("chol(): decomposition failed");
  }
}

double SparsePlaceSystem::log_det() const {
  // The diagonal of a supernodal factor: supernode s holds columns
  // super[s] .. super[s+1] - 1 as a dense block of nrow x ncol values at px[s].
  const int* super = static_cast<const int*>(L_->super);
  const int* pi = static_cast<const int*>(L_->pi);
  const int* px = static_cast<const int*>(L_->px);
  const double* x = static_cast<const double*>(L_->x);
  double sum = 0.0;
  for (size_t s = 0; s < L_->nsuper; ++s) {
    const int ncol = super[s + 1] - super[s], nrow = pi[s + 1] - pi[s];
    for (int j = 0; j < ncol; ++j) sum += std::log(x[px[s] + j * nrow + j]);
  }
  return 2.0 * sum;
}

}  // namespace

arma::uvec coordinate_order(const arma::mat& coords) {
  const arma::uword L = coords.n_rows, d = coords.n_cols;
  if (d == 0) throw std::invalid_argument("the place coordinates have no columns");
  std::vector<arma::uword> order(L);
  for (arma::uword l = 0; l < L; ++l) order[l] = l;
  const auto before = [&](arma::uword a, arma::uword b) {
    for (arma::uword j = 0; j < d; ++j) {
      if (coords(a, j) != coords(b, j)) return coords(a, j) < coords(b, j);
    }
    return a < b;
  };
  for (arma::uword l = 0; l < L; ++l) {
    for (arma::uword j = 0; j < d; ++j) {
      if (!std::isfinite(coords(l, j))) {
        throw std::invalid_argument("the coordinates of place " + std::to_string(l + 1) + " are not finite");
      }
    }
  }
  std::sort(order.begin(), order.end(), before);
  for (arma::uword k = 1; k < L; ++k) {
    if (arma::all(coords.row(order[k]) == coords.row(order[k - 1]))) {
      throw std::invalid_argument("places " + std::to_string(std::min(order[k], order[k - 1]) + 1) +
                                  " and " + std::to_string(std::max(order[k], order[k - 1]) + 1) +
                                  " have the same coordinates");
    }
  }
  return arma::uvec(order);
}

arma::uvec maxmin_order(const arma::mat& coords) {
  const SortedPlaces s = sort_places(coords);
  const arma::uword L = coords.n_rows, d = coords.n_cols;
  if (L == 0) return arma::uvec();
  const arma::uvec position = sorted_positions(s);
  const arma::vec centre = arma::mean(s.points, 1);
  std::vector<double> gap(L);
  for (arma::uword l = 0; l < L; ++l) gap[l] = squared_distance(s.points.colptr(l), centre.memptr(), d);
  const arma::uword first = std::min_element(gap.begin(), gap.end()) - gap.begin();
  std::vector<arma::uword> rest;
  rest.reserve(L - 1);
  for (arma::uword l = 0; l < L; ++l) {
    gap[l] = squared_distance(s.points.colptr(l), s.points.colptr(first), d);
    if (l != first) rest.push_back(l);
  }
  FarthestFirst farthest(gap, rest);
  arma::uvec order(L);
  order[0] = first;
  for (arma::uword k = 1; k < L; ++k) {
    const arma::uword l = farthest.pop();
    order[k] = l;
    // Choosing l can only bring nearer the places closer to l than their
    // present gap, which is at most l's own: only the strip of first
    // coordinates within l's gap is scanned, and it narrows as the ordering
    // fills the region.
    const double* p = s.points.colptr(l);
    const double radius = gap[l];
    auto outside = [&](arma::uword j) {
      const double along = p[0] - s.first[j];
      return along * along >= radius;
    };
    auto update = [&](arma::uword j) {
      const arma::uword other = s.order[j];
      if (!farthest.contains(other)) return;
      const double dist = squared_distance(p, s.points.colptr(other), d);
      if (dist < gap[other]) {
        gap[other] = dist;
        farthest.key_fell(other);
      }
    };
    for (arma::uword j = position[l]; j > 0 && !outside(j - 1); --j) update(j - 1);
    for (arma::uword j = position[l] + 1; j < L && !outside(j); ++j) update(j);
  }
  return order;
}

arma::uvec place_ordering(const arma::mat& coords, const std::string& name) {
  if (name == "maxmin") return maxmin_order(coords);
  if (name == "coordinate") return coordinate_order(coords);
  throw std::invalid_argument("unknown ordering of the places '" + name + "' (\"maxmin\" or \"coordinate\")");
}

NeighborSets nearest_earlier_neighbors(const arma::mat& coords, const arma::uvec& order, int m) {
  check_neighbors(m);
  const SortedPlaces s = sort_places(coords);
  const arma::uword L = coords.n_rows;
  if (order.n_elem != L) {
    throw std::invalid_argument("the ordering has " + std::to_string(order.n_elem) + " places, the coordinates " +
                                std::to_string(L));
  }
  arma::uvec rank(L);
  for (arma::uword k = 0; k < L; ++k) rank[order[k]] = k;
  const arma::uvec position = sorted_positions(s);
  std::vector<std::vector<arma::uword>> sets(L);
  for (arma::uword k = 0; k < L; ++k) {
    const arma::uword l = order[k];
    sets[l] = nearest(s, s.points.colptr(l), 0, L, position[l], m, [&](arma::uword j) { return rank[j] < k; });
  }
  NeighborSets out;
  out.offset.set_size(L + 1);
  out.offset[0] = 0;
  for (arma::uword l = 0; l < L; ++l) out.offset[l + 1] = out.offset[l] + sets[l].size();
  out.index.set_size(out.offset[L]);
  for (arma::uword l = 0; l < L; ++l) {
    std::copy(sets[l].begin(), sets[l].end(), out.index.begin() + out.offset[l]);
  }
  return out;
}

arma::umat nearest_fitted_neighbors(const arma::mat& coords, const arma::mat& new_coords, int m) {
  check_neighbors(m);
  if (new_coords.n_cols != coords.n_cols) {
    throw std::invalid_argument("the new places have " + std::to_string(new_coords.n_cols) +
                                " coordinates, the fitted ones " + std::to_string(coords.n_cols));
  }
  const SortedPlaces s = sort_places(coords);
  const arma::uword L = coords.n_rows, k = std::min<arma::uword>(m, L);
  const arma::mat new_points = new_coords.t();
  arma::umat out(k, new_coords.n_rows);
  for (arma::uword j = 0; j < new_coords.n_rows; ++j) {
    const double* p = new_points.colptr(j);
    const arma::uword start = std::lower_bound(s.first.begin(), s.first.end(), p[0]) - s.first.begin();
    const std::vector<arma::uword> nb = nearest(s, p, 0, L, start, k, [](arma::uword) { return true; });
    std::copy(nb.begin(), nb.end(), out.colptr(j));
  }
  return out;
}

std::unique_ptr<ComponentPrior> nngp_components(const arma::mat& coords, int m, int G,
                                                const std::string& ordering) {
  check_neighbors(m);
  if (G < 1) throw std::invalid_argument("there must be at least one component (G = " + std::to_string(G) + ")");
  return std::unique_ptr<ComponentPrior>(new NngpComponents(coords, m, G, ordering));
}
