# Run by a test that stands in for one whose tool is missing: it fails with the reason.
message(FATAL_ERROR "${MESSAGE}")
