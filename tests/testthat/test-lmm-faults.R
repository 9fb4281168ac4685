# Refits from the data of the fit, missing groups in predictions, bases
# that extrapolate, non-finite matrix input, and stored counts that do not
# match the stored data.

test_that("anova() refits REML fits by ML on the data they were made from", {
  d <- ChickWeight
  m1 <- lmm_profile(weight ~ Time + (1 | Chick), data = d, REML = TRUE)
  m2 <- lmm_profile(weight ~ Time + Diet + (1 | Chick), data = d, REML = TRUE)
  before <- suppressMessages(anova(m1, m2))
  # The ML fits made directly give the same table, bit for bit.
  ml <- anova(lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight),
              lmm_profile(weight ~ Time + Diet + (1 | Chick), data = ChickWeight))
  expect_identical(unclass(before)[names(before)], unclass(ml)[names(ml)])
  expect_message(anova(m1, m2), "refitting model(s) with ML", fixed = TRUE)
  # Data changed after the fits (p was 0.54 when the call was re-run), and a
  # fit made inside a function with another `d` where anova() is called.
  set.seed(3)
  d$weight <- sample(d$weight)
  expect_identical(suppressMessages(anova(m1, m2)), before)
  local_fits <- function() {
    d <- data.frame(y = sin(1:60) + rep(1:6, 10) / 3, x = cos(1:60), g = rep(1:6, 10))
    list(reml = lmm_profile(y ~ x + (1 | g), data = d, REML = TRUE),
         reml0 = lmm_profile(y ~ 1 + (1 | g), data = d, REML = TRUE),
         ml = lmm_profile(y ~ x + (1 | g), data = d))
  }
  fits <- local_fits()
  refit <- suppressMessages(anova(fits$reml, fits$reml0))
  expect_identical(refit["fits$reml", "logLik"], fits$ml$loglik)
  # A matrix fit refits from the matrices it holds.
  x <- cbind(1, ChickWeight$Time)
  mx <- lmm_profile(x, ChickWeight$weight, group = ChickWeight$Chick, REML = TRUE)
  mx0 <- lmm_profile(x[, 1, drop = FALSE], ChickWeight$weight, group = ChickWeight$Chick,
                     REML = TRUE)
  x[, 2] <- 0
  expect_identical(suppressMessages(anova(mx, mx0))["mx", "logLik"],
                   lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)$loglik)
})

test_that("add1() refuses to compare against data changed since the fit", {
  dd <- mtcars
  fit <- ols_fit(mpg ~ wt, data = dd)
  table <- add1(fit, ~ . + hp + qsec)
  expect_equal(table$RSS, add1(lm(mpg ~ wt, data = mtcars), ~ . + hp + qsec)$RSS,
               tolerance = 1e-10)
  dd$mpg <- rev(dd$mpg)
  expect_error(add1(fit, ~ . + hp), "the data of the fit have changed")
  dd$mpg <- mtcars$mpg
  dd$wt[3] <- 9
  expect_error(add1(fit, ~ . + hp), "the data of the fit have changed")
  dd <- mtcars
  expect_identical(add1(fit, ~ . + hp + qsec), table)
  # drop1() refits from the design the fit holds.
  dd$wt <- 0
  expect_equal(drop1(fit)$RSS, drop1(lm(mpg ~ wt, data = mtcars))$RSS, tolerance = 1e-10)
})

test_that("predict() gives NA for a missing group and lets na.action act on it", {
  skip_if_not_installed("lme4")
  sleep <- lme4::sleepstudy
  fit <- lmm_profile(Reaction ~ Days + (1 | Subject), data = sleep, REML = TRUE)
  nd <- data.frame(Days = c(1, 2, 3), Subject = factor(c("308", NA, "new")))
  known <- predict(fit, nd[1, ])
  for (p in list(predict(fit, nd), predict(fit, nd[1:2, ], allow.new.levels = FALSE))) {
    expect_identical(p[[2]], NA_real_)
    expect_identical(p[[1]], known[[1]])
  }
  expect_error(predict(fit, nd, na.action = na.fail), "missing values")
  omitted <- predict(fit, nd, na.action = na.omit)
  expect_identical(names(omitted), c("1", "3"))
  expect_identical(omitted[["1"]], known[[1]])
  # The population-level value for a new level, as before, and without the
  # random effects the group is not looked at.
  expect_identical(predict(fit, nd)[[3]], predict(fit, nd, re.form = NA)[[3]])
  expect_false(anyNA(predict(fit, nd, re.form = NA)))
  # lme4 agrees on the rows it predicts.
  mer <- lme4::lmer(Reaction ~ Days + (1 | Subject), data = sleep)
  expect_equal(known[[1]], predict(mer, nd[1, ])[[1]], tolerance = 1e-6)
  # The matrix method alike.
  mx <- lmm_profile(cbind(1, sleep$Days), sleep$Reaction, group = sleep$Subject)
  g <- c("308", NA, "999")
  p <- predict(mx, cbind(1, 1:3), group = g)
  expect_identical(is.na(p), c(FALSE, TRUE, FALSE))
  expect_error(predict(mx, cbind(1, 1:3), group = g, na.action = na.fail), "missing values")
  expect_identical(predict(mx, cbind(1, 1:3), group = g, na.action = na.omit), p[-2])
})

test_that("P-spline bases extrapolate linearly whatever the rounding of the knots", {
  # Boundaries for which the last knot computed falls just below the upper
  # boundary (about one in six of random ranges).
  set.seed(11)
  bounds <- c(list(c(-0.6264538107423324, 0.1836433242220822)),
              replicate(40, sort(rnorm(2)), simplify = FALSE))
  for (b in bounds) {
    h <- diff(b) / 10
    x <- c(b[1] - 2 * h, b[1] - h, b[1], mean(b), b[2], b[2] + h, b[2] + 2 * h)
    basis <- unclass(pspline_basis(x, nseg = 10, boundary = b, intercept = TRUE))
    info <- format(b, digits = 17)
    # B-splines sum to one, and so does their linear continuation; beyond
    # each end the continuation is a straight line through the end value.
    expect_equal(rowSums(basis), rep(1, length(x)), tolerance = 1e-12, info = info)
    expect_equal(basis[7, ] - basis[6, ], basis[6, ] - basis[5, ], tolerance = 1e-9, info = info)
    expect_equal(basis[3, ] - basis[2, ], basis[2, ] - basis[1, ], tolerance = 1e-9, info = info)
  }
  expect_silent(pspline_basis(c(0, 1), nseg = 10,
                              boundary = c(-0.6264538107423324, 0.1836433242220822)))
  # A fit whose knots are placed on a subset predicts beyond them.
  set.seed(4)
  d <- data.frame(x = exp(runif(80, 0, 3)), y = rnorm(80))
  for (cut in c(5, 7, 10, 15)) {
    fit <- suppressWarnings(pls_gcv(y ~ pspline_basis(log(x), nseg = 10), data = d,
                                    subset = x < cut))
    p <- predict(fit, data.frame(x = c(1, 2, 30, 40)))
    expect_false(anyNA(p), info = cut)
  }
})

test_that("lmm_profile()'s matrix method refuses non-finite values", {
  x <- cbind(1, ChickWeight$Time)
  y <- ChickWeight$weight
  g <- ChickWeight$Chick
  cases <- list(list(x, replace(y, 5, Inf), "`y` has non-finite values"),
                list(replace(x, 7, -Inf), y, "`x` has non-finite values"),
                list(replace(x, 600, NaN), replace(y, 3, -Inf), "`y` has non-finite values"))
  for (case in cases) {
    expect_error(lmm_profile(case[[1]], case[[2]], group = g), case[[3]], fixed = TRUE)
  }
  # Missing values are left out, as before.
  expect_true(lmm_profile(replace(x, 7, NA), y, group = g)$ok)
})

test_that("stored counts that do not match the stored data are refused", {
  fit <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)
  ols <- ols_fit(mpg ~ wt + hp, data = mtcars)
  bad <- list(
    list(fit, "n_groups", 2^31 - 1), list(fit, "n_groups", 3L), list(fit, "nobs", 1e9),
    list(fit, "codes", fit$codes + 1L), list(ols, "p", 2^31 - 1), list(ols, "n", 1e9))
  methods <- list(vcov, fitted, residuals, function(f) predict(f, re.form = NA))
  for (case in bad) {
    crafted <- case[[1]]
    crafted[[case[[2]]]] <- case[[3]]
    for (method in methods) {
      if (inherits(crafted, "velquor_ols") && identical(method, methods[[4]])) next
      expect_error(method(crafted), "the fit is inconsistent", info = case[[2]])
    }
  }
  if (TRUE) {
    crafted <- fit
    crafted$n_groups <- 2^31 - 1
    expect_error(ranef(crafted), "the fit is inconsistent")
    expect_error(summary(crafted), "the fit is inconsistent")
    crafted <- ols
    crafted$p <- 2^31 - 1
    expect_error(influence(crafted), "the fit is inconsistent")
    expect_error(predict(crafted, mtcars[1:2, ], se.fit = TRUE), "the fit is inconsistent")
  }
  # The fits as made pass.
  expect_identical(dim(vcov(fit)), c(2L, 2L))
  expect_identical(dim(vcov(ols)), c(3L, 3L))
})

test_that("drop1() refits from the data the fit holds, not the call's variables now", {
  d <- ChickWeight
  m <- lmm_profile(weight ~ Time + Diet + (1 | Chick), data = d, REML = TRUE)
  before <- drop1(m, test = "Chisq")
  d$weight <- sample(d$weight)
  expect_identical(drop1(m, test = "Chisq"), before)
})
