# The grid search shared by the smooth and the mixed model.

test_that("the refinement finds the winner when exp() differs by a bit", {
  skip_if_not_installed("MASS")
  d <- pspline_design(MASS::mcycle$times, nseg = 20)
  y <- MASS::mcycle$accel
  grid <- seq(-5, 10, by = 0.25)
  costs <- velquor:::pls_costs(nrow(d$x), ncol(d$x))
  best <- velquor:::pls_search(d$x, y, d$s, grid, costs)
  attr(best, "calls") <- NULL
  exact <- velquor:::refine_optimum(d$x, y, d$s, grid, best, costs)
  # The library's exp() and R's may disagree in the last bit.
  nudged <- best
  nudged$lambda <- best$lambda * (1 + 2 * .Machine$double.eps)
  off <- velquor:::refine_optimum(d$x, y, d$s, grid, nudged, costs)
  expect_gt(off$calls, 0L)
  expect_identical(off$bracket, exact$bracket)
  expect_identical(off$fit, exact$fit)
})

test_that("the bracket is the best point's evaluated neighbours", {
  cases <- list(
    list(v = 0.5, points = c(1, 0, 0.5, 0.25), want = c(0.25, 1)),
    list(v = 0, points = c(0, 1, 2), want = c(0, 1)),
    list(v = 2, points = c(2, 1, 0, 1), want = c(1, 2)),
    list(v = 1 + 1e-15, points = c(0, 1, 2), want = c(0, 2))
  )
  for (case in cases) {
    expect_identical(velquor:::bracket_around(case$v, case$points), case$want)
  }
})
