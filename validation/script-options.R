# Command-line options of the validation scripts: --name=value pairs over the
# given defaults (every value a string) plus --out, the folder the results go
# to (by default validation/results/, beside the scripts; created when
# missing).
script_options <- function(defaults, here) {
  opts <- c(defaults, list(out = ""))
  for (a in commandArgs(trailingOnly = TRUE)) {
    kv <- regmatches(a, regexec("^--([a-z]+)=(.*)$", a))[[1]]
    if (length(kv) != 3L || !kv[2] %in% names(opts)) stop("unknown argument ", a)
    opts[[kv[2]]] <- kv[3]
  }
  if (!nzchar(opts$out)) opts$out <- file.path(here, "results")
  dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
  opts
}
