#!/usr/bin/env python3
"""Tray and window test on a real X server: Xvfb with trayer as the tray host.

usage: tray_test.py <mirvek-cashlogy-agent> <x11_poke> <launch_clock> [unittest test names]

Checks that the tray icon appears in the tray with the product's tooltip, that closing the window
hides it while the process keeps running, that a left click on the icon shows it again, and that
a second launch (from this session or another on the same data folder) brings a hidden window
back and exits 0. Under a window manager (openbox), a minimized window comes back, restored and
active, from a left click on the icon, from "Apri" and from a second launch alike. With a data
folder the app cannot use, the menu shows "Sincronizza ora" disabled; with a usable one, offered.
"""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

APP = POKE = CLOCK = None
PRODUCT = "Mirvek 4 Cashlogy"


def wait_for(what, probe, timeout=30.0):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = probe()
        if last:
            return last
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def launch_timed(argv, env, report):
    """Runs argv through launch_clock; returns (completed process, ms it waited by itself): its time
    less what it spent on a processor and waiting for one, which a loaded machine stretches."""
    done = subprocess.run([CLOCK, report, *argv], env=env, capture_output=True, timeout=60)
    with open(report) as f:
        figures = f.read().split()
    fig = dict(zip(figures[::2], (int(n) for n in figures[1::2])))
    if fig["cpu_ms"] < 0:
        return done, fig["wall_ms"]
    return done, fig["wall_ms"] - fig["cpu_ms"] - fig["runqueue_ms"]


def start_xvfb():
    """Starts Xvfb on a display number it claims itself and returns (process, number).

    The server takes the first number whose sockets it can bind, so runs started at the same time
    never share a display, as they could when a number was picked here first and claimed later.
    It runs with -noreset: by default an X server resets when its last client leaves, and closes
    a client that connects during the reset. This test's short-lived probes (xwininfo, xprop) come
    and go while trayer, openbox and the app connect, so one of those could be turned away."""
    read_end, write_end = os.pipe()
    try:
        p = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                              "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        write_end = -1
        text = b""
        end = time.monotonic() + 15
        while not text.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                p.kill()
                p.wait()
                raise RuntimeError(f"Xvfb did not report its display (got {text!r})")
            text += chunk
        return p, int(text)
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)


def read_ppm(path):
    """(width, height, rows of (r, g, b) tuples) of a binary PPM picture as x11_poke writes it."""
    with open(path, "rb") as f:
        data = f.read()
    magic, width, height, depth, pixels = data.split(maxsplit=4)
    if magic != b"P6" or depth != b"255":
        raise AssertionError(f"not a picture of x11_poke: {path}")
    width, height = int(width), int(height)
    rows = [[tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]
    return width, height, rows


class Desktop(unittest.TestCase):
    """Xvfb with trayer (and openbox when WM is set) and one run of the app on it."""
    WM = False
    # False: no tray host at start; start_tray_host() brings one later.
    TRAY_HOST = True
    # False: the app finds a folder where its lock file should be, and cannot use its data folder.
    DATA_FOLDER_USABLE = True

    @classmethod
    def setUpClass(cls):
        cls.procs = []
        cls.root = tempfile.mkdtemp(prefix="mirvek-tray-")
        try:
            cls.start_desktop()
            cls.app = cls.spawn([APP], env=cls.env)
        except BaseException:
            # tearDownClass is not called when this fails: nothing started may outlive the test.
            cls.tearDownClass()
            raise

    @classmethod
    def start_desktop(cls):
        """Starts Xvfb and trayer, the tray host (unless TRAY_HOST is False), and sets cls.env for
        the programs run on it."""
        cls.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": cls.dir("home"),
            "PROGRAMDATA": cls.dir("programdata"),
            "XDG_RUNTIME_DIR": cls.dir("run", 0o700),
            "XDG_DATA_HOME": cls.dir("data"),
            "XDG_CONFIG_HOME": cls.dir("config"),
            "XDG_CACHE_HOME": cls.dir("cache"),
            "QT_QPA_PLATFORM": "xcb",
            # Core X input, so the clicks this test sends reach the menu like real ones.
            "QT_XCB_NO_XI2": "1",
            "QT_XCB_NO_XI2_MOUSE": "1",
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
            "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu",
        }
        data = os.path.join(cls.env["PROGRAMDATA"], "Mirvek", "Trevalcor")
        os.makedirs(data)
        with open(os.path.join(data, "config.json"), "w") as f:
            f.write('{"destination": {"apiUrl": "http://127.0.0.1:9"}}')
        if not cls.DATA_FOLDER_USABLE:
            os.mkdir(os.path.join(data, "agent.lock"))
        xvfb, n = start_xvfb()
        cls.procs.append(xvfb)
        cls.display = cls.env["DISPLAY"] = f":{n}"
        if cls.WM:
            cls.start_window_manager()
        if cls.TRAY_HOST:
            cls.start_tray_host()

    @classmethod
    def start_tray_host(cls):
        """Starts trayer and waits until its panel is shown."""
        log_path = os.path.join(cls.root, "trayer.log")
        with open(log_path, "w") as log:
            trayer = subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--height", "32", "--widthtype", "request"],
                env=cls.env, stdout=log, stderr=log)
        cls.procs.append(trayer)
        try:
            wait_for("the tray host", lambda: trayer.poll() is not None
                     or cls.find_windows(r'"panel": \("panel" "trayer"\)'), 15)
        except AssertionError:
            pass
        if trayer.poll() is None and cls.find_windows(r'"panel": \("panel" "trayer"\)'):
            return
        with open(log_path) as log:
            complaint = log.read().strip()
        raise AssertionError(f"the tray host did not start: {complaint or 'no panel shown'}")

    @classmethod
    def start_window_manager(cls):
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=cls.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.procs.append(wm)
        wait_for("openbox to manage the screen", lambda: wm.poll() is not None or "_NET_SUPPORTING_WM_CHECK(WINDOW)"
                 in cls.x_tool("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 30)
        if wm.poll() is not None:
            raise AssertionError("openbox ended at start")

    @classmethod
    def tearDownClass(cls):
        # Asked to end first, so that Xvfb removes its lock and socket and the display number
        # is free again for the next run.
        for p in reversed(cls.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def spawn(cls, argv, env):
        p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.procs.append(p)
        return p

    @classmethod
    def dir(cls, name, mode=0o755):
        path = os.path.join(cls.root, name)
        os.mkdir(path, mode)
        return path

    @classmethod
    def x_tool(cls, *argv):
        """The tool's output, or None when it failed: a window listed a moment ago may be gone by
        the time it is asked about (a menu or tooltip closing), and is then skipped."""
        r = subprocess.run(list(argv), env=cls.env, capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else None

    @classmethod
    def tree(cls):
        # A window that goes while the tree is walked fails the walk: walk it again. A server that
        # cannot be reached lists nothing.
        for _ in range(10):
            out = cls.x_tool("xwininfo", "-root", "-tree")
            if out is not None:
                return out
        return ""

    @classmethod
    def find_windows(cls, pattern):
        return [line for line in cls.tree().splitlines() if re.search(pattern, line)]

    @classmethod
    def window_id(cls, line):
        return line.split()[0]

    def map_state(self, wid):
        """"IsViewable", "IsUnMapped", "IsUnviewable", or None for a window that is gone."""
        m = re.search(r"Map State: (\w+)", self.x_tool("xwininfo", "-id", wid) or "")
        return m.group(1) if m else None

    def pid_of(self, wid):
        m = re.search(r"= (\d+)", self.x_tool("xprop", "-id", wid, "_NET_WM_PID") or "")
        return int(m.group(1)) if m else None

    def poke(self, *args):
        subprocess.run([POKE, *args], env=self.env, check=True)

    @classmethod
    def visual(cls, *which):
        """The visual of a window ("-id", wid) or of the screen ("-root")."""
        m = re.search(r"Visual: (0x[0-9a-f]+)", cls.x_tool("xwininfo", *which) or "")
        return m.group(1) if m else None

    def main_window(self):
        """The window "main" that holds the page. Qt shows it first as a plain window, then makes it
        anew with a GL visual once the web view's surface is added (the first one is destroyed);
        only that second one stays, so a window on the screen's own visual is not it yet."""
        screen_visual = self.visual("-root")

        def probe():
            for line in self.find_windows(rf'"{PRODUCT}": \("mirvek-cashlogy-agent" "{PRODUCT}"\)\s+1160x800'):
                wid = self.window_id(line)
                if self.visual("-id", wid) not in (None, screen_visual):
                    return wid
            return None
        return wait_for("the window \"main\" with the page's surface", probe)

    def tray_icon(self):
        # The icon is a window of ours embedded in trayer's panel (a child, indented below it).
        def probe():
            lines = self.tree().splitlines()
            for i, line in enumerate(lines):
                if '("panel" "trayer")' in line:
                    for child in lines[i + 1:]:
                        if '("mirvek-cashlogy-agent"' in child:
                            return self.window_id(child)
            return None
        return wait_for("the tray icon inside the tray", probe)

    def open_tray_menu(self):
        """Right-clicks the tray icon and returns the menu window that opens."""
        icon = self.tray_icon()

        # The menu: a shown pop-up of ours, three items high, not the icon's tooltip. Every test
        # that opens it also closes it by choosing an item.
        def menu():
            for line in self.find_windows(r'^\s+0x.*\("mirvek-cashlogy-agent"'):
                w = self.window_id(line)
                # Any of these asks finds nothing when the window has gone since the listing.
                info = self.x_tool("xwininfo", "-id", w)
                transient = self.x_tool("xprop", "-id", w, "WM_TRANSIENT_FOR")
                height = re.search(r"Height: (\d+)", info or "")
                if info is None or transient is None or height is None or "Map State: IsViewable" not in info:
                    continue
                if "Override Redirect State: yes" in info and not transient.strip().endswith(icon) \
                        and int(height.group(1)) >= 48:
                    return w
            return None
        # Without a window manager, Qt learns that the window just hidden lost the focus only
        # after a delay; when that delay ends after the menu has opened (a loaded machine), Qt
        # takes it as the application losing the focus and closes the menu again. An operator's
        # next right click opens it; so does the test's, a few seconds later so that it is
        # never taken as a double click.
        for _ in range(2):
            self.poke("click", icon, "3")
            try:
                return wait_for("the tray menu", menu, 5)
            except AssertionError:
                self.assertIsNone(self.app.poll(), "the process ended on a right click")
        self.poke("click", icon, "3")
        return wait_for("the tray menu", menu, 10)

    def click_menu_item(self, menu, index):
        """Clicks item `index` (0 "Apri", 1 "Sincronizza ora", 2 "Esci") of the three-item menu."""
        time.sleep(0.5)  # a menu ignores the pointer for a moment after it opens
        info = self.x_tool("xwininfo", "-id", menu)
        self.assertIsNotNone(info, "the menu closed before its item was clicked")
        width = int(re.search(r"Width: (\d+)", info).group(1))
        height = int(re.search(r"Height: (\d+)", info).group(1))
        self.poke("click", menu, "1", str(width // 2), str(height * (2 * index + 1) // 6))

    def menu_item_inks(self, menu):
        """How dark the text of each of the three items is as the menu shows it: per item, the
        luminance (0-255) of its darkest pixel, away from the menu's frame. Waits until the menu has
        painted its items: "Esci" is always offered, so its text is dark then."""
        picture = os.path.join(self.root, "menu.ppm")

        def inks():
            if subprocess.run([POKE, "shot", menu, picture], env=self.env).returncode != 0:
                return None
            width, height, rows = read_ppm(picture)
            band = height // 3
            found = []
            for item in range(3):
                darkest = 255
                for y in range(item * band + band // 4, (item + 1) * band - band // 4):
                    for r, g, b in rows[y][width // 10:width - width // 10]:
                        darkest = min(darkest, (299 * r + 587 * g + 114 * b) // 1000)
                found.append(darkest)
            return found if found[2] < 100 else None
        return wait_for("the menu's items painted", inks, 10)

    def hover_for_tooltip(self, over, main, what):
        """Moves the pointer into the middle of window `over` and waits for the tooltip that brings
        up: a new window of ours, transient for `over`. The wait starts once the app has handled
        the pointer's move (`main` answers a ping after it): the time a busy main thread takes to
        get to it is not the tooltip's."""
        before = {self.window_id(line) for line in self.find_windows(r"^\s+0x")}
        self.poke("hover", over)
        self.handled_so_far(main)

        def tooltip():
            for line in self.find_windows(r'^\s+0x.*\("mirvek-cashlogy-agent"'):
                w = self.window_id(line)
                if w in before or self.map_state(w) != "IsViewable":
                    continue
                props = self.x_tool("xprop", "-id", w, "WM_TRANSIENT_FOR")
                if props is not None and props.strip().endswith(over):
                    return w
            return None
        return wait_for(what, tooltip, 10)

    def handled_so_far(self, wid):
        """Waits until the app has handled every X event sent to it so far (it answers a ping after
        them)."""
        self.poke("ping", wid)

    def started(self):
        """Waits until the app has handled its start: its window with the page is shown and every X
        event about it so far is handled. Until then, on a loaded machine, its main thread is busy
        for seconds making the window (twice) and the page, and what is sent to it waits."""
        wid = self.main_window()
        wait_for("the window to be shown", lambda: self.map_state(wid) == "IsViewable")
        self.handled_so_far(wid)
        return wid

    def wm_state(self, wid):
        """The state the window manager keeps for the window: "Normal", "Iconic", or None."""
        m = re.search(r"window state: (\w+)", self.x_tool("xprop", "-id", wid, "WM_STATE") or "")
        return m.group(1) if m else None

    def active_window(self):
        """The window the window manager says is active, as a number."""
        m = re.search(r"window id # (0x[0-9a-f]+)", self.x_tool("xprop", "-root", "_NET_ACTIVE_WINDOW") or "")
        return int(m.group(1), 16) if m else None

    def second_launch(self):
        """Launches the app again, as the operator would, and checks that it hands over and ends 0."""
        second = subprocess.run([APP], env=self.env, capture_output=True, timeout=10)
        self.assertEqual(second.returncode, 0, second.stderr)

    def hide_main(self, wid):
        """Presses the window's close button unless it is already hidden."""
        if self.map_state(wid) != "IsUnMapped":
            self.poke("close", wid)
            wait_for("the window to hide", lambda: self.map_state(wid) == "IsUnMapped", 10)


class TrayTest(Desktop):
    def test_1_tray_icon_appears_with_the_product_tooltip(self):
        self.started()
        wid = self.tray_icon()
        self.assertEqual(self.pid_of(wid), self.app.pid)
        self.assertEqual(self.map_state(wid), "IsViewable")
        self.hover_for_tooltip(wid, wid, "the tray icon's tooltip")
        self.assertIsNone(self.app.poll())

    def test_2_closing_the_window_hides_it_and_the_process_keeps_running(self):
        wid = self.main_window()
        wait_for("the window to be shown", lambda: self.map_state(wid) == "IsViewable")
        self.poke("close", wid)
        wait_for("the window to hide", lambda: self.map_state(wid) == "IsUnMapped", 10)
        time.sleep(1.0)  # give a wrong exit path time to show itself
        self.assertIsNone(self.app.poll(), "closing the window ended the process")
        self.assertEqual(self.map_state(self.tray_icon()), "IsViewable")

    def test_3_left_click_on_the_tray_icon_shows_the_window(self):
        wid = self.main_window()
        self.hide_main(wid)
        self.poke("click", self.tray_icon(), "1")
        wait_for("the window to show after a left click", lambda: self.map_state(wid) == "IsViewable", 10)

    def test_4_right_click_opens_the_menu_and_does_not_show_the_window(self):
        wid = self.main_window()
        self.hide_main(wid)
        menu = self.open_tray_menu()
        self.assertEqual(self.map_state(wid), "IsUnMapped")
        # With a usable data folder "Sincronizza ora" is offered: written as dark as "Esci".
        inks = self.menu_item_inks(menu)
        self.assertLess(abs(inks[1] - inks[2]), 40, f"item inks {inks}")
        # "Sincronizza ora" closes the menu, leaves the window hidden and the process running.
        self.click_menu_item(menu, 1)
        wait_for("the menu to close", lambda: self.map_state(menu) != "IsViewable", 10)  # hidden or gone
        self.assertEqual(self.map_state(wid), "IsUnMapped")
        self.assertIsNone(self.app.poll())

    def test_5_second_launch_shows_the_hidden_window_and_exits_0(self):
        wid = self.main_window()
        self.hide_main(wid)
        second, waited_ms = launch_timed([APP, "--ignored"], self.env, os.path.join(self.root, "launch.txt"))
        self.assertEqual(second.returncode, 0)
        # It waits at most 1 s for the running window, and never for long otherwise.
        self.assertLess(waited_ms, 1500)
        wait_for("the window to come back", lambda: self.map_state(wid) == "IsViewable", 10)
        self.assertIsNone(self.app.poll())

    def test_5b_launch_from_another_session_on_the_same_data_folder_hands_over(self):
        # Another runtime folder: only the data folder's lock finds the running instance, and the
        # note it left there leads the launch to its socket.
        wid = self.main_window()
        self.hide_main(wid)
        env = dict(self.env, XDG_RUNTIME_DIR=tempfile.mkdtemp(dir=self.root))
        second = subprocess.run([APP], env=env, capture_output=True, timeout=10)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for("the window to come back", lambda: self.map_state(wid) == "IsViewable", 10)
        self.assertIsNone(self.app.poll())

    def test_6_open_in_the_tray_menu_shows_the_window(self):
        wid = self.main_window()
        self.hide_main(wid)
        self.click_menu_item(self.open_tray_menu(), 0)
        wait_for("the window to show after \"Apri\"", lambda: self.map_state(wid) == "IsViewable", 10)

    def test_7_quit_in_the_tray_menu_ends_the_process_with_code_0(self):
        self.click_menu_item(self.open_tray_menu(), 2)
        self.assertEqual(self.app.wait(timeout=15), 0)


class UnusableDataFolderTest(Desktop):
    """The data folder cannot be used: a sync would send nothing, so the tray does not offer one."""
    DATA_FOLDER_USABLE = False

    def test_sync_is_shown_disabled_and_the_other_items_still_work(self):
        wid = self.started()
        menu = self.open_tray_menu()
        # A disabled item is written in a pale ink, far from the dark one of "Apri" and "Esci".
        inks = self.menu_item_inks(menu)
        self.assertGreater(inks[1] - inks[2], 60, f"item inks {inks}: \"Sincronizza ora\" is offered")
        self.assertLess(abs(inks[0] - inks[2]), 40, f"item inks {inks}")
        # The pointer resting on it (the menu's middle) brings up a tooltip that says why.
        self.hover_for_tooltip(menu, wid, "the disabled item's tooltip")
        self.click_menu_item(menu, 0)
        wait_for("the window to show after \"Apri\"", lambda: self.map_state(wid) == "IsViewable", 10)
        # The window just shown takes the focus: a menu opened before the app has handled that is
        # closed again by it. As after a start, the menu opens once every event so far is handled.
        self.handled_so_far(wid)
        self.click_menu_item(self.open_tray_menu(), 2)
        self.assertEqual(self.app.wait(timeout=15), 0)


class MinimizedWindowTest(Desktop):
    """The operator minimizes the window (as the title bar's button does) and brings it back."""
    WM = True

    def minimize(self, wid):
        self.poke("minimize", wid)
        wait_for("the window minimized", lambda: self.wm_state(wid) == "Iconic"
                 and self.map_state(wid) != "IsViewable", 10)

    def test_a_minimized_window_comes_back_restored_and_active(self):
        # At start Qt puts off the window's activation until it hears the window is mapped; on a
        # loaded machine that comes seconds later, after a minimize sent at once, and the window
        # manager then restores the window, as activating an iconic window does.
        wid = self.started()
        ways = [
            ("a left click on the tray icon", lambda: self.poke("click", self.tray_icon(), "1")),
            ("\"Apri\" in the tray menu", lambda: self.click_menu_item(self.open_tray_menu(), 0)),
            ("a second launch", self.second_launch),
        ]
        for what, bring_back in ways:
            with self.subTest(what):
                # No wait for the app to hear of the minimize or of the last restore: an operator
                # may act at once, and the app must not trust an idea of the window's state that
                # lags behind the window manager.
                self.minimize(wid)
                bring_back()
                wait_for(f"the window restored after {what}", lambda: self.wm_state(wid) == "Normal"
                         and self.map_state(wid) == "IsViewable", 10)
                wait_for(f"the window active after {what}", lambda: self.active_window() == int(wid, 16), 10)
                self.assertIsNone(self.app.poll())

if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    APP, POKE, CLOCK = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]])
