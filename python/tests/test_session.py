"""Login and logout of a Session against the emulator."""

import pytest

import talvo


def logged_in():
    return talvo.library().any_logged_in()


def test_login_and_logout(talvo_emulator):
    with talvo.Session(port=talvo_emulator.port, login_id=7) as box:
        assert logged_in()
        assert box.logged_in(7) is None  # success, nothing to give
        with pytest.raises(talvo.NotLoggedInError):
            box.logged_in(8)
    assert not logged_in()
    with pytest.raises(talvo.NotLoggedInError):
        box.get_system_status()


def test_an_exception_in_the_block_logs_out_and_goes_on(talvo_emulator):
    with pytest.raises(ZeroDivisionError):
        with talvo.Session(port=talvo_emulator.port):
            assert logged_in()
            1 / 0
    assert not logged_in()


def test_a_failed_call_in_the_block_logs_out_and_is_raised(talvo_emulator):
    with pytest.raises(talvo.BoxRefusedError) as e:
        with talvo.Session() as box:
            box.execute_command_sequence(5)
    assert (e.value.code, e.value.export) == (6, "ExecuteCommandSequence")
    assert not logged_in()


@pytest.mark.parametrize("self_test, code", [((8, 0x24, 0x80), 218), ((8, 0x24, 0), 219)])
def test_a_refused_login_leaves_nobody_logged_in(self_test, code):
    with talvo.emulator.start(self_test=self_test) as emu:
        session = talvo.Session(port=emu.port)
        with pytest.raises(talvo.SelfTestError) as e:
            with session:
                pytest.fail("the block ran without a login")
        assert (e.value.code, e.value.export) == (code, "Login")
        assert not logged_in() and not session.is_open


def test_port_and_rate_are_set_before_the_login():
    with talvo.emulator.start(rate=9600) as emu:
        with talvo.Session(port=emu.port, rate=9600) as box:
            assert box.get_com_settings() == "COM1,9600"
            assert box.get_self_test_status() == b"\0\0\0"
        # The settings file keeps its rate: nothing was persisted.
        with open(emu.settings_file) as f:
            assert "Baudrate=19200" in f.read()


def test_a_second_session_is_refused_and_the_first_stays_open(talvo_emulator):
    with talvo.Session(port=talvo_emulator.port) as outer:
        inner = talvo.Session(port=talvo_emulator.port)
        with pytest.raises(talvo.SessionError) as e:
            with inner:
                pytest.fail("the block ran inside another session")
        # It says why and names the way to drive several boxes.
        assert "one box per process" in str(e.value)
        assert "talvo.parallel.run" in str(e.value) and "talvo run --boxes" in str(e.value)
        assert not inner.is_open
        assert outer.is_open and logged_in()
        assert outer.get_system_status() == 1  # no 205: the login is still there
    assert not logged_in()
    # Once the first has ended, a new one opens.
    with talvo.Session(port=talvo_emulator.port) as again:
        assert again.get_self_test_status() == b"\0\0\0"


def test_a_failed_login_does_not_hold_the_process(talvo_emulator):
    with pytest.raises(talvo.SettingsError):
        talvo.Session(port="COMA").open()
    with talvo.Session(port=talvo_emulator.port) as box:
        assert box.get_system_status() == 1


def test_a_session_whose_login_ended_elsewhere_gives_way(talvo_emulator):
    first = talvo.Session(port=talvo_emulator.port).open()
    talvo.library().logout()
    with talvo.Session(port=talvo_emulator.port):
        assert not first.is_open and logged_in()
