// The model object: both constructors, and the sampler loop with its storage,
// progress and final rescaling, and the result list. The sweeps the loop runs
// are in the sweep_*.cpp files, the update steps in the ifa_*.cpp files.
#include <tesmo/chain_state.h>
#include <tesmo/checks.h>
#include <tesmo/dense_prior.h>
#include <tesmo/ifa.h>
#include <tesmo/labels.h>
#include <tesmo/latent_responses.h>
#include <tesmo/linalg.h>
#include <tesmo/progress.h>
#include <tesmo/sweep.h>
#include <tesmo/trait_moments.h>
#include <tesmo/transforms.h>

#include <stdexcept>

StartingValues starting_values_from_model(const Rcpp::List& model) {
  return StartingValues{list_element<arma::vec>(model, "c_init"),
                        list_element<arma::mat>(model, "A_init"),
                        list_element<arma::mat>(model, "corr_init"),
                        list_element<arma::mat>(model, "B_init"),
                        list_element<arma::vec>(model, "T_free_init"),
                        list_element<arma::vec>(model, "phi_init"),
                        list_element<arma::mat>(model, "adap_Sigma_init"),
                        list_element<double>(model, "adap_scale_init")};
}

Ifa::Ifa(Rcpp::NumericVector y, arma::mat X, arma::mat distances, int N, int J, int K, int G,
         arma::mat A_pattern, arma::mat mixing, arma::vec V_sd, std::string type,
         const StartingValues& start, Places place_data, CutPoints cut_points)
    : type(model_type_of(type)), type_name(type), N(N), J(J), K(K), G(G), P(X.n_cols), y(y),
      cut_points(std::move(cut_points)) {
  check_model_type(this->type, type);
  check_dimensions(N, J, K, G);
  check_response_count(y, N, J, this->cut_points.categories());
  if (is_spatial(this->type) && G == 0) {
    throw std::invalid_argument("model type '" + type + "' needs at least one latent component (G = 0)");
  }
  // Every stored draw of T_free is labelled by a free position of the mixing pattern.
  const arma::uword n_free = arma::accu(mixing != 0);
  if (start.T_free.n_elem != n_free) {
    throw std::invalid_argument("T_free_init has " + std::to_string(start.T_free.n_elem) +
                                " elements, but T_init has " + std::to_string(n_free) +
                                " free (non-zero) entries");
  }

  // The dense spatial prior works on N x N blocks; distances of another shape
  // are rejected before any N x N matrix is allocated. The structured path
  // reads no person distances.
  const bool structured = place_data.components != nullptr;
  if (structured && !is_spatial(this->type)) {
    throw std::invalid_argument("places are used only by model types \"tesmo\" and \"tesmo_pred\"");
  }
  if (is_spatial(this->type) && !structured) check_distance_shape(distances, N, N);

  this->distances = distances;
  this->X = X;
  T = mixing;
  this->A_pattern = A_pattern;
  T_ind = arma::find(T != 0);  // NaN counts as free
  this->V_sd = V_sd;
  proposal.Sigma = start.proposal_Sigma;
  proposal.log_scale = std::log(start.proposal_scale);

  if (structured) init_places(std::move(place_data));

  c = start.c;
  a = arma::vectorise(start.A.t());
  A = this->A_pattern % vec2matt(a, K, J);

  // Drawn by start_latent_responses(), or read from a saved state; their
  // intervals are coded once for the chain.
  latent = LatentResponses(y.begin(), N, J, LatentDraw::rcpptn, this->cut_points.categories());
  this->cut_points.set_boundaries(latent);
  if (this->cut_points.any()) this->cut_points.index_answers(y.begin(), N);
  z.set_size(y.size());
  z.fill(NA_REAL);

  B = start.B;
  corr_chol = chol_lower(start.corr);
  corr_free = chol_corr2vec(corr_chol);
  T_free = start.T_free;
  phi = start.phi;
  form_trait_prior();

  if (has_covariates(this->type)) {
    theta_mean = arma::vectorise(this->X * B);
  } else {
    theta_mean.zeros(static_cast<arma::uword>(N) * K);
  }
  theta.set_size(static_cast<arma::uword>(N) * K);
  theta.fill(NA_REAL);

  if (is_spatial(this->type)) {
    cov_params = arma::join_cols(arma::log(T_free), arma::log(phi), corr_free);
  } else {
    cov_params = corr_free;
  }
  proposal.mu = cov_params;
}

Ifa::Ifa(Rcpp::NumericVector y, arma::mat X, arma::mat distances, int N, int J, int K, int G,
         arma::mat A_pattern, arma::mat T, arma::mat V_sd, std::string type)
    : type(model_type_of(type)), type_name(type), N(N), J(J), K(K), G(G), P(X.n_cols), y(y) {
  check_dimensions(N, J, K, G);
  check_responses(y.begin(), y.size(), N);
  this->distances = distances;
  this->X = X;
  this->T = T;
  this->A_pattern = A_pattern;
  T_ind = arma::find(this->T != 0);
  this->V_sd = V_sd;
  // A prediction object has no proposal to adapt; its scale is marked missing
  // rather than left undefined.
  proposal.log_scale = NA_REAL;
}

void Ifa::form_trait_prior() {
  const arma::mat Lv = corr_chol.each_col() % V_sd;  // lower Cholesky factor of Sf
  if (has_places()) {
    T.elem(T_ind) = T_free;
    places->prior->set_length_scales(phi);
  } else if (is_spatial(type)) {
    T.elem(T_ind) = T_free;
    arma::mat Sigma_chol = spatial_covariance_lower(distances, phi, G, T, Lv * Lv.t());
    factor_lower_inplace(Sigma_chol);
    dense_prior_from_factor(std::move(Sigma_chol), prior_chol_inv, prior_prec);
  } else {
    prior_chol_inv = arma::inv(arma::trimatl(Lv));
    prior_prec = prior_chol_inv.t() * prior_chol_inv;
  }
}

void Ifa::start_latent_responses() { latent.draw(nullptr, z); }

Rcpp::List Ifa::save_state() const {
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("z") = state_values(z), Rcpp::Named("c") = state_values(c),
      Rcpp::Named("a") = state_values(a), Rcpp::Named("A") = A,
      Rcpp::Named("theta") = state_values(theta), Rcpp::Named("B") = B,
      Rcpp::Named("corr_free") = state_values(corr_free), Rcpp::Named("corr_chol") = corr_chol,
      Rcpp::Named("T_free") = state_values(T_free), Rcpp::Named("phi") = state_values(phi),
      Rcpp::Named("cov_params") = state_values(cov_params),
      Rcpp::Named("proposal") = proposal.save());
  // The prior mean X B, as the steps formed it (a move may scale it along
  // with B), for the types that have covariates.
  if (has_covariates(type)) out["theta_mean"] = state_values(theta_mean);
  if (has_places()) out["places"] = save_place_state();
  if (cut_points.any()) out["cut_points"] = cut_points.save_state();
  return out;
}

void Ifa::restore_state(const Rcpp::List& state) {
  const arma::uword NK = static_cast<arma::uword>(N) * K;
  z = state_vector(state, "z", static_cast<arma::uword>(N) * J);
  c = state_vector(state, "c", J);
  a = state_vector(state, "a", static_cast<arma::uword>(J) * K);
  A = state_matrix(state, "A", J, K);
  theta = state_vector(state, "theta", NK);
  B = state_matrix(state, "B", P, K);
  corr_free = state_vector(state, "corr_free", corr_free.n_elem);
  corr_chol = state_matrix(state, "corr_chol", K, K);
  T_free = state_vector(state, "T_free", T_free.n_elem);
  phi = state_vector(state, "phi", phi.n_elem);
  cov_params = state_vector(state, "cov_params", cov_params.n_elem);
  proposal.restore(state_list(state, "proposal"));
  if (has_covariates(type)) theta_mean = state_vector(state, "theta_mean", NK);
  form_trait_prior();
  if (has_places()) restore_place_state(state_list(state, "places"));
  if (cut_points.any()) {
    cut_points.restore_state(state_list(state, "cut_points"));
    cut_points.set_boundaries(latent);
  }
}

Rcpp::List Ifa::sample(const RunSchedule& schedule, bool standardize, const Priors& priors,
                       const AdaptationSettings& adaptation, const SamplerOptions& options) {
  const std::unique_ptr<Sweep> sweep = make_sweep(options.sampler, *this, priors, adaptation);
  latent.set_how(options.latent_draw);
  cut_points.set_adaptation(adaptation);
  const bool resuming = !Rf_isNull(options.resume);
  Rcpp::List resumed;
  if (resuming) {
    resumed = Rcpp::List(options.resume);
    restore_state(state_list(resumed, "model"));
    sweep->restore_state(state_list(resumed, "sweep"));
  } else {
    start_latent_responses();
  }
  const arma::uword S = schedule.n_kept();
  const arma::uword Kc = samples_correlation(type) ? K : 0;
  const bool rescale = standardize && is_standardizable(type);
  TraitMoments moments(N, K, options.sign_anchors);
  if (resuming && options.keep_state) moments.restore(state_list(resumed, "moments"));

  // Each block's kept draws are held from the start in the layout of the
  // result, an R matrix with one row per kept draw, so that a long run never
  // holds its draws twice. The latent responses and the traits are stored
  // only when asked for: they are the stores that grow with the persons.
  DrawStore c_store(S, J);
  DrawStore A_store(S, static_cast<arma::uword>(J) * K);
  DrawStore theta_store(S, options.keep_theta ? static_cast<arma::uword>(N) * K : 0);
  DrawStore z_store(S, options.keep_z ? static_cast<arma::uword>(N) * J : 0);
  DrawStore corr_store(S, Kc * (Kc - 1) / 2);
  DrawStore chol_store(S, Kc * (Kc + 1) / 2);
  DrawStore T_store(S, T_free.n_elem);
  DrawStore phi_store(S, G);
  DrawStore B_store(S, static_cast<arma::uword>(P) * K);
  DrawStore tau_store(S, cut_points.values().n_elem);
  // The person standard deviation of each factor in each kept draw, for the
  // final rescaling: those of the earlier run's draws, then this run's.
  const arma::uword S_before = schedule.kept_before(schedule.start);
  arma::mat spread(rescale ? K : 0, S_before + S, arma::fill::none);
  if (rescale && resuming) spread.head_cols(S_before) = state_matrix(resumed, "spread", K, S_before);

  Progress progress(options.progress, options.progress_seconds);
  // Metropolis decisions over the kept iterations, of the earlier run too.
  unsigned long long n_accepted = 0, n_proposals = 0;
  if (resuming) {
    n_accepted = static_cast<unsigned long long>(state_number(resumed, "accepted"));
    n_proposals = static_cast<unsigned long long>(state_number(resumed, "proposals"));
  }
  const long long start = schedule.start, end = schedule.end();
  for (long long i = start; i < end; ++i) {
    Rcpp::checkUserInterrupt();
    const SweepOutcome outcome = sweep->run(i);
    if (schedule.after_burnin(i)) {
      n_accepted += outcome.accepted;
      n_proposals += outcome.proposals;
    }
    if (schedule.keeps(i)) {
      const arma::uword q = schedule.index(i);
      if (options.keep_state) moments.add(theta, A);
      c_store.put(q, c);
      A_store.put(q, arma::vectorise(A));
      if (options.keep_theta) theta_store.put(q, theta);
      if (options.keep_z) z_store.put(q, z);
      if (Kc > 0) {
        corr_store.put(q, trimatl2vec(corr_chol * corr_chol.t(), false));
        chol_store.put(q, trimatl2vec(corr_chol, true));
      }
      T_store.put(q, T_free);
      phi_store.put(q, phi);
      B_store.put(q, arma::vectorise(B));
      if (cut_points.any()) tau_store.put(q, cut_points.values());
      for (int k = 0; k < static_cast<int>(spread.n_rows); ++k) {
        spread(k, S_before + q) =
            arma::stddev(theta.subvec(static_cast<arma::uword>(k) * N, arma::size(N, 1)));
      }
    }
    progress.report(i + 1 - start);
  }
  progress.finish(end - start);
  if (samples_correlation(type) && n_proposals > 0) {
    acceptance_rate = static_cast<double>(n_accepted) / static_cast<double>(n_proposals);
  }
  // The state at the end of the chain, before the rescaling changes V_sd.
  Rcpp::List state;
  if (options.keep_state) {
    state = Rcpp::List::create(
        Rcpp::Named("iteration") = static_cast<double>(end),
        Rcpp::Named("kept") = static_cast<double>(S_before + S),
        Rcpp::Named("accepted") = static_cast<double>(n_accepted),
        Rcpp::Named("proposals") = static_cast<double>(n_proposals),
        Rcpp::Named("model") = save_state(), Rcpp::Named("sweep") = sweep->save_state(),
        Rcpp::Named("moments") = moments.save());
  }

  // Bring the traits of each factor to unit spread across persons, measured
  // over the later half of the draws (of the earlier run's too), and move
  // the loadings, coefficients and mixing entries of that factor the other
  // way, so that every product of a trait with its loading is unchanged.
  if (rescale) {
    // The spread is averaged over the later half of the draws, which needs at
    // least two of them (also when nothing at all was stored).
    check_rescaling_draws(S_before + S);
    const arma::uword h = (S_before + S) / 2;
    arma::vec V_sd_mean(K);
    for (int k = 0; k < K; ++k) {
      const arma::rowvec spreads = spread(arma::span(k), arma::span(h, 2 * h - 1));
      const double s_k = arma::mean(spreads);
      V_sd_mean[k] = s_k;
      if (options.keep_theta) theta_store.block(k, N) /= s_k;
      A_store.block(k, J) *= s_k;
      if (P > 0) B_store.block(k, P) /= s_k;
      for (arma::uword r = 0; r < T_ind.n_elem; ++r) {
        if (T_ind[r] % K == static_cast<arma::uword>(k)) T_store.view.col(r) /= s_k;
      }
    }
    V_sd = V_sd / V_sd_mean;
    if (options.keep_state) {
      state["spread"] = spread;
      state["scale"] = state_values(V_sd_mean);
    }
  }

  Rcpp::List out = assemble_result(c_store, A_store, theta_store, z_store, corr_store, chol_store,
                                   T_store, phi_store, B_store, tau_store, options);
  if (options.keep_state) out.attr("state") = state;
  return out;
}

arma::mat Ifa::trait_deviations() const {
  return matrix_view(theta, N, K) - matrix_view(theta_mean, N, K);
}

DrawStore::DrawStore(arma::uword n_draws, arma::uword n_parameters)
    : out(n_draws, n_parameters), view(out.begin(), n_draws, n_parameters, false, true) {}

void DrawStore::put(arma::uword q, const arma::vec& value) {
  check_draw_width(view.n_cols, value.n_elem);
  view.row(q) = value.t();
}

arma::subview<double> DrawStore::block(int k, int size) {
  return view.cols(static_cast<arma::uword>(k) * size, static_cast<arma::uword>(k) * size + size - 1);
}

Rcpp::NumericMatrix DrawStore::labelled(const Rcpp::CharacterVector& labels) {
  if (labels.size() > 0) Rcpp::colnames(out) = labels;
  return out;
}

Rcpp::NumericMatrix draws_matrix(arma::mat& store, const Rcpp::CharacterVector& labels) {
  Rcpp::NumericMatrix out(store.n_cols, store.n_rows);
  arma::mat view(out.begin(), store.n_cols, store.n_rows, false, true);
  view = store.t();
  store.reset();
  if (labels.size() > 0) Rcpp::colnames(out) = labels;
  return out;
}

Rcpp::List Ifa::assemble_result(DrawStore& c_store, DrawStore& A_store, DrawStore& theta_store,
                                DrawStore& z_store, DrawStore& corr_store, DrawStore& chol_store,
                                DrawStore& T_store, DrawStore& phi_store, DrawStore& B_store,
                                DrawStore& tau_store, const SamplerOptions& options) const {
  const int Kc = samples_correlation(type) ? K : 0;
  const Rcpp::CharacterVector& factors = options.factor_names;
  const Rcpp::CharacterVector numbered;
  const Rcpp::CharacterVector T_labels_all = name_samples_mat(factors, numbered, K, G, "T");
  Rcpp::CharacterVector T_labels(T_ind.n_elem);
  for (arma::uword r = 0; r < T_ind.n_elem; ++r) T_labels[r] = T_labels_all[T_ind[r]];

  // Items, persons, covariates and factors carry the labels of the options
  // when given, components are numbered. A store that was not kept has no
  // columns and no labels.
  Rcpp::NumericMatrix theta_out = theta_store.labelled(
      theta_store.view.n_cols == 0 ? numbered
                                   : name_samples_mat(options.person_names, factors, N, K, "Theta"));
  Rcpp::NumericMatrix c_out = c_store.labelled(name_samples_vec(options.item_names, J, "c"));
  Rcpp::NumericMatrix A_out = A_store.labelled(name_samples_mat(options.item_names, factors, J, K, "A"));
  Rcpp::NumericMatrix z_out = z_store.labelled(
      z_store.view.n_cols == 0 ? numbered
                               : name_samples_mat(options.person_names, options.item_names, N, J, "Z"));
  Rcpp::NumericMatrix chol_out =
      chol_store.labelled(name_samples_lower(Kc ? factors : numbered, Kc, "Chol", true));
  Rcpp::NumericMatrix corr_out =
      corr_store.labelled(name_samples_lower(Kc ? factors : numbered, Kc, "Corr", false));
  Rcpp::NumericMatrix T_out = T_store.labelled(T_labels);
  Rcpp::NumericMatrix phi_out = phi_store.labelled(name_samples_vec(G, "phi"));
  Rcpp::NumericMatrix B_out = B_store.labelled(name_samples_mat(options.covariate_names, factors, P, K, "B"));

  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("c") = c_out, Rcpp::Named("a") = A_out, Rcpp::Named("theta") = theta_out,
      Rcpp::Named("z") = z_out, Rcpp::Named("corr_chol") = chol_out, Rcpp::Named("corr") = corr_out,
      Rcpp::Named("mgp_sd") = T_out, Rcpp::Named("mgp_phi") = phi_out, Rcpp::Named("betas") = B_out);
  // The cut-points of ordered categories; a binary fit's list is as it was.
  if (cut_points.any()) out["tau"] = tau_store.labelled(cut_points.labels(options.item_names));
  out.attr("class") = Rcpp::CharacterVector::create("tesmo.list", "list");
  out.attr("V_sd") = Rcpp::wrap(arma::mat(V_sd));
  out.attr("adap_Sigma_final") = Rcpp::wrap(proposal.Sigma);
  out.attr("adap_scale_final") = Rcpp::NumericVector::create(std::exp(proposal.log_scale));
  return out;
}
