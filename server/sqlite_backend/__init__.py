"""Django's SQLite backend, set up for several server processes writing at once."""
