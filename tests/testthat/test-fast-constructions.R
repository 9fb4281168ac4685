# The fast constructions give the values of the plain ones, bit for bit.

test_that("the B-spline basis is the one splineDesign() gives, bit for bit", {
  # The construction of splineDesign() directly: the basis at the values
  # inside the boundary, zero elsewhere (the extrapolated rows aside).
  reference <- function(x, b) {
    knots <- attr(b, "knots")
    inner <- if (attr(b, "intercept")) knots else knots[-1L]
    bd <- attr(b, "boundary")
    inside <- x >= bd[1L] & x <= bd[2L]
    out <- matrix(0, length(x), ncol(b))
    out[inside, ] <- splines::splineDesign(inner, x[inside], ord = attr(b, "degree") + 1L,
                                           outer.ok = TRUE)
    out[inside, ]
  }
  set.seed(11)
  cases <- list(
    uniform = list(x = runif(500), nseg = 20, degree = 3, intercept = FALSE),
    on_knots = list(x = (0:40) / 8, nseg = 10, degree = 3, intercept = TRUE),
    quadratic = list(x = rnorm(300), nseg = 7, degree = 2, intercept = FALSE),
    linear = list(x = c(rexp(200), 0), nseg = 5, degree = 1, intercept = TRUE),
    quartic = list(x = runif(200, -3, 9), nseg = 12, degree = 4, intercept = FALSE),
    narrowed = list(x = runif(300), nseg = 9, degree = 3, intercept = FALSE,
                    boundary = c(0.2, 0.7)))
  for (name in names(cases)) {
    k <- cases[[name]]
    b <- pspline_basis(k$x, nseg = k$nseg, degree = k$degree, intercept = k$intercept,
                       boundary = k$boundary)
    bd <- attr(b, "boundary")
    inside <- k$x >= bd[1L] & k$x <= bd[2L]
    got <- unclass(b)[inside, , drop = FALSE]
    dimnames(got) <- NULL
    expect_identical(got, reference(k$x, b), info = name)
  }
})

test_that("group codes by counting are those of factor()", {
  set.seed(12)
  cases <- list(sample.int(50, 400, TRUE), sample(c(-7L, 3L, 99999L, 100001L), 60, TRUE),
                as.double(sample(99990:100010, 80, TRUE)), c(2, -0, 0, 7), 5L,
                c(.Machine$integer.max, -.Machine$integer.max))
  for (g in cases) {
    f <- velquor:::group_factor(g)
    expect_identical(levels(f), levels(factor(g)))
    expect_identical(as.integer(f), as.integer(factor(g)))
  }
})
