#include <tesmo/labels.h>

#include <algorithm>
#include <sstream>

namespace {

std::string ToString(int i) {
  std::ostringstream os;
  os << i;
  return os.str();
}

std::string label(const std::string& name, int row, int col) {
  return name + "[" + ToString(row) + "," + ToString(col) + "]";
}

}  // namespace

Rcpp::CharacterVector name_samples_vec(int n, std::string name) {
  Rcpp::CharacterVector out(n);
  for (int i = 0; i < n; ++i) out[i] = name + "[" + ToString(i + 1) + "]";
  return out;
}

Rcpp::CharacterVector name_samples_mat(int n_rows, int n_cols, std::string name) {
  Rcpp::CharacterVector out(n_rows * n_cols);
  for (int col = 1; col <= n_cols; ++col) {
    for (int row = 1; row <= n_rows; ++row) {
      out[(col - 1) * n_rows + (row - 1)] = label(name, row, col);
    }
  }
  return out;
}

Rcpp::CharacterVector name_samples_lower(int n_rows, int n_cols, std::string name, bool diag) {
  int n = n_rows < n_cols ? n_rows * (n_rows + 1) / 2 : n_rows * n_cols - n_cols * (n_cols - 1) / 2;
  if (!diag) n -= std::min(n_rows, n_cols);
  Rcpp::CharacterVector out(n);
  int pos = 0;
  for (int col = 1; col <= n_cols; ++col) {
    for (int row = diag ? col : col + 1; row <= n_rows; ++row) out[pos++] = label(name, row, col);
  }
  return out;
}
