"""pytest fixtures for bench scripts without hardware (loaded as a pytest
plugin when the package is installed):

- ``talvo_emulator``: a running emulator; knobs come from the marker
  ``@pytest.mark.talvo_emulator(rate=1200, refuse=6, target=128)``;
- ``talvo_session``: a Session logged in to it.
"""

import pytest

from . import emulator as _emulator
from ._session import Session


def pytest_configure(config):
    config.addinivalue_line("markers", "talvo_emulator(**knobs): the knobs of the talvo_emulator fixture")


@pytest.fixture
def talvo_emulator(request):
    marker = request.node.get_closest_marker("talvo_emulator")
    with _emulator.start(**(marker.kwargs if marker else {})) as emu:
        yield emu


@pytest.fixture
def talvo_session(talvo_emulator):
    with Session(port=talvo_emulator.port) as box:
        yield box
