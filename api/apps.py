from django.apps import AppConfig


class ApiConfig(AppConfig):
    name = "api"
    verbose_name = "Corvel"
    default_auto_field = "django.db.models.AutoField"
