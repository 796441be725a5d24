/*
 * Turns the elements of a saved state list back into numbers, vectors, matrices and nested lists.
 * Kind and length are checked before a value is read. The typed readers all fetch through
 * state_element, so a missing name and a malformed value both throw std::invalid_argument naming
 * the element.
 */
#include <tesmo/chain_state.h>

#include <stdexcept>

Rcpp::NumericVector state_values(const arma::vec& v) { return Rcpp::NumericVector(v.begin(), v.end()); }

SEXP state_element(const Rcpp::List& state, const std::string& name) {
  if (!state.containsElementNamed(name.c_str())) {
    throw std::invalid_argument("the saved chain state has no element '" + name + "'");
  }
  return state[name];
}

Rcpp::List state_list(const Rcpp::List& state, const std::string& name) {
  SEXP x = state_element(state, name);
  if (TYPEOF(x) != VECSXP) throw std::invalid_argument("the saved chain state's '" + name + "' must be a list");
  return Rcpp::List(x);
}

double state_number(const Rcpp::List& state, const std::string& name) {
  SEXP x = state_element(state, name);
  // Integer and logical values pass too, and Rf_asReal turns them into a double; a factor does not
  // pass.
  if (!Rf_isNumeric(x) || Rf_xlength(x) != 1) {
    throw std::invalid_argument("the saved chain state's '" + name + "' must be one number");
  }
  return Rf_asReal(x);
}

arma::vec state_vector(const Rcpp::List& state, const std::string& name, arma::uword n) {
  SEXP x = state_element(state, name);
  if (!Rf_isNumeric(x) || static_cast<arma::uword>(Rf_xlength(x)) != n) {
    throw std::invalid_argument("the saved chain state's '" + name + "' must hold " +
                                std::to_string(n) + " numbers, not " +
                                std::to_string(Rf_isNumeric(x) ? Rf_xlength(x) : 0));
  }
  const Rcpp::NumericVector v(x);
  return arma::vec(v.begin(), v.size());
}

arma::mat state_matrix(const Rcpp::List& state, const std::string& name, arma::uword n_rows,
                       arma::uword n_cols) {
  // Filled column by column, as R stores a matrix: with n_rows = 2, values 1 to 6 become the
  // columns (1, 2), (3, 4) and (5, 6).
  return arma::reshape(state_vector(state, name, n_rows * n_cols), n_rows, n_cols);
}
