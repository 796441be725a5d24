# Regenerates NAMESPACE and man/ from the roxygen comments in R/.
# Run from the package root: Rscript data-raw/document.R
# The R code is sourced rather than built (no compiler toolchain packages
# needed), and the example data are loaded so that their page can be made.
# Sourcing attaches the imported packages; Matrix's S4 generics (print,
# summary, update, as.matrix, ...) would then hide base's S3 generics from
# roxygen, which would export the methods as functions, so Matrix is
# detached again.
roxygen2::roxygenise(load_code = function(path) {
  env <- roxygen2::load_source(path)
  if ("package:Matrix" %in% search()) detach("package:Matrix")
  load(file.path(path, "data", "skills.rda"), envir = env)
  env
})
