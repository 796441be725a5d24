# Running chains with reproducible, independent random streams, on any
# future backend, with progress.
#
# Every chain gets its own L'Ecuyer-CMRG stream: stream m is the m-th
# successor (parallel::nextRNGStream) of the state that set.seed(seed) gives
# under that generator. future.apply installs stream m as the generator's
# state before chain m runs, wherever it runs, so a chain draws the same
# numbers sequentially or on any worker, first or last. A chain's stream at
# the end of its run is kept with its state, and a continued chain runs on
# from there.

chain_streams <- function(seed, chains) {
  state <- save_rng()
  on.exit(restore_rng(state))
  RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
  set.seed(seed)
  s <- get(".Random.seed", envir = globalenv())
  streams <- vector("list", chains)
  for (m in seq_len(chains)) {
    s <- parallel::nextRNGStream(s)
    streams[[m]] <- s
  }
  streams
}

save_rng <- function() {
  list(kind = RNGkind(),
       seed = if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
         get(".Random.seed", envir = globalenv(), inherits = FALSE)
       })
}

restore_rng <- function(state) {
  suppressWarnings(do.call(RNGkind, as.list(state$kind)))
  if (is.null(state$seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", state$seed, envir = globalenv())
  }
}

# The future plan of one call: `cluster` or `cores` worker processes when
# given, else the plan the user has set. `cores` forks the workers where
# future deems forking safe (Unix outside RStudio): a fork starts in
# milliseconds with tesmo and the data already loaded, where a fresh R
# session takes seconds; elsewhere they are fresh R sessions. Forking is
# safe for tesmo's own code, whose threads never outlive a call. Returns the
# plan to restore.
use_plan <- function(cores, cluster, chains) {
  if (!is.null(cluster)) return(future::plan(future::cluster, workers = cluster))
  if (is.null(cores)) return(NULL)
  if (cores == 1L || chains == 1L) return(future::plan(future::sequential))
  workers <- min(cores, chains)
  if (future::supportsMulticore()) return(future::plan(future::multicore, workers = workers))
  future::plan(future::multisession, workers = workers)
}

# One chain, on whatever process the plan chose: the native sampler, which
# draws from R's generator (set to the chain's stream by future.apply), with
# a progress callback that reports iterations done, the phase and the time
# left through progressr's progressor `p`. `job` is the chain's number m and
# the saved state it resumes (NULL for a fresh chain). Chains that run side
# by side (`parallel`) keep a threaded BLAS on one thread each, restored
# after the chain. Returns the chain's draws and its state at the end, with
# its stream's state as `rng`.
run_chain <- function(job, args, options, p, parallel = FALSE) {
  if (parallel) {
    threads <- blas_threads_cpp(1L)
    if (threads > 1L) on.exit(blas_threads_cpp(threads), add = TRUE)
  }
  fresh <- is.null(job$resume)
  if (!is.null(p)) options$progress <- chain_progress(job$m, if (fresh) args$burnin else 0L, args$n_iter, p)
  options$resume <- job$resume
  draws <- fit_cpp(args, options)
  state <- attr(draws, "state")
  attr(draws, "state") <- NULL
  if (!is.null(state)) state$rng <- get(".Random.seed", envir = globalenv())
  if (!options$keep_z) draws$z <- NULL
  if (!options$keep_theta) draws$theta <- NULL
  list(draws = draws, state = state)
}

chain_progress <- function(m, burnin, n_iter, p) {
  started <- Sys.time()
  last <- 0
  total <- burnin + n_iter
  function(done) {
    elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    left <- if (done > 0) elapsed / done * (total - done) else NA
    phase <- if (done < burnin) "burn-in" else if (done < total) "sampling" else "done"
    p(amount = done - last,
      message = sprintf("chain %d: %s, iteration %d of %d%s", m, phase, as.integer(done),
                        as.integer(total), if (done < total) sprintf(", about %s left", format_seconds(left)) else ""))
    last <<- done
  }
}

format_seconds <- function(s) {
  if (!is.finite(s)) return("?")
  if (s < 90) return(sprintf("%.0f s", s))
  if (s < 5400) return(sprintf("%.0f min", s / 60))
  sprintf("%.1f h", s / 3600)
}

# The chains of one call, chain m on the random stream streams[[m]] (from
# chain_streams(), or the streams of continued chains); `resume` holds the
# saved state of each chain that continues (NULL for fresh chains). Returns
# run_chain()'s result for each chain.
run_chains <- function(args, options, streams, cores, cluster, progress, resume = NULL) {
  chains <- length(streams)
  jobs <- lapply(seq_len(chains), function(m) list(m = m, resume = resume[[m]]))
  old_plan <- use_plan(cores, cluster, chains)
  if (!is.null(old_plan)) on.exit(future::plan(old_plan), add = TRUE)
  state <- save_rng()
  on.exit(restore_rng(state), add = TRUE)
  iterations <- if (is.null(resume)) args$burnin + args$n_iter else args$n_iter
  run <- function() {
    p <- if (progress) progressr::progressor(steps = chains * iterations)
    future.apply::future_lapply(jobs, run_chain, args = args, options = options, p = p,
                                parallel = chains > 1L && future::nbrOfWorkers() > 1L,
                                future.seed = streams, future.packages = "tesmo")
  }
  if (!progress) return(run())
  # Asked for, progress is shown also outside interactive sessions, whose
  # handlers progressr otherwise keeps quiet.
  old_options <- options(progressr.enable = TRUE)
  on.exit(options(old_options), add = TRUE)
  progressr::with_progress(run(), enable = TRUE)
}
