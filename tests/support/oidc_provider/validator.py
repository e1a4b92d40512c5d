"""The claims the provider gives about a person."""
from oauth2_provider.oauth2_validators import OAuth2Validator

# Membership in this group marks a person whose e-mail the provider has not
# verified; it is not itself given as a group.
UNVERIFIED_EMAIL = "unverified e-mail"


class ClaimsValidator(OAuth2Validator):
    def get_additional_claims(self, request):
        user = request.user
        groups = [group.name for group in user.groups.order_by("name")]
        return {
            # The provider's sign-in name, unless first_name holds another
            # name the person goes by.
            "preferred_username": user.first_name or user.username,
            "email": user.email,
            "email_verified": UNVERIFIED_EMAIL not in groups,
            "groups": [group for group in groups if group != UNVERIFIED_EMAIL],
        }
