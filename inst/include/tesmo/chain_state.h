// The state of a chain between two iterations, as an R list, so that a fit
// can be continued exactly where it stopped.
//
// Each holder of state writes its own part to a named list and reads it back:
// the model (Ifa::save_state), the sweep and the moves with state of their
// own (Sweep::save_state; an adaptive proposal is one line), the running
// moments of the traits (TraitMoments) and the loop's counters
// (Ifa::sample). What can be formed afresh from the state (the traits'
// prior, factorised place systems) is formed afresh on reading, in the same
// operations that formed it during the run, so that a continued chain draws
// exactly what one longer run would have drawn.
//
// The helpers below read one element of a saved state, refusing one that is
// missing or of another size than the model needs, by name: a state travels
// through R and may have been altered there.
#ifndef TESMO_CHAIN_STATE_H
#define TESMO_CHAIN_STATE_H

#include <RcppArmadillo.h>

#include <string>

// A numeric R vector of the values of v (a plain vector, without the
// dimensions Armadillo's conversion gives a column).
Rcpp::NumericVector state_values(const arma::vec& v);

// Element `name` of a saved state, refused when missing.
SEXP state_element(const Rcpp::List& state, const std::string& name);
Rcpp::List state_list(const Rcpp::List& state, const std::string& name);
double state_number(const Rcpp::List& state, const std::string& name);
// A vector of n values, or an n_rows x n_cols matrix (given as an R matrix
// or as a vector of its column-major values).
arma::vec state_vector(const Rcpp::List& state, const std::string& name, arma::uword n);
arma::mat state_matrix(const Rcpp::List& state, const std::string& name, arma::uword n_rows,
                       arma::uword n_cols);

#endif
