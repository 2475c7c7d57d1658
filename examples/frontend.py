#!/usr/bin/python3
"""A front end for quilmora-helper, written from its docs/ and manual page.

It burns an image and then verifies it, formats a drive, or verifies one,
following the helper from a GLib main loop, as a graphical front end does:
both of the helper's streams are read as they come, a cancel closes the
progress pipe (or sends SIGTERM where that is allowed), and every message is
turned into what to tell the person. Where a window would show a progress
bar and a dialog, this one prints lines:

    burn: 42%
    burn: done
    verify: 100%
    verify: done
    outcome: done

With --also, a line for each drive before the outcome: "device <path>: done"
or "device <path>: failed", from the helper's one message naming each.

And on a failure or cancel, after "outcome: failed" or "outcome: cancelled",
"tell: <what the person is told>" and "message:" with the helper's message
as it came, on as many lines as it has.

Usage:
    frontend.py [options] burn ISO DEVICE [--format]    (then verify ISO DEVICE,
                                                         or with --read-back, in one pass)
    frontend.py [options] format DEVICE
    frontend.py [options] check DEVICE                  (erases it)
    frontend.py [options] backup DEVICE IMAGE [--size=partitions]
    frontend.py [options] verify ISO DEVICE

Options:
    --helper PATH             the helper (default /usr/libexec/quilmora-helper)
    --direct                  run the helper itself, not through pkexec
    --cancel-after LINES      cancel once that many progress lines came
    --cancel-after-seconds S  cancel that long after the helper started
    --cancel-by close|term    close the progress pipe (default), or send SIGTERM
    --no-verify               do not verify after a burn
    --read-back               verify in the burn's own pass (burn --verify): the
                              drive is read back, the image not read again
    --sha256 HEX              the image's published SHA-256: the burn and the
                              verify check the image against it
    --also DEVICE             one more drive for burn or verify (again for each,
                              16 drives in all): one read of the image for all

Exit status: 0 done, 1 failed (verify's verdict included), 2 cancelled,
3 not authorised (pkexec refused, or the dialog was dismissed).

Needs Python 3 and PyGObject (Debian: python3-gi).
"""
import argparse
import os
import re
import signal
import subprocess
import sys

from gi.repository import GLib

# What to tell the person, by the first words of the helper's message, in the
# groups of docs/messages.md, "Every message". The first match counts.
SYSTEM = "The system could not do it (out of memory or resources); try again."
TELL = [
    ("{command} cancelled: ", "Cancelled."),
    ("wrong image: ", "The image is not the one published: it is damaged, incomplete or "
                      "another one. Download it again. The drive was left blank."),
    ("verify failed: ", "The drive does not hold the image: it may be faulty or fake. "
                        "Do not trust it."),
    ("check failed: ", "The drive is fake or broken: it holds less than it claims, and loses "
                       "what goes past that. Do not use it. Its contents were erased."),
    ("verify incomplete: ", "The drive could not be checked: " + SYSTEM),
    ("check incomplete: ", "The drive could not be checked: " + SYSTEM),
    ("read failed: read {device}: ", "The drive could not be read back; it may be failing."),
    ("failed to open iso: decompress ", SYSTEM),
    ("failed to open iso: ", "The image cannot be used; choose it again, or download it again."),
    ("read failed: ", "The image could not be read; it may be damaged. Download it again."),
    ("failed to open device: ", "The drive cannot be used now: it is busy, gone or not allowed. "
                                "Close what uses it, or plug it in again."),
    ("write failed: ", "The drive could not be written: it is too small, write-protected "
                       "or failing."),
    ("mkfs.vfat failed: ", "The drive could not be formatted."),
    ("usage: ", "The program called the helper wrongly; please report this."),
    ("unknown command: ", "The program called the helper wrongly; please report this."),
    ("invalid PKEXEC_UID: ", "The program called the helper wrongly; please report this."),
    ("invalid device path: ", "This is not a drive that can be formatted or checked."),
]
# backup makes a file instead of writing the drive: its own words, first.
BACKUP_TELL = [
    ("failed to create image: ", "The image cannot be made there: a file of that name exists, "
                                 "or the folder cannot be written. Choose another name or folder."),
    ("failed to open device: ", "The drive cannot be read now: it is mounted, busy or gone. "
                                "Unmount it, or plug it in again."),
    ("failed to read partitions: ", "The drive has no partition table: back up all of it "
                                    "instead."),
    ("write failed: ", "The image could not be written: its disk is full or failing. "
                       "Nothing was left behind."),
]
# Inside a message: the user's rights could not be taken on or given back.
SYSTEM_INSIDE = (": become uid ", ": restore uid ", ": getgroups: ")


def outcomes(kind, message, devices):
    """Each drive's outcome, "done" or "failed": a failure that names the
    drives (write failed: ... (written: <a>, <b>)) says which were done."""
    if kind == "done":
        return {device: "done" for device in devices}
    named = re.fullmatch(r"(?:write|verify) failed: .* \((?:written|verified): (.*)\)",
                         message or "")
    kept = set(named.group(1).split(", ")) if named else set()
    return {device: "done" if device in kept else "failed" for device in devices}


def tell(message, command, device):
    """What to tell the person about a message from the helper."""
    if any(part in message for part in SYSTEM_INSIDE):
        return SYSTEM
    for start, text in (BACKUP_TELL if command == "backup" else []) + TELL:
        if message.startswith(start.format(command=command, device=device)):
            return text
    return SYSTEM


class HelperRun:
    """One run of the helper, followed from the main loop: nothing waits on a line.

    on_progress(percent, phase) comes with each progress line, phase the
    command's name, or "verify" for a burn --verify's read-back; on_end(kind,
    message) once, after the helper has exited and all it wrote has been read. kind is
    "done", "cancelled", "failed", "not authorised" or "killed".
    """

    def __init__(self, argv, command, on_progress, on_end, via_pkexec=True):
        self.command, self.on_progress, self.on_end = command, on_progress, on_end
        self.via_pkexec = via_pkexec
        self.pending, self.error, self.status = b"", b"", None
        self.reading = {"out", "err"}
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Standard error is read as it comes too: a long message (mkfs.vfat's
        # output) fills the pipe, and a helper blocked writing it never exits.
        self.watches = {
            "out": GLib.io_add_watch(self.proc.stdout.fileno(), GLib.PRIORITY_DEFAULT,
                                     GLib.IOCondition.IN | GLib.IOCondition.HUP
                                     | GLib.IOCondition.ERR, self._readable, "out"),
            "err": GLib.io_add_watch(self.proc.stderr.fileno(), GLib.PRIORITY_DEFAULT,
                                     GLib.IOCondition.IN | GLib.IOCondition.HUP
                                     | GLib.IOCondition.ERR, self._readable, "err"),
        }
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, self.proc.pid, self._exited)

    def _readable(self, fd, condition, stream):
        data = os.read(fd, 65536)
        if not data:                                       # the helper's end is closed
            self._stop(stream)
            return GLib.SOURCE_REMOVE
        if stream == "err":
            self.error += data
            return GLib.SOURCE_CONTINUE
        *lines, self.pending = (self.pending + data).split(b"\n")
        for line in lines:
            # A burn --verify says how far its read-back is on lines of
            # their own: a second bar, "verify" beside "burn".
            kind, _, percent = line.partition(b":")
            if kind in (b"PROGRESS", b"VERIFY") and "out" in self.reading:
                self.on_progress(int(percent), "verify" if kind == b"VERIFY" else self.command)
        return GLib.SOURCE_CONTINUE

    def cancel(self, by="close"):
        """The Cancel button. Show "cancelling" until on_end comes."""
        if by == "term":
            try:
                self.proc.send_signal(signal.SIGTERM)
                return
            except PermissionError:                        # root's, under pkexec
                pass
        if "out" in self.reading:                          # closing is always allowed
            GLib.source_remove(self.watches["out"])
            self._stop("out")

    def _stop(self, stream):
        self.reading.discard(stream)
        (self.proc.stdout if stream == "out" else self.proc.stderr).close()
        self._finish()

    def _exited(self, pid, wait_status):
        self.proc.returncode = self.status = os.waitstatus_to_exitcode(wait_status)
        self._finish()

    def _finish(self):
        # Only once the helper has exited and its standard error has ended:
        # then the message is whole.
        if self.status is None or self.reading:
            return
        message = self.error.decode(errors="replace").rstrip("\n")
        if self.status == 0:
            kind = "done"
        elif self.status in (126, 127) and self.via_pkexec:
            kind = "not authorised"                        # pkexec's own statuses and text
        elif self.status == 1 and message.startswith(f"{self.command} cancelled: "):
            kind = "cancelled"
        elif self.status < 0:
            kind, message = "killed", message or f"killed by signal {-self.status}"
        else:
            kind = "failed"
        self.on_end(kind, message)


class Job:
    """A burn followed by its verify, or one format, verify, check or backup, as a window runs it."""

    def __init__(self, options):
        self.options, self.loop, self.outcome = options, GLib.MainLoop(), 3
        self.lines, self.run = 0, None
        # The digest follows the positional words, and --format when given.
        check = [f"--sha256={options.sha256}"] if options.sha256 else []
        read_back = ["--verify"] if options.command == "burn" and options.read_back else []
        # --also= after the other options: one run for every drive.
        also = [f"--also={device}" for device in options.also]
        self.steps = [[options.command, *options.args, *read_back, *check, *also]]
        if options.command == "burn" and not options.no_verify and not read_back:
            self.steps.append(["verify", options.args[0], options.args[1], *check, *also])

    def start_next(self):
        words = self.steps.pop(0)
        # A window has no terminal: pkexec must not try to ask there itself,
        # but fail (127) where no authentication agent runs.
        prefix = [] if self.options.direct else ["pkexec", "--disable-internal-agent"]
        self.lines = 0
        try:
            self.run = HelperRun([*prefix, self.options.helper, *words], words[0],
                                 self.progress, self.ended, via_pkexec=not self.options.direct)
        except OSError as error:                           # no pkexec, no helper
            self.ended("not authorised", f"cannot start the helper: {error}")
            return
        if self.options.cancel_after_seconds is not None:
            GLib.timeout_add(int(self.options.cancel_after_seconds * 1000), self.cancel)

    def progress(self, percent, phase):
        print(f"{phase}: {min(percent, 100)}%", flush=True)
        self.lines += 1
        if self.options.cancel_after is not None and self.lines == self.options.cancel_after:
            self.cancel()

    def cancel(self):
        print(f"{self.run.command}: cancelling", flush=True)
        self.run.cancel(self.options.cancel_by)
        return GLib.SOURCE_REMOVE

    def ended(self, kind, message):
        command = self.run.command if self.run else self.options.command
        if kind == "done":
            print(f"{command}: done", flush=True)
            if self.steps:
                self.options.cancel_after = self.options.cancel_after_seconds = None
                self.start_next()
                return
            self.per_device(kind, message)
            self.finish(0, "done")
            return
        device = self.options.args[-1] if self.options.args else ""
        if command == "backup":
            device = self.options.args[0]
        text = {"cancelled": "Cancelled.",
                "not authorised": "Not authorised: the helper was not started.",
                "killed": "The helper was killed; the drive may hold part of the image."}.get(
                    kind) or tell(message, command, device)
        print(f"{command}: {kind}", flush=True)
        self.per_device(kind, message)
        self.finish({"failed": 1, "killed": 1, "cancelled": 2}.get(kind, 3), kind, text, message)

    def per_device(self, kind, message):
        if not self.options.also or kind not in ("done", "failed"):
            return
        for device, outcome in outcomes(kind, message, [self.options.args[1], *self.options.also]).items():
            print(f"device {device}: {outcome}", flush=True)

    def finish(self, status, kind, text=None, message=None):
        print(f"outcome: {kind}")
        if text is not None:
            print(f"tell: {text}")
            print("message:")
            print(message, flush=True)
        self.outcome = status
        self.loop.quit()


def main():
    parser = argparse.ArgumentParser(description="A front end for quilmora-helper.")
    parser.add_argument("--helper", default="/usr/libexec/quilmora-helper")
    parser.add_argument("--direct", action="store_true")
    parser.add_argument("--cancel-after", type=int)
    parser.add_argument("--cancel-after-seconds", type=float)
    parser.add_argument("--cancel-by", choices=("close", "term"), default="close")
    parser.add_argument("--no-verify", action="store_true")
    parser.add_argument("--read-back", action="store_true")
    parser.add_argument("--sha256")
    parser.add_argument("--also", action="append", default=[], metavar="DEVICE")
    parser.add_argument("command", choices=("burn", "format", "verify", "check", "backup"))
    parser.add_argument("args", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    wanted = {"burn": (2, 3), "format": (1, 1), "verify": (2, 2), "check": (1, 1),
              "backup": (2, 3)}[options.command]
    if not wanted[0] <= len(options.args) <= wanted[1]:
        parser.error(f"{options.command}: wrong number of arguments")
    if options.sha256 is not None and options.command in ("format", "check", "backup"):
        parser.error(f"{options.command}: --sha256 is for burn and verify")
    if options.also and (options.command in ("format", "check", "backup") or options.read_back):
        parser.error(f"{options.command}: --also is for burn and verify, without --read-back")
    if 1 + len(options.also) > 16:
        parser.error("--also: 16 drives in all at most")
    job = Job(options)
    job.start_next()
    if job.run is not None:
        job.loop.run()
    return job.outcome


if __name__ == "__main__":
    sys.exit(main())
