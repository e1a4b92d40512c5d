"""What the test suite and the benchmarks share to run the server for real:
its processes on the loopback (servers: gunicorn, nginx, pgbouncer, the
management commands), HTTP as clients speak it (web), many clients at once
(load) and what they play (scenarios), and the fleet's records as both set
them up (factories). Neither the tests nor the package use anything of
bench/ or tests/ from here, and the Debian package leaves it out."""
