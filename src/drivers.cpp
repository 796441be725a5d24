// The fitting and prediction drivers behind the registered routines.
#include <tesmo/ifa.h>

#include <stdexcept>
#include <string>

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
  // Checked before the model draws its starting latent responses.
  check_sampler_schedule(n_iter, thin, burnin);
  Ifa model(y, X, kernel, N, J, K, G, A_pattern, T_init, V_sd, adap_Sigma_init, adap_scale_init,
            c_init, A_init, corr_init, B_init, T_free_init, phi_init, type);
  return model.sample(n_iter, thin, burnin, standardize, c_mean, c_sd, a_mean, a_sd, eta, B_mean,
                      B_prec_root, T_median, T_sdlog, phi_median, phi_sdlog, adap_step,
                      adap_decay, adap_target);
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
  if ((type == "tesmo" || type == "tesmo_pred") && N >= 0) check_distance_shape(kernel, N, N);
  Ifa model(y, X, kernel, N, J, K, G, A_pattern, T, V_sd, type);
  return model.predict(theta_draws, chol_draws, corr_draws, T_draws, phi_draws, B_draws, X_new,
                       kernel_new, kernel_cross, N_new, n_draws, burnin, thin, joint);
}

namespace {

// A named element of an argument list, converted to the type the model
// takes; a missing element is named in the error.
template <typename T>
T element(const Rcpp::List& list, const std::string& name) {
  if (!list.containsElementNamed(name.c_str())) {
    throw std::invalid_argument("the argument list has no element '" + name + "'");
  }
  return Rcpp::as<T>(list[name]);
}

Rcpp::CharacterVector labels(const Rcpp::List& options, const std::string& name) {
  if (!options.containsElementNamed(name.c_str()) || Rf_isNull(options[name])) {
    return Rcpp::CharacterVector();
  }
  return element<Rcpp::CharacterVector>(options, name);
}

SamplerOptions sampler_options(const Rcpp::List& options) {
  SamplerOptions out;
  out.keep_z = element<bool>(options, "keep_z");
  out.keep_theta = element<bool>(options, "keep_theta");
  const std::string sampler = element<std::string>(options, "sampler");
  if (sampler != "plain" && sampler != "collapsed" && sampler != "augmented" &&
      sampler != "componentwise") {
    throw std::invalid_argument(
        "unknown sampler '" + sampler +
        "': expected \"plain\", \"collapsed\", \"augmented\" or \"componentwise\"");
  }
  out.collapsed = sampler == "collapsed";
  out.augmented = sampler == "augmented";
  out.componentwise = sampler == "componentwise";
  if (options.containsElementNamed("progress")) out.progress = options["progress"];
  if (!Rf_isNull(out.progress) && !Rf_isFunction(out.progress)) {
    throw std::invalid_argument("progress must be an R function or NULL");
  }
  if (options.containsElementNamed("progress_seconds")) {
    out.progress_seconds = element<double>(options, "progress_seconds");
  }
  out.item_names = labels(options, "item_names");
  out.person_names = labels(options, "person_names");
  out.covariate_names = labels(options, "covariate_names");
  return out;
}

}  // namespace

// The fitting routine of the R layer: the arguments of tesmo_cpp as one
// named list, and the options of the run (which draws are stored, the
// sampler of the covariance parameters, progress and labels). The result is
// tesmo_cpp's list with the acceptance rate of the Metropolis step over the
// kept iterations as the attribute "acceptance".
// [[Rcpp::export]]
Rcpp::List fit_cpp(Rcpp::List model, Rcpp::List options) {
  const SamplerOptions run = sampler_options(options);
  const int n_iter = element<int>(model, "n_iter"), thin = element<int>(model, "thin"),
            burnin = element<int>(model, "burnin");
  check_sampler_schedule(n_iter, thin, burnin);
  Ifa ifa(element<Rcpp::NumericVector>(model, "y"), element<arma::mat>(model, "X"),
          element<arma::mat>(model, "kernel"), element<int>(model, "N"), element<int>(model, "J"),
          element<int>(model, "K"), element<int>(model, "G"), element<arma::mat>(model, "A_pattern"),
          element<arma::mat>(model, "T_init"), element<arma::vec>(model, "V_sd"),
          element<arma::mat>(model, "adap_Sigma_init"), element<double>(model, "adap_scale_init"),
          element<arma::vec>(model, "c_init"), element<arma::mat>(model, "A_init"),
          element<arma::mat>(model, "corr_init"), element<arma::mat>(model, "B_init"),
          element<arma::vec>(model, "T_free_init"), element<arma::vec>(model, "phi_init"),
          element<std::string>(model, "type"), places_from_model(model, element<int>(model, "G")));
  Rcpp::List out = ifa.sample(
      n_iter, thin, burnin, element<bool>(model, "standardize"), element<arma::vec>(model, "c_mean"),
      element<arma::vec>(model, "c_sd"), element<arma::mat>(model, "a_mean"),
      element<arma::mat>(model, "a_sd"), element<double>(model, "eta"),
      element<arma::mat>(model, "B_mean"), element<arma::mat>(model, "B_prec_root"),
      element<arma::vec>(model, "T_median"), element<arma::vec>(model, "T_sdlog"),
      element<arma::vec>(model, "phi_median"), element<arma::vec>(model, "phi_sdlog"),
      element<double>(model, "adap_step"), element<double>(model, "adap_decay"),
      element<double>(model, "adap_target"), run);
  out.attr("acceptance") = ifa.acceptance_rate;
  return out;
}
