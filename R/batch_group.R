# From a formula method's arguments to one design per group: where the
# group comes from (a bare name, a column name given as a string, or the
# `y ~ x | g` form of nlme::lmList), what `.` stands for, the group codes,
# and the per-group designs and responses that the native routine takes.
