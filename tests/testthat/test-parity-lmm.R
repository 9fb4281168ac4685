# Mixed-model fits against lme4 where a careful lmer user found them to
# differ.

test_that("the group may be a column named by a string, as in ols_fit_batch()", {
  orth <- nlme::Orthodont
  by_string <- lmm_profile(distance ~ age, data = orth, group = "Subject")
  by_term <- lmm_profile(distance ~ age + (1 | Subject), data = orth)
  expect_equal(fixef(by_string), fixef(by_term))
  expect_equal(logLik(by_string), logLik(by_term))
  column <- "Subject"
  expect_equal(fixef(lmm_profile(distance ~ age, data = orth, group = column)), fixef(by_term))
  expect_error(lmm_profile(distance ~ age, data = orth, group = "Subjekt"),
               "names no column")
})

test_that("anova() against a least-squares fit is lme4's likelihood-ratio test", {
  skip_if_not_installed("lme4")
  orth <- nlme::Orthodont
  fit <- lmm_profile(distance ~ age + (1 | Subject), data = orth)
  mer <- lme4::lmer(distance ~ age + (1 | Subject), data = orth, REML = FALSE)
  ref <- suppressMessages(anova(mer, lm(distance ~ age, data = orth)))
  for (other in list(ols_fit(distance ~ age, data = orth), lm(distance ~ age, data = orth))) {
    tab <- anova(fit, other)
    expect_equal(unname(as.matrix(tab)), unname(as.matrix(ref)), tolerance = 1e-6)
  }
})
