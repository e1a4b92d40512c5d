"""Moving the data of the SQLite database into PostgreSQL (manage.py move_to_postgres)."""
# Made by ./corvel stubs from the built module; do not edit.

def move_to_postgres(url: str, out: object) -> None:
    """Copies every table of the configured SQLite database into the PostgreSQL database of `url` (migrated first when needed, refused when not empty), compares them and resets the sequences; writes its progress to `out`."""
