"""Every family's calls with real results from the emulator."""

import talvo
from talvo import Bitstream


def test_system_and_identity(talvo_session):
    box = talvo_session
    assert box.get_self_test_status() == b"\0\0\0"
    assert box.get_system_status() == 1
    assert box.get_system_id() == ("TALVO BOX EMULATOR", "3.10", "2.25", "00001", "2.25")
    assert box.get_system_id().driver_version == "2.25"
    box.set_talvo_user_id("AB12CD")
    assert box.get_talvo_user_id() == "AB12CD"
    box.down_load_program_page(3, 0x1234, bytes(range(64)))
    box.set_selected_hi(1)
    box.set_hi_interface_to_default()


def test_supply_lines_and_readings(talvo_session):
    box = talvo_session
    box.set_programmable_voltage_supply(125)
    assert box.get_programmable_voltage_supply() == 125
    box.set_enable_prog_voltage_supply(1)
    assert box.get_enable_prog_voltage_supply() is True
    box.set_enable_prog_voltage_supply(0)
    assert box.get_enable_prog_voltage_supply() is False
    box.set_output_voltage(65)
    box.set_output_data_lines(3)  # pins 3 and 4 high, pin 6 low
    assert box.get_measured_io_voltage_value() == bytes([65, 65, 0])
    assert box.get_input_data_lines() == 0b011
    assert box.get_measured_pin6_current_value() == 0


def test_bitstream_out_and_back_with_comparison(talvo_session):
    box = talvo_session
    sent = box.build_bitstream(1, 515, 1029, 6, 12, b"\xab\xc0")
    assert sent == Bitstream(b"\xab\xc0", 12, 1, 515, 1029, 6)
    assert box.extract_bitstream_block_size(sent) == 12
    box.clear_output_buffer()
    box.clear_input_buffer()
    box.set_output_bit_stream(sent)
    box.start_data_output_and_input(0, 0, 0)
    back = box.get_input_data()
    assert (back.bits, back.data) == (12, b"\xab\xc0")
    box.compare_io_data(0, 0, 0, 0, 0, 0)
    assert box.get_compare_io_result() is True
    assert box.get_measured_timing_input() == 250  # the instrument's answer delay, us


def test_iic_through_the_buffers(talvo_session):
    box = talvo_session
    box.init_iic_communication()
    box.clear_output_buffer()
    box.set_pin3_data_output_bit_stream(Bitstream(b"\x11\x22\x33"))
    assert box.start_iic_write(0x10, 3) == 0
    assert box.start_iic_write(0x10, 0) == 0  # the address pointer back
    assert box.start_iic_read(3) == 0
    assert box.get_input_data().data == b"\x11\x22\x33"
    assert box.get_iic_status() == 0


def test_learned_sequence_runs_and_an_empty_one_is_refused(talvo_session):
    box = talvo_session
    box.set_output_data_lines(1)
    box.learn_command_sequence(3)
    box.set_output_voltage(70)
    box.end_command_sequence()
    assert box.get_measured_io_voltage_value()[0] != 70  # learned, not carried out
    box.execute_command_sequence(3)
    assert box.get_measured_io_voltage_value()[0] == 70
    try:
        box.execute_command_sequence(9)
    except talvo.BoxRefusedError as e:
        assert e.code == 6
    else:
        raise AssertionError("an empty sequence ran")


def test_settings_language_errors_and_locking(talvo_session):
    box = talvo_session
    assert box.get_com_settings() == "COM1,19200"
    box.set_switch_settings("out2", "int", 0)
    assert box.get_switch_settings() == ("OUT2", "INT")
    assert box.get_switch_settings().mode == "INT"
    box.set_switch_settings("NONE", "NONE", 0)
    assert box.get_language() == "TALVOWIN.UK"
    assert box.get_error_string(205) == "Nobody is logged in to the TALVO box.\nLog in first."
    assert box.get_last_talvo_error() == 0
    assert box.lock_com_port() != 0
    assert box.un_lock_com_port() != 0
