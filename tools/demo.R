# velquor's main job, shown on data sets that ship with R: each fit next to
# the R function an R user would otherwise call. Run with
#   bash tools/demo.sh
suppressPackageStartupMessages(library(velquor))
has <- function(pkg) requireNamespace(pkg, quietly = TRUE)
section <- function(title) cat("\n", strrep("=", 72), "\n", title, "\n", strrep("=", 72), "\n", sep = "")
side_by_side <- function(...) print(rbind(...), digits = 8)

section("1. One least-squares fit: ols_fit() next to lm() on mtcars")
fit <- ols_fit(mpg ~ wt + hp, data = mtcars)
print(fit)
model <- lm(mpg ~ wt + hp, data = mtcars)
s <- summary(model)
cat("\nThe same statistics from lm():\n")
side_by_side(
  velquor = c(rss = fit$rss, r_squared = fit$r_squared, p_value = fit$p_value, aic = fit$aic),
  lm = c(sum(residuals(model)^2), s$r.squared,
         pf(s$fstatistic[1], s$fstatistic[2], s$fstatistic[3], lower.tail = FALSE),
         AIC(model) - 2))
cat("(velquor's AIC counts the coefficients but not the error variance: AIC(lm) - 2)\n")

section("2. Many fits: one growth line per chick in ChickWeight")
fits <- ols_fit_batch(weight ~ Time, data = ChickWeight, group = Chick)
print(fits, n_rows = 6)
per_chick <- as.data.frame(fits)
by_lm <- vapply(split(ChickWeight, ChickWeight$Chick), function(d) {
  if (nrow(d) < 4) return(NA_real_)
  summary(lm(weight ~ Time, data = d))$r.squared
}, 0)
cat("\nLargest difference from lm() per chick, R-squared:",
    format(max(abs(per_chick$r_squared - by_lm), na.rm = TRUE), digits = 3), "\n")
t_velquor <- system.time(for (i in 1:20) ols_fit_batch(weight ~ Time, data = ChickWeight,
                                                       group = Chick))[["elapsed"]] / 20
t_lm <- system.time(for (i in 1:20) lapply(split(ChickWeight, ChickWeight$Chick),
                                           function(d) summary(lm(weight ~ Time, data = d))))[["elapsed"]] / 20
cat(sprintf("Time for all 50 fits: velquor %.2f ms, lm() per chick %.2f ms\n",
            1000 * t_velquor, 1000 * t_lm))

section("3. A smooth: P-spline on MASS::mcycle, lambda chosen by GCV")
if (has("MASS")) {
  mcycle <- MASS::mcycle
  smooth <- pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle)
  print(smooth)
  grid_only <- pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle, refine = FALSE)
  cat(sprintf("\nGCV at the best grid point %.5f, at the refined optimum %.5f (%d native calls)\n",
              grid_only$gcv, smooth$gcv, smooth$calls))
  new <- data.frame(times = c(10, 20, 30, 40, 60))
  p <- predict(smooth, new, se.fit = TRUE)
  cat("\npredict() at new times (60 ms lies beyond the data: linear continuation):\n")
  print(data.frame(new, fit = round(p$fit, 2), se = round(p$se.fit, 2)))
  if (has("mgcv")) {
    # mgcv on the same basis (our knots) at our lambda: the same model.
    knots <- list(times = attr(pspline_basis(mcycle$times, nseg = 20), "knots"))
    f <- accel ~ s(times, bs = "ps", k = 23, m = c(2, 2))
    setup <- mgcv::gam(f, data = mcycle, knots = knots, fit = FALSE)
    gam <- mgcv::gam(f, data = mcycle, knots = knots, sp = smooth$lambda * setup$smooth[[1]]$S.scale)
    q <- predict(gam, new, se.fit = TRUE)
    cat("mgcv::gam on the same basis at the same lambda:\n")
    print(data.frame(new, fit = round(as.vector(q$fit), 2), se = round(as.vector(q$se.fit), 2)))
    side_by_side(velquor = c(edf = smooth$edf, logLik = as.numeric(logLik(smooth)), AIC = AIC(smooth)),
                 mgcv = c(sum(gam$edf), as.numeric(logLik(gam)), AIC(gam)))
    free <- mgcv::gam(accel ~ s(times, bs = "ps", k = 23), data = mcycle, method = "GCV.Cp")
    cat(sprintf("mgcv::gam(s(times, bs = \"ps\", k = 23), GCV.Cp), its own knots: GCV = %.5f\n",
                free$gcv.ubre))
  }
  cat("\n")
  print(tidy(smooth))
  print(glance(smooth))
  # The session's tempdir() goes when R exits; the system's temporary directory stays.
  image <- file.path(Sys.getenv("VELQUOR_DEMO_DIR", dirname(tempdir())), "velquor-mcycle-smooth.png")
  grDevices::png(image, width = 700, height = 450)
  plot(smooth, shade = TRUE, main = "accel ~ pspline_basis(times, nseg = 20): partial effect, +-2 se")
  invisible(grDevices::dev.off())
  cat("\nThe smooth's plot (centred, +-2 standard errors, rug of the data):", image, "\n")
} else {
  cat("MASS is not installed; skipped.\n")
}

section("4. A random intercept per chick: lmm_profile() next to lme4::lmer()")
mixed <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)
print(mixed)
print(summary(mixed))
if (has("lme4")) {
  ref <- lme4::lmer(weight ~ Time + (1 | Chick), data = ChickWeight, REML = FALSE)
  vc <- as.data.frame(lme4::VarCorr(ref))
  sigma_b2 <- vc$vcov[vc$grp == "Chick"]
  sigma_e2 <- vc$vcov[vc$grp == "Residual"]
  cat("\nThe same model from lme4 (ML):\n")
  side_by_side(
    velquor = c(theta = mixed$theta, sigma_e2 = mixed$sigma_e2, sigma_b2 = mixed$sigma_b2,
                fixef(mixed), loglik = mixed$loglik),
    lme4 = c(sigma_b2 / sigma_e2, sigma_e2, sigma_b2, lme4::fixef(ref),
             as.numeric(logLik(ref))))
  cat("\nThe random intercepts (conditional modes) of the first chicks, with their\n",
      "conditional standard deviations:\n", sep = "")
  ours <- as.data.frame(ranef(mixed))
  theirs <- as.data.frame(lme4::ranef(ref, condVar = TRUE))
  print(head(data.frame(Chick = ours$grp, velquor = ours$condval, lme4 = theirs$condval,
                        velquor_sd = ours$condsd, lme4_sd = theirs$condsd), 8), digits = 6)
  cat(sprintf("largest difference over the %d chicks: %.2g\n", nrow(ours),
              max(abs(ours$condval - theirs$condval))))
  cat("\nREML, lmer's default:\n")
  reml <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight, REML = TRUE)
  ref_reml <- lme4::lmer(weight ~ Time + (1 | Chick), data = ChickWeight)
  side_by_side(velquor = c(REMLcrit = deviance(reml), fixef(reml)),
               lme4 = c(lme4::REMLcrit(ref_reml), lme4::fixef(ref_reml)))
  cat("\nDoes the diet matter? Likelihood-ratio test of nested fits:\n")
  by_diet <- lmm_profile(weight ~ Time * Diet + (1 | Chick), data = ChickWeight)
  print(anova(mixed, by_diet))
} else {
  cat("lme4 is not installed; the comparison is skipped.\n")
}
