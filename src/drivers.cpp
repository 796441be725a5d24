// The fitting and prediction drivers behind the registered routines, and the
// fitting routine of the R layer.
#include <tesmo/chain_state.h>
#include <tesmo/checks.h>
#include <tesmo/ifa.h>
#include <tesmo/sweep.h>

#include <cmath>
#include <stdexcept>
#include <string>

// The registered fitting routine: 37 arguments in their stated order and
// names (the R layer builds them with native_args()). B_mean is part of that
// list but not read: the coefficients' prior is centred at zero.
// [[Rcpp::export]]
Rcpp::List tesmo_cpp(Rcpp::NumericVector y, arma::mat X, arma::mat kernel, int N, int J, int K,
                     int G, int n_iter, int thin, int burnin, bool standardize,
                     arma::mat A_pattern, arma::mat T_init, arma::vec V_sd,
                     arma::mat adap_Sigma_init, double adap_scale_init, double adap_step,
                     double adap_decay, double adap_target, arma::vec c_init, arma::vec c_mean,
                     arma::vec c_sd, arma::mat A_init, arma::mat a_mean, arma::mat a_sd,
                     arma::mat corr_init, double eta, arma::mat B_init, arma::mat B_mean,
                     arma::mat B_prec_root, arma::vec T_free_init, arma::vec T_median,
                     arma::vec T_sdlog, arma::vec phi_init, arma::vec phi_median,
                     arma::vec phi_sdlog, std::string type) {
  (void)B_mean;
  // Checked before the model draws its starting latent responses.
  const RunSchedule schedule(n_iter, thin, burnin);
  Ifa model(y, X, kernel, N, J, K, G, A_pattern, T_init, V_sd, type,
            StartingValues{c_init, A_init, corr_init, B_init, T_free_init, phi_init, adap_Sigma_init,
                           adap_scale_init});
  return model.sample(schedule, standardize,
                      Priors(c_mean, c_sd, a_mean, a_sd, eta, B_prec_root, T_median, T_sdlog,
                             phi_median, phi_sdlog),
                      AdaptationSettings{adap_step, adap_decay, adap_target});
}

// [[Rcpp::export]]
Rcpp::List predict_cpp(arma::mat theta_draws, arma::mat chol_draws, arma::mat corr_draws,
                       arma::mat T_draws, arma::mat phi_draws, arma::mat B_draws,
                       Rcpp::NumericVector y, arma::mat X, arma::mat X_new, arma::mat kernel,
                       arma::mat kernel_new, arma::mat kernel_cross, int N, int J, int K, int G,
                       int N_new, int n_draws, int burnin, int thin, arma::mat A_pattern,
                       arma::mat T, arma::vec V_sd, std::string type, bool joint) {
  // Checked before the prediction object and the result are sized by them.
  check_element_count("N_new * K", N_new, K);
  if (is_spatial(model_type_of(type)) && N >= 0) check_distance_shape(kernel, N, N);
  Ifa model(y, X, kernel, N, J, K, G, A_pattern, T, V_sd, type);
  return model.predict(theta_draws, chol_draws, corr_draws, T_draws, phi_draws, B_draws, X_new,
                       kernel_new, kernel_cross, N_new, n_draws, burnin, thin, joint);
}

namespace {

Rcpp::CharacterVector labels(const Rcpp::List& options, const std::string& name) {
  if (!options.containsElementNamed(name.c_str()) || Rf_isNull(options[name])) {
    return Rcpp::CharacterVector();
  }
  return list_element<Rcpp::CharacterVector>(options, name, "the run options");
}

SamplerOptions sampler_options(const Rcpp::List& options) {
  SamplerOptions out;
  out.keep_z = list_element<bool>(options, "keep_z", "the run options");
  out.keep_theta = list_element<bool>(options, "keep_theta", "the run options");
  out.sampler = parse_sampler(list_element<std::string>(options, "sampler", "the run options"));
  if (options.containsElementNamed("latent_draw")) {
    out.latent_draw = parse_latent_draw(list_element<std::string>(options, "latent_draw", "the run options"));
  }
  if (options.containsElementNamed("progress")) out.progress = options["progress"];
  if (!Rf_isNull(out.progress) && !Rf_isFunction(out.progress)) {
    throw std::invalid_argument("progress must be an R function or NULL");
  }
  if (options.containsElementNamed("progress_seconds")) {
    out.progress_seconds = list_element<double>(options, "progress_seconds", "the run options");
  }
  out.item_names = labels(options, "item_names");
  out.person_names = labels(options, "person_names");
  out.covariate_names = labels(options, "covariate_names");
  out.factor_names = labels(options, "factor_names");
  if (options.containsElementNamed("keep_state")) {
    out.keep_state = list_element<bool>(options, "keep_state", "the run options");
  }
  if (options.containsElementNamed("resume")) out.resume = options["resume"];
  if (!Rf_isNull(out.resume) && TYPEOF(out.resume) != VECSXP) {
    throw std::invalid_argument("resume must be a saved chain state (a list) or NULL");
  }
  if (options.containsElementNamed("sign_anchors") && !Rf_isNull(options["sign_anchors"])) {
    out.sign_anchors = list_element<arma::mat>(options, "sign_anchors", "the run options");
  }
  return out;
}

// The cut-points of items with ordered categories in a fitting routine's
// argument list: "categories" (C_j per item), "tau_init" (the free
// cut-points, item by item) and their prior "tau_median", "tau_sdlog"; none
// (binary items) when there is no element "categories".
CutPoints cut_points_from_model(const Rcpp::List& model) {
  if (!model.containsElementNamed("categories")) return CutPoints();
  return CutPoints(list_element<std::vector<int>>(model, "categories"), list_element<arma::vec>(model, "tau_init"),
                   list_element<double>(model, "tau_median"), list_element<double>(model, "tau_sdlog"));
}

// The iterations done by the chain a run continues (none for a fresh one).
long long iterations_done(const SamplerOptions& run) {
  if (Rf_isNull(run.resume)) return 0;
  const double done = state_number(Rcpp::List(run.resume), "iteration");
  if (!(done >= 0 && done == std::floor(done))) {
    throw std::invalid_argument("the saved chain state's 'iteration' must be a whole number >= 0");
  }
  return static_cast<long long>(done);
}

}  // namespace

// The fitting routine of the R layer: the arguments of tesmo_cpp as one
// named list (with the places of a fit through places, see
// places_from_model), and the options of the run (which draws are stored,
// the sampler, progress and labels; optionally `latent_draw` (RcppTN's
// draw when absent), `keep_state`, `resume` and `sign_anchors`, see
// SamplerOptions), and the cut-points of ordered categories (see
// cut_points_from_model). The result is tesmo_cpp's list with the acceptance rate
// of the Metropolis step over the kept iterations as the attribute
// "acceptance" (and the chain's state as "state", see Ifa::sample). A run that resumes a saved state runs
// n_iter iterations after those of the state, with the state's burn-in and thinning.
// [[Rcpp::export]]
Rcpp::List fit_cpp(Rcpp::List model, Rcpp::List options) {
  const SamplerOptions run = sampler_options(options);
  // The candidate anchors of the sign convention: one row per item.
  const int J = list_element<int>(model, "J");
  if (run.sign_anchors.n_elem > 0 && static_cast<long long>(run.sign_anchors.n_rows) != J) {
    throw std::invalid_argument("the run options' 'sign_anchors' must have one row per item (" +
                                std::to_string(J) + "), not " + std::to_string(run.sign_anchors.n_rows));
  }
  const RunSchedule schedule(list_element<int>(model, "n_iter"), list_element<int>(model, "thin"),
                             list_element<int>(model, "burnin"), iterations_done(run));
  Ifa ifa(list_element<Rcpp::NumericVector>(model, "y"), list_element<arma::mat>(model, "X"),
          list_element<arma::mat>(model, "kernel"), list_element<int>(model, "N"),
          list_element<int>(model, "J"), list_element<int>(model, "K"), list_element<int>(model, "G"),
          list_element<arma::mat>(model, "A_pattern"), list_element<arma::mat>(model, "T_init"),
          list_element<arma::vec>(model, "V_sd"), list_element<std::string>(model, "type"),
          starting_values_from_model(model), places_from_model(model, list_element<int>(model, "G")),
          cut_points_from_model(model));
  const Priors priors(list_element<arma::vec>(model, "c_mean"), list_element<arma::vec>(model, "c_sd"),
                      list_element<arma::mat>(model, "a_mean"), list_element<arma::mat>(model, "a_sd"),
                      list_element<double>(model, "eta"), list_element<arma::mat>(model, "B_prec_root"),
                      list_element<arma::vec>(model, "T_median"), list_element<arma::vec>(model, "T_sdlog"),
                      list_element<arma::vec>(model, "phi_median"),
                      list_element<arma::vec>(model, "phi_sdlog"));
  const AdaptationSettings adaptation{list_element<double>(model, "adap_step"),
                                      list_element<double>(model, "adap_decay"),
                                      list_element<double>(model, "adap_target")};
  Rcpp::List out = ifa.sample(schedule, list_element<bool>(model, "standardize"), priors, adaptation, run);
  out.attr("acceptance") = ifa.acceptance_rate;
  return out;
}
