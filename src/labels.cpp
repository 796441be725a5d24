/*
 * Builds the bracketed names of samples, such as Theta[2,1], for vectors, full matrices and lower
 * triangles. Each dimension's labels are first resolved to plain strings, and an empty label
 * vector stands for the numbers 1..n, which is how the overloads without labels reuse the same
 * path. Matrix names run down one column after another, the order in which arma::vectorise lays
 * out the traits that Ifa::predict names here.
 */
#include <tesmo/labels.h>

#include <algorithm>
#include <stdexcept>

namespace {

// The labels of one dimension: the given ones, or the numbers 1..n.
std::vector<std::string> dimension_labels(const Rcpp::CharacterVector& given, int n,
                                          const std::string& name) {
  // A negative n would turn into a huge unsigned size, so it is raised to 0.
  std::vector<std::string> out(std::max(n, 0));
  if (given.size() == 0) {
    for (int i = 0; i < n; ++i) out[i] = std::to_string(i + 1);
    return out;
  }
  // Reached only with labels present, so a non-empty vector is refused even for n = 0.
  if (given.size() != n) {
    throw std::invalid_argument("the labels of " + name + " are " + std::to_string(given.size()) +
                                ", but the dimension has " + std::to_string(n) + " entries");
  }
  for (int i = 0; i < n; ++i) out[i] = Rcpp::as<std::string>(given[i]);
  return out;
}

std::string label(const std::string& name, const std::string& row, const std::string& col) {
  return name + "[" + row + "," + col + "]";
}

}  // namespace

Rcpp::CharacterVector name_samples_vec(const Rcpp::CharacterVector& labels, int n, std::string name) {
  const std::vector<std::string> index = dimension_labels(labels, n, name);
  Rcpp::CharacterVector out(std::max(n, 0));
  for (int i = 0; i < n; ++i) out[i] = name + "[" + index[i] + "]";
  return out;
}

Rcpp::CharacterVector name_samples_vec(int n, std::string name) {
  return name_samples_vec(Rcpp::CharacterVector(), n, name);
}

Rcpp::CharacterVector name_samples_mat(const Rcpp::CharacterVector& row_labels,
                                       const Rcpp::CharacterVector& col_labels, int n_rows,
                                       int n_cols, std::string name) {
  const std::vector<std::string> rows = dimension_labels(row_labels, n_rows, name);
  const std::vector<std::string> cols = dimension_labels(col_labels, n_cols, name);
  // Each extent is clamped before multiplying: -2 and -3 would otherwise give 6 blank names.
  Rcpp::CharacterVector out(std::max(n_rows, 0) * std::max(n_cols, 0));
  for (int col = 0; col < n_cols; ++col) {
    // With 3 rows, row 1 of column 2 (from 0) lands at 2 * 3 + 1 = 7 and reads [2,3].
    for (int row = 0; row < n_rows; ++row) out[col * n_rows + row] = label(name, rows[row], cols[col]);
  }
  return out;
}

Rcpp::CharacterVector name_samples_mat(int n_rows, int n_cols, std::string name) {
  return name_samples_mat(Rcpp::CharacterVector(), Rcpp::CharacterVector(), n_rows, n_cols, name);
}

namespace {

Rcpp::CharacterVector lower_labels(const std::vector<std::string>& rows,
                                   const std::vector<std::string>& cols, const std::string& name,
                                   bool diag) {
  const int n_rows = rows.size(), n_cols = cols.size();
  // This count must match the loops below, which fill by position. With the diagonal, 3 x 2 gives
  // 6 - 1 = 5 and 2 x 3 gives 3; without it, 3 and 1.
  int n = n_rows < n_cols ? n_rows * (n_rows + 1) / 2 : n_rows * n_cols - n_cols * (n_cols - 1) / 2;
  if (!diag) n -= std::min(n_rows, n_cols);
  Rcpp::CharacterVector out(std::max(n, 0));
  int pos = 0;
  for (int col = 0; col < n_cols; ++col) {
    // Columns past the last row add nothing, so wide matrices need no special case.
    for (int row = diag ? col : col + 1; row < n_rows; ++row) out[pos++] = label(name, rows[row], cols[col]);
  }
  return out;
}

}  // namespace

Rcpp::CharacterVector name_samples_lower(int n_rows, int n_cols, std::string name, bool diag) {
  const Rcpp::CharacterVector numbered;
  return lower_labels(dimension_labels(numbered, n_rows, name), dimension_labels(numbered, n_cols, name),
                      name, diag);
}

Rcpp::CharacterVector name_samples_lower(const Rcpp::CharacterVector& labels, int n, std::string name,
                                         bool diag) {
  const std::vector<std::string> index = dimension_labels(labels, n, name);
  // One label set serves rows and columns, so the matrix is square here.
  return lower_labels(index, index, name, diag);
}
