"""Django's PostgreSQL backend, with the one method the project's code asks
of every database wrapper beside Django's own (the SQLite wrapper,
server.sqlite_backend, has the same):

- `hold_transaction_lock(key)`: transactions that take the same key run one
  after another from there to their end (a transaction-scoped advisory
  lock), as registrations that find no account yet must.
"""
from django.db.backends.postgresql import base


class DatabaseWrapper(base.DatabaseWrapper):

    def hold_transaction_lock(self, key):
        """Holds the advisory lock `key` (a 64-bit number) until the
        transaction ends, waiting while another transaction holds it."""
        with self.cursor() as cursor:
            cursor.execute("SELECT pg_advisory_xact_lock(%s)", (key,))
