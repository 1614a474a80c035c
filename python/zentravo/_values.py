"""The values the controller's reads return."""

import typing


class Status(typing.NamedTuple):
    """Position, speed and current, read together in one transaction."""

    position: int
    """Position, signed 32 bits."""
    speed: int
    """Signed percent; + toward larger positions."""
    current: int
    """Signed."""


# Pickles and reprs name it as users import it: zentravo.Status.
Status.__module__ = "zentravo"
