// Test-only access to tesmo's internal C++ functions and to the model object.
// Compiled during the test run against the installed headers and linked
// against the installed shared library; the package registers only the
// routines R itself calls (the three stated ones and those of the R layer),
// none for tests.
// [[Rcpp::depends(RcppArmadillo)]]
#define RCPP_ARMADILLO_RETURN_COLVEC_AS_VECTOR
#include <tesmo/cut_points.h>
#include <tesmo/densities.h>
#include <tesmo/ifa.h>
#include <tesmo/labels.h>
#include <tesmo/latent_responses.h>
#include <tesmo/linalg.h>
#include <tesmo/settings.h>
#include <tesmo/sweep_collapsed.h>
#include <tesmo/sweep_componentwise.h>
#include <tesmo/threads.h>
#include <tesmo/trait_marginal.h>
#include <tesmo/transforms.h>
#include <tesmo/truncnorm.h>
#include <tesmo/truncnorm_tables.h>

// [[Rcpp::export]]
arma::mat h_vec2mat(arma::vec x, int n_rows, int n_cols) { return vec2mat(x, n_rows, n_cols); }
// [[Rcpp::export]]
arma::mat h_vec2matt(arma::vec x, int n_rows, int n_cols) { return vec2matt(x, n_rows, n_cols); }
// The small symmetric eigendecomposition of the sweep's moves.
// [[Rcpp::export]]
Rcpp::List h_small_eigen_sym(arma::mat G) {
  arma::vec values;
  arma::mat vectors;
  small_eigen_sym(G, values, vectors);
  return Rcpp::List::create(Rcpp::Named("values") = values, Rcpp::Named("vectors") = vectors);
}

// [[Rcpp::export]]
arma::mat h_vec2trimatl(arma::vec x, int K, bool diag) { return vec2trimatl(x, K, diag); }
// [[Rcpp::export]]
arma::vec h_trimatl2vec(arma::mat M, bool diag) { return trimatl2vec(M, diag); }
// [[Rcpp::export]]
arma::mat h_TST(arma::mat S, arma::mat T) { return TST(S, T); }

// [[Rcpp::export]]
double h_trait_marginal(arma::mat Z, arma::vec c, arma::mat A, arma::mat Mu, arma::mat W) {
  return TraitMarginal(Z, c, A, Mu).log_likelihood(W);
}

// The model object behind an external pointer, with the harness's own choice
// of trait draw: a sweep calls the augmented draw itself, a test asks for it
// with h_ifa_set(ptr, list(augmented = TRUE)).
struct HarnessModel {
  std::unique_ptr<Ifa> model;
  bool augmented = false;
};

SEXP harness_model(Ifa* model) {
  HarnessModel* h = new HarnessModel();
  h->model.reset(model);
  return Rcpp::XPtr<HarnessModel>(h, true);
}
HarnessModel& harness_of(SEXP ptr) { return *Rcpp::XPtr<HarnessModel>(ptr); }
// A fitting model as a chain starts: with its starting latent responses.
SEXP started_model(Ifa* model) {
  const Rcpp::XPtr<HarnessModel> out(harness_model(model));
  model->start_latent_responses();
  return out;
}
Ifa& model_of(SEXP ptr) { return *harness_of(ptr).model; }

// The priors of the update steps, with only what a test gives filled in.
Priors covariance_priors(arma::vec T_median, arma::vec T_sdlog, arma::vec phi_median,
                         arma::vec phi_sdlog, double eta) {
  Priors p;
  p.T_median = T_median;
  p.T_sdlog = T_sdlog;
  p.phi_median = phi_median;
  p.phi_sdlog = phi_sdlog;
  p.eta = eta;
  return p;
}

// [[Rcpp::export]]
void h_ifa_update_corr_noncentred(SEXP ptr, double eta, double adap_step, double adap_decay,
                                  double adap_target, int iter) {
  Ifa& m = model_of(ptr);
  CorrelationInterweaving(m).step(m, eta, AdaptationSettings{adap_step, adap_decay, adap_target}, iter);
}

// [[Rcpp::export]]
void h_ifa_rescale_items(SEXP ptr, arma::mat a_mean, arma::vec c_sd, arma::mat a_sd) {
  Priors p;
  p.a_mean = a_mean;
  p.c_sd = c_sd;
  p.a_sd = a_sd;
  model_of(ptr).rescale_items(p);
}

// [[Rcpp::export]]
double h_ifa_response_loglik(SEXP ptr, arma::mat Theta) { return response_loglik(model_of(ptr), Theta); }

// [[Rcpp::export]]
int h_allowed_threads() { return static_cast<int>(allowed_threads()); }

// [[Rcpp::export]]
arma::mat h_vec2chol_corr(arma::vec x, int K) { return vec2chol_corr(x, K); }
// [[Rcpp::export]]
arma::vec h_chol_corr2vec(arma::mat L) { return chol_corr2vec(L); }
// [[Rcpp::export]]
Rcpp::List h_vec2chol_corr2(arma::vec x, int K) { return vec2chol_corr2(x, K); }

// [[Rcpp::export]]
double h_dlkj_corr_chol(arma::mat L, double eta, bool log) { return dlkj_corr_chol(L, eta, log); }
// [[Rcpp::export]]
double h_dmvnorm_cholinv(arma::mat X, arma::mat Mu, arma::mat U, bool log) {
  return dmvnorm_cholinv(X, Mu, U, log);
}
// [[Rcpp::export]]
double h_dlkj_corr_free2(arma::vec x, int K, double eta, bool log) {
  return dlkj_corr_free2(x, K, eta, log);
}

// [[Rcpp::export]]
Rcpp::CharacterVector h_name_samples_vec(int n, std::string name) { return name_samples_vec(n, name); }
// [[Rcpp::export]]
Rcpp::CharacterVector h_name_samples_mat(int n_rows, int n_cols, std::string name) {
  return name_samples_mat(n_rows, n_cols, name);
}
// [[Rcpp::export]]
Rcpp::CharacterVector h_name_samples_lower(int n_rows, int n_cols, std::string name, bool diag) {
  return name_samples_lower(n_rows, n_cols, name, diag);
}

// The generator the package draws its normal values from: the vector form
// (values in pairs) and the scalar form (one value per call).
// [[Rcpp::export]]
arma::vec h_randn(int n) { return arma::randn<arma::vec>(n); }
// [[Rcpp::export]]
arma::vec h_randn_scalar(int n) {
  arma::vec out(n);
  for (int i = 0; i < n; ++i) out[i] = arma::randn();
  return out;
}

// The model object behind an external pointer: build, read and set fields,
// and run single update steps.

// The fitting constructor from the arguments in `args` (the kernel replaced
// by `kernel`), with places and cut-points where given.
Ifa* fitting_model(const Rcpp::List& args, const arma::mat& kernel, Places places = Places(),
                   CutPoints cut_points = CutPoints()) {
  return new Ifa(
      Rcpp::as<Rcpp::NumericVector>(args["y"]), Rcpp::as<arma::mat>(args["X"]), kernel,
      Rcpp::as<int>(args["N"]), Rcpp::as<int>(args["J"]),
      Rcpp::as<int>(args["K"]), Rcpp::as<int>(args["G"]), Rcpp::as<arma::mat>(args["A_pattern"]),
      Rcpp::as<arma::mat>(args["T_init"]), Rcpp::as<arma::vec>(args["V_sd"]),
      Rcpp::as<std::string>(args["type"]), starting_values_from_model(args), std::move(places),
      std::move(cut_points));
}

// [[Rcpp::export]]
SEXP h_ifa_new(Rcpp::List args) {
  return started_model(fitting_model(args, Rcpp::as<arma::mat>(args["kernel"])));
}

// [[Rcpp::export]]
SEXP h_ifa_new_predict(Rcpp::List args) {
  return harness_model(new Ifa(
      Rcpp::as<Rcpp::NumericVector>(args["y"]), Rcpp::as<arma::mat>(args["X"]),
      Rcpp::as<arma::mat>(args["kernel"]), Rcpp::as<int>(args["N"]), Rcpp::as<int>(args["J"]),
      Rcpp::as<int>(args["K"]), Rcpp::as<int>(args["G"]), Rcpp::as<arma::mat>(args["A_pattern"]),
      Rcpp::as<arma::mat>(args["T"]), Rcpp::as<arma::mat>(args["V_sd"]),
      Rcpp::as<std::string>(args["type"])));
}

// [[Rcpp::export]]
Rcpp::List h_ifa_get(SEXP ptr) {
  const Ifa& m = model_of(ptr);
  Rcpp::List out;
  out["type"] = m.type_name;
  out["N"] = m.N;
  out["J"] = m.J;
  out["K"] = m.K;
  out["G"] = m.G;
  out["P"] = m.P;
  out["y"] = m.y;
  out["kernel"] = m.distances;
  out["X"] = m.X;
  out["z"] = Rcpp::NumericVector(m.z.begin(), m.z.end());
  out["c"] = Rcpp::NumericVector(m.c.begin(), m.c.end());
  out["a"] = Rcpp::NumericVector(m.a.begin(), m.a.end());
  out["theta"] = Rcpp::NumericVector(m.theta.begin(), m.theta.end());
  out["B"] = m.B;
  out["corr_free"] = Rcpp::NumericVector(m.corr_free.begin(), m.corr_free.end());
  out["T_free"] = Rcpp::NumericVector(m.T_free.begin(), m.T_free.end());
  out["phi"] = Rcpp::NumericVector(m.phi.begin(), m.phi.end());
  out["corr_chol"] = m.corr_chol;
  out["A"] = m.A;
  out["T"] = m.T;
  out["A_pattern"] = m.A_pattern;
  out["T_ind"] = Rcpp::IntegerVector(m.T_ind.begin(), m.T_ind.end());
  out["V_sd"] = Rcpp::NumericVector(m.V_sd.begin(), m.V_sd.end());
  out["cov_params"] = Rcpp::NumericVector(m.cov_params.begin(), m.cov_params.end());
  out["adap_mu"] = Rcpp::NumericVector(m.proposal.mu.begin(), m.proposal.mu.end());
  out["adap_Sigma"] = m.proposal.Sigma;
  out["log_adap_scale"] = m.proposal.log_scale;
  out["theta_mean"] = Rcpp::NumericVector(m.theta_mean.begin(), m.theta_mean.end());
  out["prior_chol_inv"] = m.prior_chol_inv;
  out["prior_prec"] = m.prior_prec;
  if (m.places) out["w"] = m.places->w;
  return out;
}

// [[Rcpp::export]]
void h_ifa_set(SEXP ptr, Rcpp::List fields) {
  HarnessModel& h = harness_of(ptr);
  Ifa& m = *h.model;
  const Rcpp::CharacterVector names = fields.names();
  for (R_xlen_t i = 0; i < fields.size(); ++i) {
    const std::string name = Rcpp::as<std::string>(names[i]);
    SEXP value = fields[i];
    if (name == "z") m.z = Rcpp::as<arma::vec>(value);
    else if (name == "c") m.c = Rcpp::as<arma::vec>(value);
    else if (name == "a") m.a = Rcpp::as<arma::vec>(value);
    else if (name == "theta") m.theta = Rcpp::as<arma::vec>(value);
    else if (name == "B") m.B = Rcpp::as<arma::mat>(value);
    else if (name == "corr_free") m.corr_free = Rcpp::as<arma::vec>(value);
    else if (name == "T_free") m.T_free = Rcpp::as<arma::vec>(value);
    else if (name == "phi") m.phi = Rcpp::as<arma::vec>(value);
    else if (name == "corr_chol") m.corr_chol = Rcpp::as<arma::mat>(value);
    else if (name == "A") m.A = Rcpp::as<arma::mat>(value);
    else if (name == "T") m.T = Rcpp::as<arma::mat>(value);
    else if (name == "V_sd") m.V_sd = Rcpp::as<arma::vec>(value);
    else if (name == "cov_params") m.cov_params = Rcpp::as<arma::vec>(value);
    else if (name == "adap_mu") m.proposal.mu = Rcpp::as<arma::vec>(value);
    else if (name == "adap_Sigma") m.proposal.Sigma = Rcpp::as<arma::mat>(value);
    else if (name == "log_adap_scale") m.proposal.log_scale = Rcpp::as<double>(value);
    else if (name == "theta_mean") m.theta_mean = Rcpp::as<arma::vec>(value);
    else if (name == "prior_chol_inv") m.prior_chol_inv = Rcpp::as<arma::mat>(value);
    else if (name == "prior_prec") m.prior_prec = Rcpp::as<arma::mat>(value);
    else if (name == "augmented" && m.places) h.augmented = Rcpp::as<bool>(value);
    else if (name == "componentwise" && m.places && Rcpp::as<bool>(value)) m.keep_place_values();
    else if (name == "w" && m.places) m.places->w = Rcpp::as<arma::mat>(value);
    else Rcpp::stop("h_ifa_set: unknown field " + name);
  }
}

// [[Rcpp::export]]
void h_ifa_update_theta(SEXP ptr) {
  HarnessModel& h = harness_of(ptr);
  if (h.augmented) {
    h.model->update_theta_augmented();
  } else {
    h.model->update_theta();
  }
}
// The intercepts' step reads only c_sd; c_mean is taken to show that.
// [[Rcpp::export]]
void h_ifa_update_c(SEXP ptr, arma::vec c_mean, arma::vec c_sd) {
  Priors p;
  p.c_mean = c_mean;
  p.c_sd = c_sd;
  model_of(ptr).update_c(p);
}
// [[Rcpp::export]]
void h_ifa_update_a(SEXP ptr, arma::vec a_mean, arma::mat a_sd) {
  Priors p;
  p.a_mean_by_item = a_mean;
  p.a_sd = a_sd;
  model_of(ptr).update_a(p);
}
// [[Rcpp::export]]
void h_ifa_update_z(SEXP ptr) { model_of(ptr).update_z(); }
// [[Rcpp::export]]
void h_ifa_translate(SEXP ptr, arma::vec c_mean, arma::vec c_sd) {
  Priors p;
  p.c_mean = c_mean;
  p.c_sd = c_sd;
  model_of(ptr).translate_traits(p);
}
// [[Rcpp::export]]
void h_ifa_update_B(SEXP ptr, arma::mat B_prec_root) {
  Priors p;
  p.B_prec_root = B_prec_root;
  model_of(ptr).update_B(p);
}
// [[Rcpp::export]]
void h_ifa_update_cov_params(SEXP ptr, arma::vec T_median, arma::vec T_sdlog,
                             arma::vec phi_median, arma::vec phi_sdlog, double eta,
                             double adap_step, double adap_decay, double adap_target, int iter) {
  model_of(ptr).update_cov_params(covariance_priors(T_median, T_sdlog, phi_median, phi_sdlog, eta),
                                  AdaptationSettings{adap_step, adap_decay, adap_target}, iter,
                                  CovarianceTarget::given_traits());
}

// ---- Methods: the deviance of one draw and the log normal distribution
// function behind the pointwise log-likelihood.
#include <tesmo/dic.h>
#include <tesmo/loglik.h>

// [[Rcpp::export]]
double h_deviance(arma::vec y, arma::vec c, arma::vec a, arma::vec theta, arma::mat A_pattern, int N,
                  int J, int K) {
  return deviance(y, c, a, theta, A_pattern, N, J, K);
}
// [[Rcpp::export]]
double h_log_normal_cdf(double x) { return log_normal_cdf(x); }

// ---- the place form of the spatial prior ----------------------------------------
// One argument list describes a small case: `place` (1-based place of each
// person), `distances` (L x L) for exact components or `coords` (L x d) and
// `neighbors` and `neighbor_order` for NNGP ones, `phi`, `Sf_chol` (K x K lower), `T` (K x G),
// and as needed `A` (J x K), `Z` (N x J), `c` (J), `Mu` and `Theta` (N x K),
// `X` (N x P).
#include <tesmo/nngp.h>
#include <tesmo/places.h>

namespace {

struct PlaceCase {
  PlaceIndex index;
  std::unique_ptr<ComponentPrior> prior;
  std::unique_ptr<PlaceSystem> system;
  arma::mat T, Sf_chol;
};

PlaceCase place_case(const Rcpp::List& a) {
  PlaceCase pc;
  pc.T = Rcpp::as<arma::mat>(a["T"]);
  pc.Sf_chol = Rcpp::as<arma::mat>(a["Sf_chol"]);
  pc.prior = a.containsElementNamed("coords")
                 ? nngp_components(Rcpp::as<arma::mat>(a["coords"]), Rcpp::as<int>(a["neighbors"]),
                                   pc.T.n_cols, Rcpp::as<std::string>(a["neighbor_order"]))
                 : exact_components(Rcpp::as<arma::mat>(a["distances"]), pc.T.n_cols);
  const arma::uvec place = Rcpp::as<arma::uvec>(a["place"]) - 1;
  pc.index = PlaceIndex(place, pc.prior->n_places());
  pc.prior->set_length_scales(Rcpp::as<arma::vec>(a["phi"]));
  pc.system = pc.prior->new_system();
  return pc;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List h_place_index(arma::uvec place, int n_places, arma::mat X, arma::mat W) {
  const PlaceIndex index(place - 1, n_places);
  return Rcpp::List::create(Rcpp::Named("count") = index.count(),
                            Rcpp::Named("sum_by_place") = index.sum_by_place(X),
                            Rcpp::Named("at_persons") = index.at_persons(W));
}

// [[Rcpp::export]]
Rcpp::List h_place_posterior(Rcpp::List a) {
  PlaceCase pc = place_case(a);
  const arma::mat A = Rcpp::as<arma::mat>(a["A"]);
  const PersonAlgebra person = person_algebra(factor_precision(pc.Sf_chol), A);
  const arma::mat Z = Rcpp::as<arma::mat>(a["Z"]), Mu = Rcpp::as<arma::mat>(a["Mu"]);
  const arma::vec c = Rcpp::as<arma::vec>(a["c"]);
  const PlacePosterior post = place_posterior(pc.index, person, latent_residuals(Z, c, A),
                                              TraitMarginal(Z, c, A, Mu), Mu, pc.T, *pc.prior,
                                              *pc.system);
  return Rcpp::List::create(Rcpp::Named("log_lik") = post.log_lik, Rcpp::Named("h") = post.h,
                            Rcpp::Named("mean") = pc.system->unwhiten(post.u),
                            Rcpp::Named("H") = person.H);
}

// n draws of the traits given the latent responses, one row each (column-major
// N x K traits followed by the L x G place values).
// [[Rcpp::export]]
arma::mat h_draw_traits(Rcpp::List a, int n) {
  PlaceCase pc = place_case(a);
  const arma::mat A = Rcpp::as<arma::mat>(a["A"]), Mu = Rcpp::as<arma::mat>(a["Mu"]);
  const PersonAlgebra person = person_algebra(factor_precision(pc.Sf_chol), A);
  const arma::mat Z = Rcpp::as<arma::mat>(a["Z"]);
  const arma::vec c = Rcpp::as<arma::vec>(a["c"]);
  const LatentResiduals res = latent_residuals(Z, c, A);
  const PlacePosterior post = place_posterior(pc.index, person, res, TraitMarginal(Z, c, A, Mu), Mu,
                                              pc.T, *pc.prior, *pc.system);
  const arma::uword NK = Mu.n_elem, LG = post.h.n_elem;
  arma::mat out(n, NK + LG);
  arma::mat w;
  for (int s = 0; s < n; ++s) {
    const arma::mat Theta = draw_traits(pc.index, person, res, Mu, pc.T, post, *pc.system, w);
    out.row(s) = arma::join_cols(arma::vectorise(Theta), arma::vectorise(w)).t();
  }
  return out;
}

// [[Rcpp::export]]
double h_trait_log_prior(Rcpp::List a) {
  PlaceCase pc = place_case(a);
  const FactorPrecision factor = factor_precision(pc.Sf_chol);
  factorise_given_traits(pc.T, factor, *pc.prior, pc.index.count(), *pc.system);
  const arma::mat V = Rcpp::as<arma::mat>(a["Theta"]) - Rcpp::as<arma::mat>(a["Mu"]);
  return trait_log_prior(pc.index, V, pc.T, factor, *pc.prior, *pc.system);
}

// [[Rcpp::export]]
Rcpp::List h_coefficient_system(Rcpp::List a) {
  PlaceCase pc = place_case(a);
  const FactorPrecision factor = factor_precision(pc.Sf_chol);
  factorise_given_traits(pc.T, factor, *pc.prior, pc.index.count(), *pc.system);
  arma::mat precision;
  arma::vec linear;
  coefficient_system(pc.index, Rcpp::as<arma::mat>(a["X"]), Rcpp::as<arma::mat>(a["Theta"]), pc.T,
                     factor, *pc.system, precision, linear);
  return Rcpp::List::create(Rcpp::Named("precision") = precision, Rcpp::Named("linear") = linear);
}

// The model object on the structured path: the constructor's arguments as
// for h_ifa_new (the kernel unread) and the places as the fitting routine
// takes them (places with place_distances, or with place_coords and
// neighbors).
// [[Rcpp::export]]
SEXP h_ifa_new_places(Rcpp::List args, Rcpp::List place_args) {
  return started_model(fitting_model(args, arma::mat(), places_from_model(place_args, Rcpp::as<int>(args["G"]))));
}

// The covariance step against the traits' prior, the collapsed target or
// (component >= 0, 0-based) one component's target.
// [[Rcpp::export]]
void h_ifa_cov_step(SEXP ptr, arma::vec T_median, arma::vec T_sdlog, arma::vec phi_median,
                    arma::vec phi_sdlog, double eta, double adap_step, double adap_decay,
                    double adap_target, int iter, bool collapsed, int component = -1) {
  Ifa& m = model_of(ptr);
  const TraitMarginal marginal(matrix_view(m.z, m.N, m.J), m.c, m.A,
                               matrix_view(m.theta_mean, m.N, m.K));
  const CovarianceTarget target = collapsed ? CovarianceTarget::collapsed(marginal)
                                  : component >= 0 ? CovarianceTarget::one_component(component)
                                                   : CovarianceTarget::given_traits();
  m.update_cov_params(covariance_priors(T_median, T_sdlog, phi_median, phi_sdlog, eta),
                      AdaptationSettings{adap_step, adap_decay, adap_target}, iter, target);
}

// [[Rcpp::export]]
int h_ifa_update_components(SEXP ptr, arma::vec T_median, arma::vec T_sdlog, arma::vec phi_median,
                            arma::vec phi_sdlog, double eta, double adap_step, double adap_decay,
                            double adap_target, int iter) {
  return update_components(model_of(ptr),
                           covariance_priors(T_median, T_sdlog, phi_median, phi_sdlog, eta),
                           AdaptationSettings{adap_step, adap_decay, adap_target}, iter);
}

// The place system Q = S^-1 + kron(W, diag(count)) of a case: its log
// determinant, the components' log det S, Q^-1 column by column through the
// whitening, and a whitened matrix H.
// [[Rcpp::export]]
Rcpp::List h_place_system(Rcpp::List a, arma::mat W, arma::vec count, arma::mat H) {
  PlaceCase pc = place_case(a);
  pc.system->factorise(*pc.prior, W, count);
  const arma::uword n = pc.prior->n_places() * pc.prior->n_components();
  const arma::mat U = pc.system->whiten(arma::eye(n, n));
  arma::mat inverse(n, n);
  for (arma::uword j = 0; j < n; ++j) inverse.col(j) = pc.system->unwhiten(U.col(j));
  return Rcpp::List::create(Rcpp::Named("log_det") = pc.system->log_det(),
                            Rcpp::Named("log_det_cov") = pc.prior->log_det_cov(),
                            Rcpp::Named("inverse") = inverse,
                            Rcpp::Named("whitened") = pc.system->whiten(H));
}

// [[Rcpp::export]]
Rcpp::List h_nngp_neighbors(arma::mat coords, int m, arma::mat new_coords, std::string ordering) {
  const arma::uvec order = place_ordering(coords, ordering);
  const NeighborSets sets = nearest_earlier_neighbors(coords, order, m);
  Rcpp::List earlier(coords.n_rows);
  for (arma::uword l = 0; l < coords.n_rows; ++l) {
    earlier[l] = Rcpp::IntegerVector(sets.of(l), sets.of(l) + sets.size(l)) + 1;
  }
  const arma::umat fitted = nearest_fitted_neighbors(coords, new_coords, m);
  return Rcpp::List::create(
      Rcpp::Named("order") = Rcpp::IntegerVector(order.begin(), order.end()) + 1,
      Rcpp::Named("earlier") = earlier,
      Rcpp::Named("fitted") = Rcpp::wrap(arma::conv_to<arma::mat>::from(fitted) + 1));
}

// The new persons' prior through places at stored draw t (draws one column
// per draw, as scoring takes them).
#include <tesmo/places_predict.h>
// [[Rcpp::export]]
Rcpp::List h_place_prior(Rcpp::List model, Rcpp::List new_persons, arma::mat theta, arma::mat chol,
                         arma::mat T, arma::mat phi, arma::mat B, int t) {
  PlacePredictor predictor(model, new_persons);
  predictor.set_draw(TraitPriorDraws{theta, chol, arma::mat(), T, phi, B}, t);
  const NewTraitPrior prior = predictor.prior();
  return Rcpp::List::create(Rcpp::Named("mean") = prior.mean, Rcpp::Named("cov") = prior.S22,
                            Rcpp::Named("W_rows") = prior.W.n_rows);
}

// The truncated normal sampler: one draw, the batch with bounds per element
// (recycled from length one) and the batch with shared intervals; and its
// tables, for checks of their properties in plain R.

// [[Rcpp::export]]
double h_truncated_normal(double mean, double lower, double upper) {
  return draw_truncated_normal(mean, lower, upper);
}

// [[Rcpp::export]]
Rcpp::NumericVector h_truncated_normals(Rcpp::NumericVector mean, Rcpp::NumericVector lower,
                                        Rcpp::NumericVector upper) {
  const R_xlen_t n = mean.size();
  if (lower.size() == 1) lower = Rcpp::NumericVector(n, lower[0]);
  if (upper.size() == 1) upper = Rcpp::NumericVector(n, upper[0]);
  if (lower.size() != n || upper.size() != n) Rcpp::stop("h_truncated_normals: lengths differ");
  Rcpp::NumericVector out(n);
  draw_truncated_normals(mean.begin(), lower.begin(), upper.begin(), out.begin(), n);
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector h_truncated_normals_shared(Rcpp::NumericVector mean,
                                               Rcpp::IntegerVector interval,
                                               Rcpp::NumericVector lower,
                                               Rcpp::NumericVector upper) {
  if (interval.size() != mean.size()) Rcpp::stop("h_truncated_normals_shared: lengths differ");
  if (lower.size() != upper.size()) Rcpp::stop("h_truncated_normals_shared: lengths differ");
  Rcpp::NumericVector out(mean.size());
  draw_truncated_normals(mean.begin(), interval.begin(), lower.begin(), upper.begin(),
                         lower.size(), out.begin(), mean.size());
  return out;
}

// The latent responses of N x J answers y drawn by `how` from linear
// predictors mu (NULL for zeros), starting from z: all of them, or item
// `item` (1-based) alone. `categories` (NULL for binary items) and
// `items_boundaries` (a list of each item's boundaries, NULL to keep the
// defaults) set the intervals of ordered categories.
// [[Rcpp::export]]
Rcpp::NumericVector h_latent_responses(Rcpp::NumericVector y, int N, int J, std::string how,
                                       Rcpp::Nullable<Rcpp::NumericVector> mu, arma::vec z,
                                       int item = 0,
                                       Rcpp::Nullable<Rcpp::IntegerVector> categories = R_NilValue,
                                       Rcpp::Nullable<Rcpp::List> items_boundaries = R_NilValue) {
  const std::vector<int> C = categories.isNull() ? std::vector<int>()
                                                 : Rcpp::as<std::vector<int>>(categories.get());
  LatentResponses latent(y.begin(), N, J, parse_latent_draw(how), C);
  const Rcpp::List boundaries = items_boundaries.isNull() ? Rcpp::List() : Rcpp::List(items_boundaries.get());
  for (R_xlen_t j = 0; j < boundaries.size(); ++j) {
    if (Rf_isNull(boundaries[j])) continue;
    const Rcpp::NumericVector b(boundaries[j]);
    latent.set_boundaries(static_cast<int>(j), b.begin());
  }
  const Rcpp::NumericVector m = mu.isNull() ? Rcpp::NumericVector() : Rcpp::NumericVector(mu);
  const double* mean = mu.isNull() ? nullptr : m.begin();
  if (item > 0) {
    latent.draw_item(item - 1, mean, z);
  } else {
    latent.draw(mean, z);
  }
  return Rcpp::NumericVector(z.begin(), z.end());
}

// [[Rcpp::export]]
Rcpp::List h_truncnorm_tables() {
  using namespace truncnorm_tables;
  return Rcpp::List::create(
      Rcpp::Named("area") = area,
      Rcpp::Named("edge") = Rcpp::NumericVector(edge, edge + boxes + 1),
      Rcpp::Named("height") = Rcpp::NumericVector(height, height + boxes),
      Rcpp::Named("fast") = Rcpp::NumericVector(fast, fast + boxes),
      Rcpp::Named("scale") = Rcpp::NumericVector(scale, scale + boxes));
}

// The priors of the items' and factors' moves from a list with c_mean, c_sd,
// a_mean (J x K), a_sd (J x K) and B_sd (P x K).
Priors move_priors(Rcpp::List p) {
  Priors out;
  out.c_mean = Rcpp::as<arma::vec>(p["c_mean"]);
  out.c_sd = Rcpp::as<arma::vec>(p["c_sd"]);
  out.a_mean = Rcpp::as<arma::mat>(p["a_mean"]);
  out.a_sd = Rcpp::as<arma::mat>(p["a_sd"]);
  out.B_prec_root = 1.0 / Rcpp::as<arma::mat>(p["B_sd"]);
  return out;
}

// Item j's target of the items' joint move, at beta = (intercept, free
// loadings) or, with the cut-points, at (beta, log gaps).
// [[Rcpp::export]]
Rcpp::List h_ifa_item_posterior(SEXP ptr, int j, arma::vec beta, Rcpp::List priors, bool with_cut_points = false) {
  const ItemPosterior at = model_of(ptr).item_posterior(j, beta, move_priors(priors), with_cut_points);
  return Rcpp::List::create(Rcpp::Named("value") = at.value, Rcpp::Named("gradient") = at.gradient,
                            Rcpp::Named("precision") = at.precision);
}

// Binary item j's target of the items' move over the traits, at beta =
// (intercept, free loadings), given the other items' latent responses.
// [[Rcpp::export]]
Rcpp::List h_ifa_item_posterior_over_traits(SEXP ptr, int j, arma::vec beta, Rcpp::List priors) {
  const ItemPosterior at = model_of(ptr).item_posterior_over_traits(j, beta, move_priors(priors));
  return Rcpp::List::create(Rcpp::Named("value") = at.value, Rcpp::Named("gradient") = at.gradient,
                            Rcpp::Named("precision") = at.precision);
}

// One of the moves that leave the latent responses alone ("items",
// "items_cut_points" with the cut-points moved along, "factors",
// "rotations") or "items_collapsed" or "lone_factor" (which leave the
// traits alone, integrated out) made n times in a row; the intercepts, loadings (item-major), traits,
// coefficients and free cut-points after each, one row per move.
// [[Rcpp::export]]
Rcpp::List h_ifa_repeat_move(SEXP ptr, std::string move, int n, Rcpp::List priors) {
  Ifa& m = model_of(ptr);
  const Priors p = move_priors(priors);
  arma::mat c(n, m.J), a(n, m.a.n_elem), theta(n, m.theta.n_elem), B(n, m.B.n_elem),
      tau(n, m.cut_points.values().n_elem);
  for (int t = 0; t < n; ++t) {
    if (move == "items") m.update_items_marginal(p);
    else if (move == "items_cut_points") m.update_items_marginal(p, true);
    else if (move == "factors") m.expand_factors(p);
    else if (move == "rotations") m.rotate_factors(p);
    else if (move == "items_collapsed") m.update_items_collapsed(p);
    else if (move == "lone_factor") m.stretch_lone_factor(p);
    else Rcpp::stop("h_ifa_repeat_move: unknown move " + move);
    c.row(t) = m.c.t();
    a.row(t) = m.a.t();
    theta.row(t) = m.theta.t();
    B.row(t) = arma::vectorise(m.B).t();
    if (tau.n_cols > 0) tau.row(t) = m.cut_points.values().t();
  }
  return Rcpp::List::create(Rcpp::Named("c") = c, Rcpp::Named("a") = a,
                            Rcpp::Named("theta") = theta, Rcpp::Named("B") = B, Rcpp::Named("tau") = tau);
}

// log(Phi(upper) - Phi(lower)) elementwise.
// [[Rcpp::export]]
Rcpp::NumericVector h_log_category_probability(Rcpp::NumericVector lower, Rcpp::NumericVector upper) {
  Rcpp::NumericVector out(lower.size());
  for (R_xlen_t t = 0; t < lower.size(); ++t) out[t] = log_category_probability(lower[t], upper[t]);
  return out;
}

// The cut-points of items with `categories` at the free cut-points `tau`
// (item by item), with their prior.
CutPoints harness_cut_points(Rcpp::IntegerVector categories, arma::vec tau, double median, double sdlog) {
  return CutPoints(Rcpp::as<std::vector<int>>(categories), tau, median, sdlog);
}

// The cut-point move's log target of item `item` (1-based) at the free
// cut-points tau: the ordinal probit log-likelihood of its answers (column
// of the N x J codes y) given the linear predictors eta, plus the log prior
// of its log gaps.
// [[Rcpp::export]]
double h_cut_point_target(arma::mat eta, Rcpp::NumericVector y, Rcpp::IntegerVector categories,
                          arma::vec tau, double median, double sdlog, int item) {
  CutPoints cuts = harness_cut_points(categories, tau, median, sdlog);
  const int j = item - 1, N = static_cast<int>(eta.n_rows);
  cuts.index_answers(y.begin(), N);
  const arma::vec b = cuts.boundaries(j);
  arma::vec d(cuts.free_count(j));
  for (int k = 0; k < cuts.free_count(j); ++k) d[k] = std::log(b[k + 2] - b[k + 1]);
  return cuts.answers_loglik(j, eta.colptr(j), y.begin() + static_cast<std::size_t>(j) * N, b) +
         cuts.log_prior(d);
}

// n runs of the cut-point move given fixed linear predictors eta (N x J),
// starting at tau: one row of free cut-points per run.
// [[Rcpp::export]]
arma::mat h_cut_point_chain(arma::mat eta, Rcpp::NumericVector y, Rcpp::IntegerVector categories,
                            arma::vec tau, double median, double sdlog, int n) {
  CutPoints cuts = harness_cut_points(categories, tau, median, sdlog);
  cuts.set_adaptation(AdaptationSettings{0.5, 0.7, 0.3});
  LatentResponses latent(y.begin(), static_cast<int>(eta.n_rows), static_cast<int>(eta.n_cols),
                         LatentDraw::ziggurat, cuts.categories());
  arma::mat out(n, tau.n_elem);
  for (int r = 0; r < n; ++r) {
    cuts.update(eta, y.begin(), latent);
    out.row(r) = cuts.values().t();
  }
  return out;
}

#include <tesmo/component_share.h>

// The share move of a fresh move object (its proposal as it starts) at
// adaptation step `iteration`, with the priors of the mixing weights,
// correlations, loadings and coefficients in `priors`; the number of
// proposals accepted.
// [[Rcpp::export]]
int h_ifa_share_move(SEXP ptr, Rcpp::List priors, double adap_step, double adap_decay, double adap_target,
                     int iteration) {
  Ifa& m = model_of(ptr);
  Priors p = covariance_priors(Rcpp::as<arma::vec>(priors["T_median"]), Rcpp::as<arma::vec>(priors["T_sdlog"]),
                               Rcpp::as<arma::vec>(priors["phi_median"]), Rcpp::as<arma::vec>(priors["phi_sdlog"]),
                               Rcpp::as<double>(priors["eta"]));
  p.a_mean = Rcpp::as<arma::mat>(priors["a_mean"]);
  p.a_sd = Rcpp::as<arma::mat>(priors["a_sd"]);
  p.B_prec_root = 1.0 / Rcpp::as<arma::mat>(priors["B_sd"]);
  ComponentShareMove move(m);
  return move.step(m, p, AdaptationSettings{adap_step, adap_decay, adap_target}, iteration);
}

// The model object of h_ifa_new with ordered categories: `categories` C_j of
// each item (2 for a binary item), the free cut-points `tau` item by item,
// and their prior's median and log-scale sd.
// [[Rcpp::export]]
SEXP h_ifa_new_ordinal(Rcpp::List args, Rcpp::IntegerVector categories, arma::vec tau, double median, double sdlog) {
  return started_model(fitting_model(args, Rcpp::as<arma::mat>(args["kernel"]), Places(),
                                     harness_cut_points(categories, tau, median, sdlog)));
}
