"""A small OpenID provider for the single sign-on tests: Django with
django-oauth-toolkit, OpenID Connect on, PKCE required, people with e-mail
and groups claims. tests/support/sso.py starts it as a process of its own."""
