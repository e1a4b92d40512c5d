"""The application's records, defined by the compiled modules api.accounts
(which defines the work records of api.fleet first) and api.apppasswords."""
from .accounts import (  # noqa: F401
    CorveDevice,
    CorveDeviceAdmin,
    CorvelPeer,
    CorvelPeerAdmin,
    CorvelTag,
    CorvelTagAdmin,
    CorvelToken,
    CorvelTokenAdmin,
    Lockout,
    SignInEvent,
    UserProfile,
)
from .apppasswords import AppPassword  # noqa: F401
