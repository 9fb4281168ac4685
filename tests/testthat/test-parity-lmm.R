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

test_that("drop1() gives lme4's likelihood-ratio table, REML fits refitted by ML", {
  skip_if_not_installed("lme4")
  orth <- nlme::Orthodont
  for (reml in c(FALSE, TRUE)) {
    fit <- lmm_profile(distance ~ age + Sex + (1 | Subject), data = orth, REML = reml)
    mer <- lme4::lmer(distance ~ age + Sex + (1 | Subject), data = orth, REML = reml)
    ours <- drop1(fit, test = "Chisq")
    ref <- drop1(mer, test = "Chisq")
    expect_equal(as.data.frame(unclass(ours)), as.data.frame(unclass(ref)), tolerance = 1e-6,
                 ignore_attr = TRUE, info = reml)
    expect_identical(rownames(ours), rownames(ref))
    expect_identical(attr(ours, "heading"), attr(ref, "heading"))
  }
  expect_equal(drop1(fit, ~ Sex)$AIC, drop1(mer, ~ Sex)$AIC, tolerance = 1e-6)
})

test_that("predict() takes re.form = ~ (1 | g), and summary() the correlation of lme4", {
  skip_if_not_installed("lme4")
  orth <- nlme::Orthodont
  fit <- lmm_profile(distance ~ age + Sex + (1 | Subject), data = orth)
  mer <- lme4::lmer(distance ~ age + Sex + (1 | Subject), data = orth, REML = FALSE)
  expect_equal(predict(fit, re.form = ~ (1 | Subject)), predict(fit))
  expect_equal(predict(fit, newdata = orth[1:5, ], re.form = ~ (1 | Subject)),
               predict(mer, newdata = orth[1:5, ], re.form = ~ (1 | Subject)), tolerance = 1e-6)
  s <- summary(fit)
  expect_equal(s$correlation, cov2cor(as.matrix(vcov(mer))), tolerance = 1e-6,
               ignore_attr = TRUE)
  out <- capture.output(print(s))
  ref <- capture.output(print(summary(mer)))
  at <- grep("Correlation of Fixed Effects", out)
  expect_length(at, 1L)
  expect_identical(utils::tail(out, 3L), utils::tail(ref, 3L))
  expect_false(any(grepl("Correlation", capture.output(print(s, correlation = FALSE)))))
})
