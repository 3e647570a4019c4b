"""Names of the ERRLOG codes, and the rules that tie a record's dev_id to its
serial text (which device, which channel)."""
import re

STORAGE_CODES = (
    ("SYS_0001_No_USB", "no USB stick"),
    ("SYS_0002_Save_USB_Fail", "copy to the USB stick failed"),
    ("SYS_0004_No_SD", "no SD card"),
    ("SYS_0008_Save_SD_Fail", "copy to the SD card failed"),
)
OFFLINE_CODE = "SYS_0010_Off_Line"

HYBRID_WORDS = {
    "COD1": "PV inverter error word 1",
    "COD2": "PV inverter error word 2",
    "COD3": "DC/DC error word 1",
    "COD4": "PV inverter error word 3",
    "COD5": "DC/DC error word 2",
}

# The CyberPower event flags; the ERRLOG code is "CP_" and the first three
# characters of the flag.
CYBERPOWER_FLAGS = """
E00_No_Grid E01_AC_Over_Frequency_A E02_AC_Under_Frequency_A E03_AC_Over_Volt_A
E04_AC_Under_Volt_A E09_Grid_Quality E11_AC_Over_Frequency_B E12_AC_Under_Frequency_B
E13_AC_Over_Volt_B E14_AC_Under_Volt_B E15_AC_Over_Frequency_C E16_AC_Under_Frequency_C
E17_AC_Over_Volt_C E18_AC_Under_Volt_C
W00_Input1_Under_Volt W01_Input2_Under_Volt W02_Input3_Under_Volt W03_Input4_Under_Volt
W04_Input1_Over_Volt W05_Input2_Over_Volt W06_Input3_Over_Volt W07_Input4_Over_Volt W10_HW_Fan
F01_Component_above_limit_A F02_Component_above_limit_B F03_Component_above_limit_C
F05_Under_Temp F06_NTC1_Over_Temp F07_HW_NTC1_Failure F08_NTC2_Over_Temp F09_HW_NTC2_Failure
F10_NTC3_Over_Temp F11_HW_NTC3_Failure F12_NTC4_Over_Temp F13_HW_NTC4_Failure
F14_Firmware_are_not_compatible F15_HW_DSP_ADC1 F16_HW_DSP_ADC2 F17_HW_DSP_ADC3
F18_HW_DSP_ADC4 F19_HW_Red_ADC1 F20_HW_Efficiency F21_HW_FAN F22_HW_COMM1 F23_HW_COMM2
F24_Ground_Current F25_RCMU_Fail F26_Insulation F28_HW_Relay_Short F29_HW_Relay_Open
F30_Bus_Unbalance F31_HW_Bus1_OVR F32_HW_Bus1_UVR F33_HW_Bus2_OVR F34_HW_Bus2_UVR
F35_HW_Bus_OVR F36_AC_Over_Current_A_transient F37_AC_Over_Current_A
F38_AC_Over_Current_B_transient F39_AC_Over_Current_B F40_AC_Over_Current_C_transient
F41_AC_Over_Current_C F42_HW_CT_Fail_A F43_HW_CT_Fail_B F44_HW_CT_Fail_C F45_HW_AC_OCR
F60_Input1_Over_Current F61_Input2_Over_Current F70_Input1_Over_Current_transient
F71_Input2_Over_Current_transient
""".split()
_CP_NAMES = {"CP_" + flag[:3]: flag[4:].replace("_", " ") for flag in CYBERPOWER_FLAGS}
_CP_CLASS = {"E": "grid error", "W": "warning", "F": "fault"}

_MI = re.compile(r"COD([12])_([0-9A-F]{4})$")
_HYBRID = re.compile(r"(COD[1-5])_([0-9A-F]{4})_(\w+)$")


def code_name(code):
    """A short description of an ERRLOG code."""
    for sys_code, name in STORAGE_CODES:
        if code == sys_code:
            return name
    if code == OFFLINE_CODE:
        return "device off line"
    m = _MI.match(code)
    if m:
        value = int(m.group(2), 16)
        bit = value.bit_length() - 1 if value & (value - 1) == 0 and value else None
        where = "bit %d" % bit if bit is not None else "value 0x%04X" % value
        return "micro-inverter error word %s, %s" % (m.group(1), where)
    m = _HYBRID.match(code)
    if m:
        return "%s (%s)" % (m.group(3).replace("_", " "), HYBRID_WORDS[m.group(1)])
    if code in _CP_NAMES:
        return "%s (CyberPower %s)" % (_CP_NAMES[code], _CP_CLASS[code[3]])
    if code.isdigit():
        return "hybrid inverter error code %s" % code
    return "unknown code"


def code_class(code):
    """storage, offline, error: the row a code goes to on the timelines."""
    if any(code == c for c, _ in STORAGE_CODES):
        return "storage"
    if code == OFFLINE_CODE:
        return "offline"
    return "error"


_HEX = re.compile(r"[0-9A-Fa-f]*")


def hex_reading(text, max_digits=12):
    """The leading hexadecimal digits of text (at most max_digits) as a number."""
    digits = _HEX.match(text, 0, max_digits).group()
    return int(digits, 16) if digits else 0


def native_channel_of_log(dev_id, sn):
    """For a LOG record: "" when it is a native device's own record, "A" or
    "B" for a two-channel micro-inverter's channel record, None when the
    serial text is not a native one for this dev_id."""
    if len(sn) != 16:
        return None
    if hex_reading(sn[4:16]) == dev_id:
        return ""
    if sn[0] in "AB" and hex_reading(sn[0] + sn[5:16]) == dev_id:
        return sn[0]
    return None


def native_channel_of_errlog(dev_id, sn):
    """As native_channel_of_log for an ERRLOG record, whose sn is always the
    plain serial and whose dev_id tells the channel."""
    if len(sn) != 16:
        return None
    if hex_reading(sn[4:16]) == dev_id:
        return ""
    for letter in "AB":
        if hex_reading(letter + sn[5:16]) == dev_id:
            return letter
    return None
