"""Django's PostgreSQL backend, with the methods the project's code asks
of every database wrapper beside Django's own (the SQLite wrapper,
server.sqlite_backend, has the same):

- `hold_transaction_lock(key)`: transactions that take the same key run one
  after another from there to their end (a transaction-scoped advisory
  lock), as registrations that find no account yet must.
- `commit_without_waiting_for_disk()`: the current transaction's commit
  returns before its WAL record is flushed (`synchronous_commit = off` for
  that transaction alone); a crash may lose it, never make it half-done.
"""
from django.db.backends.postgresql import base


class DatabaseWrapper(base.DatabaseWrapper):

    def hold_transaction_lock(self, key):
        """Holds the advisory lock `key` (a 64-bit number) until the
        transaction ends, waiting while another transaction holds it."""
        with self.cursor() as cursor:
            cursor.execute("SELECT pg_advisory_xact_lock(%s)", (key,))

    def commit_without_waiting_for_disk(self):
        """Lets the current transaction's commit return before it reaches
        the disk: for writes that the next request makes again anyway."""
        with self.cursor() as cursor:
            cursor.execute("SET LOCAL synchronous_commit = off")
