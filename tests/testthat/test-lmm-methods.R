# lme4's methods on random-intercept fits: against lmer() at lmer's own theta
# (the fit is asked for exactly that theta) and against direct algebra.

# A fit at lme4's theta, and lme4's fit.
at_lme4_theta <- function(formula, data, REML = FALSE) {
  mer <- lme4::lmer(formula, data = data, REML = REML)
  theta <- lme4::getME(mer, "theta")[[1]]^2
  fit <- lmm_profile(formula, data = data, log_theta = log(theta), refine = FALSE, REML = REML)
  list(fit = fit, mer = mer, theta = theta)
}

test_that("estimates and their uncertainty agree with lmer at the same theta", {
  skip_if_not_installed("lme4")
  cases <- list(list(weight ~ Time * Diet + (1 | Chick), ChickWeight, FALSE),
                list(Reaction ~ Days + (1 | Subject), lme4::sleepstudy, TRUE),
                list(distance ~ age + Sex + (1 | Subject), as.data.frame(nlme::Orthodont), FALSE))
  for (case in cases) {
    ref <- at_lme4_theta(case[[1]], case[[2]], case[[3]])
    fit <- ref$fit
    mer <- ref$mer
    info <- deparse(case[[1]])
    expect_equal(fit$theta, ref$theta, tolerance = 1e-15)
    expect_equal(fixef(fit), lme4::fixef(mer), tolerance = 1e-8, info = info)
    expect_equal(vcov(fit), as.matrix(vcov(mer)), tolerance = 1e-8, info = info)
    expect_equal(sigma(fit), sigma(mer), tolerance = 1e-8, info = info)
    re <- ranef(fit)
    re_mer <- lme4::ranef(mer, condVar = TRUE)
    expect_identical(names(re), names(re_mer))
    expect_identical(dimnames(re[[1]]), dimnames(re_mer[[1]]))
    expect_equal(re[[1]][[1]], re_mer[[1]][[1]], tolerance = 1e-7, info = info)
    expect_equal(attr(re[[1]], "postVar"), attr(re_mer[[1]], "postVar"), tolerance = 1e-8)
    expect_equal(as.data.frame(re)$condsd, as.data.frame(re_mer)$condsd, tolerance = 1e-8)
    expect_equal(fitted(fit), fitted(mer), tolerance = 1e-10, info = info)
    expect_equal(residuals(fit), residuals(mer), tolerance = 1e-7, info = info)
    expect_equal(residuals(fit, scaled = TRUE), residuals(mer, scaled = TRUE), tolerance = 1e-7)
    expect_equal(predict(fit, re.form = NA), predict(mer, re.form = NA), tolerance = 1e-10)
    expect_equal(logLik(fit), logLik(mer), tolerance = 1e-10, info = info)
    expect_equal(AIC(fit), AIC(mer), tolerance = 1e-10)
    expect_equal(BIC(fit), BIC(mer), tolerance = 1e-10)
    expect_identical(nobs(fit), nobs(mer))
    expect_identical(df.residual(fit), df.residual(mer))
    vc <- as.data.frame(VarCorr(fit))
    vc_mer <- as.data.frame(lme4::VarCorr(mer))
    expect_equal(vc[c("vcov", "sdcor")], vc_mer[c("vcov", "sdcor")], tolerance = 1e-8)
    expect_identical(vc$grp, vc_mer$grp)
    expect_equal(coef(summary(fit)), coef(summary(mer)), tolerance = 1e-8, info = info)
    expect_equal(as.data.frame(anova(fit)), as.data.frame(anova(mer)), tolerance = 1e-8,
                 ignore_attr = TRUE, info = info)
    expect_identical(rownames(anova(fit)), rownames(anova(mer)))
  }
})

test_that("the random intercepts and the rest follow from the algebra at theta", {
  fit <- lmm_profile(weight ~ Time + Diet + (1 | Chick), data = ChickWeight)
  x <- model.matrix(~ Time + Diet, data = ChickWeight)
  y <- ChickWeight$weight
  g <- ChickWeight$Chick
  theta <- fit$theta
  n_g <- as.vector(table(g))
  # Dense H = I + theta ZZ', generalized least squares.
  Z <- model.matrix(~ 0 + g)
  H <- diag(length(y)) + theta * tcrossprod(Z)
  Hi <- solve(H)
  A <- crossprod(x, Hi %*% x)
  beta <- solve(A, crossprod(x, Hi %*% y))
  r <- drop(y - x %*% beta)
  s2 <- drop(crossprod(r, Hi %*% r)) / length(y)
  expect_equal(unname(fixef(fit)), as.vector(beta), tolerance = 1e-8)
  expect_equal(sigma(fit)^2, s2, tolerance = 1e-8)
  expect_equal(unname(vcov(fit)), unname(s2 * solve(A)), tolerance = 1e-8)
  b <- theta * n_g / (1 + theta * n_g) * tapply(r, g, mean)
  expect_equal(ranef(fit)$Chick[["(Intercept)"]], unname(as.vector(b)), tolerance = 1e-8)
  expect_equal(as.vector(attr(ranef(fit)$Chick, "postVar")), s2 * theta / (1 + theta * n_g),
               tolerance = 1e-8)
  expect_equal(unname(fitted(fit)), as.vector(x %*% beta) + as.vector(b)[as.integer(g)],
               tolerance = 1e-10)
  expect_equal(unname(residuals(fit)), y - unname(fitted(fit)), tolerance = 1e-10)
  ll <- -0.5 * (length(y) * log(2 * pi * s2) + determinant(H)$modulus + length(y))
  expect_equal(as.numeric(logLik(fit)), as.numeric(ll), tolerance = 1e-10)
  expect_identical(attr(logLik(fit), "df"), ncol(x) + 2L)
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * (ncol(x) + 2), tolerance = 1e-10)
  expect_equal(BIC(fit), -2 * as.numeric(ll) + log(length(y)) * (ncol(x) + 2), tolerance = 1e-10)
  # ranef(drop = TRUE) and the per-group intercepts.
  d <- ranef(fit, drop = TRUE)$Chick
  expect_identical(names(d), levels(g))
  expect_equal(as.vector(d), ranef(fit)$Chick[[1]])
  expect_equal(attr(d, "postVar"), setNames(s2 * theta / (1 + theta * n_g), levels(g)),
               tolerance = 1e-8)
})

test_that("predictions on new data take known groups' intercepts and 0 for new ones", {
  skip_if_not_installed("lme4")
  ref <- at_lme4_theta(weight ~ Time * Diet + (1 | Chick), ChickWeight)
  nd <- data.frame(Time = c(0, 4, 21, 10, 12), Diet = factor(c(1, 2, 4, 3, 1)),
                   Chick = c("1", "21", "48", "new", NA))
  # A missing group is a missing value (lme4 with allow.new.levels = TRUE
  # takes it for a new level).
  expect_equal(predict(ref$fit, nd),
               replace(predict(ref$mer, nd, allow.new.levels = TRUE), 5, NA), tolerance = 1e-10)
  expect_equal(predict(ref$fit, nd, re.form = NA), predict(ref$mer, nd, re.form = NA),
               tolerance = 1e-10)
  expect_equal(predict(ref$fit, nd, re.form = ~0), predict(ref$mer, nd, re.form = NA),
               tolerance = 1e-10)
  expect_error(predict(ref$fit, nd[1:4, ], allow.new.levels = FALSE), "new levels detected")
  # The data of the fit as newdata give the fitted values.
  expect_equal(predict(ref$fit, ChickWeight), fitted(ref$fit), tolerance = 1e-12,
               ignore_attr = TRUE)
  # A matrix fit predicts from a matrix and the groups.
  x <- model.matrix(~ Time, data = ChickWeight)
  m <- lmm_profile(x, ChickWeight$weight, ChickWeight$Chick)
  f <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)
  expect_equal(predict(m, x[1:5, ], group = ChickWeight$Chick[1:5]), predict(f, ChickWeight[1:5, ]),
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_error(predict(m, x[1:5, ]), "`group` is required")
  # Missing values: NA predictions, and na.exclude pads fitted values.
  d <- ChickWeight
  d$Time[3] <- NA
  ex <- lmm_profile(weight ~ Time + (1 | Chick), data = d, na.action = na.exclude)
  expect_length(fitted(ex), nrow(d))
  expect_true(is.na(fitted(ex)[3]) && is.na(residuals(ex)[3]))
  expect_true(is.na(predict(ex, d[1:4, ])[3]))
})

test_that("anova compares nested fits by likelihood ratio as anova.merMod does", {
  skip_if_not_installed("lme4")
  f1 <- weight ~ Time + (1 | Chick)
  f2 <- weight ~ Time * Diet + (1 | Chick)
  r1 <- at_lme4_theta(f1, ChickWeight)
  r2 <- at_lme4_theta(f2, ChickWeight)
  m1 <- r1$fit
  m2 <- r2$fit
  a <- anova(m2, m1)
  b <- anova(r2$mer, r1$mer)
  expect_identical(names(a), names(b))
  expect_identical(rownames(a), c("m1", "m2"))
  expect_equal(as.data.frame(a), as.data.frame(b), tolerance = 1e-8, ignore_attr = TRUE)
  expect_output(print(a), "Models:\nm1: weight ~ Time \\+ \\(1 \\| Chick\\)")
  expect_error(anova(m1, lmm_profile(f1, data = ChickWeight[-1, ])), "same size")
  # REML fits are refitted by ML first, with lme4's message.
  reml <- lmm_profile(f2, data = ChickWeight, REML = TRUE)
  expect_message(a2 <- anova(reml, m1), "refitting model\\(s\\) with ML")
  expect_equal(a2$logLik[2], lmm_profile(f2, data = ChickWeight)$loglik, tolerance = 1e-12)
})

test_that("summary and VarCorr print as lme4's", {
  skip_if_not_installed("lme4")
  fit <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)
  mer <- lme4::lmer(weight ~ Time + (1 | Chick), data = ChickWeight, REML = FALSE)
  expect_identical(capture.output(print(VarCorr(fit))),
                   capture.output(print(lme4::VarCorr(mer))))
  expect_identical(capture.output(print(VarCorr(fit), comp = c("Variance", "Std.Dev."))),
                   capture.output(print(lme4::VarCorr(mer), comp = c("Variance", "Std.Dev."))))
  out <- capture.output(print(summary(fit)))
  expect_match(out[1], "fit by maximum likelihood")
  ref <- capture.output(print(summary(mer)))
  # The information criteria, random effects and fixed-effects table lines.
  for (line in c("     AIC      BIC   logLik deviance df.resid ", " Groups   Name        Variance Std.Dev.",
                 "Number of obs: 578, groups:  Chick, 50")) {
    expect_true(line %in% out, info = line)
    expect_true(line %in% ref, info = line)
  }
  expect_true(any(grepl("^Time +8\\.7263 +0\\.1753 +49\\.7", out)))
  expect_output(print(summary(lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight,
                                          REML = TRUE))), "REML criterion at convergence")
  expect_output(print(ranef(fit)), "with conditional variances for \"Chick\"")
})

test_that("tidy, glance and augment use broom.mixed's columns", {
  fit <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)
  td <- tidy(fit)
  expect_identical(names(td), c("effect", "group", "term", "estimate", "std.error", "statistic"))
  expect_identical(td$effect, c("fixed", "fixed", "ran_pars", "ran_pars"))
  expect_identical(td$term, c("(Intercept)", "Time", "sd__(Intercept)", "sd__Observation"))
  expect_equal(td$estimate, c(unname(fixef(fit)), sqrt(fit$sigma_b2), sigma(fit)))
  expect_equal(td$std.error[1:2], unname(sqrt(diag(vcov(fit)))))
  ci <- tidy(fit, effects = "fixed", conf.int = TRUE)
  expect_equal(ci$conf.low, ci$estimate - qnorm(0.975) * ci$std.error)
  rv <- tidy(fit, effects = "ran_vals")
  expect_identical(rv$level, levels(ChickWeight$Chick))
  expect_equal(rv$estimate, ranef(fit)$Chick[[1]])
  gl <- glance(fit)
  expect_identical(names(gl), c("nobs", "sigma", "logLik", "AIC", "BIC", "deviance", "df.residual"))
  expect_equal(gl$AIC, AIC(fit))
  expect_identical(gl$df.residual, 574L)
  expect_identical(names(glance(lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight,
                                            REML = TRUE)))[6], "REMLcrit")
  au <- augment(fit)
  expect_identical(names(au), c("weight", "Time", "Chick", ".fitted", ".resid", ".fixed"))
  expect_equal(au$.fitted, unname(fitted(fit)))
  expect_equal(au$.fixed, unname(predict(fit, re.form = NA)))
  expect_equal(au$.resid, unname(residuals(fit)))
  nd <- augment(fit, newdata = ChickWeight[1:3, ])
  expect_equal(nd$.fitted, au$.fitted[1:3])
  expect_equal(nd$.resid, au$.resid[1:3])
  skip_if_not_installed("broom")
  expect_identical(broom::tidy(fit), td)
})

test_that("augment() of the fit's own data follows broom's handling of missing rows", {
  skip_if_not_installed("lme4")
  aq <- airquality
  f <- Ozone ~ Temp + Wind + (1 | Month)
  for (action in c("na.exclude", "na.omit")) {
    fit <- lmm_profile(f, data = aq, na.action = action)
    mer <- lme4::lmer(f, data = aq, na.action = action, REML = FALSE)
    au <- augment(fit, data = aq)
    expect_identical(setdiff(names(au), ".rownames"), c(names(aq), ".fitted", ".resid", ".fixed"))
    if (action == "na.exclude") {
      expect_identical(nrow(au), nrow(aq))
      expect_identical(which(is.na(au$.fitted)), which(!complete.cases(aq[c("Ozone", "Temp", "Wind")])))
    } else {
      expect_identical(au$.rownames, rownames(model.frame(mer)))
    }
    expect_equal(au$.fitted[!is.na(au$.fitted)], unname(fitted(mer))[!is.na(fitted(mer))],
                 tolerance = 1e-6, info = action)
    expect_equal(au$.fixed[!is.na(au$.fixed)],
                 unname(predict(mer, re.form = NA))[!is.na(predict(mer, re.form = NA))],
                 tolerance = 1e-6, info = action)
    expect_equal(au$.fitted + au$.resid, au$Ozone, tolerance = 1e-12)
  }
  expect_error(augment(fit, data = aq[1:10, ]), "must have the 116 rows of the fit, not 10")
})

test_that("model.frame() and model.matrix() are lme4's", {
  skip_if_not_installed("lme4")
  d <- ChickWeight
  d$Time2 <- 2 * d$Time
  cases <- list(list(weight ~ Time * Diet + (1 | Chick), d, NULL),
                list(Ozone ~ Temp + factor(Month > 6) + (1 | Month), airquality, NULL),
                list(weight ~ Time + Time2 + Diet + (1 | Chick), d, list(Diet = "contr.sum")))
  for (case in cases) {
    info <- deparse(case[[1]])
    fit <- suppressMessages(lmm_profile(case[[1]], data = case[[2]], contrasts = case[[3]]))
    mer <- suppressMessages(lme4::lmer(case[[1]], data = case[[2]], contrasts = case[[3]],
                                       REML = FALSE))
    expect_equal(model.frame(fit), model.frame(mer), ignore_attr = TRUE, info = info)
    expect_identical(names(model.frame(fit)), names(model.frame(mer)), info = info)
    mm <- model.matrix(mer)
    attr(mm, "msgScaleX") <- attr(mm, "msgRankdrop") <- NULL
    expect_identical(model.matrix(fit), mm, info = info)
  }
  m <- lmm_profile(cbind(1, ChickWeight$Time), ChickWeight$weight, ChickWeight$Chick)
  expect_identical(unname(model.matrix(m)), cbind(1, ChickWeight$Time))
  expect_error(model.frame(m), "made from matrices")
})

test_that("confint() gives lme4's Wald intervals of the fixed effects", {
  skip_if_not_installed("lme4")
  for (reml in c(FALSE, TRUE)) {
    ref <- at_lme4_theta(Reaction ~ Days + (1 | Subject), lme4::sleepstudy, reml)
    wald <- confint(ref$mer, method = "Wald", level = 0.9)
    expect_equal(confint(ref$fit, level = 0.9), wald[c("(Intercept)", "Days"), ],
                 tolerance = 1e-8)
  }
  expect_output(print(summary(lmm_profile(Reaction ~ Days + (1 | Subject),
                                          data = lme4::sleepstudy))),
                "1802.1   1814.9   -897.0   1794.1      176")
})
