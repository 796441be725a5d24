# Same draws, bit for bit: a guard for refactoring the sampler.
#
# Runs, with fixed seeds, small fits of every model type on every path
# (dense; through places with exact components; with nearest-neighbour
# components) under every sampler that applies, ordered categories, continued
# fits, refits, the chains' saved states and the fitted persons' scores, the
# routines called directly (tesmo_cpp, predict_cpp, dic_cpp, fit_cpp; the
# others of the R layer through the methods that call them), prediction from
# new covariates, new coordinates and new places, scoring from answers,
# dic(), log_lik() and spatial_field(), with and without the stored traits
# and latent responses, and a few error messages of the routines. Each case's result is reduced to an MD5 digest of its serialised
# value; an overall digest covers them all.
#
#   Rscript tools/same-draws.R                    print the digests
#   Rscript tools/same-draws.R --save FILE        ... and save them (and the values) to FILE
#   Rscript tools/same-draws.R --check FILE       compare with a saved FILE
#   Rscript tools/same-draws.R --against REV      build git revision REV into a
#                                                 temporary library, save its
#                                                 digests there, and compare
#
# Add --latent-draw NAME ("ziggurat" or "RcppTN") to fit and score with that
# draw of the latent responses (tesmo_control(latent_draw = NAME)) instead of
# the default. A build that predates the choice draws with RcppTN and is
# given no such setting, so `--latent-draw RcppTN --against REV` compares
# today's RcppTN fits with those of such a revision.
#
# tesmo is loaded from the library path R is given (set R_LIBS, e.g. to
# $TESMO_LIB after tools/setup.sh). --check and --against exit with status 1
# and name the cases that differ. Random numbers must not depend on the BLAS
# beyond rounding, so the digests hold on one machine and BLAS, not across
# machines: save the baseline and check on the same one.
args <- commandArgs(trailingOnly = TRUE)
usage <- "usage: Rscript tools/same-draws.R [--save FILE | --check FILE | --against REV] [--latent-draw NAME]"
latent_draw <- NULL
at <- match("--latent-draw", args)
if (!is.na(at)) {
  if (at == length(args)) stop(usage, call. = FALSE)
  latent_draw <- args[at + 1L]
  args <- args[-c(at, at + 1L)]
}
draw_args <- if (!is.null(latent_draw)) c("--latent-draw", latent_draw)
if (length(args) == 1L || length(args) > 2L ||
    (length(args) == 2L && !args[1] %in% c("--save", "--check", "--against"))) {
  stop(usage, call. = FALSE)
}
mode <- if (length(args)) sub("^--", "", args[1]) else "print"
target <- if (length(args)) args[2]

script_path <- function() {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", file_arg[1]))
}

# --against REV: the same script run on a build of REV, then --check here.
if (mode == "against") {
  repo <- dirname(dirname(script_path()))
  work <- tempfile("same-draws-")
  dir.create(file.path(work, "src"), recursive = TRUE)
  dir.create(file.path(work, "lib"))
  on.exit(unlink(work, recursive = TRUE))
  status <- system(sprintf("git -C %s archive %s | tar -x -C %s", shQuote(repo), shQuote(target),
                           shQuote(file.path(work, "src"))))
  if (status != 0) stop("cannot read revision ", target, call. = FALSE)
  log <- file.path(work, "install.log")
  status <- system2("R", c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(file.path(work, "lib")),
                           shQuote(file.path(work, "src"))), stdout = log, stderr = log)
  if (status != 0) {
    writeLines(readLines(log))
    stop("cannot build revision ", target, call. = FALSE)
  }
  baseline <- file.path(work, "baseline.rds")
  libs <- paste(c(file.path(work, "lib"), .libPaths()), collapse = .Platform$path.sep)
  status <- system2("Rscript", c(shQuote(script_path()), "--save", shQuote(baseline), draw_args),
                    env = paste0("R_LIBS=", shQuote(libs)))
  if (status != 0) stop("the digests of revision ", target, " could not be made", call. = FALSE)
  status <- system2("Rscript", c(shQuote(script_path()), "--check", shQuote(baseline), draw_args))
  quit(status = status)
}

suppressPackageStartupMessages(library(tesmo))
options(tesmo.check_convergence = FALSE)
ns <- asNamespace("tesmo")
routine <- function(name) get(name, envir = ns)

# The sampler settings of every fit, with the chosen draw of the latent
# responses where the build has the choice.
control_of <- function(...) {
  a <- list(...)
  if (!is.null(latent_draw) && "latent_draw" %in% names(formals(tesmo_control))) {
    a$latent_draw <- latent_draw
  }
  do.call(tesmo_control, a)
}

# The MD5 digest of a value's serialisation.
digest_of <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(serialize(x, NULL, xdr = TRUE, version = 3L), f)
  unname(tools::md5sum(f))
}

# Each case is a function of no arguments run after set.seed(seed); an error
# is a result too (its message), so that messages stay as they were.
cases <- list()
add <- function(name, fun, seed = 1L) {
  if (!is.null(cases[[name]])) stop("duplicate case ", name)
  cases[[name]] <<- list(fun = fun, seed = seed)
}
run_case <- function(case) {
  set.seed(case$seed)
  tryCatch(case$fun(), error = function(e) list(error = conditionMessage(e)))
}

# ---- data --------------------------------------------------------------------
rows <- 1:40
y <- skills$responses[rows, ]
persons <- skills$persons[rows, ]
# 40 persons at 10 places, the places at the coordinates of the first ten persons.
place <- (seq_along(rows) - 1L) %% 10L + 1L
place_coords <- as.matrix(skills$persons[1:10, c("x", "y")])
place_distances <- as.matrix(dist(place_coords))

fit_of <- function(type, path = "none", sampler = NULL, chains = 1L, keep_theta = TRUE,
                   keep_z = FALSE, standardize = TRUE, seed = 7L, n_iter = 60L, burnin = 30L,
                   thin = 1L, responses = y) {
  a <- list(y = responses, type = type, n_iter = n_iter, burnin = burnin, thin = thin, chains = chains,
            seed = seed, keep_theta = keep_theta, keep_z = keep_z, standardize = standardize,
            progress = FALSE)
  if (type == "eifa") a$K <- 2L else a$pattern <- skills$pattern
  if (type %in% c("cifa_pred", "tesmo_pred")) {
    a$covariates <- ~ age
    a$data <- persons
  }
  dense <- NULL
  if (path == "dense") {
    a$coords <- persons[, c("x", "y")]
    dense <- TRUE
  } else if (path == "exact") {
    a$places <- place
    a$place_distances <- place_distances
    dense <- FALSE
  } else if (path == "nngp") {
    a$places <- place
    a$place_coords <- place_coords
    a$neighbors <- 4L
  }
  a$control <- control_of(sampler = sampler, dense = dense)
  suppressWarnings(do.call(tesmo, a))
}
# What a fit's numbers are: the draws of every chain with their attributes,
# the anchors and the resolved settings the methods read.
# RcppTN's fits are those of builds before the choice of the draw, whose
# settings did not name it.
fit_value <- function(fit) {
  control <- fit$control
  if (identical(control$latent_draw, "RcppTN")) control$latent_draw <- NULL
  list(draws = fit$draws, anchors = fit$anchors, dims = fit$dims, control = control,
       inits = fit$inits, priors = fit$priors, places = fit$data$places, D = fit$data$D)
}

# ---- fits: every type, path and sampler ----------------------------------------
samplers <- list(
  eifa = list(none = c("plain", "collapsed", "expanded")),
  cifa = list(none = c("plain", "collapsed", "expanded")),
  cifa_pred = list(none = c("plain", "collapsed", "expanded")),
  tesmo = list(dense = "plain", exact = c("plain", "collapsed", "augmented", "componentwise", "expanded"),
               nngp = c("plain", "collapsed", "augmented", "componentwise", "expanded")),
  tesmo_pred = list(dense = "plain", exact = c("plain", "collapsed", "augmented", "componentwise", "expanded"),
                    nngp = c("plain", "collapsed", "augmented", "componentwise", "expanded")))
fits <- list()
fit_cached <- function(type, path, sampler) {
  key <- paste(type, path, sampler, sep = "/")
  if (is.null(fits[[key]])) fits[[key]] <<- fit_of(type, path, sampler)
  fits[[key]]
}
for (type in names(samplers)) {
  for (path in names(samplers[[type]])) {
    for (s in samplers[[type]][[path]]) {
      local({
        type <- type; path <- path; s <- s
        add(sprintf("fit %s %s %s", type, path, s), function() fit_value(fit_cached(type, path, s)))
      })
    }
  }
}
# The default sampler of each path, two chains, thinning, and the stores.
add("fit tesmo nngp default, 2 chains", function() fit_value(fit_of("tesmo", "nngp", chains = 2L)))
add("fit tesmo exact default, thin 2", function() fit_value(fit_of("tesmo", "exact", thin = 2L)))
add("fit cifa default, 2 chains", function() fit_value(fit_of("cifa", chains = 2L)))
add("fit cifa_pred keep_z, no theta", function() fit_value(fit_of("cifa_pred", keep_theta = FALSE, keep_z = TRUE)))
add("fit tesmo_pred exact keep_z, no theta", function() {
  fit_value(fit_of("tesmo_pred", "exact", keep_theta = FALSE, keep_z = TRUE))
})
add("fit tesmo dense keep_z", function() fit_value(fit_of("tesmo", "dense", keep_z = TRUE)))
add("fit tesmo nngp componentwise keep_z, no theta", function() {
  fit_value(fit_of("tesmo", "nngp", "componentwise", keep_theta = FALSE, keep_z = TRUE))
})
add("fit eifa unstandardised", function() fit_value(fit_of("eifa", standardize = FALSE)))
add("fit tesmo exact unstandardised", function() fit_value(fit_of("tesmo", "exact", standardize = FALSE)))
add("fit tesmo nngp coordinate order", function() {
  fit_value(suppressWarnings(tesmo(y, type = "tesmo", pattern = skills$pattern, places = place,
                                   place_coords = place_coords, neighbors = 4L,
                                   neighbor_order = "coordinate", control = control_of(), n_iter = 20, burnin = 10,
                                   seed = 5, progress = FALSE)))
})

# Ordered categories: items 1-6 with three categories (the sum of two items'
# answers), items 7-12 binary, on each path with the samplers that apply.
y_ordinal <- cbind(y[, 1:6] + y[, 7:12], y[, 7:12])
ordinal_samplers <- list(eifa = list(none = c("collapsed", "expanded")), cifa = list(none = c("plain", "expanded")),
                         cifa_pred = list(none = "expanded"), tesmo = list(exact = c("collapsed", "expanded")),
                         tesmo_pred = list(nngp = c("componentwise", "expanded"), dense = "plain"))
ordinal_answers <- cbind(skills$responses[41:44, 1:6] + skills$responses[41:44, 7:12], skills$responses[41:44, 7:12])
for (type in names(ordinal_samplers)) {
  for (path in names(ordinal_samplers[[type]])) {
    for (s in ordinal_samplers[[type]][[path]]) {
      local({
        type <- type; path <- path; s <- s
        add(sprintf("ordinal %s %s %s", type, path, s), function() {
          fit <- fit_of(type, path, s, responses = y_ordinal)
          newdata <- ordinal_answers
          extra <- list()
          if (type %in% c("cifa_pred", "tesmo_pred")) newdata <- cbind(as.data.frame(newdata), age = c(-1, 0, 0.5, 1))
          if (path == "dense") extra$coords <- new_coords[c(1, 2, 3, 1), ]
          if (path == "exact") extra$places <- c(1, 2, 10, 3)
          if (path == "nngp") extra$coords <- rbind(place_coords[2, ], c(0.5, 0.5), place_coords[4, ], c(0.2, 0.3))
          list(fit_value(fit), dic(fit), log_lik(fit), coef(fit),
               do.call(predict, c(list(fit, newdata = newdata, sweeps = 2, warmup = 3), extra)))
        })
      })
    }
  }
}

# ---- continuation, refit, the chains' states and the fitted persons' scores --------
add("continue cifa default, 2 chains", function() {
  fit_value(tesmo_continue(fit_of("cifa", chains = 2L), n_iter = 25, progress = FALSE))
})
add("continue tesmo_pred nngp componentwise, no theta", function() {
  fit <- tesmo_continue(fit_of("tesmo_pred", "nngp", "componentwise", keep_theta = FALSE),
                        n_iter = 25, progress = FALSE)
  list(fit_value(fit), fit$state, predict(fit))
})
add("continue tesmo exact augmented, blocks", function() {
  fit_value(tesmo_continue(fit_of("tesmo", "exact", "augmented"), n_iter = 10, until = "converged",
                           max_iter = 25, progress = FALSE))
})
add("update cifa_pred", function() fit_value(update(fit_cached("cifa_pred", "none", "collapsed"), n_iter = 20)))
for (key in c("eifa/none/collapsed", "cifa_pred/none/plain", "tesmo/dense/plain",
              "tesmo_pred/exact/collapsed", "tesmo/nngp/componentwise")) {
  local({
    parts <- strsplit(key, "/")[[1]]
    add(paste("state", key), function() fit_cached(parts[1], parts[2], parts[3])$state)
    add(paste("scores", key), function() {
      fit <- fit_cached(parts[1], parts[2], parts[3])
      list(predict(fit), ranef(fit), predict(fit_of(parts[1], parts[2], parts[3], keep_theta = FALSE)))
    })
  })
}

# ---- the routines called directly ----------------------------------------------
model_of <- function(type, path = "none", sampler = NULL) {
  a <- list(y = y, type = type, n_iter = 15L, burnin = 5L)
  if (type == "eifa") a$K <- 2L else a$pattern <- skills$pattern
  if (type %in% c("cifa_pred", "tesmo_pred")) {
    a$covariates <- ~ age
    a$data <- persons
  }
  if (path == "dense") {
    a$coords <- persons[, c("x", "y")]
    a$control <- control_of(dense = TRUE, sampler = sampler)
  } else if (path == "exact") {
    a$places <- place
    a$place_distances <- place_distances
    a$control <- control_of(dense = FALSE, sampler = sampler)
  } else if (path == "nngp") {
    a$places <- place
    a$place_coords <- place_coords
    a$neighbors <- 4L
    a$control <- control_of(sampler = sampler)
  } else {
    a$control <- control_of(sampler = sampler)
  }
  do.call(routine("resolve_model"), a)
}
dense_paths <- c(eifa = "none", cifa = "none", cifa_pred = "none", tesmo = "dense", tesmo_pred = "dense")
for (type in names(dense_paths)) {
  local({
    type <- type
    add(paste("tesmo_cpp", type), function() {
      args <- routine("native_args")(model_of(type, dense_paths[[type]]))
      do.call(routine("tesmo_cpp"), unname(args))
    })
  })
}
for (key in c("eifa/none/collapsed", "cifa_pred/none/plain", "tesmo/exact/augmented",
              "tesmo_pred/nngp/componentwise", "tesmo_pred/exact/collapsed", "tesmo/dense/plain")) {
  local({
    parts <- strsplit(key, "/")[[1]]
    add(paste("fit_cpp", key), function() {
      model <- model_of(parts[1], parts[2], parts[3])
      out <- routine("fit_cpp")(routine("native_args")(model),
                                routine("native_options")(model, keep_z = TRUE, keep_theta = TRUE))
      list(out, attributes(out))
    })
  })
}
add("fit_cpp progress and labels", function() {
  model <- model_of("cifa")
  calls <- integer(0)
  opts <- routine("native_options")(model, keep_z = FALSE, keep_theta = FALSE,
                                    progress = function(done) calls <<- c(calls, done))
  opts$progress_seconds <- 0
  out <- routine("fit_cpp")(routine("native_args")(model), opts)
  list(out, calls)
})

predict_direct <- function(fit, coords_new, X_new) {
  ch <- fit$draws[[1]]
  d <- fit$dims
  D_new <- if (is.null(coords_new)) matrix(0, 0, 0) else as.matrix(dist(coords_new))
  cross <- if (is.null(coords_new)) matrix(0, 0, 0) else {
    fitted_coords <- as.matrix(fit$data$coords)
    sqrt(outer(rowSums(coords_new^2), rowSums(fitted_coords^2), "+") - 2 * coords_new %*% t(fitted_coords))
  }
  routine("predict_cpp")(
    theta_draws = t(ch$theta), chol_draws = t(ch$corr_chol), corr_draws = t(ch$corr),
    T_draws = t(ch$mgp_sd), phi_draws = t(ch$mgp_phi), B_draws = t(ch$betas),
    y = c(fit$data$y), X = fit$data$X, X_new = X_new,
    kernel = if (is.null(fit$data$D)) matrix(0, 0, 0) else fit$data$D, kernel_new = D_new,
    kernel_cross = pmax(cross, 0), N = d$N, J = d$J, K = d$K, G = d$G, N_new = nrow(X_new),
    n_draws = nrow(ch$c), burnin = 2L, thin = 3L, A_pattern = fit$pattern, T = fit$mixing,
    V_sd = attr(ch, "V_sd"), type = fit$type, joint = TRUE)
}
new_coords <- rbind(c(0.5, 0.5), as.numeric(persons[3, c("x", "y")]), c(0.1, 0.9))
add("predict_cpp cifa_pred", function() {
  predict_direct(fit_cached("cifa_pred", "none", "collapsed"), NULL, cbind(c(-1, 0, 1)))
})
add("predict_cpp tesmo dense", function() {
  predict_direct(fit_cached("tesmo", "dense", "plain"), new_coords, matrix(0, 3, 0))
})
add("predict_cpp tesmo_pred dense", function() {
  predict_direct(fit_cached("tesmo_pred", "dense", "plain"), new_coords, cbind(c(-1, 0, 1)))
})
for (key in c("eifa/none/plain", "cifa/none/collapsed", "tesmo/dense/plain", "tesmo_pred/exact/augmented")) {
  local({
    key <- key
    add(paste("dic_cpp", key), function() {
      parts <- strsplit(key, "/")[[1]]
      fit <- fit_cached(parts[1], parts[2], parts[3])
      ch <- fit$draws[[1]]
      d <- fit$dims
      routine("dic_cpp")(c(fit$data$y), ch$c, ch$a, ch$theta, d$N, d$J, d$K, fit$pattern)
    })
  })
}

# ---- methods on every fit: dic(), log_lik(), prediction and scoring ---------------
# A new place at (0.5, 0.5), given by its distances to the fitted ones.
new_place_cross <- matrix(sqrt(colSums((t(place_coords) - c(0.5, 0.5))^2)), 1)
answers <- skills$responses[41:44, ]
answers[2, 3] <- NA
answers[4, ] <- NA
for (type in names(samplers)) {
  for (path in names(samplers[[type]])) {
    for (s in samplers[[type]][[path]]) {
      local({
        type <- type; path <- path; s <- s
        key <- paste(type, path, s)
        add(paste("dic", key), function() dic(fit_cached(type, path, s)))
        add(paste("log_lik", key), function() log_lik(fit_cached(type, path, s)))
        add(paste("score", key), function() {
          fit <- fit_cached(type, path, s)
          newdata <- answers
          extra <- list()
          if (type %in% c("cifa_pred", "tesmo_pred")) {
            newdata <- cbind(as.data.frame(answers), age = c(-1, 0, 0.5, 1))
          }
          if (path == "dense") extra$coords <- new_coords[c(1, 2, 3, 1), ]
          if (path == "exact") {
            extra$places <- c(1, 2, 11, 3)
            extra$cross_distances <- new_place_cross
            extra$distances <- matrix(0, 1, 1)
          }
          if (path == "nngp") extra$coords <- rbind(place_coords[2, ], c(0.5, 0.5), place_coords[4, ], c(0.2, 0.3))
          do.call(predict, c(list(fit, newdata = newdata, sweeps = 2, warmup = 3), extra))
        })
        if (type != "eifa" && type != "cifa") {
          add(paste("predict", key), function() {
            fit <- fit_cached(type, path, s)
            a <- list(fit)
            if (type %in% c("cifa_pred", "tesmo_pred")) a$newdata <- data.frame(age = c(-1, 0.3, 1))
            if (path == "dense") a$coords <- new_coords
            if (path == "nngp") a$coords <- rbind(place_coords[2, ], c(0.5, 0.5), c(0.2, 0.3))
            if (path == "exact") {
              # Two fitted places and a new one given by its distances.
              a$places <- c(1, 4, 11)
              a$cross_distances <- new_place_cross
              a$distances <- matrix(0, 1, 1)
            }
            list(joint = do.call(predict, a), marginal = do.call(predict, c(a, joint = FALSE)),
                 thinned = do.call(predict, c(a, thin = 2)))
          })
        }
      })
    }
  }
}
add("score tesmo exact at fitted places only", function() {
  predict(fit_cached("tesmo", "exact", "plain"), newdata = answers, places = c(1, 2, 10, 3))
})
add("predict tesmo exact new coordinates", function() {
  fit <- suppressWarnings(tesmo(y, type = "tesmo", pattern = skills$pattern,
                                coords = place_coords[place, ], control = control_of(dense = FALSE),
                                n_iter = 20, burnin = 10, seed = 9, progress = FALSE))
  list(fit_value(fit), predict(fit, coords = rbind(place_coords[5, ], c(0.5, 0.5))),
       predict(fit, newdata = answers[1:2, ], coords = rbind(place_coords[5, ], c(0.5, 0.5))))
})

add("spatial_field tesmo exact and nngp", function() {
  list(spatial_field(fit_cached("tesmo", "exact", "collapsed")),
       spatial_field(fit_cached("tesmo_pred", "nngp", "componentwise"), coords = rbind(c(0.5, 0.5), c(0.2, 0.3))))
})

# ---- messages of the routines ------------------------------------------------------
add("error tesmo_cpp kernel shape", function() {
  args <- routine("native_args")(model_of("tesmo", "dense"))
  args$kernel <- args$kernel[-1, ]
  do.call(routine("tesmo_cpp"), unname(args))
})
add("error tesmo_cpp schedule", function() {
  args <- routine("native_args")(model_of("cifa"))
  args$thin <- 0L
  do.call(routine("tesmo_cpp"), unname(args))
})
add("error tesmo_cpp type", function() {
  args <- routine("native_args")(model_of("cifa"))
  args$type <- "cfa"
  do.call(routine("tesmo_cpp"), unname(args))
})
add("error tesmo_cpp standardise one draw", function() {
  args <- routine("native_args")(model_of("cifa_pred"))
  args$n_iter <- 1L
  args$standardize <- TRUE
  do.call(routine("tesmo_cpp"), unname(args))
})
add("error fit_cpp sampler", function() {
  model <- model_of("cifa")
  opts <- routine("native_options")(model)
  opts$sampler <- "gibbs"
  routine("fit_cpp")(routine("native_args")(model), opts)
})
add("error fit_cpp augmented dense", function() {
  model <- model_of("tesmo", "dense")
  opts <- routine("native_options")(model)
  opts$sampler <- "augmented"
  routine("fit_cpp")(routine("native_args")(model), opts)
})
add("error fit_cpp collapsed dense", function() {
  model <- model_of("tesmo", "dense")
  opts <- routine("native_options")(model)
  opts$sampler <- "collapsed"
  routine("fit_cpp")(routine("native_args")(model), opts)
})
add("error predict_cpp kernel", function() {
  fit <- fit_cached("tesmo", "dense", "plain")
  ch <- fit$draws[[1]]
  d <- fit$dims
  routine("predict_cpp")(t(ch$theta), t(ch$corr_chol), t(ch$corr), t(ch$mgp_sd), t(ch$mgp_phi),
                         t(ch$betas), c(fit$data$y), fit$data$X, matrix(0, 1, 0), fit$data$D[-1, ],
                         matrix(0, 1, 1), matrix(0, 1, d$N), d$N, d$J, d$K, d$G, 1L, nrow(ch$c),
                         0L, 1L, fit$pattern, fit$mixing, attr(ch, "V_sd"), fit$type, TRUE)
})
add("error dic_cpp sizes", function() {
  fit <- fit_cached("cifa", "none", "plain")
  ch <- fit$draws[[1]]
  d <- fit$dims
  routine("dic_cpp")(c(fit$data$y)[-1], ch$c, ch$a, ch$theta, d$N, d$J, d$K, fit$pattern)
})

# ---- run, digest, save or compare --------------------------------------------------
started <- Sys.time()
values <- lapply(cases, run_case)
digests <- vapply(values, digest_of, character(1))
overall <- digest_of(unname(digests))
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
errors <- vapply(values, function(v) is.list(v) && identical(names(v), "error"), logical(1))

if (mode == "print" || mode == "save") {
  for (nm in names(digests)) cat(digests[[nm]], " ", nm, if (errors[[nm]]) "  (error)", "\n", sep = "")
  cat(sprintf("%d cases (%d errors) in %.0f s; overall digest %s\n", length(digests), sum(errors),
              elapsed, overall))
  if (mode == "save") {
    saveRDS(list(digests = digests, overall = overall, values = values,
                 tesmo = as.character(utils::packageVersion("tesmo")), R = R.version.string),
            target)
    cat("saved to", target, "\n")
  }
  quit(status = 0)
}

baseline <- readRDS(target)
missing <- setdiff(names(baseline$digests), names(digests))
added <- setdiff(names(digests), names(baseline$digests))
common <- intersect(names(digests), names(baseline$digests))
differ <- common[digests[common] != baseline$digests[common]]
for (nm in differ) {
  old <- baseline$values[[nm]]
  new <- values[[nm]]
  what <- isTRUE(all.equal(old, new, tolerance = 0)) # identical in value, not in form
  cat("DIFFERS: ", nm, "\n", sep = "")
  cmp <- all.equal(old, new)
  cat("  ", if (isTRUE(cmp)) "equal up to tolerance, not bit for bit" else paste(utils::head(cmp, 5), collapse = "\n  "),
      if (what) " (same values, another form)", "\n", sep = "")
}
for (nm in missing) cat("MISSING: ", nm, "\n", sep = "")
for (nm in added) cat("NEW (not in the baseline): ", nm, "\n", sep = "")
cat(sprintf("%d cases in %.0f s: %d identical, %d differ, %d missing, %d new; overall digest %s (baseline %s)\n",
            length(digests), elapsed, length(common) - length(differ), length(differ), length(missing),
            length(added), overall, baseline$overall))
quit(status = if (length(differ) || length(missing)) 1L else 0L)
