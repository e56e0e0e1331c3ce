"""The package's exceptions."""

from __future__ import annotations


class SmartcardError(Exception):
    """Base of the errors this package raises."""


class LibraryNotFound(SmartcardError):
    """The KX_Smartcard library could not be loaded. The message names where it was looked for:
    the path in KX_SMARTCARD_LIBRARY, and the platform's normal search."""


class NoResourceManager(SmartcardError):
    """The PC/SC resource manager is not installed (the library logged "SCardEstablishContext
    failed." and could not load it): no reader and no card will ever be reported."""


class WrongThreadError(SmartcardError):
    """A Smartcard object was used from a thread other than the one that made it."""
