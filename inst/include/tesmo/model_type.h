// The five model types and what each of them has: the one place where the
// list of types and the rules that follow from a type live in C++ (the R
// layer's own list is in R/model.R).
//
//   "eifa"        independent persons, uncorrelated factors
//   "cifa"        independent persons, correlated factors (LKJ prior)
//   "cifa_pred"   as "cifa", with the traits' prior mean X B
//   "tesmo"       as "cifa", persons coupled through G latent components
//   "tesmo_pred"  as "tesmo", with the traits' prior mean X B
#ifndef TESMO_MODEL_TYPE_H
#define TESMO_MODEL_TYPE_H

#include <string>

// `other` stands for a name outside the five: the fitting routines refuse it
// (check_model_type in tesmo/checks.h), while prediction draws nothing for it.
enum class ModelType { eifa, cifa, cifa_pred, tesmo, tesmo_pred, other };

// The names in the order the messages list them.
constexpr const char* model_type_names[] = {"eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred"};

inline ModelType model_type_of(const std::string& name) {
  const ModelType types[] = {ModelType::eifa, ModelType::cifa, ModelType::cifa_pred,
                             ModelType::tesmo, ModelType::tesmo_pred};
  for (int t = 0; t < 5; ++t) {
    if (name == model_type_names[t]) return types[t];
  }
  return ModelType::other;
}

// The traits' prior mean is X B.
inline bool has_covariates(ModelType type) {
  return type == ModelType::cifa_pred || type == ModelType::tesmo_pred;
}
// The persons' traits are coupled through latent components over distances.
inline bool is_spatial(ModelType type) {
  return type == ModelType::tesmo || type == ModelType::tesmo_pred;
}
// The persons' traits are independent a priori, with a K x K covariance.
inline bool has_independent_persons(ModelType type) {
  return type == ModelType::eifa || type == ModelType::cifa || type == ModelType::cifa_pred;
}
// The factor correlations are sampled (and stored).
inline bool samples_correlation(ModelType type) {
  return type != ModelType::eifa && type != ModelType::other;
}
// The exploratory pattern leaves the factors' rotations to be sampled.
inline bool rotates_factors(ModelType type) { return type == ModelType::eifa; }
// The expanded sweep moves binary items with the traits integrated out as
// well (Ifa::update_items_collapsed): built and checked for the exploratory
// model, whose rotation and scale ridges it was made for.
inline bool moves_items_over_traits(ModelType type) { return type == ModelType::eifa; }
// The final rescaling brings the stored draws to unit factor spread.
inline bool is_standardizable(ModelType type) {
  return type == ModelType::cifa_pred || is_spatial(type);
}

#endif
