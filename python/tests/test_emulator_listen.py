"""The emulator on a TCP port: start(listen=...) serves the box by RFC 2217
on 127.0.0.1 and COM1 of the private settings leads to its URL."""

import subprocess

import talvo
from talvo import emulator


def test_a_listening_emulator_is_reached_over_rfc2217_and_the_rate_search_works():
    with emulator.start(listen=0, rate=1200, user_id="NET001") as emu:
        assert emu.device.startswith("rfc2217://127.0.0.1:")
        assert emu.link == emu.device
        with open(emu.settings_file, newline="") as f:
            assert "COM1=%s\r\n" % emu.device in f.read()
        with talvo.Session() as box:  # the login finds the box at 1200 and brings it to 19200
            assert box.get_talvo_user_id() == "NET001"
            assert box.get_com_settings() == "COM1,19200"


def test_a_listen_address_that_is_not_one_is_an_emulator_error():
    try:
        emulator.start(listen="127.0.0.1:notaport")
    except talvo.EmulatorError as e:
        assert "ended before it was ready" in str(e)
    else:
        raise AssertionError("the emulator started")


def test_use_device_takes_a_network_url(tmp_path):
    box = subprocess.Popen([emulator.find_program(), "--listen", "0", "--user-id", "LAB001"], stdout=subprocess.PIPE,
                           text=True)
    try:
        url = box.stdout.readline().split()[1]
        with emulator.use_device(url) as settings, talvo.Session() as session:
            assert settings.device == url
            assert session.get_talvo_user_id() == "LAB001"
    finally:
        box.terminate()
        box.wait(5)
