"""CPU time and peak memory of the daemon over native polling cycles of a
full plant, and the sizes of what those cycles write: 253 two-channel
micro-inverters on a generation-2 line played by the plant simulator,
every power register at 0xFFFF (every error bit set, so every record is as
long as it can be), storage below /tmp/test so the status flags are set,
cycles at 10:00 (report time) and 10:05. CPU time is read from /proc at
the start and the end of the second polling walk; the simulator answers
at once, the daemon's clock runs ten times fast (libfaketime).

--hybrid: 253 hybrid inverters instead, every register at its largest
value inside the limits the records apply (the signed ones at -32768),
every error word 0xFFFF, and one polling walk only (the 10:00 cycle; one
hybrid visit takes some 9 s of prescribed waits, so 253 of them take most
of an hour). Besides the sizes, the records that reached the slot files
and the device list are counted, and the BMS files.
    python3 bench/native_footprint.py [build folder] [--hybrid]"""
import os
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ARGS = [a for a in sys.argv[1:] if a != "--hybrid"]
HYBRID = "--hybrid" in sys.argv[1:]
BUILD = ARGS[0] if ARGS else os.path.join(TOP, "build")
os.environ.setdefault("DLZ655_EXE", os.path.join(BUILD, "dlz655.exe"))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "tools", "plantsim"))

from harness import Sandbox, epoch, native_plant, white_list_text  # noqa: E402
from simctl import PlantSim  # noqa: E402
import hybrid  # noqa: E402

COUNT = 253
START = "2024-03-05 09:59:45"
POLL_START = "==== Run main GetAllData start ===="
POLL_END = "======= main GetAllData end ======="
HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ  # utime, stime


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def largest_hybrid(serial, address):
    """A hybrid inverter whose records are as long as they can be."""
    values = {key: {label: 0xFFFF for label in labels} for key, labels in hybrid.BLOCKS.items()}
    values["id"].update({"HW_Ver": 0xFF, "Model": 0xFF})
    rt = values["rt"]
    for label in ("PV1_Voltage", "PV2_Voltage", "Load Voltage", "Battery_SOC",
                  "Invert Frequency", "Grid Frequency"):
        rt[label] = 9999   # just inside the limits, so every tag is written
    for label in hybrid.SIGNED:
        rt[label] = -32768
    return dict(values, serial=serial, address=address, kind="hybrid")


def count(box, logical, what):
    if not box.exists(logical):
        return -1
    with open(box.path(logical), "rb") as f:
        return f.read().count(what)


def size(box, logical):
    return os.path.getsize(box.path(logical)) if box.exists(logical) else -1


def run(device_code, devices, walk, report):
    """The plant of COUNT devices on a generation-2 line: the daemon's CPU
    time over its polling walk number walk and its peak memory, then
    report(box, cpu, peak) on what it wrote."""
    box = Sandbox()
    sim = None
    try:
        native_plant(box, sample_time=5)
        serials = ["0000FFFF0000%04X" % i for i in range(COUNT)]
        box.write("/usr/home/White-List.txt",
                  white_list_text([(sn, device_code, epoch(START)) for sn in serials]))
        sim = PlantSim(box.root, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2,
            "devices": [devices(sn, i + 1) for i, sn in enumerate(serials)]}}})
        sim.start()
        proc = box.start(START, speed=10)
        box.wait_for(POLL_START, timeout=900, count=walk)
        before = cpu_seconds(proc.pid)
        box.wait_for(POLL_END, timeout=3600, count=walk)
        after = cpu_seconds(proc.pid)
        peak = peak_kib(proc.pid)
        box.stop()
        report(box, after - before, peak)
    finally:
        box.close()
        if sim is not None:
            sim.stop()


def report_mi(box, cpu, peak):
    milists = [n for n in os.listdir(box.path("/tmp")) if n.startswith("MIList_")]
    print("%d two-channel micro-inverters, generation 2" % COUNT)
    for slot in ("1000", "1005"):
        print("slot %s: LOG %d bytes, ERRLOG %d bytes" % (
            slot, size(box, "/tmp/test/XML/LOG/20240305/" + slot),
            size(box, "/tmp/test/XML/ERRLOG/20240305/" + slot)))
    print("device list %d bytes, MIList %d bytes (%s)" % (
        size(box, "/tmp/DeviceList"), size(box, "/tmp/tmpMIList"), ", ".join(milists)))
    print("second polling walk: CPU %.2f s; peak resident memory %d KiB" % (cpu, peak))


def report_hybrid(box, cpu, peak):
    log, err = "/tmp/test/XML/LOG/20240305/1000", "/tmp/test/XML/ERRLOG/20240305/1000"
    bms = box.path("/tmp/test/BMS/20240305")
    files = sorted(os.listdir(bms)) if os.path.isdir(bms) else []
    rows = 0
    for n in files:
        with open(os.path.join(bms, n), "rb") as f:
            rows += f.read().count(b"\n") - 1   # the header's line
    print("%d hybrid inverters, generation 2, largest values" % COUNT)
    print("slot 1000: LOG %d bytes, %d records; ERRLOG %d bytes, %d records" % (
        size(box, log), count(box, log, b"</record>"), size(box, err),
        count(box, err, b"</record>")))
    print("device list %d bytes, %d lines, %d with both records; MIList %d bytes" % (
        size(box, "/tmp/DeviceList"), count(box, "/tmp/DeviceList", b"\n"),
        count(box, "/tmp/DeviceList", b"</record></ENERGY><ERROR><record"),
        size(box, "/tmp/tmpMIList")))
    print("BMS: %d files, %d rows, %d bytes" % (
        len(files), rows, sum(os.path.getsize(os.path.join(bms, n)) for n in files)))
    print("polling walk: CPU %.2f s; peak resident memory %d KiB" % (cpu, peak))


def main():
    if HYBRID:
        run(0x0110, largest_hybrid, 1, report_hybrid)
    else:
        run(2, lambda sn, addr: {"serial": sn, "address": addr,
                                 "holding": {"0x0200": [0xFFFF] * 33}}, 2, report_mi)


if __name__ == "__main__":
    main()
