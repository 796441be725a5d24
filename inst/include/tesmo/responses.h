// The one check of response values shared by fitting, prediction and the DIC.
#ifndef TESMO_RESPONSES_H
#define TESMO_RESPONSES_H

#include <cstddef>

// Refuses any response other than 0, 1 or missing (NA or NaN), naming the
// first offending value and its position: element t of the column-major
// person-by-item vector is person t % N, item t / N. Half-way values such as
// 0.7 would otherwise be read as one of the two answers without a word.
void check_responses(const double* y, std::size_t n, int N);

#endif
