"""The application's records, defined by the compiled modules api.accounts
(which defines the work records of api.fleet first), api.apppasswords and
api.restapi (the API's keys)."""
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
from .apppasswords import AppPassword  # noqa: F401
from .restapi import CorvelApiKey  # noqa: F401
