# Running chains with reproducible, independent random streams.
#
# Every chain gets its own L'Ecuyer-CMRG stream: stream m is the m-th
# successor (parallel::nextRNGStream) of the state that set.seed(seed) gives
# under that generator. A chain therefore draws the same numbers whether it
# runs here or on a worker, first or last.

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

# One chain: install the chain's stream as R's generator state, then run the
# native sampler, which draws from R's generator. The latent responses are
# dropped unless asked for: they are N x J numbers per kept draw.
run_chain <- function(stream, args, keep_z) {
  assign(".Random.seed", stream, envir = globalenv())
  draws <- do.call(tesmo_cpp, args)
  if (!keep_z) draws$z <- NULL
  draws
}

run_chains <- function(args, chains, seed, cores, cluster, keep_z) {
  streams <- chain_streams(seed, chains)
  if (is.null(cluster) && (cores == 1L || chains == 1L)) {
    state <- save_rng()
    on.exit(restore_rng(state))
    return(lapply(streams, run_chain, args = args, keep_z = keep_z))
  }
  if (is.null(cluster)) {
    # Socket workers are fresh processes: unlike forked ones they cannot
    # inherit a threaded BLAS or OpenMP runtime in a locked state.
    cluster <- parallel::makePSOCKcluster(min(cores, chains))
    on.exit(parallel::stopCluster(cluster))
  }
  parallel::clusterCall(cluster, loadNamespace, "tesmo")
  parallel::clusterApplyLB(cluster, streams, run_chain, args = args, keep_z = keep_z)
}
