"""Randomised runs of the whole daemon against the reference server: seeded
operations on both sides (with deliberate collisions and pauses of random
length), then, once everything has settled, the checks that hold whatever
happened: the disk, the server and the local database agree; the newest
version of every path survives at its path or under a conflict name; nothing
appears outside the view; no temporary file is left; the database is sound.

Each family adds one fault in the middle of its run: none, SIGKILL of the
daemon and a restart, SIGKILL of the server and a restart, a burst of changes
that overflows the inotify queue.

CI runs the kept seeds of seeds/random.txt and then fixed seeds for about
TIDE_RANDOM_BUDGET seconds (default 60; 20 for the full-volume module). A
budget given in the environment also draws fresh seeds once the fixed ones
are done; TIDE_RANDOM_SEEDS=family:seed,... runs just those. A failing seed
prints its operations and the command that replays it, and leaves its whole
logs in the build tree (random-failures/).

CTest stops an e2e module after 900 seconds; a longer budget runs through the
sandbox directly:
  scripts/sandbox.sh --build build -- bash -c \
      'TIDE_RANDOM_BUDGET=1800 exec "$TIDE_SRC/tests/e2e/run.sh" test_random'"""

import os
import random
import shutil
import signal
import subprocess
import sys
import time

import harness
import randomsync
from harness import read, wait_until
from randomsync import Executor, Generator, Model

try:
    import test_sync
    from test_sync import ALICE, LOCAL_DB, VIEW, SyncTestCase
except ImportError:
    # The set-up of the daemon beside the reference server lives with the
    # synchronisation tests; without them the runs are skipped.
    test_sync = None
    ALICE = LOCAL_DB = VIEW = None
    SyncTestCase = harness.DaemonTestCase

FAMILIES = ["plain", "kill", "server_kill", "overflow"]
SEEDS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "random.txt")
DEFAULT_BUDGET = 60
SETTLE_BOUND = 300       # generous bound for quiescence
SETTLED_POLLS = 3        # unchanged polls with everything agreeing
STUCK_POLLS = 20         # unchanged polls without agreement: give up and judge
INOTIFY_QUEUE = "/proc/sys/fs/inotify/max_queued_events"
OTHER_HOME = "/volume1/homes/alice-other"   # a neighbour the daemon must leave alone
# The detector's NOTE lines show whether a burst really overflowed the queue.
LEVELS = (test_sync.LEVELS if test_sync else "") + "detector_debug=5\n"
OVERFLOWED = "Event queue overflow"


def wait_reaped(pid):
    """Waits until a killed child is reaped. A dying daemon's leader turns
    zombie before its other threads are gone, and until it is reaped its pid
    still answers: a new daemon would refuse to start beside it."""
    def gone():
        try:
            return os.waitpid(pid, os.WNOHANG)[0] == pid
        except ChildProcessError:
            return True
    wait_until(gone, 60)


def kept_seeds(families):
    """[(family, seed, reason or None)] from the seeds file; a reason marks
    a seed the daemon still fails."""
    kept = []
    for line in read(SEEDS_FILE).splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.split(None, 2)
        if fields[0] in families:
            reason = fields[2].split(":", 1)[1].strip() if len(fields) > 2 and fields[2].startswith("xfail") else None
            kept.append((fields[0], int(fields[1]), reason))
    return kept


def seed_plan(families, default_budget=DEFAULT_BUDGET):
    """What to run, as (family, seed, expected-failure reason) in order, and
    the budget in seconds (None: no budget, run them all)."""
    listed = os.environ.get("TIDE_RANDOM_SEEDS", "").strip()
    if listed:
        plan = []
        for item in listed.replace(" ", ",").split(","):
            if not item:
                continue
            family, _, seed = item.rpartition(":")
            for f in ([family] if family else families):
                if f in families:
                    plan.append((f, int(seed), None))
        return plan, None, False
    budget = float(os.environ.get("TIDE_RANDOM_BUDGET", default_budget))
    plan = kept_seeds(families)
    # Fixed seeds first, so a CI run is the same every time; fresh ones only
    # when a longer run was asked for.
    kept = {(f, s) for f, s, _ in plan}
    for k in range(1, 4):
        plan += [(f, 1000 * (i + 1) + k, None) for i, f in enumerate(families) if (f, 1000 * (i + 1) + k) not in kept]
    return plan, budget, "TIDE_RANDOM_BUDGET" in os.environ


class RandomRunCase(SyncTestCase):
    """One fresh daemon, server and view per seed."""

    families = FAMILIES
    module = "test_random"
    default_budget = DEFAULT_BUDGET

    def setUp(self):
        if test_sync is None:
            self.skipTest("needs the synchronisation tests' set-up (test_sync.py, refserver.py)")
        harness.DaemonTestCase.setUp(self)
        self.server = None
        self.daemon = None
        self.family = "plain"

    def tearDown(self):
        harness.DaemonTestCase.tearDown(self)

    # ------------------------------------------------------------ hooks

    def control(self, instruction):
        """Sends a control instruction. The daemon says it serves a moment
        before its control socket listens, so one restarted just now (the
        kill family) may refuse: tried again until it takes it."""
        def sent():
            return subprocess.run([os.path.join(harness.BUILD, "tide-clientctl"), instruction],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode == 0
        self.assertTrue(wait_until(sent, 60, 0.1), "tide-clientctl %s was refused for a minute" % instruction)

    def pause(self):
        self.control("pause")
        # The instruction travels to the control loop; give it a moment so
        # both writes land while the workers hold still.
        time.sleep(0.3)

    def resume(self):
        self.control("resume")

    def kill_daemon(self):
        pid = self.daemon.pid
        self.daemon.kill()
        wait_reaped(pid)
        self.daemon = self.start("")

    def kill_server(self):
        pid = self.server.pid
        os.kill(pid, signal.SIGKILL)
        wait_reaped(pid)
        self.server.pid = None
        self.server.start()

    def fill_volume(self):
        raise NotImplementedError("only the full-volume family fills the volume")

    wait_frozen = free_volume = fill_volume

    # ------------------------------------------------------------ a run

    def fresh(self):
        """Stops the last seed's programs and sets up the next from nothing."""
        if self.daemon is not None:
            self.daemon.kill()
            wait_reaped(self.daemon.pid)
        if self.server is not None:
            self.server.stop()
        # A killed daemon's copies would otherwise count against the next seed.
        shutil.rmtree("/volume1/@tmp", ignore_errors=True)
        harness.write(OTHER_HOME + "/kept.txt", "not synchronised\n")
        lowered = None
        if self.family == "overflow":
            # The queue limit is taken when the daemon opens its inotify
            # instance; it is a host-wide setting, so it is put back at once.
            lowered = read(INOTIFY_QUEUE).strip()
            harness.write(INOTIFY_QUEUE, "64\n")
        # The shared set-up writes the log levels from its module's setting.
        test_sync.LEVELS = LEVELS
        try:
            SyncTestCase.setUp(self)
        finally:
            if lowered:
                harness.write(INOTIFY_QUEUE, lowered + "\n")

    def snapshot(self):
        logs = sum(os.path.getsize(os.path.join("/var/log/tdwl", n)) for n in os.listdir("/var/log/tdwl"))
        return (logs, randomsync.disk_tree(ALICE), randomsync.server_tree(self.server, VIEW),
                randomsync.db_tree(LOCAL_DB, VIEW))

    def quiesce(self):
        """Polls until the log and all three trees stop changing: a few
        polls when they agree, many more when they do not (a retry may still
        come). Returns the last snapshot."""
        last, same = None, 0
        deadline = time.monotonic() + SETTLE_BOUND
        while time.monotonic() < deadline:
            time.sleep(1)
            now = self.snapshot()
            same = same + 1 if now == last else 0
            last = now
            agree = now[1] == now[2] == now[3]
            if (agree and same >= SETTLED_POLLS) or same >= STUCK_POLLS:
                break
        return last

    def check(self, model, snapshot, neighbour, unseen_inodes=(), unseen_paths=()):
        _logs, disk, server, db = snapshot
        problems = []
        # Files changed only through another of their hard links are a known
        # gap of change notification, not judged here.
        unseen = {p for p, ino in randomsync.inodes(ALICE).items() if ino in unseen_inodes}
        problems += ["disk/server " + d for d in randomsync.differences(disk, server, tolerated=unseen)]
        problems += ["disk/database " + d for d in randomsync.differences(disk, db, ("disk", "database"), unseen)]
        problems += ["lost on disk " + p for p in randomsync.lost(model.must_survive(), disk)]
        on_server = {p: d for p, d in model.must_survive().items() if p not in unseen_paths}
        problems += ["lost on server " + p for p in randomsync.lost(on_server, server)]
        integrity = randomsync.db_check(LOCAL_DB)
        if integrity != "ok":
            problems.append("database integrity: " + integrity)
        if randomsync.disk_tree(OTHER_HOME) != neighbour:
            problems.append("the unregistered neighbour %s changed" % OTHER_HOME)
        views = {line.split("\t")[0] for line in self.server.admin("views").splitlines()}
        if views - {str(VIEW)}:
            problems.append("views on the server beyond %d: %s" % (VIEW, sorted(views)))
        conn_rows = randomsync.db_views(LOCAL_DB)
        if conn_rows - {VIEW}:
            problems.append("database rows of other views: %s" % sorted(conn_rows))
        left = randomsync.temporary_files(ALICE, ["/volume1/@tmp"])
        if left:
            problems.append("temporary files left: %s" % left)
        return problems

    def run_seed(self, family, seed):
        self.family = family
        self.fresh()
        neighbour = randomsync.disk_tree(OTHER_HOME)
        generator = Generator(seed, family)
        ops = generator.sequence(random.Random(seed).randint(25, 60))
        model = Model()
        executor = Executor(ALICE, self.server, VIEW, self, model)
        for op in ops:
            executor.apply(op)
        snapshot = self.quiesce()
        return ops, executor, self.check(model, snapshot, neighbour, executor.unseen_inodes,
                                                 executor.unseen_paths)

    def keep_logs(self, family, seed):
        return harness.keep_logs("random-failures", "%s-%d" % (family, seed), self.server.log())

    def report(self, family, seed, ops, executor, problems):
        replay = "TIDE_RANDOM_SEEDS=%s:%d ctest --test-dir build -R '^e2e_%s$' --output-on-failure" % (
            family, seed, self.module)
        return "\n".join(["seed %s:%d failed:" % (family, seed)] + ["  " + p for p in problems[:60]]
                         + ["operations:", randomsync.dump_ops(ops), "skipped: %s" % executor.notes[:40],
                            "---- daemon log (tail) ----", read(harness.LOG_FILE)[-15000:],
                            "whole logs: " + self.keep_logs(family, seed),
                            "replay: " + replay])

    def run_plan(self):
        plan, budget, fresh_seeds = seed_plan(self.families, self.default_budget)
        started = time.monotonic()
        failures, ran, operations = [], 0, 0
        seen_families = set()
        kept = {(f, s) for f, s, _ in kept_seeds(self.families)}
        fresh = random.SystemRandom()

        def next_seed():
            while plan:
                family, seed, reason = plan.pop(0)
                # Kept seeds always run, and one of each family; the rest
                # while the budget lasts.
                if budget is None or (family, seed) in kept or family not in seen_families \
                        or time.monotonic() - started < budget:
                    return family, seed, reason
            if fresh_seeds and time.monotonic() - started < budget:
                return fresh.choice(self.families), fresh.randrange(1, 10 ** 9), None
            return None

        while True:
            chosen = next_seed()
            if chosen is None:
                break
            family, seed, reason = chosen
            seen_families.add(family)
            t0 = time.monotonic()
            ops, executor, problems = self.run_seed(family, seed)
            ran += 1
            operations += len(ops)
            verdict = "ok" if not problems else ("expected failure (%s)" % reason if reason else "FAILED")
            overflowed = "  queue overflowed" if OVERFLOWED in read(harness.LOG_FILE) else ""
            overflowed += "  froze" if getattr(self, "froze", None) else ""
            print("random %s:%d  %d operations  %d collisions  %.0fs  %s%s" % (
                family, seed, len(ops), executor.collisions, time.monotonic() - t0, verdict, overflowed),
                file=sys.stderr)
            if problems and not reason:
                failures.append(self.report(family, seed, ops, executor, problems))
                print(failures[-1], file=sys.stderr)
            elif reason and not problems:
                print("random %s:%d passed this time: drop its expected-failure mark once it passes every time"
                      % (family, seed), file=sys.stderr)
        print("random: %d seeds, %d operations in %.0fs" % (ran, operations, time.monotonic() - started),
              file=sys.stderr)
        self.assertEqual([], [f.splitlines()[0] for f in failures])


class RandomSyncTest(RandomRunCase):
    def test_random_operations_on_both_sides_converge_without_loss(self):
        self.run_plan()


if __name__ == "__main__":
    import unittest
    unittest.main()
