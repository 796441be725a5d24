#' Fit a Bayesian item factor model to 0/1 or ordered-category responses
#'
#' Runs the Markov chain Monte Carlo sampler of a multidimensional probit
#' item factor model on a person-by-item matrix of 0/1 responses, in one or
#' several chains, and returns the posterior draws with everything needed by
#' the methods [summary()][summary.tesmo], [plot()][plot.tesmo],
#' [predict()][predict.tesmo], [dic()] and [as.mcmc.list()][as.mcmc.list.tesmo].
#'
#' @section Model:
#' *Responses.* Person \eqn{i} answers item \eqn{j} with 1 exactly when the
#' latent response
#' \deqn{z_{ij} = c_j + \theta_i' A_j + e_{ij}}{z_ij = c_j + theta_i' A_j + e_ij}
#' is positive, \eqn{e_{ij}}{e_ij} standard normal (probit link), so that
#' \eqn{P(y_{ij} = 1) = \Phi(c_j + \theta_i' A_j)}{P(y_ij = 1) = Phi(c_j + theta_i' A_j)}.
#' The intercept enters with a plus sign: a larger \eqn{c_j}{c_j} is an
#' easier item (its difficulty is \eqn{-c_j}{-c_j}). \eqn{A_j}{A_j} is row
#' \eqn{j} of the J x K loadings, zero where `pattern` is 0. Missing
#' responses (NA) are sampled along, which is valid when they are missing at
#' random.
#'
#' *Traits.* Person \eqn{i}'s K traits are the sum of three parts,
#' \deqn{\theta_i = B' x_i + T w(s_i) + v_i,}{theta_i = B' x_i + T w(s_i) + v_i,}
#' \itemize{
#'   \item a latent regression \eqn{B' x_i}{B' x_i} on the person's
#'     covariates \eqn{x_i}{x_i} (types `"cifa_pred"` and `"tesmo_pred"`;
#'     `B[covariate,k]` in the draws);
#'   \item a spatial part \eqn{T w(s_i)}{T w(s_i)} (types `"tesmo"` and
#'     `"tesmo_pred"`): G latent components \eqn{w_1, \dots, w_G}{w_1, ..., w_G},
#'     independent Gaussian processes over the persons' places
#'     \eqn{s_i}{s_i} with mean 0, variance 1 and correlation
#'     \eqn{\exp(-d / \phi_g)}{exp(-d / phi_g)} at distance \eqn{d} (the
#'     exponential kernel; \eqn{\phi_g}{phi_g}, `phi[g]`, is the length
#'     scale of component \eqn{g}, in the units of the distances: its
#'     correlation falls to 0.37 at distance \eqn{\phi_g}{phi_g} and to 0.05
#'     at \eqn{3 \phi_g}{3 phi_g}), entering factor \eqn{k} with the positive
#'     mixing weight \eqn{T_{kg}}{T_kg} (`T[k,g]`) where `mixing` is 1 and
#'     not at all where it is 0. Persons at one place share
#'     \eqn{w(s)}{w(s)}, and nearby places have similar values, so nearby
#'     persons get similar traits. With `neighbors` each component is a
#'     nearest-neighbour Gaussian process instead (see Spatial types at
#'     scale);
#'   \item an unstructured part \eqn{v_i}{v_i}, independent between
#'     persons, normal with mean 0 and covariance
#'     \eqn{S R S}{S R S}: \eqn{R} is the correlation matrix `Corr` (the
#'     identity for `"eifa"`, under an LKJ prior otherwise) and \eqn{S} the
#'     diagonal of the factor standard deviations (1 while sampling, see
#'     standardisation below).
#' }
#' `Corr` is therefore the correlation of the unstructured part of the
#' traits only: the traits' covariance between factors adds to it that of
#' the spatial part (\eqn{T T'}{T T'} over the persons at one place) and of
#' the regression. The types:
#' \describe{
#'   \item{`"eifa"`}{no regression or spatial part; \eqn{R} is the identity;
#'     the default lower-triangular pattern (item \eqn{j} loads on factors
#'     \eqn{1, \dots, \min(j, K)}{1, ..., min(j, K)}) fixes the rotation.}
#'   \item{`"cifa"`}{\eqn{R} is sampled under an LKJ prior; `pattern` is
#'     required and K >= 2.}
#'   \item{`"cifa_pred"`}{as `"cifa"`, with the regression part.}
#'   \item{`"tesmo"`}{as `"cifa"`, with the spatial part.}
#'   \item{`"tesmo_pred"`}{as `"cifa"`, with both.}
#' }
#' [spatial_field()] gives the components and each factor's spatial part
#' \eqn{T w(s)}{T w(s)} at fitted and new places, and
#' [plot()][plot.tesmo] with `type = "map"` maps them;
#' `vignette("spatial", package = "tesmo")` shows them in use.
#'
#' @section Ordered categories:
#' Answers other than 0/1 are ordered categories, for instance a Likert
#' scale coded 1 to 5 or ordered factors: item \eqn{j} with \eqn{C_j}{C_j}
#' categories is answered in category \eqn{k} exactly when
#' \eqn{\tau_{j,k-1} < c_j + \theta_i' A_j + e_{ij} \le \tau_{jk}}{tau_j,k-1 < c_j + theta_i' A_j + e_ij <= tau_jk}
#' (graded probit), with \eqn{\tau_{j0} = -\infty}{tau_j0 = -Inf},
#' \eqn{\tau_{j1} = 0}{tau_j1 = 0} (the intercept sets the level) and
#' \eqn{\tau_{jC_j} = \infty}{tau_jC_j = Inf}; a two-category item is the
#' binary model, and binary and ordinal items may be mixed. The categories
#' of each item are those its respondents chose, in the order of the codes or
#' factor levels; a category nobody chose is merged away with a message (its
#' cut-points could not be told apart), and the labels are kept in
#' `fit$categories`. The free cut-points have the prior of [tesmo_priors()]
#' (log-normal gaps) and are stored as draws `tau` labelled `tau[item,k]`,
#' k = 2, ..., \eqn{C_j - 1}{C_j - 1}. Each iteration moves every item's
#' cut-points with the latent responses integrated out (Cowles, 1996), as
#' their draw given the latent responses would barely move with many
#' persons: the `"expanded"` sampler moves an item's log gaps jointly with
#' its intercept and loadings, in one Metropolis-Hastings step judged by the
#' answers' category probabilities (its proposal the Newton step or, now and
#' then, a random-walk step of the same shape); the other samplers make
#' random-walk Metropolis steps on the log gaps alone. The latent responses
#' are then drawn from their normals truncated to the categories'
#' intervals. The working-scale move
#' scales the cut-points along. [log_lik()][log_lik.tesmo], [loo()][loo.tesmo],
#' [dic()], [posterior_predict()][posterior_predict.tesmo],
#' [pp_check()][pp_check.tesmo], [item_fit()], [coef()][coef.tesmo],
#' `fitted()`, `residuals()` and [predict()][predict.tesmo] (new persons
#' scored from their answers, given as codes or ordered factors with the
#' fit's categories) take ordered categories.
#'
#' @section Spatial types at scale:
#' Persons who share a place (pupils of a school, respondents of a village)
#' share the components' values there. `"tesmo"` and `"tesmo_pred"` find the
#' distinct places themselves (equal rows of `coords`, persons at distance 0
#' in `distances`) or take them from `places` with `place_coords` or
#' `place_distances`, and then fit through the L places: with G components
#' the sampler solves (L G) x (L G) systems and does K x K algebra per
#' person, at a cost per iteration of order \eqn{N K^3 + N J K + (L G)^3}
#' and memory of order \eqn{N K + (L G)^2}, never forming a matrix over all
#' persons. The dense path over the persons' (N K) x (N K) covariance, whose
#' cost grows with the cube of N, is used only when it is cheaper or asked
#' for (`tesmo_control(dense = TRUE)`); both have the same posterior.
#'
#' With many distinct places (a place per respondent, say) the exact
#' components' cost grows with the cube of L. `neighbors = m` replaces each
#' component's process by a nearest-neighbour Gaussian process (Datta,
#' Banerjee, Finley and Gelfand, 2016): the places are put in an order, and
#' each place's value depends on those of its m nearest places earlier in
#' that order (Euclidean distance) as under the exact covariance, which gives
#' a sparse precision. The order is `neighbor_order`: `"maxmin"` (default;
#' Guinness, 2018) starts with the place nearest the centroid and then takes,
#' again and again, the place farthest from all places before it, so that
#' early places spread over the region and each place's earlier neighbours
#' surround it; `"coordinate"` sorts the places by their first coordinate
#' (ties by the next ones), so that its earlier neighbours all lie to one
#' side. At the same m the max-min order approximates the exponential
#' covariance much more closely (Guinness, 2018): in the package's
#' validation at 800 places (two components seen through binary answers),
#' m = 15 in the max-min order put every posterior mean within two Monte
#' Carlo standard errors of the exact model's, while the coordinate order
#' moved the shorter length scale up by about 10%. It costs more: its
#' earlier neighbours reach across the region, so the sparse factorisation
#' has more to do than in the coordinate order. The place systems are then
#' factorised by a sparse Cholesky factorisation (CHOLMOD, through the Matrix
#' package) whose symbolic analysis is done once per fit. New places in
#' [predict()][predict.tesmo] depend on their m nearest fitted places. The
#' approximation approaches the exact model as m grows; m = 15 is the usual
#' choice. It needs coordinates (`coords` or `place_coords`). With it and
#' more than 500 / G places the default sampler is `"componentwise"` (see
#' [tesmo_control()]): the sparse factorisation dominates the cost of an
#' iteration, and that sampler keeps the components' values at the places
#' and moves the covariance parameters one component at a time, so that it
#' factorises G systems over the L places, each much cheaper than one over
#' L G values, whose factor fills in between the components.
#'
#' Timings and effective draws per second depend on the machine and change
#' with the code, so this page states only which way they go; the measured
#' figures (the ratios of the paths and samplers, memory, mixing per second)
#' are in the benchmark reports under `bench/results/` in the package's
#' sources, each with the script that makes it.
#'
#' @section Identification, signs and standardisation:
#' The scale of the factors is fixed by the unit variances of the
#' unstructured part (and of the latent components, whose scale is that of
#' the mixing weights), their rotation by the loading pattern: the
#' exploratory default is lower triangular (item 1 loads on factor 1 only,
#' item 2 on factors 1 and 2, and so on), which leaves no rotation free; a
#' confirmatory `pattern` must leave none either. The sign of a factor is not
#' fixed by the model: flipping it together with its loadings, traits,
#' coefficients and correlations (and the latent components that enter only
#' this factor) leaves the likelihood and the prior unchanged, so chains may
#' settle in opposite sign modes. tesmo therefore stores every draw in one
#' sign convention per factor: the factor's **anchor item**, the item with
#' the largest posterior mean absolute free loading on it (over all chains),
#' has a positive loading. Each draw in which it is negative is flipped as a
#' whole: loadings and traits of the factor, its regression coefficients,
#' its correlations with the other factors (and the rows and columns of the
#' correlation factor `Chol`); intercepts, mixing weights and length scales
#' are unchanged. The convention assumes that the anchor item is a clear
#' indicator of its factor (its loading does not straddle zero); the anchor
#' items are kept in `fit$anchors`. Factors whose sign the model does fix are
#' left as drawn: factors with a loading prior mean other than zero, and in
#' the spatial types factors that share a latent component with another
#' factor (the mixing weights are positive).
#'
#' In the types with covariates or latent components the traits' spread is
#' not one: the regression and the spatial part add to the unit variance of
#' the unstructured part. With `standardize = TRUE` the stored draws of
#' `"cifa_pred"`, `"tesmo"` and `"tesmo_pred"` are rescaled at the end of
#' the run so that each factor's traits have spread 1 across persons: for
#' factor \eqn{k}, \eqn{s_k}{s_k} is the standard deviation of the traits
#' over the persons in a draw, averaged over the later half of the kept
#' draws, and the traits are divided by \eqn{s_k}{s_k}, the loadings
#' multiplied by it, the coefficients and the mixing weights of factor
#' \eqn{k} divided by it (every \eqn{\theta_{ik} A_{jk}}{theta_ik A_jk} is
#' unchanged; intercepts, `Corr` and length scales are unchanged). The
#' unstructured part then has standard deviations \eqn{1 / s_k}{1 / s_k},
#' the matrix \eqn{S} above: they are kept per chain as attribute `V_sd` of
#' `fit$draws[[chain]]` (the \eqn{s_k}{s_k} in `fit$state[[chain]]$scale`,
#' with the spreads of every kept draw), and used by [predict()][predict.tesmo],
#' scoring and [spatial_field()]. A continued fit ([tesmo_continue()])
#' rescales afresh over all its draws.
#'
#' @section Sampler:
#' Each iteration draws the latent responses, the traits, the intercepts,
#' the loadings and the regression coefficients from their full conditional
#' distributions and moves the covariance parameters (correlations, and in
#' the spatial types mixing weights and length scales) by an adaptive
#' random-walk Metropolis step (see [tesmo_control()]); the latent
#' responses come from an exact truncated normal draw that takes little more
#' than one uniform of R's generator each (`latent_draw`, see
#' [tesmo_control()]). With many persons the traits and the latent responses
#' pin the correlations and the item parameters down far more tightly than
#' the answers do, so a sampler that only alternates these steps moves
#' slowly. The collapsed sampler
#' (`"collapsed"`) therefore (1) moves the correlations on their distribution given
#' the latent responses with the traits integrated out, several proposals
#' per sweep, and draws the traits right after; (2) moves the correlations
#' again with the standardised traits held fixed, judged by the answers
#' themselves (interweaving the two parametrisations of the traits); and
#' (3) redraws each item's working scale of its latent responses, intercept
#' and loadings (parameter expansion; items whose loading prior mean is not
#' zero keep theirs); and (4) shifts every person's traits by a common u and
#' the intercepts by \eqn{-A u}{-A u}, which leaves every latent response's
#' mean as it was, with u drawn from the normal that the priors of the
#' traits and the intercepts give: the level of the traits against the
#' intercepts is set by those priors only, and with latent components that
#' can absorb a common shift the other steps would move along it very
#' slowly. With nearest-neighbour components at many places the default is
#' the `"componentwise"` sampler (see [tesmo_control()] and Spatial types at
#' scale), which makes moves (3) and (4) too; its shift (4) moves the
#' components' values at every place along with the traits, so that their
#' common level trades with the intercepts in one step. Otherwise the
#' default is the `"expanded"` sampler: the collapsed one with (5) each
#' item's intercept and loadings moved jointly with its latent responses
#' integrated out (a Metropolis-Hastings step judged by the probit
#' likelihood of its answers, the ordinal probit's with ordered categories
#' at the current cut-points, with a normal proposal at the Newton step from
#' the current values), which mixes items with large
#' loadings, whose latent responses and parameters pin each other down; for
#' `"eifa"` each binary item's with the persons' traits integrated out as
#' well, given the other items' latent responses (the traits are then normal,
#' so the item's probit integrates to a probit of a wider latent response),
#' and its latent responses drawn from their distribution given those, before
#' the traits are drawn: near a Heywood case, where a factor is nearly an
#' item's own and its loadings have a long tail, the traits and the
#' loadings given them pin each other down; such an item's intercept and
#' loadings are also scaled together by a slice-sampling draw along their
#' ray;
#' (6) moves of each factor's sign and working scale (the traits and
#' coefficients times s, the loadings over s) and shears between factors
#' where the pattern allows them (parameter expansion, Ghosh and Dunson
#' 2009); and (7) for `"eifa"`, rotations of two factors' traits and
#' loadings, with the items that the lower-triangular pattern pins to one of
#' the two proposed afresh: the factors' orientation otherwise rests on the
#' first items, which the other steps turn only slowly, and, with 0/1
#' answers alone, a stretch of a near-Heywood item's loading on the
#' direction that the other items barely load on, together with its
#' intercept and latent responses and the other items' loadings there, with
#' every latent response held and the traits integrated out, in three rounds
#' at the end of the sweep with the latent responses drawn afresh between
#' them; and (8) for the
#' spatial types through places, a move of the mixing weights that shares
#' each factor's spread anew between its spatial and unstructured parts:
#' new weights are proposed on the log scale, and the correlations of the
#' unstructured part, the loadings and the coefficients are carried along
#' so that each factor's total covariance with the data stays as it was,
#' judged by the latent responses with the traits integrated out. A factor's
#' spread \eqn{\sqrt{1 + \sum_g T_{kg}^2}}{sqrt(1 + sum_g T_kg^2)} trades
#' against the scale of its loadings, which the data see only together, so
#' that a larger mixing weight with smaller loadings fits about as well, and
#' steps that move one of them with the other fixed creep along that ridge.
#' Each move leaves the posterior unchanged.
#'
#' @section Convergence:
#' After fitting, `tesmo()` warns when a parameter reported by [summary()][summary.tesmo]
#' has a rank-normalised split R-hat above 1.01 or a bulk effective sample
#' size below 100 per chain, naming the worst ones. The chains can then be
#' run on from where they stopped with [tesmo_continue()] (by a number of
#' iterations, or until the check passes), which gives the draws of one
#' longer run; [update()][update.tesmo] refits with changed arguments. Set
#' `options(tesmo.check_convergence = FALSE)` to skip the check, for
#' instance in a simulation study of many short fits.
#'
#' @section Chains, parallel runs and random numbers:
#' All chains start from the same values. Chain \eqn{m} runs on the
#' \eqn{m}-th L'Ecuyer-CMRG stream derived from `seed` with
#' [parallel::nextRNGStream()], so a seed gives the same chains whether they
#' run one after another or in parallel, on any [future::plan()]:
#' sequential, `multisession`, a `cluster` of machines or a batch scheduler
#' (future.batchtools). `cores` and `cluster` set a plan for one call.
#' `cores` forks the workers ([future::multicore]) where future deems forking
#' safe, on Unix outside RStudio (see [future::supportsMulticore()]): a fork
#' starts at once, with tesmo and the data already loaded, so parallel
#' chains cost no start-up time; elsewhere the workers are fresh R sessions
#' ([future::multisession]), which take seconds to start and must have tesmo
#' installed. tesmo's own threads never outlive a call, so forking cannot
#' leave them waiting. While chains run side by side on several workers,
#' each keeps a threaded BLAS (OpenBLAS, MKL) on one thread, restored after
#' the chain: the chains already take the cores, and BLAS threads competing
#' for them slow every chain down (the chains then agree with sequential
#' ones up to the BLAS's rounding). The random number generator kind and
#' state of your
#' session are restored afterwards; without a `seed`, one is drawn from your
#' session's stream, so [set.seed()] before `tesmo()` also makes the fit
#' repeatable.
#'
#' @param y Responses: a matrix or data frame with one row per person and one
#'   column per item, holding 0/1 (or `TRUE`/`FALSE`) and `NA` for a missing
#'   response, or answers in ordered categories (see Ordered categories):
#'   whole-number codes, or ordered factors in a data frame. Every item and every person needs at least one observed
#'   response (see `drop_constant`). Column and row names name the items and
#'   persons in the labels of the draws.
#' @param type Model type: `"eifa"` (default), `"cifa"`, `"cifa_pred"`,
#'   `"tesmo"` or `"tesmo_pred"` (see Model).
#' @param K Number of factors. Defaults to the columns of `pattern`, or 1.
#' @param pattern Loading pattern: a J x K matrix of 0/1, 1 marking a free
#'   loading and 0 a loading fixed at zero. Required for every type but
#'   `"eifa"`, whose default is lower-triangular. Where both the rows of
#'   `pattern` and the columns of `y` are named, rows are matched to items by
#'   name (and must name the same items); otherwise they are taken in order.
#' @param covariates Person covariates for `"cifa_pred"` and `"tesmo_pred"`:
#'   a numeric matrix with one row per person, or a one-sided formula such as
#'   `~ age` evaluated in `data` (its intercept is dropped). Centred
#'   covariates keep the trait means near zero.
#' @param data A data frame with one row per person, for a formula in
#'   `covariates`.
#' @param distances Distances between persons for `"tesmo"` and
#'   `"tesmo_pred"`: an N x N symmetric matrix with zero diagonal or a
#'   [dist()] object. Give either `distances` or `coords`.
#' @param coords Coordinates of the persons (a numeric matrix or data frame,
#'   one row per person); Euclidean distances are computed from them, and
#'   persons with equal coordinates share a place.
#' @param G Number of latent components (`"tesmo"` types). Defaults to the
#'   columns of `mixing`, or K.
#' @param mixing K x G matrix of 0/1 marking which component enters which
#'   factor (`"tesmo"` types). Defaults to the identity when G = K (one
#'   component per factor) and to all ones otherwise.
#' @param places For the spatial types, instead of `distances` or `coords`:
#'   the place of each person, a row number or row name of `place_coords` or
#'   `place_distances`. Every place given there must have a person.
#' @param place_coords Coordinates of the places (a numeric matrix, one row
#'   per place, distinct rows), with `places`.
#' @param place_distances Distances among the places (an L x L symmetric
#'   matrix with zero diagonal and positive distances off it, or a [dist()]
#'   object), with `places`.
#' @param neighbors For the spatial types: the number m of neighbours of the
#'   nearest-neighbour Gaussian process that replaces the exact components
#'   (see Spatial types at scale), a positive whole number smaller than the
#'   number of places; `NULL` (default) keeps the exact model. Needs
#'   coordinates.
#' @param neighbor_order With `neighbors`: the order of the places in which
#'   each conditions on its nearest earlier ones, `"maxmin"` (default) or
#'   `"coordinate"` (see Spatial types at scale).
#' @param priors Prior settings from [tesmo_priors()].
#' @param control Settings of the adaptive Metropolis step from
#'   [tesmo_control()].
#' @param inits Optional named list of starting values, any of `c` (J item
#'   intercepts; default the values that reproduce each item's proportion of
#'   1s under the default loadings), `A` (J x K loadings; default
#'   \eqn{1/\sqrt{m_j}}{1/sqrt(m_j)} where `pattern` is 1, for the
#'   \eqn{m_j}{m_j} free loadings of item \eqn{j}), `corr` (K x K
#'   correlation matrix; default identity), `B` (P x K coefficients; default
#'   0), `T` (K x G positive mixing weights at the free positions; default
#'   the prior medians) and `phi` (G length scales; default the prior
#'   medians).
#' @param n_iter Number of iterations after the burn-in, per chain. The
#'   defaults (4 chains of 4500 iterations after 500 of burn-in, every
#'   fourth kept) give converged fits of typical models; see Convergence for
#'   what to do when they do not.
#' @param burnin Number of burn-in iterations, not kept. The proposals adapt
#'   from the start with a vanishing step, so the burn-in only has to carry
#'   the chains from their starting values to the posterior (on psychTools'
#'   `ability`, about a hundred iterations of the default sampler).
#' @param thin Keep every `thin`-th iteration after the burn-in; above 1 it
#'   must be smaller than `n_iter`, so that at least 2 draws are kept.
#'   `NULL` (default) keeps about 1000 draws per chain, every
#'   `n_iter %/% 1000`-th (all of them below 2000 iterations).
#' @param standardize Rescale the kept draws of `"cifa_pred"`, `"tesmo"` and
#'   `"tesmo_pred"` to unit factor spread (see Identification); needs at
#'   least two kept draws. Ignored for `"eifa"` and `"cifa"`.
#' @param chains Number of chains. R-hat compares them, and with fewer than
#'   the default 4 a chain that missed part of the posterior may go unseen.
#' @param cores Number of local worker processes for the chains (forked
#'   where possible, see Chains); 1 runs them one after another. `NULL` (default) uses the [future::plan()] you have set, which
#'   is sequential unless you chose another.
#' @param cluster A cluster from [parallel::makeCluster()] to run the chains
#'   on instead (a [future::cluster] plan for this call; overrides `cores`;
#'   left running).
#' @param seed A whole number seeding the chains' random streams, or `NULL`.
#' @param keep_z Store the draws of the N x J latent responses (large; by
#'   default they are not stored at all).
#' @param keep_theta Store the draws of the N x K traits. Without them the
#'   fit is much smaller, but [dic()], [predict()][predict.tesmo] of the
#'   spatial types and the methods that need the persons' traits are not
#'   available. The fitted persons' trait scores ([predict()][predict.tesmo]
#'   without new persons, [ranef()][ranef.tesmo]) are available either way:
#'   every chain keeps the traits' running mean and variance.
#' @param progress Report the progress of the chains (iterations done, burn-in
#'   or sampling, time left) through the progressr package, also from chains
#'   running in parallel; its [progressr::handlers()] choose how it is shown.
#' @param drop_constant Drop items answered alike by everyone (or by nobody),
#'   items whose row of `pattern` has no free loading, and persons without any
#'   answer, with a message naming them. Otherwise such items are fitted with a
#'   warning (their parameters are left to the prior) and such persons are
#'   refused.
#' @return An object of class `"tesmo"`: a list with
#'   \item{draws}{one element per chain, each a list of draws matrices (rows
#'     = kept draws) `c`, `a` (loadings A, column-major), `theta` (with
#'     `keep_theta`), `corr_chol`, `corr`, `mgp_sd` (free mixing weights),
#'     `mgp_phi`, `betas` (and `z` with `keep_z`, `tau` with ordered
#'     categories), with columns labelled
#'     `c[item]`, `A[item,k]`, `Theta[person,k]`, `Chol[k,l]`, `Corr[k,l]`,
#'     `T[k,g]`, `phi[g]`, `B[covariate,k]`, `Z[person,item]`, `tau[item,k]`, where items,
#'     persons and covariates are named by the column and row names of `y`
#'     and the covariates' names (numbered where there are none), factors
#'     by the column names of `pattern` (`factor1`, ... where it has none or
#'     for `"eifa"` without a pattern) and components g by number, and the
#'     attributes `V_sd`, `adap_Sigma_final`, `adap_scale_final` and
#'     `acceptance` (the Metropolis step's acceptance rate over the kept
#'     iterations) of the chain.}
#'   \item{type, dims}{the model type and the dimensions N, J, K, G, P.}
#'   \item{data}{the responses `y`, covariates `X`, the persons' distances
#'     `D` (dense path only), coordinates `coords`, the `places` of a fit
#'     through places (the place of each person, the places' coordinates or
#'     distances, names and number of neighbours) and the covariate formula's
#'     terms.}
#'   \item{pattern, mixing, priors, control, inits}{the settings used, with
#'     defaults resolved.}
#'   \item{anchors}{the anchor item of each factor's sign convention (NA
#'     where the sign is left as drawn).}
#'   \item{n_iter, burnin, thin, standardize, chains, seed, keep_z,
#'     keep_theta, call}{the run.}
#'   \item{state}{each chain's state at its end, to continue it with
#'     [tesmo_continue()]: the latent responses and parameters, the
#'     adaptation of its proposals, its random stream, the running moments
#'     of the traits and the factor spreads of its kept draws (one number
#'     per factor and draw); nothing of the size of the draws.}
#'   \item{given}{`priors`, `control` and `inits` as given, which
#'     [update()][update.tesmo] resolves afresh.}
#' @seealso The vignettes `vignette("getting-started", package = "tesmo")`,
#'   `vignette("spatial", package = "tesmo")` and `vignette("scale-and-speed", package = "tesmo")`.
#'   [tesmo_priors()], [tesmo_control()], [summary.tesmo()],
#'   [predict.tesmo()], [dic()], [tesmo_continue()], [update.tesmo()],
#'   [skills]
#' @examples
#' # An exploratory two-factor model of the example responses
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' fit
#' summary(fit, pars = "A")
#'
#' # A confirmatory model with a latent regression on a covariate
#' fit2 <- tesmo(skills$responses, type = "cifa_pred", pattern = skills$pattern,
#'               covariates = ~ age, data = skills$persons, seed = 1)
#' summary(fit2, pars = c("Corr", "B"))
#'
#' # Persons coupled through the districts they live in
#' fit3 <- tesmo(skills$responses, type = "tesmo", pattern = skills$pattern,
#'               places = skills$persons$district, place_coords = skills$districts,
#'               seed = 1)
#' summary(fit3, pars = c("Corr", "T", "phi"))
#' @export
tesmo <- function(y, type = c("eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred"), K = NULL,
                  pattern = NULL, covariates = NULL, data = NULL, distances = NULL, coords = NULL,
                  G = NULL, mixing = NULL, priors = tesmo_priors(), control = tesmo_control(),
                  inits = NULL, n_iter = 4500, burnin = 500, thin = NULL, standardize = TRUE,
                  chains = 4, cores = NULL, cluster = NULL, seed = NULL, keep_z = FALSE,
                  keep_theta = TRUE, progress = interactive(), drop_constant = FALSE,
                  places = NULL, place_coords = NULL, place_distances = NULL, neighbors = NULL,
                  neighbor_order = c("maxmin", "coordinate")) {
  call <- match.call()
  model <- resolve_model(y, type, K, pattern, covariates, data, distances, coords, G, mixing,
                         priors, control, inits, n_iter, burnin, thin, standardize, drop_constant,
                         places, place_coords, place_distances, neighbors, neighbor_order)
  chains <- check_count(chains, "chains", min = 1L)
  if (!is.null(cores)) cores <- check_count(cores, "cores", min = 1L)
  if (!is.null(cluster) && !inherits(cluster, "cluster")) {
    arg_error("cluster", "must be a cluster made by parallel::makeCluster() or makePSOCKcluster()")
  }
  keep_z <- check_flag(keep_z, "keep_z")
  keep_theta <- check_flag(keep_theta, "keep_theta")
  progress <- check_flag(progress, "progress")
  if (is.null(seed)) {
    seed <- sample.int(.Machine$integer.max, 1L)
  } else if (length(seed) != 1L || !is_whole(seed)) {
    arg_error("seed", "must be a single whole number or NULL")
  }

  runs <- run_chains(native_args(model), native_options(model, keep_z, keep_theta, keep_state = TRUE),
                     chain_streams(seed, chains), cores, cluster, progress)
  aligned <- align_signs(lapply(runs, `[[`, "draws"), model)
  fit <- new_tesmo_fit(model, aligned$draws, aligned$anchors, lapply(runs, `[[`, "state"),
                       chains = chains, seed = seed, keep_z = keep_z, keep_theta = keep_theta,
                       call = call, given = list(priors = priors, control = control, inits = inits))
  if (!isFALSE(getOption("tesmo.check_convergence"))) check_convergence(fit)
  fit
}

# The fit object: the chains' draws with everything the methods need, each
# chain's state at its end (to continue it), and the priors, control and
# starting values as given (to refit with update()).
new_tesmo_fit <- function(model, draws, anchors, state, chains, seed, keep_z, keep_theta, call,
                          given) {
  fit <- structure(list(
    draws = draws, type = model$type, dims = model$dims,
    data = list(y = model$y, X = model$X, D = model$D, coords = model$coords,
                places = model$places, covariates = model$covariate_design),
    pattern = model$pattern, mixing = model$mixing, anchors = anchors, priors = model$priors,
    control = model$control, inits = model$inits, n_iter = model$n_iter,
    burnin = model$burnin, thin = model$thin, standardize = model$standardize,
    chains = chains, seed = seed, keep_z = keep_z, keep_theta = keep_theta, call = call,
    state = state, given = given),
    class = "tesmo")
  # Ordered categories' labels; a binary fit's object is as it was.
  if (!is.null(model$categories)) fit$categories <- model$categories
  fit
}
