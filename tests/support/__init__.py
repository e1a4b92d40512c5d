"""Test-only helpers: the servers the tests start beside ours (slapd, the
OpenID provider, the receivers of alerts), and what several test files do
the same way (pages, forms in the browser, the client's requests, the second
factor, app passwords). What the benchmarks share with the tests is in the
top-level harness package instead."""
