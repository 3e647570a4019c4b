"""CPU time and peak memory of the daemon over native polling cycles of a
full plant, and the sizes of what those cycles write: 253 two-channel
micro-inverters on a generation-2 line played by the plant simulator,
every power register at 0xFFFF (every error bit set, so every record is as
long as it can be), storage below /tmp/test so the status flags are set,
cycles at 10:00 (report time) and 10:05. CPU time is read from /proc at
the start and the end of the second polling walk; the simulator answers
at once, the daemon's clock runs ten times fast (libfaketime).
    python3 bench/native_footprint.py [build folder]"""
import os
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build")
os.environ.setdefault("DLZ655_EXE", os.path.join(BUILD, "dlz655.exe"))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "tools", "plantsim"))

from harness import Sandbox, epoch, native_plant, white_list_text  # noqa: E402
from simctl import PlantSim  # noqa: E402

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


def main():
    box = Sandbox()
    sim = None
    try:
        native_plant(box, sample_time=5)
        serials = ["0000FFFF0000%04X" % i for i in range(COUNT)]
        box.write("/usr/home/White-List.txt",
                  white_list_text([(sn, 2, epoch(START)) for sn in serials]))
        sim = PlantSim(box.root, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2, "devices": [
                {"serial": sn, "address": i + 1, "holding": {"0x0200": [0xFFFF] * 33}}
                for i, sn in enumerate(serials)]}}})
        sim.start()
        proc = box.start(START, speed=10)
        box.wait_for(POLL_START, timeout=900, count=2)
        before = cpu_seconds(proc.pid)
        box.wait_for(POLL_END, timeout=900, count=2)
        after = cpu_seconds(proc.pid)
        peak = peak_kib(proc.pid)
        box.stop()

        def size(logical):
            return os.path.getsize(box.path(logical)) if box.exists(logical) else -1

        milists = [n for n in os.listdir(box.path("/tmp")) if n.startswith("MIList_")]
        print("%d two-channel micro-inverters, generation 2" % COUNT)
        for slot in ("1000", "1005"):
            print("slot %s: LOG %d bytes, ERRLOG %d bytes" % (
                slot, size("/tmp/test/XML/LOG/20240305/" + slot),
                size("/tmp/test/XML/ERRLOG/20240305/" + slot)))
        print("device list %d bytes, MIList %d bytes (%s)" % (
            size("/tmp/DeviceList"), size("/tmp/tmpMIList"), ", ".join(milists)))
        print("second polling walk: CPU %.2f s; peak resident memory %d KiB" % (
            after - before, peak))
    finally:
        box.close()
        if sim is not None:
            sim.stop()


if __name__ == "__main__":
    main()
