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

test_that("lme4's getME(), ngrps() and is*() and nlme's getGroups() give lme4's and nlme's", {
  skip_if_not_installed("lme4")
  d <- lme4::sleepstudy
  d$Days2 <- 2 * d$Days
  d$fac <- factor(d$Days %% 3)
  d$Reaction[c(5, 40)] <- NA
  cases <- list(
    ml = list(Reaction ~ Days + (1 | Subject), FALSE),
    reml = list(Reaction ~ Days + (1 | Subject), TRUE),
    aliased_factor_missing = list(Reaction ~ Days + Days2 + fac + (1 | Subject), FALSE)
  )
  pieces <- c("X", "y", "Z", "Zt", "beta", "fixef", "theta", "lower", "u", "sigma", "flist",
              "cnms", "Gp", "RX", "offset", "n", "N", "p", "q", "k", "n_rtrms", "REML",
              "is_REML", "devcomp")
  for (k in names(cases)) {
    cs <- cases[[k]]
    fit <- suppressMessages(lmm_profile(cs[[1]], data = d, REML = cs[[2]]))
    mer <- suppressMessages(lme4::lmer(cs[[1]], data = d, REML = cs[[2]]))
    ours <- lme4::getME(fit, pieces)
    theirs <- lme4::getME(mer, pieces)
    for (nm in pieces) {
      expect_equal(ours[[nm]], theirs[[nm]], tolerance = 1e-5, info = paste(k, nm))
      expect_identical(class(ours[[nm]]), class(theirs[[nm]]), info = paste(k, nm))
    }
    expect_identical(lme4::ngrps(fit), lme4::ngrps(mer))
    for (is in c("isREML", "isLMM", "isGLMM", "isNLMM")) {
      expect_identical(getExportedValue("lme4", is)(fit), getExportedValue("lme4", is)(mer))
    }
  }
  expect_error(lme4::getME(fit, "Lambda"), "not available")
  fit <- lmm_profile(Reaction ~ Days + (1 | Subject), data = d)
  lme <- nlme::lme(Reaction ~ Days, random = ~ 1 | Subject, data = d, method = "ML",
                   na.action = na.omit)
  expect_identical(nlme::getGroups(fit), nlme::getGroups(lme))
  expect_equal(nlme::getGroupsFormula(fit), nlme::getGroupsFormula(lme),
               ignore_formula_env = TRUE)
  expect_equal(nlme::getGroupsFormula(fit, asList = TRUE),
               nlme::getGroupsFormula(lme, asList = TRUE), ignore_formula_env = TRUE)
  expect_identical(nlme::getData(fit), nlme::getData(lme))
})
