// The fitting and prediction drivers behind the registered routines.
#include <tesmo/ifa.h>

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
