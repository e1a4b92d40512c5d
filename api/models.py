"""The application's records, defined by the compiled modules api.accounts
(which defines the work records of api.fleet first), api.apppasswords and
api.restapi (the API's keys) and api.alerts (events, rules, channels and the
outbox of alerts). Importing api.alerts also connects its receivers of the
signals of api.events, so that every process that loads the records hears
the events the other modules send."""
from .accounts import (  # noqa: F401
    CodeFailures,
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
from .restapi import CorvelApiKey  # noqa: F401
from .alerts import AlertChannel, AlertDelivery, AlertDeviceState, AlertEvent, AlertRule  # noqa: F401
