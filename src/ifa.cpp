// The model object: both constructors, the latent response draw, the sampler
// loop with its storage and final rescaling, and the result list.
#include <tesmo/ifa.h>
#include <tesmo/labels.h>
#include <tesmo/linalg.h>
#include <tesmo/progress.h>
#include <tesmo/responses.h>
#include <tesmo/trait_marginal.h>
#include <tesmo/transforms.h>

#include <R_ext/Rdynload.h>
#include <climits>
#include <limits>
#include <stdexcept>

namespace {

// Proposals of the collapsed covariance step per sweep. Each costs only K x K
// algebra once the sweep's statistics of the latent responses are formed, and
// several of them bring the step close to an exact draw given the latent
// responses (on the ability data, ten give three times the correlations'
// effective draws of one, at a cost of about a tenth of a sweep).
const int COLLAPSED_PROPOSALS = 10;

typedef double (*rtn1_fun)(double mean, double sd, double low, double high);

// RcppTN's truncated normal draw, looked up once per process on first use.
// The static local makes the initialisation thread-safe; unwindProtect turns a
// failed lookup (an R error) into a C++ exception so that the guard of the
// static is released properly and the error still reaches R.
rtn1_fun rtn1() {
  static const rtn1_fun fun = [] {
    DL_FUNC found = nullptr;
    Rcpp::unwindProtect([&]() -> SEXP {
      found = R_GetCCallable("RcppTN", "RcppTN_rtn1");
      return R_NilValue;
    });
    return reinterpret_cast<rtn1_fun>(found);
  }();
  return fun;
}

const char* const model_types[] = {"eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred"};

void check_type(const std::string& type) {
  for (const char* known : model_types) {
    if (type == known) return;
  }
  throw std::invalid_argument("unknown model type '" + type +
                              "': expected one of \"eifa\", \"cifa\", \"cifa_pred\", \"tesmo\", "
                              "\"tesmo_pred\"");
}

void check_dimensions(int N, int J, int K, int G) {
  if (N < 0 || J < 0 || K < 0 || G < 0) {
    throw std::invalid_argument("the dimensions N, J, K and G must not be negative (got N = " +
                                std::to_string(N) + ", J = " + std::to_string(J) +
                                ", K = " + std::to_string(K) + ", G = " + std::to_string(G) + ")");
  }
  check_element_count("N * K", N, K);
  check_element_count("J * K", J, K);
}

// The responses must fill the N x J matrix; their values are checked by the
// check shared with prediction and the DIC.
void check_response_count(const Rcpp::NumericVector& y, int N, int J) {
  const R_xlen_t expected = static_cast<R_xlen_t>(N) * J;
  if (y.size() != expected) {
    throw std::invalid_argument("the response vector y has " + std::to_string(y.size()) +
                                " elements, but N * J = " + std::to_string(expected));
  }
  check_responses(y.begin(), y.size(), N);
}

}  // namespace

void check_distance_shape(const arma::mat& distance, arma::uword n_rows, arma::uword n_cols) {
  if (distance.n_rows != n_rows || distance.n_cols != n_cols) {
    throw std::logic_error("copy into submatrix: incompatible matrix dimensions: " +
                           std::to_string(n_rows) + "x" + std::to_string(n_cols) + " and " +
                           std::to_string(distance.n_rows) + "x" + std::to_string(distance.n_cols));
  }
}

void check_element_count(const std::string& what, int a, int b) {
  const unsigned long long count = static_cast<unsigned long long>(a) * static_cast<unsigned long long>(b);
  if (a > 0 && b > 0 && count > std::numeric_limits<arma::uword>::max()) {
    throw std::invalid_argument("the dimensions are too large: " + what + " = " +
                                std::to_string(count) + " elements, more than the " +
                                std::to_string(std::numeric_limits<arma::uword>::max()) +
                                " a matrix can hold");
  }
}

void check_sampler_schedule(int n_iter, int thin, int burnin) {
  if (thin < 1) throw std::invalid_argument("thin must be at least 1 (got " + std::to_string(thin) + ")");
  if (burnin < 0) throw std::invalid_argument("burnin must not be negative (got " + std::to_string(burnin) + ")");
  if (n_iter < 0) throw std::invalid_argument("n_iter must not be negative (got " + std::to_string(n_iter) + ")");
}

Ifa::Ifa(Rcpp::NumericVector y, arma::mat X, arma::mat kernel, int N, int J, int K, int G,
         arma::mat A_pattern, arma::mat T_init, arma::vec V_sd, arma::mat adap_Sigma_init,
         double adap_scale_init, arma::vec c_init, arma::mat A_init, arma::mat corr_init,
         arma::mat B_init, arma::vec T_free_init, arma::vec phi_init, std::string type,
         Places place_data)
    : type(type), N(N), J(J), K(K), G(G), P(X.n_cols), y(y) {
  check_type(type);
  check_dimensions(N, J, K, G);
  check_response_count(y, N, J);
  if (is_semiparametric() && G == 0) {
    throw std::invalid_argument("model type '" + type + "' needs at least one latent component (G = 0)");
  }
  // Every stored draw of T_free is labelled by a free position of T_init.
  const arma::uword n_free = arma::accu(T_init != 0);
  if (T_free_init.n_elem != n_free) {
    throw std::invalid_argument("T_free_init has " + std::to_string(T_free_init.n_elem) +
                                " elements, but T_init has " + std::to_string(n_free) +
                                " free (non-zero) entries");
  }

  // The dense semi-parametric prior works on N x N blocks; a kernel of
  // another shape is rejected before any N x N matrix is allocated. The
  // structured path reads no kernel.
  const bool structured = place_data.components != nullptr;
  if (structured && !is_semiparametric()) {
    throw std::invalid_argument("places are used only by model types \"tesmo\" and \"tesmo_pred\"");
  }
  if (is_semiparametric() && !structured) check_distance_shape(kernel, N, N);

  this->kernel = kernel;
  this->X = X;
  T = T_init;
  this->A_pattern = A_pattern;
  T_ind = arma::find(T != 0);  // NaN counts as free
  this->V_sd = V_sd;
  adap_Sigma = adap_Sigma_init;
  log_adap_scale = std::log(adap_scale_init);

  if (structured) init_places(std::move(place_data));
  set_constants();

  c = c_init;
  a = arma::vectorise(A_init.t());
  A = this->A_pattern % vec2matt(a, K, J);

  z.set_size(y.size());
  draw_latent_responses(nullptr);

  B = B_init;
  corr_chol = chol_lower(corr_init);
  corr_free = chol_corr2vec(corr_chol);
  const arma::mat Lv = corr_chol.each_col() % this->V_sd;  // lower Cholesky factor of Sf
  T_free = T_free_init;
  phi = phi_init;

  if (has_places()) {
    T.elem(T_ind) = T_free;
    places->prior->set_length_scales(phi);
  } else if (is_semiparametric()) {
    T.elem(T_ind) = T_free;
    prior_chol_inv = semiparametric_covariance_lower(this->kernel, phi, G, T, Lv * Lv.t());
    factor_lower_inplace(prior_chol_inv);
    inv_trimatl_inplace(prior_chol_inv);
    prior_prec = prior_chol_inv;
    crossprod_trimatl_inplace(prior_prec);
  } else {
    prior_chol_inv = arma::inv(arma::trimatl(Lv));
    prior_prec = prior_chol_inv.t() * prior_chol_inv;
  }

  if (has_regression()) {
    theta_mean = arma::vectorise(this->X * B);
  } else {
    theta_mean.zeros(static_cast<arma::uword>(N) * K);
  }
  theta.set_size(static_cast<arma::uword>(N) * K);
  theta.fill(NA_REAL);

  if (is_semiparametric()) {
    cov_params = arma::join_cols(arma::log(T_free), arma::log(phi), corr_free);
  } else {
    cov_params = corr_free;
  }
  adap_mu = cov_params;
  interweave_mu = corr_free;
  interweave_Sigma = adap_Sigma;
  interweave_log_scale = log_adap_scale;
}

void Ifa::set_constants() {
  ones_N.ones(N);
  I_J.eye(J, J);
  // The N x N identity only matters next to the NK x NK matrices of the
  // dense semi-parametric prior; the other types and paths never hold it.
  if (is_semiparametric() && !has_places()) I_N.eye(N, N);
  I_K.eye(K, K);
  zeros_NK.zeros(static_cast<arma::uword>(N) * K);
  lower = Rcpp::NumericVector::create(R_NegInf, 0.0);
  upper = Rcpp::NumericVector::create(0.0, R_PosInf);
}

Ifa::Ifa(Rcpp::NumericVector y, arma::mat X, arma::mat kernel, int N, int J, int K, int G,
         arma::mat A_pattern, arma::mat T, arma::mat V_sd, std::string type)
    // A prediction object has no proposal to adapt; its scale is marked missing
    // rather than left undefined.
    : type(type), N(N), J(J), K(K), G(G), P(X.n_cols), y(y), log_adap_scale(NA_REAL) {
  check_dimensions(N, J, K, G);
  check_responses(y.begin(), y.size(), N);
  this->kernel = kernel;
  this->X = X;
  this->T = T;
  this->A_pattern = A_pattern;
  T_ind = arma::find(this->T != 0);
  this->V_sd = V_sd;
  set_constants();
}

void Ifa::draw_latent_responses(const double* mu) {
  // One pass of plain reads: the constructor admitted only the responses 0
  // and 1 (or missing), so the bounds are always indexed inside and the draws
  // cost little beyond RcppTN's own work.
  const double* response = y.begin();
  const double* low = lower.begin();
  const double* high = upper.begin();
  for (arma::uword t = 0; t < z.n_elem; ++t) {
    const double m = mu ? mu[t] : 0.0;
    if (std::isnan(response[t])) {
      z[t] = m + arma::randn();
    } else {
      const R_xlen_t v = static_cast<R_xlen_t>(response[t]);
      z[t] = rtn1()(m, 1.0, low[v], high[v]);
    }
  }
}

Rcpp::List Ifa::sample(int n_iter, int thin, int burnin, bool standardize, arma::vec c_mean,
                       arma::vec c_sd, arma::mat a_mean, arma::mat a_sd, double eta,
                       arma::mat B_mean, arma::mat B_prec_root, arma::vec T_median,
                       arma::vec T_sdlog, arma::vec phi_median, arma::vec phi_sdlog,
                       double adap_step, double adap_decay, double adap_target,
                       const SamplerOptions& options) {
  check_sampler_schedule(n_iter, thin, burnin);
  if ((options.augmented || options.componentwise) && !has_places()) {
    throw std::invalid_argument(std::string("the ") +
                                (options.augmented ? "augmented" : "componentwise") +
                                " sampler needs persons grouped by places");
  }
  if (has_places()) {
    places->augmented = options.augmented;
    if (options.componentwise) start_componentwise();
  }
  (void)B_mean;  // the coefficient prior is centred at zero
  const arma::uword S = (static_cast<arma::uword>(n_iter) + thin - 1) / thin;
  const arma::uword Kc = type == "eifa" ? 0 : K;
  const arma::vec a_mean_vec = arma::vectorise(a_mean.t());
  const bool rescale = standardize && type != "eifa" && type != "cifa";

  // Each block's kept draws are held from the start in the layout of the
  // result, an R matrix with one row per kept draw, so that a long run never
  // holds its draws twice. The latent responses and the traits are stored
  // only when asked for: they are the stores that grow with the persons.
  DrawStore c_store(S, J);
  DrawStore A_store(S, static_cast<arma::uword>(J) * K);
  DrawStore theta_store(S, options.keep_theta ? static_cast<arma::uword>(N) * K : 0);
  DrawStore z_store(S, options.keep_z ? static_cast<arma::uword>(N) * J : 0);
  DrawStore corr_store(S, Kc * (Kc - 1) / 2);
  DrawStore chol_store(S, Kc * (Kc + 1) / 2);
  DrawStore T_store(S, T_free.n_elem);
  DrawStore phi_store(S, G);
  DrawStore B_store(S, static_cast<arma::uword>(P) * K);
  // The person standard deviation of each factor in each kept draw, for the
  // final rescaling.
  arma::mat spread(rescale ? K : 0, S, arma::fill::none);

  Progress progress(options.progress, options.progress_seconds);
  unsigned long long n_accepted = 0, n_proposals = 0;
  const long long n_total = static_cast<long long>(burnin) + n_iter;
  for (long long i = 0; i < n_total; ++i) {
    Rcpp::checkUserInterrupt();
    // The collapsed step draws the covariance parameters with the traits
    // integrated out; only together with the trait draw that follows it does
    // it leave the joint posterior invariant, so it comes first in the sweep
    // and every stored state follows a trait draw. The non-centred move of the
    // correlations follows the trait draw.
    if (options.collapsed) {
      // The non-centred move integrates the latent responses out, so they
      // are drawn right after it, before the intercepts and loadings read
      // them. The items' working scale is drawn after the loadings.
      if (type != "eifa") {
        const TraitMarginal marginal(matrix_view(z, N, J), c, A, matrix_view(theta_mean, N, K));
        // Through places every proposal factorises a place system, as costly
        // as the trait draw's: one per sweep.
        const int proposals = has_places() ? 1 : COLLAPSED_PROPOSALS;
        for (int proposal = 0; proposal < proposals; ++proposal) {
          // Each proposal is one step of the adaptation, counted as such, so
          // that its step size decays over proposals and not in bursts.
          const long long step = std::min<long long>(i * proposals + proposal, INT_MAX - 1);
          update_cov_params(T_median, T_sdlog, phi_median, phi_sdlog, eta, adap_step, adap_decay,
                            adap_target, static_cast<int>(step), &marginal);
          if (i >= burnin) n_accepted += accepted;
        }
        if (i >= burnin) n_proposals += proposals;
      }
      update_theta();
      update_corr_noncentred(eta, adap_step, adap_decay, adap_target, static_cast<int>(i));
      update_z();
      update_c(c_mean, c_sd);
      update_a(a_mean_vec, a_sd);
      rescale_items(a_mean, c_sd, a_sd);
      translate_traits(c_mean, c_sd);
      update_B(B_prec_root);
    } else if (options.augmented || options.componentwise) {
      // Every step is conditional on the traits, whose draw reads the place
      // system of the current parameters (augmented) or the place values
      // kept between sweeps (componentwise), so the sweep factorises only
      // the proposal's system, or each component's in turn, each step of a
      // component ending with a draw of that component's values.
      update_theta();
      update_z();
      update_c(c_mean, c_sd);
      update_a(a_mean_vec, a_sd);
      rescale_items(a_mean, c_sd, a_sd);
      translate_traits(c_mean, c_sd);
      update_B(B_prec_root);
      int n, proposals;
      if (options.augmented) {
        update_cov_params(T_median, T_sdlog, phi_median, phi_sdlog, eta, adap_step, adap_decay,
                          adap_target, static_cast<int>(i));
        n = accepted;
        proposals = 1;
      } else {
        n = update_components(T_median, T_sdlog, phi_median, phi_sdlog, eta, adap_step, adap_decay,
                              adap_target, i);
        proposals = G;
      }
      if (i >= burnin) {
        n_accepted += n;
        n_proposals += proposals;
      }
    } else {
      update_theta();
      update_c(c_mean, c_sd);
      update_a(a_mean_vec, a_sd);
      update_z();
      update_B(B_prec_root);
      update_cov_params(T_median, T_sdlog, phi_median, phi_sdlog, eta, adap_step, adap_decay,
                        adap_target, static_cast<int>(i));
      if (i >= burnin) {
        n_accepted += accepted;
        ++n_proposals;
      }
    }
    if (i >= burnin && (i - burnin) % thin == 0) {
      const arma::uword q = (i - burnin) / thin;
      c_store.put(q, c);
      A_store.put(q, arma::vectorise(A));
      if (options.keep_theta) theta_store.put(q, theta);
      if (options.keep_z) z_store.put(q, z);
      if (Kc > 0) {
        corr_store.put(q, trimatl2vec(corr_chol * corr_chol.t(), false));
        chol_store.put(q, trimatl2vec(corr_chol, true));
      }
      T_store.put(q, T_free);
      phi_store.put(q, phi);
      B_store.put(q, arma::vectorise(B));
      for (int k = 0; k < static_cast<int>(spread.n_rows); ++k) {
        spread(k, q) = arma::stddev(theta.subvec(static_cast<arma::uword>(k) * N, arma::size(N, 1)));
      }
    }
    progress.report(i + 1);
  }
  progress.finish(n_total);
  if (type != "eifa" && n_proposals > 0) {
    acceptance_rate = static_cast<double>(n_accepted) / static_cast<double>(n_proposals);
  }

  // Bring the traits of each factor to unit spread across persons, measured
  // over the later half of the draws, and move the loadings, coefficients and
  // mixing entries of that factor the other way, so that every product of a
  // trait with its loading is unchanged.
  if (rescale) {
    const arma::uword h = S / 2;
    // The spread is averaged over the later half of the draws, which needs at
    // least two of them (also when nothing at all was stored).
    if (h == 0) throw std::logic_error("mean(): object has no elements");
    arma::vec V_sd_mean(K);
    for (int k = 0; k < K; ++k) {
      const arma::rowvec spreads = spread(arma::span(k), arma::span(h, 2 * h - 1));
      const double s_k = arma::mean(spreads);
      V_sd_mean[k] = s_k;
      if (options.keep_theta) theta_store.block(k, N) /= s_k;
      A_store.block(k, J) *= s_k;
      if (P > 0) B_store.block(k, P) /= s_k;
      for (arma::uword r = 0; r < T_ind.n_elem; ++r) {
        if (T_ind[r] % K == static_cast<arma::uword>(k)) T_store.view.col(r) /= s_k;
      }
    }
    V_sd = V_sd / V_sd_mean;
  }

  return assemble_result(c_store, A_store, theta_store, z_store, corr_store, chol_store, T_store,
                         phi_store, B_store, options);
}

DrawStore::DrawStore(arma::uword n_draws, arma::uword n_parameters)
    : out(n_draws, n_parameters), view(out.begin(), n_draws, n_parameters, false, true) {}

void DrawStore::put(arma::uword q, const arma::vec& value) {
  // A value of another size than the block's is refused with the message of
  // copying it into a column of draws.
  if (value.n_elem != view.n_cols) {
    throw std::logic_error("copy into submatrix: incompatible matrix dimensions: " +
                           std::to_string(view.n_cols) + "x1 and " + std::to_string(value.n_elem) + "x1");
  }
  view.row(q) = value.t();
}

arma::subview<double> DrawStore::block(int k, int size) {
  return view.cols(static_cast<arma::uword>(k) * size, static_cast<arma::uword>(k) * size + size - 1);
}

Rcpp::NumericMatrix DrawStore::labelled(const Rcpp::CharacterVector& labels) {
  if (labels.size() > 0) Rcpp::colnames(out) = labels;
  return out;
}

Rcpp::NumericMatrix draws_matrix(arma::mat& store, const Rcpp::CharacterVector& labels) {
  Rcpp::NumericMatrix out(store.n_cols, store.n_rows);
  arma::mat view(out.begin(), store.n_cols, store.n_rows, false, true);
  view = store.t();
  store.reset();
  if (labels.size() > 0) Rcpp::colnames(out) = labels;
  return out;
}

Rcpp::List Ifa::assemble_result(DrawStore& c_store, DrawStore& A_store, DrawStore& theta_store,
                                DrawStore& z_store, DrawStore& corr_store, DrawStore& chol_store,
                                DrawStore& T_store, DrawStore& phi_store, DrawStore& B_store,
                                const SamplerOptions& options) const {
  const int Kc = type == "eifa" ? 0 : K;
  const Rcpp::CharacterVector T_labels_all = name_samples_mat(K, G, "T");
  Rcpp::CharacterVector T_labels(T_ind.n_elem);
  for (arma::uword r = 0; r < T_ind.n_elem; ++r) T_labels[r] = T_labels_all[T_ind[r]];

  // Factors are numbered; items, persons and covariates carry the labels of
  // the options when given. A store that was not kept has no columns and no
  // labels.
  const Rcpp::CharacterVector numbered;
  Rcpp::NumericMatrix theta_out = theta_store.labelled(
      theta_store.view.n_cols == 0 ? numbered
                                   : name_samples_mat(options.person_names, numbered, N, K, "Theta"));
  Rcpp::NumericMatrix c_out = c_store.labelled(name_samples_vec(options.item_names, J, "c"));
  Rcpp::NumericMatrix A_out = A_store.labelled(name_samples_mat(options.item_names, numbered, J, K, "A"));
  Rcpp::NumericMatrix z_out = z_store.labelled(
      z_store.view.n_cols == 0 ? numbered
                               : name_samples_mat(options.person_names, options.item_names, N, J, "Z"));
  Rcpp::NumericMatrix chol_out = chol_store.labelled(name_samples_lower(Kc, Kc, "Chol", true));
  Rcpp::NumericMatrix corr_out = corr_store.labelled(name_samples_lower(Kc, Kc, "Corr", false));
  Rcpp::NumericMatrix T_out = T_store.labelled(T_labels);
  Rcpp::NumericMatrix phi_out = phi_store.labelled(name_samples_vec(G, "phi"));
  Rcpp::NumericMatrix B_out =
      B_store.labelled(name_samples_mat(options.covariate_names, numbered, P, K, "B"));

  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("c") = c_out, Rcpp::Named("a") = A_out, Rcpp::Named("theta") = theta_out,
      Rcpp::Named("z") = z_out, Rcpp::Named("corr_chol") = chol_out, Rcpp::Named("corr") = corr_out,
      Rcpp::Named("mgp_sd") = T_out, Rcpp::Named("mgp_phi") = phi_out, Rcpp::Named("betas") = B_out);
  out.attr("class") = Rcpp::CharacterVector::create("tesmo.list", "list");
  out.attr("V_sd") = Rcpp::wrap(arma::mat(V_sd));
  out.attr("adap_Sigma_final") = Rcpp::wrap(adap_Sigma);
  out.attr("adap_scale_final") = Rcpp::NumericVector::create(std::exp(log_adap_scale));
  return out;
}
