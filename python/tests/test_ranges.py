"""Arguments outside their documented range, or of a wrong type, raise
before any byte is written: the emulator sees no frame.  The values at the
edges go out."""

import os

import pytest

import talvo

BELOW, AT, ABOVE = "below", "at", "above"

# (method, arguments, exception or None when the call goes out)
CASES = [
    # a byte: 0 to 255
    ("set_output_voltage", (-1,), ValueError),
    ("set_output_voltage", (0,), None),
    ("set_output_voltage", (255,), None),
    ("set_output_voltage", (256,), ValueError),
    ("set_output_voltage", (300,), ValueError),  # would go out as 44
    ("set_output_voltage", ("1",), TypeError),
    ("set_output_voltage", (1.0,), TypeError),
    ("set_output_voltage", (None,), TypeError),
    ("set_enable_io", (256,), ValueError),  # would go out as 0, swapped to 1
    ("compare_io_data", (0, 0, 0, 0, 0, 256), ValueError),  # the last of six
    ("get_first_low_imp3", (-1,), ValueError),
    ("get_first_low_imp3", (255,), None),
    # a word: 0 to 65535
    ("set_timing_spec", (-1,), ValueError),
    ("set_timing_spec", (65535,), None),
    ("set_timing_spec", (65536,), ValueError),
    ("start_data_output", (0x12345, 0), ValueError),
    ("set_initial_timeout", (65536,), ValueError),
    ("set_initial_timeout", (65535,), None),
    # a text of at most 6 characters
    ("set_talvo_user_id", ("TOO-LONG-ID",), ValueError),  # would be stored as "TOO-LO"
    ("set_talvo_user_id", ("ABCDEFG",), ValueError),
    ("set_talvo_user_id", (b"ABCDEFG",), ValueError),
    ("set_talvo_user_id", ("ABCDEF",), None),
    ("set_talvo_user_id", ("",), None),
    ("set_talvo_user_id", ("AB\0CD",), ValueError),
    ("set_talvo_user_id", ("\u20ac",), ValueError),  # not Latin-1
    ("set_talvo_user_id", (123,), TypeError),
    # a block of at most 64 bytes
    ("down_load_program_page", (0, 0, bytes(65)), ValueError),
    ("down_load_program_page", (0, 0, bytes(64)), None),
    ("down_load_program_page", (0, 0, "64"), TypeError),
    ("down_load_program_page", (0, 65536, bytes(64)), ValueError),
    # a bitstream
    ("set_output_bit_stream", (b"\xab",), TypeError),
    # the number of arguments
    ("set_output_voltage", (), TypeError),
    ("set_output_voltage", (1, 2), TypeError),
]


@pytest.fixture(scope="module")
def box(tmp_path_factory):
    log = str(tmp_path_factory.mktemp("frames") / "box.log")
    with talvo.emulator.start(log=log) as emu, talvo.Session(port=emu.port) as session:
        yield session, log


def frames(log):
    return os.path.getsize(log) if os.path.exists(log) else 0


@pytest.mark.parametrize("method, args, error", CASES,
                         ids=["%s%r" % (c[0], c[1]) if len(repr(c[1])) < 40 else c[0] for c in CASES])
def test_an_argument_out_of_range_raises_before_anything_is_sent(box, method, args, error):
    session, log = box
    before = frames(log)
    if error is None:
        getattr(session, method)(*args)
        assert frames(log) > before  # the frame went out: the log does record frames
        return
    with pytest.raises(error) as e:
        getattr(session, method)(*args)
    assert frames(log) == before, "a frame was sent"
    # The message names the method.
    assert method in str(e.value), str(e.value)


def test_the_refusal_names_the_argument_the_value_and_the_range(box):
    session, _ = box
    with pytest.raises(ValueError, match=r"^set_output_voltage: value is 300, outside its range 0 to 255$"):
        session.set_output_voltage(300)
    with pytest.raises(ValueError, match=r"^set_talvo_user_id: id is 'TOO-LONG-ID', outside its range: "
                                         r"at most 6 characters$"):
        session.set_talvo_user_id("TOO-LONG-ID")
    with pytest.raises(ValueError, match=r"set_switch_settings: port is 'OUT5', outside its range: one of OUT0, "):
        talvo.library().set_switch_settings("OUT5", "INT", 0)
    # Choices in any letter case are taken.
    talvo.library().set_switch_settings("none", "none", 0)


def test_a_stored_user_id_is_the_one_given(box):
    session, _ = box
    session.set_talvo_user_id("ABCDEF")
    assert session.get_talvo_user_id() == "ABCDEF"
    with pytest.raises(ValueError):
        session.set_talvo_user_id("TOO-LONG-ID")
    assert session.get_talvo_user_id() == "ABCDEF"


@pytest.mark.parametrize("fields, error", [
    (dict(byte1=256), ValueError), (dict(byte2=-1), ValueError), (dict(word1=65536), ValueError),
    (dict(word2=-1), ValueError), (dict(bits=65536, data=bytes(8192)), ValueError),
    (dict(bits=9, data=b"\xff"), ValueError), (dict(data="ab"), TypeError), (dict(word1="1"), TypeError),
])
def test_a_bitstream_out_of_range_cannot_be_made(fields, error):
    with pytest.raises(error):
        talvo.Bitstream(**fields)


def test_a_bitstream_at_its_edges_goes_out(box):
    session, log = box
    before = frames(log)
    session.set_output_bit_stream(talvo.Bitstream(b"\xff", 8, byte1=255, word1=65535, word2=0, byte2=0))
    assert frames(log) > before
