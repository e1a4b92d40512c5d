"""Django's PostgreSQL backend with the project's transaction lock."""
