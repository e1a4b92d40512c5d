"""What the test suite and the benchmarks share to run the server for real:
its processes on the loopback and its commands (servers: gunicorn, nginx,
pgbouncer, manage.py), HTTP as the client and a browser speak it (web), many
clients at once (load) and what they play (scenarios), and the fleet's
records on the server's clock (factories). Nothing here imports tests/ or
bench/, and the Debian package leaves it out."""
