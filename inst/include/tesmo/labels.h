// Column labels of the returned draws, such as "Theta[3,2]"; all indices are
// 1-based, as R users read them.
#ifndef TESMO_LABELS_H
#define TESMO_LABELS_H

#include <Rcpp.h>
#include <string>

// name[1], ..., name[n]
Rcpp::CharacterVector name_samples_vec(int n, std::string name);
// name[row,col] for all entries of an n_rows x n_cols matrix, column-major.
Rcpp::CharacterVector name_samples_mat(int n_rows, int n_cols, std::string name);
// The same with the given row and column labels in place of the numbers; an
// empty label vector stands for the numbers 1, 2, ... of its dimension.
Rcpp::CharacterVector name_samples_vec(const Rcpp::CharacterVector& labels, int n, std::string name);
Rcpp::CharacterVector name_samples_mat(const Rcpp::CharacterVector& row_labels,
                                       const Rcpp::CharacterVector& col_labels, int n_rows,
                                       int n_cols, std::string name);
// name[row,col] for the lower triangle, column-major, with or without diagonal.
Rcpp::CharacterVector name_samples_lower(int n_rows, int n_cols, std::string name, bool diag);
// The same for a square n x n matrix whose rows and columns have the given
// labels (empty for the numbers).
Rcpp::CharacterVector name_samples_lower(const Rcpp::CharacterVector& labels, int n, std::string name,
                                         bool diag);

#endif
