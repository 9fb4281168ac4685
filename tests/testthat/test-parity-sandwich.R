# Robust, clustered and HAC covariances of sandwich on least-squares fits
# against the same calls on lm().

sandwich_cases <- function() {
  d <- mtcars
  d$w <- d$cyl / 4
  d$mpg[5] <- NA
  list(
    plain = list(f = mpg ~ wt + hp, args = list()),
    factor = list(f = mpg ~ wt + factor(gear), args = list()),
    weighted = list(f = mpg ~ wt + hp, args = list(weights = quote(w))),
    aliased = list(f = mpg ~ wt + I(2 * wt) + hp, args = list()),
    exclude = list(f = mpg ~ wt + hp, args = list(na.action = na.exclude)),
    no_intercept = list(f = mpg ~ wt + hp - 1, args = list())
  ) -> cases
  lapply(cases, function(k) {
    fit_with <- function(fun) do.call(fun, c(list(k$f, data = d), k$args))
    list(ours = fit_with(ols_fit), lm = fit_with(stats::lm), data = d)
  })
}

# Before sandwich made vcovCL() generic, it warned about clustered HC2/HC3
# for every class but "lm".
quiet_cl <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("only applicable to", conditionMessage(w))) invokeRestart("muffleWarning")
  })
}

test_that("every estimator of sandwich agrees with its value on lm", {
  skip_if_not_installed("sandwich")
  estimators <- list(
    HC0 = function(m) sandwich::vcovHC(m, type = "HC0"),
    HC1 = function(m) sandwich::vcovHC(m, type = "HC1"),
    HC2 = function(m) sandwich::vcovHC(m, type = "HC2"),
    HC3 = function(m) sandwich::vcovHC(m),
    HC4 = function(m) sandwich::vcovHC(m, type = "HC4"),
    HC4m = function(m) sandwich::vcovHC(m, type = "HC4m"),
    HC5 = function(m) sandwich::vcovHC(m, type = "HC5"),
    const = function(m) sandwich::vcovHC(m, type = "const"),
    sandwich = function(m) sandwich::sandwich(m),
    CL_HC0 = function(m) sandwich::vcovCL(m, cluster = ~ cyl, type = "HC0"),
    CL_HC1 = function(m) sandwich::vcovCL(m, cluster = ~ cyl, type = "HC1"),
    CL_HC2 = function(m) quiet_cl(sandwich::vcovCL(m, cluster = ~ cyl, type = "HC2")),
    CL_HC3 = function(m) quiet_cl(sandwich::vcovCL(m, cluster = ~ cyl, type = "HC3")),
    CL_two = function(m) sandwich::vcovCL(m, cluster = ~ cyl + gear, type = "HC1"),
    PL = function(m) sandwich::vcovPL(m, cluster = ~ cyl),
    HAC = function(m) sandwich::vcovHAC(m),
    NeweyWest = function(m) sandwich::NeweyWest(m),
    kernHAC = function(m) sandwich::kernHAC(m),
    OPG = function(m) sandwich::vcovOPG(m),
    estfun = function(m) sandwich::estfun(m),
    bread = function(m) sandwich::bread(m)
  )
  for (case in names(cases <- sandwich_cases())) {
    k <- cases[[case]]
    for (est in names(estimators)) {
      expect_equal(estimators[[est]](k$ours), estimators[[est]](k$lm), tolerance = 1e-8,
                   info = paste(case, est))
    }
  }
})

test_that("lmtest's coeftest with a robust covariance agrees with lm's", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
  fit <- ols_fit(mpg ~ wt + hp, data = mtcars)
  ref <- lm(mpg ~ wt + hp, data = mtcars)
  expect_equal(unclass(lmtest::coeftest(fit, vcov = sandwich::vcovHC)),
               unclass(lmtest::coeftest(ref, vcov = sandwich::vcovHC)), tolerance = 1e-8)
  expect_equal(unclass(lmtest::coeftest(fit, vcov = sandwich::vcovCL, cluster = ~ cyl,
                                       type = "HC1")),
               unclass(lmtest::coeftest(ref, vcov = sandwich::vcovCL, cluster = ~ cyl)),
               tolerance = 1e-8)
})

test_that("vcovCL() takes lm's default type where sandwich lets a class choose it", {
  skip_if_not_installed("sandwich")
  skip_if_not("UseMethod" %in% all.names(body(sandwich::vcovCL)))
  fit <- ols_fit(mpg ~ wt + hp, data = mtcars)
  ref <- lm(mpg ~ wt + hp, data = mtcars)
  expect_equal(sandwich::vcovCL(fit, cluster = ~ cyl), sandwich::vcovCL(ref, cluster = ~ cyl),
               tolerance = 1e-8)
  expect_no_warning(sandwich::vcovCL(fit, cluster = ~ cyl, type = "HC3"))
})

test_that("the methods are found when sandwich is loaded after velquor", {
  skip_if_not_installed("sandwich")
  skip_on_cran()
  lib <- paste(.libPaths(), collapse = .Platform$path.sep)
  script <- c("library(velquor)", "stopifnot(!'sandwich' %in% loadedNamespaces())",
              "library(sandwich)",
              "v <- vcovHC(ols_fit(mpg ~ wt, data = mtcars))",
              "stopifnot(isTRUE(all.equal(v, vcovHC(lm(mpg ~ wt, data = mtcars)))))",
              "cat('ok')")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(paste(script, collapse = "; "))),
                 stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", lib))
  expect_true("ok" %in% out)
})
