"""pytest fixtures for bench scripts, on the emulator or on a real box
(loaded as a pytest plugin when the package is installed):

- ``talvo_emulator``: a running emulator; knobs come from the marker
  ``@pytest.mark.talvo_emulator(rate=1200, refuse=6, target=128)``, and its
  instrument from the fixture ``talvo_instrument`` (None here, the box's
  echo: override it with a fixture that gives a
  ``talvo.instrument.Instrument``, a built-in model's name or a model
  program's command line); an exception in a model of this process fails
  the test;
- ``talvo_session``: a Session logged in to the emulator, or to the real box
  that ``--talvo-device DEVICE`` (a serial device, e.g. /dev/ttyUSB0) or
  ``--talvo-port COMn`` (a port of the settings file) names.  With a real
  box, the tests that need the emulator (its fixture or its knobs) are
  skipped, with the reason.
"""

from typing import Iterator, List, Optional, Union

import pytest

from . import emulator as _emulator
from ._session import Session
from .instrument import Instrument


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("talvo", "TALVO box")
    if any(o.names() == ["--talvo-device"] for o in group.options):
        return  # the plugin is loaded twice: installed, and by a conftest.py that imports its hooks
    group.addoption("--talvo-device", metavar="DEVICE", default=None,
                    help="run talvo_session tests against the real box on this serial device (as COM1 of a "
                         "private settings file) instead of the emulator")
    group.addoption("--talvo-port", metavar="COMn", default=None,
                    help="run talvo_session tests against the real box on this port of the settings file")
    group.addoption("--talvo-rate", metavar="RATE", type=int, default=None,
                    help="with --talvo-device or --talvo-port: the baud rate (default: the settings file's)")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "talvo_emulator(**knobs): the knobs of the talvo_emulator fixture; "
                                       "skipped on a real box")


def _real_box(config: pytest.Config) -> Optional[str]:
    device: Optional[str] = config.getoption("talvo_device", None)
    port: Optional[str] = config.getoption("talvo_port", None)
    return device or port


def pytest_collection_modifyitems(config: pytest.Config, items: List[pytest.Item]) -> None:
    box = _real_box(config)
    if not box:
        return
    for item in items:
        if item.get_closest_marker("talvo_emulator") is not None:
            item.add_marker(pytest.mark.skip(reason="needs the emulator's knobs; running on the real box %s" % box))
        elif "talvo_emulator" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.skip(reason="needs the emulator; running on the real box %s" % box))


@pytest.fixture
def talvo_instrument() -> Union[None, str, Instrument]:
    """The instrument behind the emulator of ``talvo_emulator``: none of its
    own (the box's echo) unless a test module or conftest.py overrides it."""
    return None


@pytest.fixture
def talvo_emulator(request: pytest.FixtureRequest,
                   talvo_instrument: Union[None, str, Instrument]) -> Iterator[_emulator.Emulator]:
    marker = request.node.get_closest_marker("talvo_emulator")
    knobs = dict(marker.kwargs if marker else {})
    if talvo_instrument is not None:
        knobs["instrument"] = talvo_instrument
    with _emulator.start(**knobs) as emu:
        yield emu
        errors = emu.instrument_errors
    if errors:
        pytest.fail("the instrument model raised:\n" + "\n".join(errors), pytrace=False)


@pytest.fixture
def talvo_session(request: pytest.FixtureRequest) -> Iterator[Session]:
    config = request.config
    device: Optional[str] = config.getoption("talvo_device", None)
    port: Optional[str] = config.getoption("talvo_port", None)
    rate: Optional[int] = config.getoption("talvo_rate", None)
    if device:
        with _emulator.use_device(device, rate=rate) as settings:
            with Session(port=settings.port) as box:
                yield box
    elif port:
        with Session(port=port, rate=rate) as box:
            yield box
    else:
        emu = request.getfixturevalue("talvo_emulator")
        with Session(port=emu.port) as box:
            yield box
