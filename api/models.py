"""The application's records, defined by the compiled module api.accounts
(which defines the work records of api.fleet first)."""
from .accounts import (  # noqa: F401
    CorveDevice,
    CorveDeviceAdmin,
    CorvelPeer,
    CorvelPeerAdmin,
    CorvelTag,
    CorvelTagAdmin,
    CorvelToken,
    CorvelTokenAdmin,
    SignInEvent,
    UserProfile,
)
