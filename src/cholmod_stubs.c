// CHOLMOD of the Matrix package, reached through the routines Matrix registers.
#include <Matrix_stubs.c>
