# Regenerates NAMESPACE and man/ from the roxygen comments in R/.
# Run from the package root: Rscript data-raw/document.R
# The R code is sourced rather than built (no compiler toolchain packages
# needed), and the example data are loaded so that their page can be made.
roxygen2::roxygenise(load_code = function(path) {
  env <- roxygen2::load_source(path)
  load(file.path(path, "data", "skills.rda"), envir = env)
  env
})
