"""The Django application whose modules are compiled from the C++ sources here."""
