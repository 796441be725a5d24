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

// Refuses a type name outside the five (model_type.h), listing them.
void check_model_type(ModelType type, const std::string& name);

// Refuses negative dimensions and element counts N * K and J * K that the
// matrices' index type cannot hold.
void check_dimensions(int N, int J, int K, int G);

// Rejects dimensions whose product (the element count `what`) does not fit the
// 32-bit index type of the matrices, where it would silently wrap around.
void check_element_count(const std::string& what, int a, int b);

// The responses must fill the N x J matrix, with values 0, 1 or missing.
void check_response_count(const Rcpp::NumericVector& y, int N, int J);

// Refuses any response other than 0, 1 or missing (NA or NaN), naming the
// first offending value and its position: element t of the column-major
// person-by-item vector is person t % N, item t / N. Half-way values such as
// 0.7 would otherwise be read as one of the two answers without a word.
void check_responses(const double* y, std::size_t n, int N);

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

#endif
