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
  cat(sprintf("lambda = %.4g   edf = %.3f   GCV = %.5g   RSS = %.5g   (%d grid values)\n",
              smooth$lambda, smooth$edf, smooth$gcv, smooth$rss, length(smooth$log_lambda)))
  x <- model.matrix(~ pspline_basis(times, nseg = 20), data = mcycle)
  fitted <- drop(x %*% coef(smooth))
  cat("Fitted acceleration at 10, 20, 30, 40 ms:",
      format(round(approx(mcycle$times, fitted, c(10, 20, 30, 40), ties = mean)$y, 1)), "\n")
  if (has("mgcv")) {
    gam <- mgcv::gam(accel ~ s(times, bs = "ps", k = 23), data = mcycle, method = "GCV.Cp")
    cat(sprintf("mgcv::gam(s(times, bs = \"ps\", k = 23), GCV):  edf = %.3f   GCV = %.5g\n",
                sum(gam$edf), gam$gcv.ubre))
    cat("(mgcv optimizes lambda continuously, and its basis carries a centring constraint)\n")
  }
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
