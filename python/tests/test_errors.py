"""Each error class, raised with the code the library stored and its text."""

import pytest

import talvo
from conftest import language_text


def no_login(emu):
    return talvo.library()


def logged_in(emu):
    return talvo.Session(port=emu.port).open()


def other_port(emu):
    # COM2 leads to a device that does not exist.
    with open(emu.settings_file, "a", newline="") as f:
        f.write("COM2=%s/no-such-tty\r\n" % emu.folder)
    return talvo.library()


CASES = [
    # (name, emulator knobs, set-up, call, class, code, export)
    ("no answer", dict(target=161, silent=True), logged_in, lambda b: b.get_system_status(),
     talvo.NoAnswerError, 200, "GetSystemStatus"),
    ("refused with the box's code", dict(target=76, refuse=42), logged_in, lambda b: b.set_output_voltage(1),
     talvo.BoxRefusedError, 42, "SetOutputVoltage"),
    ("wrong reply checksum", dict(target=162, bad_checksum=True), logged_in, lambda b: b.get_self_test_status(),
     talvo.LinkError, 215, "GetSelfTestStatus"),
    ("unexpected reply letter", dict(target=76, reply_b=True), logged_in, lambda b: b.set_output_voltage(1),
     talvo.LinkError, 214, "SetOutputVoltage"),
    ("port that cannot be opened", {}, other_port, lambda b: b.set_com_settings("COM2,19200", 0),
     talvo.PortError, 202, "SetComSettings"),
    ("refused setting", {}, no_login, lambda b: b.set_com_settings("COMA,9600", 0),
     talvo.SettingsError, 217, "SetComSettings"),
    ("language file missing", {}, no_login, lambda b: b.set_language("NOSUCH.XX", 0),
     talvo.SettingsError, 253, "SetLanguage"),
    ("not logged in", {}, no_login, lambda b: b.get_system_status(),
     talvo.NotLoggedInError, 205, "GetSystemStatus"),
    ("failed self test", dict(self_test=(8, 0x24, 0x80)), no_login, lambda b: b.login(1),
     talvo.SelfTestError, 218, "Login"),
]


@pytest.mark.parametrize("name, knobs, setup, call, cls, code, export", CASES, ids=[c[0] for c in CASES])
def test_error_class_code_and_text(name, knobs, setup, call, cls, code, export):
    with talvo.emulator.start(**knobs) as emu:
        box = setup(emu)
        try:
            with pytest.raises(talvo.TalvoError) as e:
                call(box)
        finally:
            talvo.library().logout()
    assert type(e.value) is cls
    assert (e.value.code, e.value.export) == (code, export)
    if code == 253:  # the library makes that text itself, with the file that failed
        assert "NOSUCH.XX" in e.value.text
    else:
        assert e.value.text == language_text(code) == talvo.library().get_error_string(code)
    assert str(code) in str(e.value) and export in str(e.value)
    # The code was read, and so cleared, by the package.
    assert talvo.library().get_last_talvo_error() == 0


@pytest.mark.parametrize("code, cls", [
    (0, talvo.BoxRefusedError), (99, talvo.BoxRefusedError), (199, talvo.BoxRefusedError),
    (213, talvo.NoAnswerError), (201, talvo.LinkError), (228, talvo.LinkError), (227, talvo.PortError),
    (216, talvo.PortError), (219, talvo.SelfTestError), (250, talvo.TalvoError),
])
def test_codes_fall_into_their_families(code, cls):
    assert talvo.error_class(code) is cls


def test_arguments_are_checked_before_the_call(talvo_session):
    with pytest.raises(ValueError):
        talvo_session.set_output_voltage(1 << 32)
    with pytest.raises(TypeError):
        talvo_session.set_output_voltage("1")
    with pytest.raises(TypeError):
        talvo_session.set_output_voltage()
    with pytest.raises(ValueError):
        talvo_session.set_talvo_user_id("AB\0CD")
    with pytest.raises(ValueError):
        talvo_session.down_load_program_page(0, 0, bytes(65))
    with pytest.raises(ValueError):
        talvo.Bitstream(b"\xff", bits=9)
