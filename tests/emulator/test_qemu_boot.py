#!/usr/bin/python3
"""Checks of qemu_boot.py that need no emulator.

QEMU itself is replaced by a small stand-in script where process handling
is under test, so these run in seconds. Run with /usr/bin/python3.
"""

import contextlib
import io
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

import qemu_boot as qb  # noqa: E402

HARNESS = Path(__file__).resolve().parent / "qemu_boot.py"
PYTHON = "/usr/bin/python3"

# A slice of a real serial log from the x64 firmware.
OVMF_LOG = (
    b"\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01HBdsDxe: loading Boot0002 "
    b"\"UEFI QEMU HARDDISK QM00001 \"\r\n"
    b"\x1b[1m\x1b[33m\x1b[40mShell> \x1b[0m\x1b[37m\x1b[40mfs0:\\a.efi x\r\n"
    b"\x1b[11;01HPress \x1b[1m\x1b[37m\x1b[40mESC\x1b[0m in 5 seconds\r\n")
OVMF_LOG_CLEAN = ("BdsDxe: loading Boot0002 \"UEFI QEMU HARDDISK QM00001 \"\n"
                  "Shell> fs0:\\a.efi x\n"
                  "Press ESC in 5 seconds\n")


class LogCleaningTest(unittest.TestCase):
    def test_strips_firmware_escapes(self):
        self.assertEqual(qb.strip_ansi(OVMF_LOG.decode()), OVMF_LOG_CLEAN)

    def test_incremental_cleaning_matches_whole_at_every_split(self):
        for split in range(len(OVMF_LOG) + 1):
            cleaner = qb.LogCleaner()
            text = cleaner.feed(OVMF_LOG[:split]) + cleaner.feed(OVMF_LOG[split:])
            text += cleaner.finish()
            self.assertEqual(text, OVMF_LOG_CLEAN, f"split at {split}")

    def test_byte_by_byte_with_multibyte_utf8(self):
        data = "caf\u00e9 \x1b[1m\u2500\x1b[0m done\r\n".encode()
        cleaner = qb.LogCleaner()
        text = "".join(cleaner.feed(data[i:i + 1]) for i in range(len(data)))
        text += cleaner.finish()
        self.assertEqual(text, "caf\u00e9 \u2500 done\n")

    def test_lone_escape_is_dropped_not_held_forever(self):
        cleaner = qb.LogCleaner()
        text = cleaner.feed(b"a\x1b" + b"b" * 100)
        self.assertEqual(text, "a" + "b" * 100)


class StartupScriptTest(unittest.TestCase):
    def test_ascii_stays_ascii_with_crlf(self):
        self.assertEqual(qb.encode_startup_nsh("fs0:\\a.efi x\necho hi"),
                         b"fs0:\\a.efi x\r\necho hi\r\n")

    def test_non_ascii_is_utf16le_with_bom(self):
        data = qb.encode_startup_nsh("a.efi w\u00f6rld")
        self.assertTrue(data.startswith(b"\xff\xfe"))
        self.assertEqual(data[2:].decode("utf-16-le"), "a.efi w\u00f6rld\r\n")

    def test_existing_crlf_not_doubled(self):
        self.assertEqual(qb.encode_startup_nsh("a\r\nb\r\n"), b"a\r\nb\r\n")


def result(ended="exit", status=99, log="", stderr="", pcrs=None):
    return qb.BootResult(ended=ended, status=status, duration=1.0,
                         serial_log=Path("/dev/null"), log_text=log,
                         qemu_stderr=stderr, pcrs=pcrs)


class EvaluateTest(unittest.TestCase):
    def test_expected_exit_code_passes(self):
        config = qb.BootConfig(expect_exit=0x31)
        self.assertEqual(qb.evaluate(config, result(status=99)), [])

    def test_wrong_exit_code_fails(self):
        failures = qb.evaluate(qb.BootConfig(expect_exit=0x32), result(status=99))
        self.assertEqual(len(failures), 1)
        self.assertIn("expected guest exit code 0x32", failures[0])
        self.assertIn("got guest exit code 0x31", failures[0])

    def test_until_does_not_satisfy_expect_exit(self):
        config = qb.BootConfig(expect_exit=0x31, until="x")
        self.assertTrue(qb.evaluate(config, result(ended="until", status=None)))

    def test_timeout_fails_unless_accepted(self):
        self.assertIn("timeout", qb.evaluate(qb.BootConfig(),
                                             result(ended="timeout", status=None))[0])
        self.assertEqual(qb.evaluate(qb.BootConfig(timeout_ok=True),
                                     result(ended="timeout", status=None)), [])
        # An exit code was asked for: a timeout cannot be good enough.
        self.assertTrue(qb.evaluate(qb.BootConfig(timeout_ok=True, expect_exit=1),
                                    result(ended="timeout", status=None)))

    def test_exit_before_until_matched_fails(self):
        failures = qb.evaluate(qb.BootConfig(until="Shell>"), result(status=99))
        self.assertIn("before the log matched --until", failures[0])

    def test_until_seen_in_final_log_counts(self):
        config = qb.BootConfig(until="^Shell>")
        self.assertEqual(qb.evaluate(config, result(status=0, log="x\nShell> \n")), [])

    def test_exit_ok_accepts_exit_instead_of_until(self):
        config = qb.BootConfig(until="Shell>", exit_ok=True)
        self.assertEqual(qb.evaluate(config, result(status=99)), [])
        self.assertEqual(qb.evaluate(config, result(ended="until", status=None)), [])
        self.assertTrue(qb.evaluate(config, result(status=1)))

    def test_plain_exit_statuses(self):
        config = qb.BootConfig()
        self.assertEqual(qb.evaluate(config, result(status=0)), [])
        self.assertEqual(qb.evaluate(config, result(status=99)), [])
        self.assertTrue(qb.evaluate(config, result(status=2)))
        failures = qb.evaluate(config, result(
            status=1, stderr="qemu-system-x86_64: -foo: invalid option\n"))
        self.assertIn("invalid option", failures[0])

    def test_patterns_see_the_whole_log(self):
        config = qb.BootConfig(expect=[r"^b$", "a\nb"], reject=["forbidden"])
        self.assertEqual(qb.evaluate(config, result(log="a\nb\nc\n")), [])
        failures = qb.evaluate(config, result(log="a\nc forbidden\n"))
        self.assertEqual(len(failures), 3)
        self.assertTrue(any("forbidden pattern" in f for f in failures))

    def test_pcr_checks(self):
        zero = qb.PcrCheck("sha256", 4, "0")
        pcrs = {"sha256": {4: bytes(32), 7: bytes.fromhex("ab" * 32)}}
        self.assertEqual(qb.evaluate(qb.BootConfig(expect_pcr=[zero]),
                                     result(pcrs=pcrs)), [])
        self.assertTrue(qb.evaluate(qb.BootConfig(reject_pcr=[zero]), result(pcrs=pcrs)))
        exact = qb.PcrCheck("sha256", 7, "ab" * 32)
        self.assertEqual(qb.evaluate(qb.BootConfig(expect_pcr=[exact]),
                                     result(pcrs=pcrs)), [])
        missing = qb.PcrCheck("sha1", 7, "0")
        self.assertIn("not read", qb.evaluate(qb.BootConfig(expect_pcr=[missing]),
                                              result(pcrs=pcrs))[0])

    def test_expected_status_keeps_seven_bits(self):
        self.assertEqual(qb.expected_status(0x31), 99)
        self.assertEqual(qb.expected_status(0), 1)
        self.assertEqual(qb.expected_status(0x7F), 255)


class FailureReportTest(unittest.TestCase):
    def report(self, *args, **kwargs) -> str:
        with contextlib.redirect_stdout(io.StringIO()) as out:
            qb.print_failures(*args, **kwargs)
        return out.getvalue()

    def test_failures_then_the_end_of_the_log(self):
        log = "".join(f"line {i}\n" for i in range(50))
        text = self.report(["one", "two"], result(log=log), label="boot 2: ", lines=3)
        self.assertEqual(text, "FAIL: boot 2: one\nFAIL: boot 2: two\n"
                               "---- boot 2: last 3 lines of the serial log (/dev/null) ----\n"
                               "line 47\nline 48\nline 49\n")

    def test_no_boot_result_prints_only_the_failures(self):
        self.assertEqual(self.report(["unreadable report"], None), "FAIL: unreadable report\n")

    def test_nothing_without_failures(self):
        self.assertEqual(self.report([], result(log="boot log\n")), "")


class ParsingTest(unittest.TestCase):
    def parse(self, *argv):
        return qb.config_from_args(qb.build_parser().parse_args(list(argv)))

    def test_every_option_reaches_the_config(self):
        config = self.parse("--esp", "/x", "--add-file", "/a.efi=EFI/A.EFI",
                            "--smbios", "type=11,value=x", "--smbios", "type=1",
                            "--expect-exit", "0x2a", "--expect", "a", "--reject", "b",
                            "--extra-qemu=-cpu", "--extra-qemu", "max",
                            "--expect-pcr", "sha256:4=0x00", "--sign", "A.EFI")
        self.assertEqual(config.esp, Path("/x"))
        self.assertEqual(config.add_files, [(Path("/a.efi"), "EFI/A.EFI")])
        self.assertEqual(config.smbios, ["type=11,value=x", "type=1"])
        self.assertEqual(config.expect_exit, 0x2A)
        self.assertEqual(config.extra_qemu, ["-cpu", "max"])
        self.assertEqual(config.expect_pcr, [qb.PcrCheck("sha256", 4, "0")])
        self.assertEqual(config.sign, ["A.EFI"])

    def test_conflicting_options_are_refused(self):
        for argv in (["--esp", "/x", "--disk", "/y"],
                     ["--disk", "/y", "--startup-nsh", "x"],
                     ["--esp", "/x", "--tpm-pcrread", "sha256:0"],
                     ["--esp", "/x", "--secure-boot", "--ia32"],
                     ["--esp", "/x", "--expect-exit", "0x80"],
                     ["--esp", "/x", "--until", "("],
                     []):
            with self.assertRaises((ValueError, re.error), msg=argv):
                qb.validate(self.parse(*argv))

    def test_cli_usage_errors_exit_2(self):
        proc = subprocess.run([PYTHON, str(HARNESS), "--esp", "/x", "--disk", "/y"],
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("exclude each other", proc.stderr)


class QemuCommandTest(unittest.TestCase):
    def command(self, **kwargs):
        config = qb.BootConfig(esp=Path("/esp"), **kwargs)
        firmware = qb.select_firmware(config.secure_boot, config.ia32)
        return qb.build_qemu_command(config, firmware, Path("/w/vars.fd"),
                                     "format=raw,file=fat:rw:/w/esp",
                                     Path("/w/serial.log"), None)

    def test_plain_boot(self):
        cmd = self.command()
        joined = " ".join(cmd)
        for needed in ("-no-reboot", "-net none", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                       "file=/usr/share/OVMF/OVMF_CODE_4M.fd", "file=/w/vars.fd",
                       "-serial file:/w/serial.log", "-machine q35 "):
            self.assertIn(needed, joined)
        self.assertNotIn("smm=on", joined)

    def test_secure_boot_needs_smm(self):
        joined = " ".join(self.command(secure_boot=True))
        self.assertIn("-machine q35,smm=on", joined)
        self.assertIn("driver=cfi.pflash01,property=secure,value=on", joined)
        self.assertIn("OVMF_CODE_4M.secboot.fd", joined)
        self.assertEqual(qb.select_firmware(True, False).vars_template.name,
                         "OVMF_VARS_4M.snakeoil.fd")

    def test_ia32_firmware(self):
        joined = " ".join(self.command(ia32=True))
        self.assertIn("OVMF32_CODE_4M.secboot.fd", joined)
        self.assertIn("smm=on", joined)

    def test_pass_through(self):
        cmd = self.command(smbios=["type=11,value=a"], kernel=Path("/k"),
                           append="x y", initrd=Path("/i"), extra_qemu=["-cpu", "max"],
                           memory="1G")
        self.assertEqual(cmd[-2:], ["-cpu", "max"])
        for pair in (["-smbios", "type=11,value=a"], ["-kernel", "/k"],
                     ["-append", "x y"], ["-initrd", "/i"], ["-m", "1G"]):
            i = cmd.index(pair[0])
            self.assertEqual(cmd[i:i + 2], pair)

    def test_commas_in_paths_are_escaped(self):
        self.assertEqual(qb.qemu_escape("/a,b"), "/a,,b")


FAKE_QEMU = textwrap.dedent("""\
    #!/usr/bin/python3
    # Stands in for QEMU: writes a log to the -serial file, may start a child,
    # then behaves as FAKE_MODE says.
    import os, subprocess, sys, time
    args = sys.argv[1:]
    serial = args[args.index("-serial") + 1].split(":", 1)[1]
    mode = os.environ["FAKE_MODE"]
    with open(serial, "wb", buffering=0) as log:
        log.write(b"\\x1b[2Jbooting\\r\\n")
        if mode == "hang":
            child = subprocess.Popen(["sleep", "300"])
            open(os.environ["FAKE_CHILD_PID"], "w").write(str(child.pid))
            log.write(b"ready\\r\\n")
            time.sleep(300)
        elif mode == "exit":
            log.write(b"done\\r\\n")
            sys.exit(0x31 << 1 | 1)
        elif mode == "error":
            sys.stderr.write("qemu-system-x86_64: -drive x: could not open\\n")
            sys.exit(1)
    """)


class ProcessHandlingTest(unittest.TestCase):
    """Runs the real CLI with a stand-in QEMU and real firmware file paths."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="qemu-boot-test-"))
        self.fake = self.tmp / "fake-qemu"
        self.fake.write_text(FAKE_QEMU)
        self.fake.chmod(0o755)
        self.esp = self.tmp / "esp"
        (self.esp / "EFI" / "BOOT").mkdir(parents=True)
        (self.esp / "EFI" / "BOOT" / "BOOTX64.EFI").write_bytes(b"MZ")
        self.child_pid_file = self.tmp / "child.pid"
        # Firmware files only need to exist for these runs.
        self.fw = self.tmp / "code.fd"
        self.fw.write_bytes(b"\0" * 16)
        # The harness's temporary directories go here, where nothing else
        # (such as a parallel emulator test) creates any.
        self.private_tmp = self.tmp / "tmp"
        self.private_tmp.mkdir()

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.tmp)])

    def run_harness(self, mode, *extra, timeout=30, esp=True):
        env = dict(os.environ, FAKE_MODE=mode, FAKE_CHILD_PID=str(self.child_pid_file),
                   TMPDIR=str(self.private_tmp))
        start = time.monotonic()
        proc = subprocess.run(
            [PYTHON, str(HARNESS), "--qemu", str(self.fake),
             *(["--esp", str(self.esp)] if esp else []),
             "--code", str(self.fw), "--vars", str(self.fw), *extra],
            capture_output=True, text=True, env=env, timeout=timeout)
        return proc, time.monotonic() - start

    def assert_child_gone(self):
        pid = int(self.child_pid_file.read_text())
        for _ in range(50):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)
        os.kill(pid, 9)
        self.fail("a child of QEMU survived the harness")

    def test_timeout_kills_qemu_and_its_children(self):
        proc, seconds = self.run_harness("hang", "--timeout", "2")
        self.assertEqual(proc.returncode, qb.EXIT_TIMEOUT, proc.stdout + proc.stderr)
        self.assertIn("FAIL: timeout", proc.stdout)
        self.assertIn("ready", proc.stdout)  # the log tail is shown
        self.assertLess(seconds, 15)
        self.assert_child_gone()

    def test_until_stops_early_and_passes(self):
        proc, seconds = self.run_harness("hang", "--timeout", "60", "--until", "^ready$")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("PASS: --until matched", proc.stdout)
        self.assertLess(seconds, 15)
        self.assert_child_gone()

    def test_exit_code_and_printed_log(self):
        log = self.tmp / "logs" / "serial.log"
        proc, _ = self.run_harness("exit", "--expect-exit", "0x31", "--print-log",
                                   "--expect", "^done$", "--serial-log", str(log))
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("booting\ndone\n", proc.stdout)
        self.assertIn(b"\x1b[2J", log.read_bytes())  # the file keeps the raw log

    def test_missing_pattern_fails_with_reason(self):
        proc, _ = self.run_harness("exit", "--expect", "never printed")
        self.assertEqual(proc.returncode, qb.EXIT_CHECK_FAILED)
        self.assertIn("expected pattern not in the serial log: 'never printed'",
                      proc.stdout)
        self.assertIn("last 2 lines of the serial log", proc.stdout)

    def test_qemu_error_is_reported(self):
        proc, _ = self.run_harness("error")
        self.assertEqual(proc.returncode, qb.EXIT_CHECK_FAILED)
        self.assertIn("could not open", proc.stdout)

    def test_sigterm_to_harness_stops_qemu(self):
        env = dict(os.environ, FAKE_MODE="hang", FAKE_CHILD_PID=str(self.child_pid_file))
        harness = subprocess.Popen(
            [PYTHON, str(HARNESS), "--qemu", str(self.fake), "--esp", str(self.esp),
             "--code", str(self.fw), "--vars", str(self.fw), "--timeout", "120"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        for _ in range(100):
            if self.child_pid_file.exists() and self.child_pid_file.read_text():
                break
            time.sleep(0.1)
        harness.terminate()
        harness.wait(timeout=20)
        self.assert_child_gone()

    def test_originals_untouched_and_work_dir_removed(self):
        proc, _ = self.run_harness("exit", "--startup-nsh", "echo hi",
                                   "--add-file", f"{self.fw}=extra/x.bin")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(sorted(p.name for p in self.esp.rglob("*")),
                         ["BOOT", "BOOTX64.EFI", "EFI"])
        self.assertEqual(list(self.private_tmp.iterdir()), [])

    def test_work_dir_has_prepared_esp(self):
        work = self.tmp / "work"
        proc, _ = self.run_harness("exit", "--work-dir", str(work),
                                   "--startup-nsh", "fs0:\\a.efi \u00e4",
                                   "--add-file", f"{self.fw}=\\extra\\x.bin")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertTrue((work / "esp" / "extra" / "x.bin").is_file())
        self.assertEqual((work / "esp" / "startup.nsh").read_bytes()[:2], b"\xff\xfe")
        self.assertIn("fat:rw:", (work / "qemu.cmdline").read_text())

    def test_disk_image_is_copied(self):
        disk = self.tmp / "disk.img"
        disk.write_bytes(b"original")
        work = self.tmp / "work"
        proc, _ = self.run_harness("exit", "--work-dir", str(work), "--disk", str(disk),
                                   esp=False)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn(f"format=raw,file={work}/disk.img",
                      (work / "qemu.cmdline").read_text())
        self.assertEqual((work / "disk.img").read_bytes(), b"original")
        self.assertFalse((work / "esp").exists())
        self.assertNotIn(str(disk), (work / "qemu.cmdline").read_text())


def have(*tools):
    from shutil import which
    return all(which(t) for t in tools)


@unittest.skipUnless(have("sgdisk", "mformat", "mcopy", "mdir"), "gdisk/mtools missing")
class GptDiskTest(unittest.TestCase):
    def test_partition_guid_and_contents(self):
        with tempfile.TemporaryDirectory() as tmp:
            esp = Path(tmp) / "esp"
            (esp / "EFI" / "BOOT").mkdir(parents=True)
            (esp / "EFI" / "BOOT" / "BOOTX64.EFI").write_bytes(b"MZ" + b"x" * 5000)
            (esp / "loader.conf").write_text("timeout 0\n")
            image = Path(tmp) / "disk.img"
            guid = "3f9e1c2a-7b4d-4e5f-8a6b-9c0d1e2f3a4b"
            qb.build_gpt_disk(esp, image, guid, disk_guid="11111111-2222-3333-4444-555555555555")
            info = subprocess.run(["sgdisk", "--info=1", str(image)],
                                  capture_output=True, text=True, check=True).stdout
            self.assertIn(f"Partition unique GUID: {guid.upper()}", info)
            self.assertIn("EFI system partition", info)
            first = int(re.search(r"First sector: (\d+)", info).group(1))
            listing = subprocess.run(
                ["mdir", "-b", "-/", "-i", f"{image}@@{first * 512}", "::"],
                capture_output=True, text=True, check=True,
                env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout
            self.assertIn("::/EFI/BOOT/BOOTX64.EFI", listing)
            self.assertIn("::/loader.conf", listing)


@unittest.skipUnless(os.environ.get("CORVANE_SELFTEST_EFI") and have("sbsign", "sbverify"),
                     "needs the built self-test image and sbsigntool")
class SigningTest(unittest.TestCase):
    def test_signature_from_the_test_key(self):
        with tempfile.TemporaryDirectory() as tmp:
            signed = Path(tmp) / "signed.efi"
            source = Path(os.environ["CORVANE_SELFTEST_EFI"])
            qb.sign_efi_image(source, signed)
            check = subprocess.run(["sbverify", "--cert", str(qb.SNAKEOIL_CERT),
                                    str(signed)], capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            unsigned = subprocess.run(["sbverify", "--cert", str(qb.SNAKEOIL_CERT),
                                       str(source)], capture_output=True, text=True)
            self.assertNotEqual(unsigned.returncode, 0)


class PcrreadParsingTest(unittest.TestCase):
    def test_parses_banks(self):
        text = ("  sha1:\n    0 : 0x" + "00" * 20 + "\n"
                "  sha256:\n    4 : 0x" + "AB" * 32 + "\n   10 : 0x" + "01" * 32 + "\n")
        banks = qb.parse_pcrread(text)
        self.assertEqual(banks["sha1"][0], bytes(20))
        self.assertEqual(banks["sha256"][4], bytes.fromhex("ab" * 32))
        self.assertEqual(sorted(banks["sha256"]), [4, 10])


if __name__ == "__main__":
    unittest.main()
