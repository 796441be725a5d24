// The checks of the routines' arguments shared by fitting, prediction,
// scoring and the deviance, each made before anything is allocated from the
// sizes it checks.
//
// A note on messages: the registered routines state their errors, and where
// a check stands in for an error the linear algebra library (Armadillo) would
// raise a little later, at the first use of a wrongly sized argument, its
// message copies the library's wording ("copy into submatrix: incompatible
// matrix dimensions: ...", "mean(): object has no elements"). Those texts are
// what R users and the tests see; they are kept on purpose, not by accident,
// and must not be reworded. Each such check says so where it is made.
#ifndef TESMO_CHECKS_H
#define TESMO_CHECKS_H

#include <RcppArmadillo.h>
#include <tesmo/model_type.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

// Refuses a type name outside the five (model_type.h), listing them.
void check_model_type(ModelType type, const std::string& name);

// Every thin-th draw is used or kept: thin must be at least 1.
void check_thin(int thin);

// Refuses negative dimensions and element counts N * K and J * K that the
// matrices' index type cannot hold.
void check_dimensions(int N, int J, int K, int G);

// Rejects dimensions whose product (the element count `what`) does not fit the
// 32-bit index type of the matrices, where it would silently wrap around.
void check_element_count(const std::string& what, int a, int b);

// The responses must fill the N x J matrix, with values 0, 1 or missing, or
// with items of ordered categories (`categories` C_j, empty when all are
// binary) the codes 0..C_j - 1 or missing.
void check_response_count(const Rcpp::NumericVector& y, int N, int J,
                          const std::vector<int>& categories = std::vector<int>());

// Refuses any response other than 0, 1 or missing (NA or NaN), naming the
// first offending value and its position: element t of the column-major
// person-by-item vector is person t % N, item t / N. Half-way values such as
// 0.7 would otherwise be read as one of the two answers without a word.
void check_responses(const double* y, std::size_t n, int N);
void check_category_codes(const double* y, int N, const std::vector<int>& categories);

// Rejects a distance matrix that is not n_rows x n_cols, before anything of
// that size is allocated from it. Message of the library's submatrix copy
// (see the note above).
void check_distance_shape(const arma::mat& distance, arma::uword n_rows, arma::uword n_cols);

// Rejects a value of another length than the `width` parameters of a block
// of stored draws. Message of the library's submatrix copy (see the note
// above).
void check_draw_width(arma::uword width, arma::uword n_values);

// The final rescaling averages each factor's spread over the later half of
// the kept draws, which needs at least two of them. Message of the library's
// mean() of an empty vector (see the note above).
void check_rescaling_draws(arma::uword n_kept);

// What a value of type T must be, in the words of an error message.
inline const char* expected_kind(const int*) { return "a single whole number"; }
inline const char* expected_kind(const double*) { return "a single number"; }
inline const char* expected_kind(const bool*) { return "TRUE or FALSE"; }
inline const char* expected_kind(const std::string*) { return "a single string"; }
inline const char* expected_kind(const arma::mat*) { return "a numeric matrix"; }
inline const char* expected_kind(const arma::vec*) { return "a numeric vector"; }
inline const char* expected_kind(const std::vector<int>*) { return "a vector of whole numbers"; }
inline const char* expected_kind(const Rcpp::NumericVector*) { return "a numeric vector"; }
inline const char* expected_kind(const Rcpp::CharacterVector*) { return "a character vector"; }
inline const char* expected_kind(const Rcpp::List*) { return "a list"; }

// Element `name` of the named argument list `list` (called `list_name` in
// messages), converted to T. A missing element, or one that is not of the
// kind T needs, is refused by its name: the conversion's own message names
// neither the element nor the list.
template <typename T>
T list_element(const Rcpp::List& list, const std::string& name,
               const std::string& list_name = "the argument list") {
  if (!list.containsElementNamed(name.c_str())) {
    throw std::invalid_argument("'" + name + "' is missing from " + list_name);
  }
  SEXP x = list[name];
  const bool scalar = std::is_arithmetic<T>::value || std::is_same<T, std::string>::value;
  const bool numeric = TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP;
  const bool fits = std::is_same<T, std::string>::value ? TYPEOF(x) == STRSXP
                    : std::is_same<T, Rcpp::CharacterVector>::value ? TYPEOF(x) == STRSXP || x == R_NilValue
                    : std::is_same<T, Rcpp::List>::value ? TYPEOF(x) == VECSXP
                    : std::is_same<T, arma::mat>::value ? numeric && Rf_isMatrix(x)
                    : numeric;
  if (!fits || (scalar && Rf_length(x) != 1)) {
    throw std::invalid_argument("element '" + name + "' of " + list_name + " must be " +
                                expected_kind(static_cast<const T*>(nullptr)));
  }
  return Rcpp::as<T>(x);
}

#endif
