test_that("no routine writes into its arguments, whatever the outcome", {
  for (cs in check_cases()) {
    # A serialized round trip shares no memory with the original, so a write
    # through the routine shows up as a difference, to the last bit.
    before <- unserialize(serialize(cs$args, NULL))
    outcome(cs$routine, cs$args)
    expect_true(identical(cs$args, before, num.eq = FALSE, single.NA = FALSE),
                label = sprintf("%s: %s leaves its arguments unchanged", cs$routine, cs$label))
  }
})
